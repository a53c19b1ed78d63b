// The POSIX half of the system layer: facts and primitives for system.cc,
// through the calls of system-linux.h where only Linux has them.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "convert/journal.h"
#include "convert/system-linux.h"
#include "convert/system.h"
#include "convert/system_primitives.h"
#include "convert/target_path.h"

namespace gds {

namespace {

std::string Reason(int err) { return std::strerror(err); }

TFileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return TFileKind::kRegular;
  if (S_ISDIR(mode)) return TFileKind::kFolder;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return TFileKind::kDevice;
  return TFileKind::kOther;
}

std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.kind = KindOf(st.st_mode);
  info.volume = static_cast<std::uint64_t>(st.st_dev);
  info.index = static_cast<std::uint64_t>(st.st_ino);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = Nanoseconds(st.st_mtim);
  info.changed = Nanoseconds(st.st_ctim);
  return info;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Who owns the file st and the folder it is in.
TOwners OwnersOf(const struct stat& file, const struct stat& folder) {
  static const uid_t me = geteuid();
  TOwners owners;
  owners.userOwnsFile = file.st_uid == me;
  owners.folderOwnerOwnsFile = file.st_uid == folder.st_uid;
  owners.userOwnsFolder = folder.st_uid == me;
  owners.rootOwnsFolder = folder.st_uid == 0;
  owners.userGivesOwners = me == 0;
  owners.folderSticky = (folder.st_mode & S_ISVTX) != 0;
  // A group's shared folder too, as the kernel's fs.protected_regular=2 has it.
  owners.othersWriteFolder = (folder.st_mode & (S_IWOTH | S_IWGRP)) != 0;
  return owners;
}

// Whether the file st may be trusted in the folder dir (see Trusted).
bool TrustedIn(const struct stat& file, int dir) {
  struct stat folder;
  return fstat(dir, &folder) == 0 && Trusted(OwnersOf(file, folder));
}

// Whether the symbolic link st may be followed in the folder dir (see
// TrustedLink).
bool TrustedLinkIn(const struct stat& link, int dir) {
  struct stat folder;
  return fstat(dir, &folder) == 0 && TrustedLink(OwnersOf(link, folder));
}

// Whether the regular file st has other names too in a sticky folder dir
// that others may write: anyone may link another user's file there (the
// kernel's fs.protected_hardlinks, where it is off), and its owner could
// not tell it from the shared file.
bool LinkedInSharedFolder(const struct stat& file, int dir) {
  struct stat folder;
  if (file.st_nlink <= 1 || fstat(dir, &folder) != 0) return false;
  const TOwners owners = OwnersOf(file, folder);
  return owners.folderSticky && owners.othersWriteFolder;
}

void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  *name = path.substr(slash + 1);  // npos + 1: all of it
}

// The walk along a folder's path, one name at a time (see OpenFolderWalked).
struct TFolderWalk {
  int dir = -1;                   // the folder reached so far
  std::string at;                 // its path as walked, with its separator
  std::deque<std::string> parts;  // the names still to walk
  int links = 0;                  // links followed so far
};

// Puts the names of path's parts before what is left of the walk; "." and
// empty ones left out.
void PutPartsFirst(const std::string& path, TFolderWalk* w) {
  std::deque<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  w->parts.insert(w->parts.begin(), parts.begin(), parts.end());
}

// What the symbolic link name in dir says, as the count-th link a walk
// follows: 0, or errno (ELOOP past 40 links, as the kernel has it).
int LinkText(int dir, const std::string& name, int count, std::string* link) {
  if (count > 40) return ELOOP;
  char to[PATH_MAX + 1];
  const ssize_t n = readlinkat(dir, name.c_str(), to, PATH_MAX);
  if (n <= 0) return n < 0 ? errno : ENOENT;
  link->assign(to, static_cast<std::size_t>(n));
  return 0;
}

// Follows the symbolic link st at part in the walk's folder, once
// TrustedLink allows: its path is walked on from there. 0, or errno
// (EACCES with the link's path in *foreign; ELOOP after 40 links).
int WalkLink(const std::string& part, const struct stat& st, TFolderWalk* w, std::string* foreign) {
  if (!TrustedLinkIn(st, w->dir)) {
    *foreign = w->at + part;
    return EACCES;
  }
  std::string link;
  if (const int code = LinkText(w->dir, part, ++w->links, &link); code != 0) return code;
  if (link.front() == '/') {
    const int root = OpenFolderPlace(AT_FDCWD, "/");
    if (root < 0) return errno;
    close(std::exchange(w->dir, root));
    w->at = "/";
  }
  PutPartsFirst(link, w);
  return 0;
}

