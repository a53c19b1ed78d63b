#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include "convert/journal.h"
#include "convert/system.h"
#include "convert/target_path.h"

namespace gds {

namespace {

// How the shared file's appends and the per-source exports reach the disk.
// The program is built with the first of each; bench/run builds the others
// (see cli/CMakeLists.txt) to set the figures side by side.
#ifdef GDS2TXT_NO_JOURNAL
constexpr bool kJournal = false;  // as before the journal: no record, no sync
#else
constexpr bool kJournal = true;
#endif
#if defined(GDS2TXT_NO_JOURNAL) || defined(GDS2TXT_NO_COMMIT_SYNC)
constexpr bool kSyncAtCommit = false;  // the record alone is synced
#else
constexpr bool kSyncAtCommit = true;
#endif
#ifdef GDS2TXT_SYNC_EXPORTS
constexpr bool kSyncExports = true;  // a per-source export synced before it is named
#else
constexpr bool kSyncExports = false;
#endif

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

// What is at name in dir now (no link followed), asking the file system
// itself where it may keep a stale copy (FUSE, network file systems): a
// file that another name of the same file changed (another spelling in a
// folder that does not tell case apart) is seen as it is.
int LookNow(int dir, const std::string& name, struct stat* st) {
  struct statx x;
  if (statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &x) !=
      0) {
    return -1;
  }
  *st = {};
  st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st->st_ino = x.stx_ino;
  st->st_mode = x.stx_mode;
  st->st_nlink = x.stx_nlink;
  st->st_uid = x.stx_uid;
  st->st_gid = x.stx_gid;
  st->st_size = static_cast<off_t>(x.stx_size);
  st->st_mtim = {static_cast<time_t>(x.stx_mtime.tv_sec), x.stx_mtime.tv_nsec};
  st->st_ctim = {static_cast<time_t>(x.stx_ctime.tv_sec), x.stx_ctime.tv_nsec};
  return 0;
}

// The kernel's fs.protected_symlinks and fs.protected_regular rules, kept
// whatever the system's setting: in a sticky folder that others may write
// (such as /tmp), a link or file is trusted only when it is this user's
// own or the folder owner's. Anyone else may have planted it there.
bool Trusted(const struct stat& file, const struct stat& folder) {
  if (!(folder.st_mode & S_ISVTX) || !(folder.st_mode & S_IWOTH)) return true;
  static const uid_t me = geteuid();
  return file.st_uid == me || file.st_uid == folder.st_uid;
}

void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  *name = path.substr(slash + 1);  // npos + 1: all of it
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where a target path leads, found by the kernel: what is there, and the
// folder it is in (or is to be made in), open. Owns its descriptors.
struct TResolved {
  TResolved() = default;
  TResolved(const TResolved&) = delete;
  TResolved& operator=(const TResolved&) = delete;
  ~TResolved() {
    for (int fd : {dir, file, linkDir}) {
      if (fd >= 0) close(fd);
    }
  }
  int dir = -1;        // the folder, O_PATH
  std::string folder;  // its path, with its separator ("": the current one)
  std::string name;    // the file's name in it
  bool found = false;  // st is what is there
  struct stat st = {};
  bool made = false;  // an empty file made here, where a link led to nowhere
  int file = -1;      // the file, O_PATH, when it was opened
  // A link at the path's own name that was followed: its folder and its
  // own identity.
  int linkDir = -1;
  std::string linkName;
  struct stat link = {};
};

constexpr int kForeignLinkCode = -1;

// Resolves path for a writer: the kernel follows a link at its name, with
// its own rules, once Trusted allows (kForeignLink otherwise), and the
// opened file says where it is. make: a link to nowhere gets an empty file
// where it leads (r->made). open: the file found is opened O_PATH
// (r->file). 0, kForeignLinkCode, EAGAIN when the folder changed under the
// look (look again), or errno.
int Resolve(const std::string& path, bool make, bool open, TResolved* r) {
  SplitPath(path, &r->folder, &r->name);
  r->dir = ::open(r->folder.empty() ? "." : r->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (r->dir < 0) return errno;
  struct stat st;
  if (LookNow(r->dir, r->name, &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISLNK(st.st_mode)) {
    if (open) {
      r->file = openat(r->dir, r->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (r->file < 0) return errno == ENOENT ? EAGAIN : errno;
      if (fstat(r->file, &st) != 0) return errno;
      if (S_ISLNK(st.st_mode)) return EAGAIN;
    }
    r->st = st;
    r->found = true;
    return 0;
  }
  struct stat folder;
  if (fstat(r->dir, &folder) != 0) return errno;
  if (!Trusted(st, folder)) return kForeignLinkCode;
  int fd = openat(r->dir, r->name.c_str(), O_PATH | O_CLOEXEC);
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
  r->link = st;
  if (!S_ISREG(r->st.st_mode)) return 0;  // refused for what it is; its place is not needed
  // Where the file is, as the descriptor says: its folder and name there.
  char where[PATH_MAX + 1];
  const ssize_t n = readlink(DescriptorPath(fd).c_str(), where, PATH_MAX);
  if (n <= 0 || where[0] != '/') return n < 0 ? errno : EAGAIN;
  SplitPath(std::string(where, static_cast<std::size_t>(n)), &r->folder, &r->name);
  r->dir = ::open(r->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat there, again;
  if (r->dir < 0 || fstatat(r->dir, r->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameInode(there, r->st) ||
      fstatat(r->linkDir, r->linkName.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameInode(again, st)) {
    if (r->made && r->dir >= 0 && SameInode(there, r->st)) unlinkat(r->dir, r->name.c_str(), 0);
    return EAGAIN;
  }
  return 0;
}

// Resolve, looked at again while the folder changes under it.
int ResolveSettled(const std::string& path, bool make, bool open, std::unique_ptr<TResolved>* r) {
  int code = EAGAIN;
  for (int attempt = 0; code == EAGAIN && attempt < 100; ++attempt) {
    *r = std::make_unique<TResolved>();
    code = Resolve(path, make, open, r->get());
  }
  return code;
}

// Removes a file this program made, while it is still the one made and
// still empty.
void RemoveMade(int dir, const std::string& name, const struct stat& made) {
  struct stat now;
  if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(now, made) &&
      now.st_size == 0) {
    unlinkat(dir, name.c_str(), 0);
  }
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
    struct stat folderStat;
    if (fstat(*dir, &folderStat) != 0 || !Trusted(*st, folderStat)) return EACCES;
    char to[PATH_MAX + 1];
    const ssize_t n = hops < 40 ? readlinkat(*dir, name->c_str(), to, PATH_MAX) : -1;
    if (n <= 0) return hops < 40 ? errno : ELOOP;
    const std::string link(to, static_cast<std::size_t>(n));
    const std::size_t cut = link.rfind('/');
    const std::string linkFolder = cut == std::string::npos ? "" : link.substr(0, cut + 1);
    const int next =
        openat(link.front() == '/' ? AT_FDCWD : *dir, linkFolder.empty() ? "." : linkFolder.c_str(),
               O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return errno;
    close(*dir);
    *dir = next;
    *folder = (link.front() == '/' ? "" : *folder) + linkFolder;
    *name = cut == std::string::npos ? link : link.substr(cut + 1);
  }
}

TFileStamp StampFrom(const struct stat& st) {
  TFileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  stamp.volume = static_cast<std::uint64_t>(st.st_dev);
  stamp.index = static_cast<std::uint64_t>(st.st_ino);
  return stamp;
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
  if (stat(folderPath.empty() ? "." : folderPath.c_str(), &folder) == 0 && !Trusted(st, folder)) {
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

bool NewFilePlace(const std::string& path, FileInfo* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  std::string folderPath = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  *name = path.substr(slash + 1);  // npos + 1: all of it
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    std::string ignored;  // no link: the place is the path's own
    return !name->empty() && QueryFile(folderPath.empty() ? "." : folderPath, folder, &ignored) &&
           folder->kind == TFileKind::kFolder;
  }
  // Where the export's writer will make it: the same walk.
  int dir = open(folderPath.empty() ? "." : folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool found;
  const bool known = FollowLinks(&dir, &folderPath, name, &st, &found) == 0 && fstat(dir, &st) == 0;
  close(dir);
  if (known) *folder = InfoOf(st);
  return known && !name->empty();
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

bool TSystemFile::is_open() const { return handle_ >= 0; }

bool TSystemFile::Write(const char* data, std::size_t size, std::string* err, TWaitHooks* hooks) {
  while (size > 0) {
    const ssize_t n = write(static_cast<int>(handle_), data, size);
    const int code = n < 0 ? errno : 0;
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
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

std::size_t TSystemFile::ReadAt(std::uint64_t offset, char* data, std::size_t size) {
  ssize_t n = pread(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::uint64_t TSystemFile::Size() {
  struct stat st;
  return fstat(static_cast<int>(handle_), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool TSystemFile::Close(std::string* err) {
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd < 0 || !std::exchange(owned_, false)) return true;
  if (close(fd) != 0 && errno != EINTR) {
    *err = Reason(errno);
    return false;
  }
  return true;
}

// TSharedFile -------------------------------------------------------------

namespace {

// Whether process pid has the file st open. /proc/locks names the process
// that took a lock, which may have ended since, its descriptor kept by
// another (or its number taken by an unrelated program). Where its
// descriptors may not be looked at (another user's), the kernel's word is
// taken.
bool StillHolds(long pid, const struct stat& st) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (!dir) return errno == EACCES;
  bool holds = false;
  while (const struct dirent* entry = readdir(dir)) {
    struct stat open;
    if (entry->d_name[0] != '.' && stat((fds + "/" + entry->d_name).c_str(), &open) == 0 &&
        open.st_dev == st.st_dev && open.st_ino == st.st_ino) {
      holds = true;
      break;
    }
  }
  closedir(dir);
  return holds;
}

// Who holds a flock lock on the file st, from /proc/locks; the holder's
// name from /proc/PID/comm.
TLockHolder LockHolder(const struct stat& st) {
  TLockHolder holder;
  char place[64];
  std::snprintf(place, sizeof place, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, type, advisory, mode, pid, where;
    fields >> number >> type >> advisory >> mode >> pid >> where;
    // "->" marks one that waits, as this program does.
    if (type != "FLOCK" || where != place) continue;
    holder.pid = std::atoll(pid.c_str());
    if (holder.pid <= 0 || holder.pid == getpid()) {
      holder.pid = 0;
      continue;
    }
    if (!StillHolds(holder.pid, st)) {
      holder.pid = 0;
      continue;
    }
    std::ifstream comm("/proc/" + pid + "/comm");
    std::getline(comm, holder.name);
    break;
  }
  return holder;
}

// Waits for the lock on fd (the file st), asking hooks between tries. 0,
// or errno (EINTR: hooks said to stop).
int LockExclusive(int fd, const struct stat& st, const std::string& path, TWaitHooks* hooks) {
  bool said = false;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (hooks && !std::exchange(said, true)) hooks->Waiting(path, LockHolder(st));
    if (hooks && hooks->Stopped()) return EINTR;
    // Polled rather than blocked on, so that a window keeps answering and
    // a stop is seen at once.
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    if (hooks) hooks->StillWaiting();
  }
  return 0;
}

// The ways a file system says it keeps no locks.
bool NoLocks(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS; }

}  // namespace

TSharedFile::TOpen TSharedFile::Open(const std::string& path, TWaitHooks* hooks, TFileKind* kind,
                                     std::string* err, std::string* folder) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  *kind = TFileKind::kRegular;
  // Another writer may remove or replace the file while this one waits:
  // then it is opened again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::unique_ptr<TResolved> r;
    const int code = ResolveSettled(path, /*make=*/true, /*open=*/true, &r);
    if (folder) *folder = r->folder.empty() ? "." : r->folder;
    if (code == kForeignLinkCode) return TOpen::kForeignLink;
    if (code != 0) {
      *kind = TFileKind::kMissing;
      *err = Reason(code);
      return TOpen::kFailed;
    }
    bool created = r->made;
    int fd;
    if (!r->found) {
      fd = openat(r->dir, r->name.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      created = fd >= 0;
    } else {
      if (!S_ISREG(r->st.st_mode)) {
        *kind = KindOf(r->st.st_mode);
        *err = Reason(EINVAL);
        return TOpen::kNotRegular;
      }
      struct stat folderStat;
      if (fstat(r->dir, &folderStat) != 0 || !Trusted(r->st, folderStat)) {
        return TOpen::kForeignFile;
      }
      // Opened for writing only now that it is known for what it is.
      fd = open(DescriptorPath(r->file).c_str(), kFlags);
    }
    struct stat held;
    if (fd < 0 || fstat(fd, &held) != 0) {
      *err = Reason(errno);
      if (fd >= 0) close(fd);
      if (r->made) RemoveMade(r->dir, r->name, r->st);
      return TOpen::kFailed;
    }
    if (int code = LockExclusive(fd, held, path, hooks); code != 0) {
      // A file made for this run goes again, whatever stops it.
      if (created) RemoveMade(r->dir, r->name, held);
      close(fd);
      *err = Reason(code);
      return code == EINTR ? TOpen::kStopped : NoLocks(code) ? TOpen::kNoLocks : TOpen::kFailed;
    }
    struct stat now;
    if (fstat(fd, &held) != 0 || held.st_nlink == 0 ||
        fstatat(r->dir, r->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameInode(held, now)) {
      close(fd);  // the last writer removed or replaced it
      continue;
    }
    path_ = path;
    folder_ = std::exchange(r->dir, -1);
    name_ = r->name;
    file_.handle_ = fd;
    file_.owned_ = true;
    held_ = InfoOf(held);
    created_ = created;
    Heal();
    size_ = file_.Size();
    held_.size = size_;
    if (!Record(err)) {
      Abandon();
      return TOpen::kFailed;
    }
    return TOpen::kOpen;
  }
  *err = Reason(EAGAIN);
  return TOpen::kFailed;
}

bool TSharedFile::Sync(std::string* err) {
  if (!kSyncAtCommit || fdatasync(static_cast<int>(file_.handle_)) == 0 || errno == EINVAL) {
    return true;
  }
  *err = Reason(errno);
  return false;
}

bool TSharedFile::Named() const {
  struct stat held, named;
  return fstat(static_cast<int>(file_.handle_), &held) == 0 && held.st_nlink > 0 &&
         fstatat(static_cast<int>(folder_), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameInode(held, named);
}

TSharedFile::TCommit TSharedFile::Commit(std::string* err) {
  // Another program may have saved a new file under the name, or removed
  // it: the lines went into a file that is not the shared one any more.
  if (!Named()) {
    Abandon();
    return TCommit::kReplaced;
  }
  if (!Unrecord()) {
    *err = Reason(errno);
    Abandon();
    return TCommit::kFailed;
  }
  const std::uint64_t end = file_.Size();
  const bool closed = file_.Close(err);
  if (folder_ >= 0) close(static_cast<int>(std::exchange(folder_, -1)));
  if (closed) return TCommit::kKept;
  // A close that fails (a network file system's late write error) lets
  // the file go: take it again to take this writer's lines out, unless
  // another writer came in between.
  TFileKind kind;
  std::string ignored;
  TSharedFile again;
  if (again.Open(path_, nullptr, &kind, &ignored) == TOpen::kOpen && again.size() == end &&
      SameFile(again.held_, held_)) {
    again.created_ = created_;
    again.size_ = size_;
    again.file_.written_ = end - size_;
    again.Abandon();
  }
  return TCommit::kFailed;
}

bool TSharedFile::Abandon() {
  bool restored = true;
  if (file_.is_open()) {
    const int fd = static_cast<int>(file_.handle_);
    const std::uint64_t now = file_.Size();
    if (now != size_ + file_.written()) {
      restored = false;  // not this writer's alone: what is whose cannot be told
    } else if (created_ && size_ == 0 && Named()) {
      Unrecord();
      unlinkat(static_cast<int>(folder_), name_.c_str(), 0);
    } else if (now != size_ && ftruncate(fd, static_cast<off_t>(size_)) != 0) {
      restored = false;
    } else if (now != size_) {
      fsync(fd);  // cut back on disk before the record that says where to goes
    }
    Unrecord();
    std::string ignored;
    file_.Close(&ignored);
  }
  if (folder_ >= 0) close(static_cast<int>(std::exchange(folder_, -1)));
  return restored;
}

namespace {

// Makes what changed in the folder dir (O_PATH) reach the disk.
void SyncFolder(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

void TSharedFile::Heal() {
  if (!kJournal) return;
  const int fd = static_cast<int>(file_.handle_);
  const int dir = static_cast<int>(folder_);
  const std::string beside = JournalFileName(name_);
  char text[128];
  ssize_t n = fgetxattr(fd, kJournalAttribute, text, sizeof text);
  recordBeside_ = n < 0;
  if (recordBeside_) {
    // Only a record of this user's, or of the file's owner: another user
    // could plant one in a shared folder.
    const int record = openat(dir, beside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (record < 0) return;
    struct stat st, file;
    n = fstat(record, &st) == 0 && fstat(fd, &file) == 0 && S_ISREG(st.st_mode) &&
                (st.st_uid == geteuid() || st.st_uid == file.st_uid)
            ? read(record, text, sizeof text)
            : -1;
    close(record);
    if (n < 0) return;
  }
  recorded_ = true;
  TJournalRecord r;
  const std::uint64_t now = file_.Size();
  if (DecodeJournalRecord(std::string_view(text, static_cast<std::size_t>(n)), &r)) {
    if (r.volume != held_.volume || r.index != held_.index || now < r.length) {
      earlier_ = TEarlier::kChangedSince;
    } else if (now > r.length && ftruncate(fd, static_cast<off_t>(r.length)) == 0) {
      fsync(fd);  // cut back on disk before the record goes
      earlier_ = TEarlier::kHealed;
      earlierBytes_ = now - r.length;
    }
  }
  // A record cut short was being written when the append was cut off:
  // before its first byte.
  Unrecord();
}

bool TSharedFile::Record(std::string* err) {
  if (!kJournal) return true;
  const int fd = static_cast<int>(file_.handle_);
  const int dir = static_cast<int>(folder_);
  const std::string text = EncodeJournalRecord({size_, held_.volume, held_.index});
  if (fsetxattr(fd, kJournalAttribute, text.data(), text.size(), 0) == 0) {
    recorded_ = true;
    recordBeside_ = false;
    if (fsync(fd) == 0) return true;
    *err = Reason(errno);
    Unrecord();
    return false;
  }
  // No extended attributes here (FAT, some tmpfs): a hidden file beside.
  const std::string beside = JournalFileName(name_);
  const int record =
      openat(dir, beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (record < 0) {
    *err = "cannot keep the journal of the append beside it: " + Reason(errno);
    return false;
  }
  recorded_ = true;
  recordBeside_ = true;
  const bool written = write(record, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int code = written ? (fsync(record) == 0 ? 0 : errno) : errno ? errno : EIO;
  close(record);
  if (code != 0) {
    *err = "cannot keep the journal of the append beside it: " + Reason(code);
    Unrecord();
    return false;
  }
  SyncFolder(dir);
  return true;
}

bool TSharedFile::Unrecord() {
  if (!std::exchange(recorded_, false)) return true;
  if (recordBeside_) {
    return unlinkat(static_cast<int>(folder_), JournalFileName(name_).c_str(), 0) == 0 ||
           errno == ENOENT;
  }
  return fremovexattr(static_cast<int>(file_.handle_), kJournalAttribute) == 0 || errno == ENODATA;
}

// TReplacement ------------------------------------------------------------

namespace {

// A short name of our own, whatever the length of the target's.
std::string TempName() {
  static std::mt19937 generator{std::random_device{}() ^ static_cast<unsigned>(getpid())};
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = ".gds2txt-";
  for (int i = 0; i < 6; ++i) name += kChars[generator() % (sizeof kChars - 1)];
  return name;
}

TReplacement::TProblem FolderProblem(int code) {
  return code == EACCES || code == EPERM || code == EROFS ? TReplacement::TProblem::kFolderReadOnly
                                                          : TReplacement::TProblem::kOther;
}

// Gives the unnamed file fd the name in dir, only while the name is free.
// 0, or errno (EEXIST: taken).
int NameUnnamed(int fd, int dir, const std::string& name) {
  if (linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // Without the right to link a descriptor: through its name in /proc.
  if (linkat(AT_FDCWD, DescriptorPath(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  return errno;
}

// Renames from to to in dir, only while to is free. 0, or errno (EEXIST:
// taken).
int RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot promise it: looked at just before.
  struct stat st;
  if (LookNow(dir, to, &st) == 0) return EEXIST;
  return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

TReplacement::TProblem TReplacement::Begin(const std::string& path, std::string* folder,
                                           std::string* err, bool unnamed,
                                           const FileInfo* expected) {
  std::unique_ptr<TResolved> r;
  const int code = ResolveSettled(path, /*make=*/true, /*open=*/false, &r);
  folderPath_ = r->folder;
  name_ = r->name;
  *folder = folderPath_.empty() ? "." : folderPath_;
  if (code == kForeignLinkCode) return TProblem::kForeignLink;
  if (code != 0) {
    *err = Reason(code);
    return TProblem::kOther;
  }
  exists_ = r->found;
  placeholder_ = r->made;
  if (exists_) replaced_ = InfoOf(r->st);
  if (exists_ && !S_ISREG(r->st.st_mode)) return TProblem::kNotRegular;
  folder_ = std::exchange(r->dir, -1);
  if (r->linkDir >= 0) {
    linkFolder_ = std::exchange(r->linkDir, -1);
    linkName_ = r->linkName;
    linkIndex_ = static_cast<std::uint64_t>(r->link.st_ino);
  }
  // What was checked must be what is there.
  if (expected && (expected->kind == TFileKind::kMissing
                       ? exists_ && !placeholder_
                       : !exists_ || placeholder_ || !SameState(*expected, replaced_))) {
    return TProblem::kChanged;
  }

  // What writing the file in place would allow, replacing allows.
  const struct stat& st = r->st;
  const int dir = static_cast<int>(folder_);
  static const uid_t me = geteuid();
  if (exists_) {
    mode_ = st.st_mode & 07777;
    owner_ = st.st_uid;
    group_ = st.st_gid;
    if (faccessat(dir, name_.c_str(), W_OK, AT_EACCESS) != 0) {
      const int code = errno;
      *err = Reason(code);
      return code == EACCES ? TProblem::kTargetReadOnly : FolderProblem(code);
    }
  }
  // A folder that takes no new file refuses the new one below.
  if (exists_ && me != 0 && st.st_uid != me) {
    struct stat folderStat;
    const bool sticky =
        fstat(dir, &folderStat) == 0 && (folderStat.st_mode & S_ISVTX) && folderStat.st_uid != me;
    return sticky ? TProblem::kFolderSticky : TProblem::kTargetOtherOwner;
  }

  int fd = -1;
  if (unnamed) {
    fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    unnamed_ = fd >= 0;
    // File systems without unnamed files say so in several ways.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      *err = Reason(errno);
      return FolderProblem(errno);
    }
  }
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp_ = TempName();
    fd = openat(dir, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      temp_.clear();
      *err = Reason(errno);
      return FolderProblem(errno);
    }
  }
  if (fd < 0) {
    temp_.clear();
    *err = Reason(EEXIST);
    return TProblem::kOther;
  }
  file_.handle_ = fd;
  file_.owned_ = true;
  return TProblem::kNone;
}

TReplacement::TProblem TReplacement::Commit(std::string* err) {
  const int fd = static_cast<int>(file_.handle_);
  const int dir = static_cast<int>(folder_);
  if (kSyncExports && fdatasync(fd) != 0) {
    *err = Reason(errno);
    return TProblem::kOther;
  }
  if (!exists_) {
    // A new name: taken only while it is free, so that nothing another
    // program (or another spelling, where case is not told apart) put
    // there meanwhile is lost.
    if (unnamed_) {
      if (int code = NameUnnamed(fd, dir, name_); code != 0) {
        *err = Reason(code);
        return code == EEXIST ? TProblem::kChanged : FolderProblem(code);
      }
      unnamed_ = false;
      struct stat made;
      const bool known = fstat(fd, &made) == 0;
      if (file_.Close(err)) return TProblem::kNone;
      if (known) RemoveMade(dir, name_, made);  // not whole: not to be taken for the export
      return TProblem::kOther;
    }
    if (!file_.Close(err)) return TProblem::kOther;
    if (int code = RenameNoReplace(dir, temp_, name_); code != 0) {
      *err = Reason(code);
      return code == EEXIST ? TProblem::kChanged : FolderProblem(code);
    }
    temp_.clear();
    return TProblem::kNone;
  }
  if (!placeholder_) {
    // Owner and group where the user may give them (root may), then the
    // permission bits, which a change of owner may have cleared.
    struct stat made;
    if (fstat(fd, &made) == 0 && (made.st_uid != owner_ || made.st_gid != group_)) {
      if (fchown(fd, owner_, group_) != 0 && fchown(fd, static_cast<uid_t>(-1), group_) != 0) {
        // Not the user's to give: the file stays the user's own.
      }
    }
    if (fstat(fd, &made) != 0 || (made.st_mode & 07777) != mode_) fchmod(fd, mode_);
  }
  if (unnamed_) {
    // A name of its own first: an unnamed file cannot replace another.
    for (int attempt = 0; temp_.empty() && attempt < 100; ++attempt) {
      std::string name = TempName();
      if (int code = NameUnnamed(fd, dir, name); code == 0) {
        temp_ = name;
      } else if (code != EEXIST) {
        *err = Reason(code);
        return FolderProblem(code);
      }
    }
    if (temp_.empty()) {
      *err = Reason(EEXIST);
      return TProblem::kOther;
    }
  }
  if (!file_.Close(err)) return TProblem::kOther;
  // Replaced only while the name still names the file checked, and the
  // link that led to it is still the one followed.
  struct stat named, link;
  if (LookNow(dir, name_, &named) != 0 || !SameState(InfoOf(named), replaced_) ||
      (linkFolder_ >= 0 &&
       (fstatat(static_cast<int>(linkFolder_), linkName_.c_str(), &link, AT_SYMLINK_NOFOLLOW) !=
            0 ||
        !S_ISLNK(link.st_mode) || static_cast<std::uint64_t>(link.st_ino) != linkIndex_))) {
    return TProblem::kChanged;
  }
  if (renameat(dir, temp_.c_str(), dir, name_.c_str()) != 0) {
    *err = Reason(errno);
    return FolderProblem(errno);
  }
  temp_.clear();
  unnamed_ = false;
  placeholder_ = false;
  return TProblem::kNone;
}

bool TReplacement::Abandon(std::string* leftover) {
  std::string ignored;
  file_.Close(&ignored);  // an unnamed file goes with it
  bool removed = true;
  if (!temp_.empty() && unlinkat(static_cast<int>(folder_), temp_.c_str(), 0) != 0 &&
      errno != ENOENT) {
    removed = false;
    if (leftover) *leftover = folderPath_ + temp_;
  }
  temp_.clear();
  if (placeholder_ && folder_ >= 0) {
    // The empty file made where a link led goes too.
    struct stat made = {};
    made.st_dev = static_cast<dev_t>(replaced_.volume);
    made.st_ino = static_cast<ino_t>(replaced_.index);
    RemoveMade(static_cast<int>(folder_), name_, made);
  }
  placeholder_ = false;
  for (std::intptr_t* fd : {&folder_, &linkFolder_}) {
    if (*fd >= 0) close(static_cast<int>(std::exchange(*fd, -1)));
  }
  return removed;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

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

TReplacement::TProblem FolderReplaceable(const std::string& path, const std::string& parent,
                                         std::string* err) {
  using P = TReplacement::TProblem;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *err = Reason(errno);
    return P::kOther;
  }
  const std::string folder = parent.empty() ? "." : parent;
  // Its files are removed and a new folder made beside it.
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    *err = Reason(errno);
    return FolderProblem(errno);
  }
  if (faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int code = errno;
    *err = Reason(code);
    return code == EACCES ? P::kTargetReadOnly : FolderProblem(code);
  }
  static const uid_t me = geteuid();
  if (me != 0 && st.st_uid != me) {
    struct stat folderStat;
    const bool sticky = stat(folder.c_str(), &folderStat) == 0 && (folderStat.st_mode & S_ISVTX) &&
                        folderStat.st_uid != me;
    return sticky ? P::kFolderSticky : P::kTargetOtherOwner;
  }
  return P::kNone;
}

void TakeModeOf(const std::string& model, const std::string& made) {
  struct stat st;
  if (lstat(model.c_str(), &st) != 0) return;
  if (geteuid() == 0 && lchown(made.c_str(), st.st_uid, st.st_gid) != 0) {
    (void)!lchown(made.c_str(), static_cast<uid_t>(-1), st.st_gid);
  }
  (void)!chmod(made.c_str(), st.st_mode & 07777);
}

TExchange ExchangeNames(const std::string& a, const std::string& b, std::string* err) {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
    return TExchange::kDone;
  }
  *err = Reason(errno);
  return errno == EINVAL || errno == ENOSYS ? TExchange::kUnsupported : TExchange::kFailed;
}

std::string PathKey(const std::string& path) { return path; }

bool IsDeviceName(std::string_view) { return false; }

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

// File names on POSIX systems are taken to be UTF-8, as desktops write them.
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

TFolderProblem DesktopFolder(std::string* folder, std::string*, bool) {
  std::string home = Env("HOME");
  if (home.empty()) return TFolderProblem::kNoHome;
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') config = home + "/.config";
  std::string desktop = DesktopDirFromUserDirs(config + "/user-dirs.dirs", home);
  *folder = desktop.empty() ? home + "/Desktop" : desktop;
  return TFolderProblem::kNone;
}

TFolderProblem EnsureFolder(const std::string& folder, std::string* err, bool make) {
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
