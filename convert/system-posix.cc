#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "convert/system.h"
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

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.kind = KindOf(st.st_mode);
  info.volume = static_cast<std::uint64_t>(st.st_dev);
  info.index = static_cast<std::uint64_t>(st.st_ino);
  info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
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

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Waits for the lock on fd, asking hooks between tries. 0, or errno
// (EINTR: hooks said to stop).
int LockExclusive(int fd, const std::string& path, TWaitHooks* hooks) {
  bool said = false;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (hooks && !std::exchange(said, true)) hooks->Waiting(path);
    if (hooks && hooks->Stopped()) return EINTR;
    // Polled rather than blocked on, so that a window keeps answering and
    // a stop is seen at once.
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    if (hooks) hooks->StillWaiting();
  }
  return 0;
}

}  // namespace

TSharedFile::TOpen TSharedFile::Open(const std::string& path, TWaitHooks* hooks, TFileKind* kind,
                                     std::string* err) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  // Another writer may remove or replace the file while this one waits:
  // then it is opened again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool created = false;
    int fd = open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) {
        // A symbolic link to nowhere: the file it names is made.
        struct stat link;
        const bool dangling = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        fd = open(path.c_str(), kFlags | O_CREAT, 0666);
        created = dangling && fd >= 0;
      }
    }
    if (fd < 0) {
      const int code = errno;
      struct stat st;
      *kind = stat(path.c_str(), &st) == 0 ? KindOf(st.st_mode) : TFileKind::kMissing;
      *err = Reason(code);
      return *kind == TFileKind::kMissing || *kind == TFileKind::kRegular ? TOpen::kFailed
                                                                          : TOpen::kNotRegular;
    }
    struct stat held;
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      *kind = S_ISREG(held.st_mode) ? TFileKind::kRegular : KindOf(held.st_mode);
      *err = Reason(EINVAL);
      close(fd);
      return TOpen::kNotRegular;
    }
    if (int code = LockExclusive(fd, path, hooks); code != 0) {
      close(fd);
      *err = Reason(code);
      return code == EINTR ? TOpen::kStopped : TOpen::kFailed;
    }
    struct stat now;
    if (fstat(fd, &held) != 0 || held.st_nlink == 0 || stat(path.c_str(), &now) != 0 ||
        !SameInode(held, now)) {
      close(fd);  // the last writer removed or replaced it
      continue;
    }
    path_ = path;
    if (created) {
      // The file a link led to is the one to remove, not the link.
      if (char* real = realpath(path.c_str(), nullptr)) {
        path_ = real;
        std::free(real);
      }
    }
    file_.handle_ = fd;
    file_.owned_ = true;
    created_ = created;
    size_ = static_cast<std::uint64_t>(held.st_size);
    return TOpen::kOpen;
  }
  *kind = TFileKind::kRegular;
  *err = Reason(EAGAIN);
  return TOpen::kFailed;
}

bool TSharedFile::Named() const {
  struct stat held, named;
  return fstat(static_cast<int>(file_.handle_), &held) == 0 && held.st_nlink > 0 &&
         stat(path_.c_str(), &named) == 0 && SameInode(held, named);
}

TSharedFile::TCommit TSharedFile::Commit(std::string* err) {
  // Another program may have saved a new file under the name, or removed
  // it: the lines went into a file that is not the shared one any more.
  if (!Named()) {
    Abandon();
    return TCommit::kReplaced;
  }
  const std::uint64_t end = file_.Size();
  if (file_.Close(err)) return TCommit::kKept;
  // A close that fails (a network file system's late write error) lets
  // the file go: take it again to take this writer's lines out, unless
  // another writer came in between.
  TFileKind kind;
  std::string ignored;
  TSharedFile again;
  if (again.Open(path_, nullptr, &kind, &ignored) == TOpen::kOpen && again.size() == end) {
    again.created_ = created_;
    again.size_ = size_;
    again.file_.written_ = end - size_;
    again.Abandon();
  }
  return TCommit::kFailed;
}

bool TSharedFile::Abandon() {
  if (!file_.is_open()) return true;
  const int fd = static_cast<int>(file_.handle_);
  const std::uint64_t now = file_.Size();
  bool restored = true;
  if (now != size_ + file_.written()) {
    restored = false;  // not this writer's alone: what is whose cannot be told
  } else if (created_ && size_ == 0 && Named()) {
    unlink(path_.c_str());
  } else if (now != size_ && ftruncate(fd, static_cast<off_t>(size_)) != 0) {
    restored = false;
  }
  std::string ignored;
  file_.Close(&ignored);
  return restored;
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

}  // namespace

TReplacement::TProblem TReplacement::Begin(const std::string& path, std::string* folder,
                                           std::string* err, bool unnamed) {
  const std::size_t slash = path.rfind('/');
  folderPath_ = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  *folder = folderPath_.empty() ? "." : folderPath_;
  int dir = open(folderPath_.empty() ? "." : folderPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *err = Reason(errno);
    return TProblem::kOther;
  }
  // Through symbolic links to the file they lead to, made there if it is
  // missing, so that the links stay.
  struct stat st;
  bool found;
  const int code = FollowLinks(&dir, &folderPath_, &name_, &st, &found);
  *folder = folderPath_.empty() ? "." : folderPath_;
  if (code != 0) {
    *err = Reason(code);
    close(dir);
    return TProblem::kOther;
  }
  folder_ = dir;

  // What writing the file in place would allow, replacing allows.
  exists_ = found;  // and no link: st is the file's own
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
  if (exists_) {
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
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ||
          linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = name;
      } else if (errno != EEXIST) {
        *err = Reason(errno);
        return FolderProblem(errno);
      }
    }
    if (temp_.empty()) {
      *err = Reason(EEXIST);
      return TProblem::kOther;
    }
  }
  if (!file_.Close(err)) return TProblem::kOther;
  if (renameat(dir, temp_.c_str(), dir, name_.c_str()) != 0) {
    *err = Reason(errno);
    return FolderProblem(errno);
  }
  temp_.clear();
  unnamed_ = false;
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
  if (folder_ >= 0) close(static_cast<int>(std::exchange(folder_, -1)));
  return removed;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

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