// Takes the walk's next name: into the folder there, or along the link
// there (see WalkLink). 0, or errno.
int WalkStep(TFolderWalk* w, std::string* foreign) {
  const std::string part = w->parts.front();
  w->parts.pop_front();
  struct stat st;
  if (fstatat(w->dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return WalkLink(part, st, w, foreign);
  const int next = OpenFolderStep(w->dir, part);
  if (next < 0 && S_ISDIR(st.st_mode) && (errno == ENOTDIR || errno == ELOOP) && ++w->links <= 40) {
    w->parts.push_front(part);  // made a link meanwhile: looked at again
    return 0;
  }
  if (next < 0) return errno;
  close(std::exchange(w->dir, next));
  w->at += part + "/";
  return 0;
}

// The folder at path (relative to start; spelled: how start is spelt,
// with its separator), opened as OpenFolderPlace opens it, but with every
// symbolic link on the way followed by this walk, and only where
// TrustedLink allows, as one at the export's own name is. -1 with errno
// (EACCES, the link's path in *foreign, for one that is not followed).
int OpenFolderWalked(int start, const std::string& spelled, const std::string& path,
                     std::string* foreign) {
  TFolderWalk w;
  const bool absolute = !path.empty() && path.front() == '/';
  w.at = absolute ? "/" : spelled;
  w.dir = OpenFolderPlace(absolute ? AT_FDCWD : start, absolute ? "/" : ".");
  PutPartsFirst(path, &w);
  while (w.dir >= 0 && !w.parts.empty()) {
    if (const int code = WalkStep(&w, foreign); code != 0) {
      close(w.dir);
      errno = code;
      return -1;
    }
  }
  return w.dir;
}

// Removes a file this program made, while it is still the one made and
// still empty.
void RemoveMadeFile(int dir, const std::string& name, const struct stat& made) {
  struct stat now;
  if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(now, made) &&
      now.st_size == 0) {
    unlinkat(dir, name.c_str(), 0);
  }
}

TFileStamp StampFrom(const struct stat& st) {
  TFileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified = Nanoseconds(st.st_mtim);
  stamp.changed = Nanoseconds(st.st_ctim);
  stamp.volume = static_cast<std::uint64_t>(st.st_dev);
  stamp.index = static_cast<std::uint64_t>(st.st_ino);
  return stamp;
}

void CloseIfOpen(int* fd) {
  if (*fd >= 0) close(std::exchange(*fd, -1));
}

}  // namespace

// Where a target path leads --------------------------------------------------------
namespace {

// Where a target path leads, found by the kernel: what is there, and the
// folder it is in (or is to be made in), open. Owns its descriptors.
struct TResolved {
  TResolved() = default;
  TResolved(const TResolved&) = delete;
  TResolved& operator=(const TResolved&) = delete;
  ~TResolved() {
    for (int* fd : {&dir, &file, &linkDir}) CloseIfOpen(fd);
  }
  int dir = -1;        // the folder (see OpenFolderPlace)
  std::string folder;  // its path, with its separator ("": the current one)
  std::string name;    // the file's name in it
  bool found = false;  // st is what is there
  struct stat st = {};
  bool made = false;  // an empty file made here, where a link led to nowhere
  int file = -1;      // the file (see OpenPlace), when it was opened
  // A link at the path's own name that was followed: its folder and its
  // own identity.
  int linkDir = -1;
  std::string linkName;
  struct stat link = {};
};

constexpr int kForeignLinkCode = -1;

// Looks at what is at r's name, no link followed; r->file opened when
// open. 0, EAGAIN when it changed under the look, or errno.
int ResolveFile(bool open, const struct stat& seen, TResolved* r) {
  struct stat st = seen;
  if (open) {
    r->file = OpenPlace(r->dir, r->name, /*follow=*/false);
    if (r->file < 0) return errno == ENOENT ? EAGAIN : errno;
    if (fstat(r->file, &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return EAGAIN;
  }
  r->st = st;
  r->found = true;
  return 0;
}

// Where the regular file r->file is, as the descriptor says: its folder
// and name there, while the link followed still leads there. 0, EAGAIN, or
// errno.
int PlaceFollowed(TResolved* r) {
  std::string where;
  if (int code = PlaceOf(r->file, &where); code != 0) return code;
  SplitPath(where, &r->folder, &r->name);
  r->dir = OpenFolderPlace(AT_FDCWD, r->folder);
  struct stat there, again;
  if (r->dir < 0 || fstatat(r->dir, r->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameInode(there, r->st) ||
      fstatat(r->linkDir, r->linkName.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameInode(again, r->link)) {
    if (r->made && r->dir >= 0 && SameInode(there, r->st)) unlinkat(r->dir, r->name.c_str(), 0);
    return EAGAIN;
  }
  return 0;
}

// Follows the link at r's name, with the kernel's own rules, once TrustedLink
// allows. make: a link to nowhere gets an empty file where it leads.
int ResolveLink(bool make, const struct stat& link, TResolved* r) {
  if (!TrustedLinkIn(link, r->dir)) return kForeignLinkCode;
  int fd = OpenPlace(r->dir, r->name, /*follow=*/true);
  if (fd < 0 && errno == ENOENT && make) {
    // Made by the kernel where the link leads, under its own rules.
    fd = openat(r->dir, r->name.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    // Where it leads has no folder: said as the shell's > says it.
    if (fd < 0 && errno == ENOENT) return ENOENT;
    r->made = fd >= 0;
  }
  if (fd < 0) return errno == ENOENT ? 0 : errno;  // to nowhere: nothing there yet
  r->file = fd;
  r->found = true;
  if (fstat(fd, &r->st) != 0) return errno;
  r->linkDir = std::exchange(r->dir, -1);
  r->linkName = std::exchange(r->name, "");
  r->link = link;
  if (!S_ISREG(r->st.st_mode)) return 0;  // refused for what it is; its place is not needed
  return PlaceFollowed(r);
}

// Resolves path for a writer: the kernel follows a link at its name (see
// ResolveLink), and the opened file says where it is. open: the file
// found is opened (r->file). 0, kForeignLinkCode, EAGAIN when the folder
// changed under the look (look again), or errno.
int Resolve(const std::string& path, bool make, bool open, TResolved* r) {
  SplitPath(path, &r->folder, &r->name);
  std::string foreign;
  r->dir = OpenFolderWalked(AT_FDCWD, "", r->folder, &foreign);
  if (r->dir < 0) return errno;
  struct stat st;
  if (LookNow(r->dir, r->name, &st) != 0) return errno == ENOENT ? 0 : errno;
  return S_ISLNK(st.st_mode) ? ResolveLink(make, st, r) : ResolveFile(open, st, r);
}

// Resolve, looked at again while the folder changes under it.
int ResolveSettled(const std::string& path, bool make, bool open, std::unique_ptr<TResolved>* r) {
  int code = EAGAIN;
  Retried([&] {
    *r = std::make_unique<TResolved>();
    code = Resolve(path, make, open, r->get());
    return code == EAGAIN ? TTry::kAgain : TTry::kDone;
  });
  return code;
}

// Follows the symbolic links at *name in the folder *dir (a descriptor,
// replaced as the walk goes on; *folder spells it) to where they lead,
// relative to the folder each is in, so that no whole path can be too
// long. *st is what is there at the end, when *found. 0, or errno (ELOOP
// after 40 links).
int FollowLinks(int* dir, std::string* folder, std::string* name, struct stat* st, bool* found) {
  for (int hops = 0;; ++hops) {
    *found = fstatat(*dir, name->c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!*found || !S_ISLNK(st->st_mode)) return 0;
    if (!TrustedLinkIn(*st, *dir)) return EACCES;
    std::string link;
    if (const int code = LinkText(*dir, *name, hops + 1, &link); code != 0) return code;
    std::string linkFolder, linkName;
    SplitPath(link, &linkFolder, &linkName);
    std::string foreign;
    const int next = OpenFolderWalked(*dir, *folder, linkFolder, &foreign);
    if (next < 0) return errno;
    close(*dir);
    *dir = next;
    *folder = (link.front() == '/' ? "" : *folder) + linkFolder;
    *name = linkName;
  }
}

// Where a new file made at path, where nothing is yet, would be: *folder
// the folder it would be in, *name its name there. A symbolic link to
// nowhere leads on: the file is made where it leads. False where that
// cannot be told.
bool NewFilePlace(const std::string& path, FileInfo* folder, std::string* name) {
  std::string folderPath;
  SplitPath(path, &folderPath, name);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    std::string ignored;  // no link: the place is the path's own
    return !name->empty() && QueryFile(folderPath.empty() ? "." : folderPath, folder, &ignored) &&
           folder->kind == TFileKind::kFolder;
  }
  // Where the export's writer will make it: the same walk.
  std::string foreign;
  int dir = OpenFolderWalked(AT_FDCWD, "", folderPath, &foreign);
  if (dir < 0) return false;
  bool found;
  const bool known = FollowLinks(&dir, &folderPath, name, &st, &found) == 0 && fstat(dir, &st) == 0;
  close(dir);
  if (known) *folder = InfoOf(st);
  return known && !name->empty();
}

}  // namespace

bool QueryFile(const std::string& path, FileInfo* info, std::string* err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    info->kind = TFileKind::kMissing;
    *err = Reason(errno);
    return false;
  }
  *info = InfoOf(st);
  return true;
}

TTargetRefusal QueryTarget(const std::string& path, FileInfo* info, std::string* err) {
  *info = FileInfo();
  struct stat st;
  // Nothing there, or no folder yet: the writer says what is wrong, if anything.
  if (lstat(path.c_str(), &st) != 0) return TTargetRefusal::kNone;
  if (!S_ISLNK(st.st_mode)) {
    *info = InfoOf(st);
    return TTargetRefusal::kNone;
  }
  std::string folderPath, name;
  SplitPath(path, &folderPath, &name);
  struct stat folder;
  if (stat(folderPath.empty() ? "." : folderPath.c_str(), &folder) == 0 &&
      !TrustedLink(OwnersOf(st, folder))) {
    return TTargetRefusal::kForeignLink;
  }
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return TTargetRefusal::kNone;  // a link to nowhere yet
    *err = Reason(errno);
    return TTargetRefusal::kUnreachable;
  }
  *info = InfoOf(st);
  return TTargetRefusal::kNone;
}

std::string PlaceKey(const std::string& path) {
  struct stat st;
  FileInfo folder;
  std::string name;
  if (stat(path.c_str(), &st) == 0 || !NewFilePlace(path, &folder, &name)) return path;
  // The folder by identity and the name, which no path spells: a NUL first.
  return std::string(1, '\0') + std::to_string(folder.volume) + ':' + std::to_string(folder.index) +
         '/' + name;
}

bool QueryStandardOutput(FileInfo* info) {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return false;
  *info = InfoOf(st);
  return true;
}
bool ListFiles(const std::string& folder, std::vector<std::string>* names, std::string* err) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    *err = Reason(errno);
    return false;
  }
  names->clear();
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    const bool isFolder = entry->d_type == DT_DIR ||
                          ((entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) &&
                           fstatat(dirfd(dir), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode));
    if (!isFolder) names->push_back(name);
  }
  closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

