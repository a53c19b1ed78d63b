// Where a target path leads, on POSIX systems: the path followed link by
// link, each link only where TrustedLink allows, and the place a new file
// would be made.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "convert/system-linux.h"
#include "convert/system-posix.h"
#include "convert/system.h"
#include "convert/system_primitives.h"

namespace gds {

void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  *name = path.substr(slash + 1);  // npos + 1: all of it
}

namespace {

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

}  // namespace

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

void RemoveMadeFile(int dir, const std::string& name, const struct stat& made) {
  struct stat now;
  if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(now, made) &&
      now.st_size == 0) {
    unlinkat(dir, name.c_str(), 0);
  }
}

namespace {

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

}  // namespace

int ResolveSettled(const std::string& path, bool make, bool open, std::unique_ptr<TResolved>* r) {
  int code = EAGAIN;
  Retried([&] {
    *r = std::make_unique<TResolved>();
    code = Resolve(path, make, open, r->get());
    return code == EAGAIN ? TTry::kAgain : TTry::kDone;
  });
  return code;
}

namespace {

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

TFailureKind QueryTarget(const std::string& path, FileInfo* info, std::string* err) {
  *info = FileInfo();
  struct stat st;
  // Nothing there, or no folder yet: the writer says what is wrong, if anything.
  if (lstat(path.c_str(), &st) != 0) return TFailureKind::kNone;
  if (!S_ISLNK(st.st_mode)) {
    *info = InfoOf(st);
    return TFailureKind::kNone;
  }
  std::string folderPath, name;
  SplitPath(path, &folderPath, &name);
  struct stat folder;
  if (stat(folderPath.empty() ? "." : folderPath.c_str(), &folder) == 0 &&
      !TrustedLink(OwnersOf(st, folder))) {
    return TFailureKind::kTargetForeignLink;
  }
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return TFailureKind::kNone;  // a link to nowhere yet
    *err = Reason(errno);
    return TFailureKind::kCannotOpenTarget;
  }
  *info = InfoOf(st);
  return TFailureKind::kNone;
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

}  // namespace gds