bool StampOf(std::FILE* file, TFileStamp* stamp) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return false;
  *stamp = StampFrom(st);
  return true;
}

std::FILE* OpenForReading(const std::string& path, TFileKind* kind, std::string* err,
                          TFileStamp* stamp) {
  // O_NONBLOCK, so that a pipe or device cannot hold the open up; it means
  // nothing to a regular file.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    *err = Reason(errno);
    *kind = stat(path.c_str(), &st) == 0 ? KindOf(st.st_mode) : TFileKind::kMissing;
    return nullptr;
  }
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    *kind = known ? KindOf(st.st_mode) : TFileKind::kOther;
    *err = Reason(*kind == TFileKind::kFolder ? EISDIR : EINVAL);
    close(fd);
    return nullptr;
  }
  *kind = TFileKind::kRegular;
  if (stamp) *stamp = StampFrom(st);
  std::FILE* f = fdopen(fd, "rb");
  if (!f) {
    *err = Reason(errno);
    close(fd);
    return nullptr;
  }
  // The reader reads whole blocks of its own; stdio's buffer would only be
  // another copy.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// TSystemFile -------------------------------------------------------------

TSystemFile TSystemFile::StandardOutput() {
  TSystemFile f;
  f.handle_ = STDOUT_FILENO;
  return f;
}

bool TSystemFile::IsOpen() const { return handle_ >= 0; }

bool WriteHandle(std::intptr_t handle, const char* data, std::size_t size, std::uint64_t* written,
                 std::string* err, TWaitHooks* hooks) {
  while (size > 0) {
    const ssize_t n = write(static_cast<int>(handle), data, size);
    const int code = n < 0 ? errno : 0;
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      *written += static_cast<std::uint64_t>(n);
    }
    if (size == 0) break;
    // A signal cuts a blocked write short (a stalled pipe): with what it
    // wrote so far, or with EINTR. A full disk fails the write after.
    if (n > 0 || code == EINTR) {
      if (!(hooks && hooks->Stopped())) continue;
      *err = Reason(EINTR);
      return false;
    }
    *err = Reason(n < 0 ? code : EIO);
    return false;
  }
  return true;
}

std::size_t ReadHandleAt(std::intptr_t handle, std::uint64_t offset, char* data, std::size_t size) {
  ssize_t n = pread(static_cast<int>(handle), data, size, static_cast<off_t>(offset));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::uint64_t HandleSize(std::intptr_t handle) {
  struct stat st;
  return fstat(static_cast<int>(handle), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool SyncHandle(std::intptr_t handle, std::string* err) {
  if (fdatasync(static_cast<int>(handle)) == 0 || errno == EINVAL) return true;
  *err = Reason(errno);
  return false;
}

bool CloseSystemHandle(std::intptr_t handle, std::string* err) {
  if (close(static_cast<int>(handle)) == 0 || errno == EINTR) return true;
  *err = Reason(errno);
  return false;
}

// The shared file ---------------------------------------------------------------
namespace {

// The ways a file system says it keeps no locks.
bool NoLocks(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS; }

// Makes what changed in the folder dir reach the disk.
void SyncFolder(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The shared file in its folder, open (dir, see OpenFolderPlace), under
// its name there; locked with flock.
class TPosixSharedPlace : public TSharedPlace {
 public:
  TPosixSharedPlace(TSystemFile* file, int dir, std::string name, std::string folder)
      : TSharedPlace(file), dir_(dir), name_(std::move(name)), folder_(std::move(folder)) {}
  ~TPosixSharedPlace() override { close(dir_); }

  TLockTry TryLock(std::string* err) override {
    if (flock(Fd(), LOCK_EX | LOCK_NB) == 0) return TLockTry::kTaken;
    const int code = errno;
    if (code == EWOULDBLOCK || code == EINTR) return TLockTry::kBusy;
    *err = Reason(code);
    return NoLocks(code) ? TLockTry::kNoLocks : TLockTry::kFailed;
  }
  TLockHolder Holder() override {
    struct stat st;
    return fstat(Fd(), &st) == 0 ? FlockHolder(st) : TLockHolder();
  }
  bool StillNamed() override {
    struct stat held, named;
    return fstat(Fd(), &held) == 0 && held.st_nlink > 0 &&
           fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(held, named);
  }
  FileInfo Held() override {
    struct stat st;
    return fstat(Fd(), &st) == 0 ? InfoOf(st) : FileInfo{.kind = TFileKind::kRegular};
  }
  bool CutBack(std::uint64_t length) override {
    if (ftruncate(Fd(), static_cast<off_t>(length)) != 0) return false;
    fsync(Fd());  // cut back on disk before the record that says where to goes
    return true;
  }
  bool RemoveMade(bool locked) override {
    struct stat held;
    if (fstat(Fd(), &held) != 0) return false;
    if (locked) return unlinkat(dir_, name_.c_str(), 0) == 0;
    RemoveMadeFile(dir_, name_, held);
    return true;
  }
  TRecordRead ReadRecord(TRecordPlace where, std::string* text) override {
    if (where == TRecordPlace::kBeside) return ReadBeside(text);
    return ReadRecordAttribute(Fd(), text) ? TRecordRead::kFound : TRecordRead::kNone;
  }
  TRecordWrite WriteRecord(TRecordPlace where, const std::string& text, std::string* err) override {
    return where == TRecordPlace::kWithFile ? WriteAttribute(text, err) : WriteBeside(text, err);
  }
  bool RemoveRecord(TRecordPlace where, std::string* err) override {
    const int code =
        where == TRecordPlace::kWithFile ? RemoveRecordAttribute(Fd()) : RemoveBeside();
    if (code != 0) *err = Reason(code);
    return code == 0;
  }
  std::string BesidePath() const override { return folder_ + JournalFileName(name_); }

 private:
  int Fd() const { return static_cast<int>(file_->Handle()); }
  // Whether st, at the hidden record's name or opened there, may be a
  // record of this program's; else says what it is (stranger_).
  bool OwnRecord(const struct stat& st);
  TRecordRead ReadBeside(std::string* text);
  int RemoveBeside();
  TRecordWrite WriteAttribute(const std::string& text, std::string* err);
  TRecordWrite WriteBeside(const std::string& text, std::string* err);

  int dir_;
  std::string name_;
  std::string folder_;  // with its separator; empty: the current folder
  // The hidden record read or made, by identity: only that one is removed.
  struct stat beside_ = {};
  bool besideKnown_ = false;
};

bool TPosixSharedPlace::OwnRecord(const struct stat& st) {
  // Only a record of this user's, or of the file's owner, with no other
  // name: another user could plant one in a shared folder, or link
  // someone's file at its name.
  struct stat file;
  if (S_ISLNK(st.st_mode)) {
    stranger_ = TStranger::kLink;
  } else if (!S_ISREG(st.st_mode)) {
    stranger_ = TStranger::kNotRegular;
  } else if (fstat(Fd(), &file) != 0 || (st.st_uid != geteuid() && st.st_uid != file.st_uid)) {
    stranger_ = TStranger::kOtherUser;
  } else if (st.st_nlink != 1) {
    stranger_ = TStranger::kMoreNames;
  } else {
    return true;
  }
  return false;
}

TRecordRead TPosixSharedPlace::ReadBeside(std::string* text) {
  const std::string beside = JournalFileName(name_);
  struct stat named, st;
  if (fstatat(dir_, beside.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return TRecordRead::kNone;
  if (!OwnRecord(named)) return TRecordRead::kStranger;
  // Looked at again on what was opened: the name may have changed hands.
  const int record = openat(dir_, beside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (record < 0) {
    if (errno == ENOENT) return TRecordRead::kNone;
    stranger_ = errno == ELOOP ? TStranger::kLink : TStranger::kOtherUser;
    return TRecordRead::kStranger;
  }
  text->clear();
  if (fstat(record, &st) == 0 && OwnRecord(st)) {
    // A batch's record names each of its libraries: as long as it is.
    char block[65536];
    ssize_t n;
    while (text->size() < kJournalRecordMax && (n = read(record, block, sizeof block)) > 0) {
      text->append(block, static_cast<std::size_t>(n));
    }
  }
  close(record);
  if (stranger_ != TStranger::kNone) return TRecordRead::kStranger;
  beside_ = st;
  besideKnown_ = true;
  return TRecordRead::kFound;
}

int TPosixSharedPlace::RemoveBeside() {
  if (!std::exchange(besideKnown_, false)) return 0;
  // Whatever stands at the name now is removed only if it is the one
  // read or made.
  struct stat named;
  if (fstatat(dir_, JournalFileName(name_).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameInode(named, beside_)) {
    return 0;
  }
  return unlinkat(dir_, JournalFileName(name_).c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

TRecordWrite TPosixSharedPlace::WriteAttribute(const std::string& text, std::string* err) {
  // No extended attributes here (FAT, some tmpfs): kept beside instead.
  if (WriteRecordAttribute(Fd(), text) != 0) return TRecordWrite::kNotKeptThere;
  if (fsync(Fd()) == 0) return TRecordWrite::kWritten;
  *err = Reason(errno);
  RemoveRecordAttribute(Fd());
  return TRecordWrite::kFailed;
}

TRecordWrite TPosixSharedPlace::WriteBeside(const std::string& text, std::string* err) {
  // Made anew, never reused: whatever stands at the name (a link, a pipe,
  // someone's file linked there) is left alone, and the append refused.
  const std::string beside = JournalFileName(name_);
  const int record =
      openat(dir_, beside.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (record < 0) {
    struct stat st;
    if (errno == EEXIST && fstatat(dir_, beside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Even a file of this user's: this run did not make it.
      if (OwnRecord(st)) stranger_ = TStranger::kOtherFile;
      return TRecordWrite::kStranger;
    }
    *err = Reason(errno);
    return TRecordWrite::kFailed;
  }
  besideKnown_ = fstat(record, &beside_) == 0;
  std::size_t done = 0;
  for (ssize_t n;
       done < text.size() && (n = write(record, text.data() + done, text.size() - done)) > 0;) {
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == text.size();
  const int code = written ? (fsync(record) == 0 ? 0 : errno) : errno ? errno : EIO;
  close(record);
  if (code != 0) {
    *err = Reason(code);
    RemoveBeside();
    return TRecordWrite::kFailed;
  }
  SyncFolder(dir_);
  return TRecordWrite::kWritten;
}

// The regular file look (see OpenPlace) opened anew with flags, for
// writing only now that it is known for what it is; -1 with errno. Lines
// that could not be taken out again are not written: where the file
// system's own flags forbid it, read from what was opened (or, where it
// may not even be opened for writing, from what is opened to read them),
// -1 with *refused kAppendOnly or kImmutable.
int ReopenToAppend(int look, int flags, TSharedFile::TOpen* refused) {
  const int fd = Reopen(look, flags);
  const int code = errno;
  const int read = fd >= 0 ? fd : code == EPERM ? Reopen(look, O_RDONLY | O_NONBLOCK) : -1;
  const TCutBackBar bar = read >= 0 ? CutBackBarOf(read) : TCutBackBar::kNone;
  if (read >= 0 && read != fd) close(read);
  if (bar == TCutBackBar::kNone) {
    errno = code;
    return fd;
  }
  if (fd >= 0) close(fd);
  *refused = bar == TCutBackBar::kAppendOnly ? TSharedFile::TOpen::kAppendOnly
                                             : TSharedFile::TOpen::kImmutable;
  return -1;
}

}  // namespace

std::unique_ptr<TSharedPlace> OpenSharedPlace(const std::string& path, TSystemFile* file,
                                              TSharedOpen* opened, std::string* err) {
  using TOpen = TSharedFile::TOpen;
  constexpr int kFlags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  std::unique_ptr<TResolved> r;
  const int code = ResolveSettled(path, /*make=*/true, /*open=*/true, &r);
  opened->folder = r->folder.empty() ? "." : r->folder;
  if (code == kForeignLinkCode) {
    opened->failure = TOpen::kForeignLink;
    return nullptr;
  }
  if (code != 0) {
    opened->kind = TFileKind::kMissing;
    *err = Reason(code);
    return nullptr;
  }
  opened->made = r->made;
  int fd;
  if (!r->found) {
    fd = openat(r->dir, r->name.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) opened->failure = TOpen::kOpen;  // made meanwhile: look again
    opened->made = fd >= 0;
  } else if (!S_ISREG(r->st.st_mode)) {
    opened->kind = KindOf(r->st.st_mode);
    opened->failure = TOpen::kNotRegular;
    *err = Reason(EINVAL);
    return nullptr;
  } else if (!TrustedIn(r->st, r->dir)) {
    opened->failure = TOpen::kForeignFile;
    return nullptr;
  } else if (LinkedInSharedFolder(r->st, r->dir)) {
    opened->failure = TOpen::kLinkedFile;
    return nullptr;
  } else {
    fd = ReopenToAppend(r->file, kFlags, &opened->failure);
    if (opened->failure != TOpen::kFailed) return nullptr;  // a flag forbids it
  }
  if (fd < 0) {
    if (opened->failure != TOpen::kOpen) *err = Reason(errno);
    if (r->made) RemoveMadeFile(r->dir, r->name, r->st);
    return nullptr;
  }
  *file = TSystemFile(fd);
  return std::make_unique<TPosixSharedPlace>(file, std::exchange(r->dir, -1), r->name, r->folder);
}

std::string SharedFileKeptChanging() { return Reason(EAGAIN); }

// The replacement -----------------------------------------------------------------
namespace {

TReplacement::TProblem FolderProblem(int code) {
  return code == EACCES || code == EPERM || code == EROFS ? TReplacement::TProblem::kFolderReadOnly
                                                          : TReplacement::TProblem::kOther;
}

// What the system's refusal to let the user write a file (or folder) says.
void NoteRefusal(int code, TReplaceFacts* facts) {
  facts->reason = Reason(code);
  if (code == EACCES) {
    facts->readOnly = true;
  } else {
    facts->refused = FolderProblem(code);
  }
}

// Gives make one free temporary name after another until it takes one (0)
// or fails (errno). kNone, with the name in *taken, or the problem.
TReplacement::TProblem TakeFreeName(const std::function<int(const std::string&)>& make,
                                    std::string* taken, std::string* err) {
  int code = EEXIST;
  WithFreeName([&](const std::string& name) {
    code = make(name);
    if (code == 0) *taken = name;
    return code == EEXIST ? TTry::kAgain : TTry::kDone;
  });
  if (code == 0) return TReplacement::TProblem::kNone;
  *err = Reason(code);
  return code == EEXIST ? TReplacement::TProblem::kOther : FolderProblem(code);
}

// The new file is unnamed (O_TMPFILE) where the file system allows, and
// else a temporary name of its own; a followed link's folder and identity
// are kept, as the link must still be there at commit.
class TPosixReplacePlace : public TReplacePlace {
 public:
  ~TPosixReplacePlace() override {
    CloseIfOpen(&dir_);
    CloseIfOpen(&linkDir_);
    CloseIfOpen(&held_);
  }
  TReplaceFacts Facts() override;
  TReplacement::TProblem Create(bool unnamed, TSystemFile* file, std::string* err) override;
  TReplacement::TProblem Commit(TSystemFile* file, std::string* err) override;
  bool Abandon(TSystemFile* file, std::string* leftover) override;

  int dir_ = -1;         // the folder (see OpenFolderPlace)
  struct stat st_ = {};  // the file replaced, as found
  int linkDir_ = -1;
  std::string linkName_;
  std::uint64_t linkIndex_ = 0;

 private:
  TReplacement::TProblem CommitNew(TSystemFile* file, std::string* err);
  void GiveOwnerAndMode(int fd);
  bool StillAsChecked();
  // The new file held (flock) while it has a hidden name (see
  // RemoveAbandoned); fd's lock kept through a descriptor of its own while
  // the file's own is closed before the rename.
  static void Hold(int fd) { flock(fd, LOCK_EX | LOCK_NB); }
  void KeepHold(int fd) {
    CloseIfOpen(&held_);
    if (!temp_.empty()) held_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
  std::string temp_;  // the new file's name in the folder, once it has one
  bool unnamed_ = false;
  int held_ = -1;
};

TReplaceFacts TPosixReplacePlace::Facts() {
  TReplaceFacts facts;
  if (faccessat(dir_, name.c_str(), W_OK, AT_EACCESS) != 0) {
    NoteRefusal(errno, &facts);
    return facts;
  }
  struct stat folder = {};
  fstat(dir_, &folder);
  facts.owners = OwnersOf(st_, folder);
  return facts;
}

TReplacement::TProblem TPosixReplacePlace::Create(bool unnamed, TSystemFile* file,
                                                  std::string* err) {
  if (unnamed) {
    const int fd = OpenUnnamed(dir_);
    if (fd >= 0) {
      unnamed_ = true;
      *file = TSystemFile(fd);
      return TReplacement::TProblem::kNone;
    }
    if (!NoUnnamedFiles(errno)) {
      *err = Reason(errno);
      return FolderProblem(errno);
    }
  }
  return TakeFreeName(
      [&](const std::string& name) {
        const int fd = openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        Hold(fd);
        *file = TSystemFile(fd);
        return 0;
      },
      &temp_, err);
}

TReplacement::TProblem TPosixReplacePlace::Commit(TSystemFile* file, std::string* err) {
  using P = TReplacement::TProblem;
  if (!exists) return CommitNew(file, err);
  const int fd = static_cast<int>(file->Handle());
  if (!placeholder) GiveOwnerAndMode(fd);
  if (unnamed_) {
    // A name of its own first: an unnamed file cannot replace another.
    // Held from before it has one, so that no other run takes it for
    // abandoned.
    Hold(fd);
    const P named = TakeFreeName(
        [&](const std::string& name) { return NameUnnamed(fd, dir_, name); }, &temp_, err);
    if (named != P::kNone) return named;
  }
  KeepHold(fd);
  if (!file->Close(err)) return P::kOther;
  if (!StillAsChecked()) return P::kChanged;
  if (renameat(dir_, temp_.c_str(), dir_, name.c_str()) != 0) {
    *err = Reason(errno);
    return FolderProblem(errno);
  }
  CloseIfOpen(&held_);
  temp_.clear();
  unnamed_ = false;
  placeholder = false;
  return P::kNone;
}

// A new name: taken only while it is free, so that nothing another program
// (or another spelling, where case is not told apart) put there meanwhile
// is lost.
TReplacement::TProblem TPosixReplacePlace::CommitNew(TSystemFile* file, std::string* err) {
  using P = TReplacement::TProblem;
  const int fd = static_cast<int>(file->Handle());
  if (!unnamed_) KeepHold(fd);
  if (!unnamed_ && !file->Close(err)) return P::kOther;
  const int code = unnamed_ ? NameUnnamed(fd, dir_, name) : RenameNoReplace(dir_, temp_, name);
  CloseIfOpen(&held_);
  if (code != 0) {
    *err = Reason(code);
    return code == EEXIST ? P::kChanged : FolderProblem(code);
  }
  temp_.clear();
  if (!std::exchange(unnamed_, false)) return P::kNone;
  struct stat made;
  const bool known = fstat(fd, &made) == 0;
  if (file->Close(err)) return P::kNone;
  // Not whole: not to be taken for the export. It holds what was written,
  // so it is known by its identity alone.
  struct stat now;
  if (known && fstatat(dir_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameInode(now, made)) {
    unlinkat(dir_, name.c_str(), 0);
  }
  return P::kOther;
}

void TPosixReplacePlace::GiveOwnerAndMode(int fd) {
  // Owner and group where the user may give them (root may), then the
  // permission bits, which a change of owner may have cleared.
  struct stat made;
  if (fstat(fd, &made) == 0 && (made.st_uid != st_.st_uid || made.st_gid != st_.st_gid)) {
    if (fchown(fd, st_.st_uid, st_.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), st_.st_gid) != 0) {
      // Not the user's to give: the file stays the user's own.
    }
  }
  const mode_t mode = st_.st_mode & 07777;
  if (fstat(fd, &made) != 0 || (made.st_mode & 07777) != mode) fchmod(fd, mode);
}

// Whether the name still names the file checked, and the link that led to
// it is still the one followed.
bool TPosixReplacePlace::StillAsChecked() {
  struct stat named, link;
  if (LookNow(dir_, name, &named) != 0 || !SameState(InfoOf(named), replaced)) return false;
  return linkDir_ < 0 ||
         (fstatat(linkDir_, linkName_.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode) && static_cast<std::uint64_t>(link.st_ino) == linkIndex_);
}

bool TPosixReplacePlace::Abandon(TSystemFile* file, std::string* leftover) {
  std::string ignored;
  file->Close(&ignored);  // an unnamed file goes with it
  bool removed = true;
  if (!temp_.empty() && unlinkat(dir_, temp_.c_str(), 0) != 0 && errno != ENOENT) {
    removed = false;
    if (leftover) *leftover = folder + temp_;
  }
  CloseIfOpen(&held_);
  temp_.clear();
  // The empty file made where a link led goes too.
  if (std::exchange(placeholder, false) && dir_ >= 0) RemoveMadeFile(dir_, name, st_);
  return removed;
}

}  // namespace

std::unique_ptr<TReplacePlace> FindReplacePlace(const std::string& path,
                                                TReplacement::TProblem* problem, std::string* err) {
  auto place = std::make_unique<TPosixReplacePlace>();
  std::unique_ptr<TResolved> r;
  const int code = ResolveSettled(path, /*make=*/true, /*open=*/false, &r);
  place->folder = r->folder;
  place->name = r->name;
  if (code != 0) {
    if (code != kForeignLinkCode) *err = Reason(code);
    *problem = code == kForeignLinkCode ? TReplacement::TProblem::kForeignLink
                                        : TReplacement::TProblem::kOther;
    return place;
  }
  place->exists = r->found;
  place->placeholder = r->made;
  if (r->found) place->replaced = InfoOf(r->st);
  place->st_ = r->st;
  place->dir_ = std::exchange(r->dir, -1);
  if (r->linkDir >= 0) {
    place->linkDir_ = std::exchange(r->linkDir, -1);
    place->linkName_ = r->linkName;
    place->linkIndex_ = static_cast<std::uint64_t>(r->link.st_ino);
  }
  return place;
}

bool FolderFacts(const std::string& path, const std::string& parent, TReplaceFacts* facts,
                 std::string* err) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *err = Reason(errno);
    return false;
  }
  const std::string folder = parent.empty() ? "." : parent;
  // Its files are removed and a new folder made beside it.
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    facts->reason = Reason(errno);
    facts->refused = FolderProblem(errno);
    return true;
  }
  if (faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    NoteRefusal(errno, facts);
    return true;
  }
  struct stat folderStat = {};
  stat(folder.c_str(), &folderStat);
  facts->owners = OwnersOf(st, folderStat);
  return true;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

// What runs leave under hidden names ---------------------------------------------
//
// A run holds a flock lock on each file or folder it makes under a hidden
// name, from before the name is given until the name goes: a kill lets it
// go with the run's descriptors, so what no run holds was abandoned.

bool TFolderClaim::Claim(const std::string& path) {
  Release();
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

void TFolderClaim::Release() {
  int fd = static_cast<int>(std::exchange(handle_, -1));
  CloseIfOpen(&fd);
}

namespace {

// Removes the abandoned folder name in dir (open at fd): its files, then
// it; nothing when it holds anything but this user's files.
void RemoveAbandonedFolder(int dir, const std::string& name, int fd) {
  int listed = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listed >= 0 ? fdopendir(listed) : nullptr;
  if (!d) {
    CloseIfOpen(&listed);
    return;
  }
  std::vector<std::string> files;
  bool onlyFiles = true;
  while (const dirent* entry = readdir(d)) {
    const std::string file = entry->d_name;
    if (file == "." || file == "..") continue;
    struct stat st;
    onlyFiles = onlyFiles && fstatat(fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && st.st_uid == geteuid();
    files.push_back(file);
  }
  closedir(d);
  if (!onlyFiles) return;
  for (const std::string& file : files) unlinkat(fd, file.c_str(), 0);
  unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void RemoveAbandoned(const std::string& folder) {
  const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dir >= 0 ? fdopendir(dir) : nullptr;
  if (!d) {
    if (dir >= 0) close(dir);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(d)) {
    if (IsTemporaryName(entry->d_name)) names.push_back(entry->d_name);
  }
  for (const std::string& name : names) {
    const int fd = openat(dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st, named;
    // The user's own, held by no run, and still at the name.
    const bool abandoned =
        fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
        (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dirfd(d), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(named, st);
    if (abandoned && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      unlinkat(dirfd(d), name.c_str(), 0);
    } else if (abandoned && S_ISDIR(st.st_mode)) {
      RemoveAbandonedFolder(dirfd(d), name, fd);
    }
    close(fd);
  }
  closedir(d);
}

bool SyncFolderAt(const std::string& folder, std::string* err) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (!synced) *err = Reason(errno);
  if (fd >= 0) close(fd);
  return synced;
}

bool ListEntries(const std::string& folder, std::vector<TFolderEntry>* entries, std::string* err) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    *err = Reason(errno);
    return false;
  }
  entries->clear();
  while (const dirent* entry = readdir(dir)) {
    TFolderEntry e;
    e.name = entry->d_name;
    if (e.name == "." || e.name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(dir), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.info = InfoOf(st);
      if (S_ISLNK(st.st_mode)) e.info.kind = TFileKind::kOther;
    } else {
      e.info.kind = TFileKind::kOther;  // gone or hidden: not ours to judge
    }
    entries->push_back(std::move(e));
  }
  closedir(dir);
  std::sort(entries->begin(), entries->end(),
            [](const TFolderEntry& a, const TFolderEntry& b) { return a.name < b.name; });
  return true;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void TakeModeOf(const std::string& model, const std::string& made) {
  struct stat st;
  if (lstat(model.c_str(), &st) != 0) return;
  if (geteuid() == 0 && lchown(made.c_str(), st.st_uid, st.st_gid) != 0) {
    (void)!lchown(made.c_str(), static_cast<uid_t>(-1), st.st_gid);
  }
  (void)!chmod(made.c_str(), st.st_mode & 07777);
}

namespace {

enum class Charset { kSingleByte, kWideLead, kShiftJis };

// The character set of the user's locale, read without touching the
// process's own locale.
std::string LocaleCharset() {
  std::string name;
  if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    name = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    return name;
  }
  // The locale is named but not installed: take the charset from its name.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      name = v;
      break;
    }
  }
  std::size_t dot = name.find('.');
  if (dot == std::string::npos) return "";
  name = name.substr(dot + 1);
  return name.substr(0, name.find('@'));
}

Charset SystemCharset() {
  std::string cs = LocaleCharset();
  std::string up;
  for (char c : cs) {
    if (c != '-' && c != '_')
      up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  for (const char* wide : {"GBK", "GB18030", "GB2312", "EUCCN", "CP936", "BIG5", "BIG5HKSCS",
                           "CP950", "EUCKR", "CP949", "UHC", "JOHAB"}) {
    if (up == wide) return Charset::kWideLead;
  }
  if (up == "SJIS" || up == "SHIFTJIS" || up == "CP932") return Charset::kShiftJis;
  return Charset::kSingleByte;
}

Charset CachedCharset() {
  static const Charset charset = SystemCharset();
  return charset;
}

}  // namespace

bool IsDoubleByteCodePage() { return CachedCharset() != Charset::kSingleByte; }

bool IsLeadByte(unsigned char c) {
  switch (CachedCharset()) {
    case Charset::kWideLead:
      return c >= 0x81 && c <= 0xFE;
    case Charset::kShiftJis:
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case Charset::kSingleByte:
      break;
  }
  return false;
}

// File names on POSIX systems are taken to be UTF-8, as desktops write them
// (see system.h).
std::string SystemTextFromUtf8(std::string_view utf8) { return std::string(utf8); }
std::string Utf8FromSystemText(std::string_view text) { return std::string(text); }

TPathRules SystemPathRules() {
  TPathRules rules = PosixPathRules();
  if (IsDoubleByteCodePage()) rules.isLeadByte = &IsLeadByte;
  return rules;
}

// The desktop folder ----------------------------------------------------------
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value of XDG_DESKTOP_DIR in a user-dirs.dirs file, as written there:
// XDG_DESKTOP_DIR="$HOME/Desktop" or an absolute path. Empty if none.
std::string DesktopDirFromUserDirs(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string line, found;
  const std::string key = "XDG_DESKTOP_DIR=";
  while (std::getline(in, line)) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.pop_back();
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.compare(0, 5, "$HOME") == 0) {
      value = home + value.substr(5);
    } else if (value.empty() || value.front() != '/') {
      continue;  // the format allows only these two forms
    }
    found = value;  // the last assignment wins, as in the shell
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found;
}

}  // namespace

TFolderProblem DesktopFolder(std::string* folder, std::string*) {
  std::string home = Env("HOME");
  if (home.empty()) return TFolderProblem::kNoHome;
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') config = home + "/.config";
  std::string desktop = DesktopDirFromUserDirs(config + "/user-dirs.dirs", home);
  *folder = desktop.empty() ? home + "/Desktop" : desktop;
  return TFolderProblem::kNone;
}

TFolderProblem EnsureFolder(const std::string& folder, std::string* err, bool make) {
  // The links on the way are looked at first; what else is wrong is said
  // as the system says it.
  std::string foreign;
  const int walked = OpenFolderWalked(AT_FDCWD, "", folder, &foreign);
  if (walked >= 0) close(walked);
  if (walked < 0 && !foreign.empty()) {
    *err = foreign;
    return TFolderProblem::kForeignLink;
  }
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? TFolderProblem::kNone : TFolderProblem::kNotAFolder;
  }
  if (errno == ENOENT && !make) return TFolderProblem::kMissing;
  if (errno != ENOENT || mkdir(folder.c_str(), 0755) != 0) {
    *err = Reason(errno);
    return TFolderProblem::kSystem;
  }
  return TFolderProblem::kNone;
}

}  // namespace gds
