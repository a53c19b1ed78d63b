#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Opens with O_NONBLOCK, so that a pipe or device cannot hold the open up,
// and keeps the descriptor only if it is a regular file.
int OpenRegular(const std::string& path, int flags, mode_t mode, TFileKind* kind,
                std::string* err) {
  int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = Reason(errno);
    struct stat st;
    *kind = stat(path.c_str(), &st) == 0 ? KindOf(st.st_mode) : TFileKind::kMissing;
    return -1;
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    *kind = known ? KindOf(st.st_mode) : TFileKind::kOther;
    *err = Reason(*kind == TFileKind::kFolder ? EISDIR : EINVAL);
    close(fd);
    return -1;
  }
  // O_NONBLOCK stays: it means nothing to a regular file.
  *kind = TFileKind::kRegular;
  return fd;
}

}  // namespace

bool QueryFile(const std::string& path, FileInfo* info, std::string* err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    info->kind = TFileKind::kMissing;
    *err = Reason(errno);
    return false;
  }
  info->kind = KindOf(st.st_mode);
  info->volume = static_cast<std::uint64_t>(st.st_dev);
  info->index = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

std::FILE* OpenForReading(const std::string& path, TFileKind* kind, std::string* err) {
  int fd = OpenRegular(path, O_RDONLY, 0, kind, err);
  if (fd < 0) return nullptr;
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

bool TSystemFile::OpenAppend(const std::string& path, bool* created, std::uint64_t* size,
                             TFileKind* kind, std::string* err) {
  *created = false;
  int fd = OpenRegular(path, O_RDWR | O_APPEND, 0, kind, err);
  if (fd < 0 && *kind == TFileKind::kMissing) {
    // Made here, so that a failed run knows to remove it again.
    fd = OpenRegular(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0666, kind, err);
    *created = fd >= 0;
  }
  if (fd < 0) return false;
  struct stat st;
  fstat(fd, &st);
  *size = static_cast<std::uint64_t>(st.st_size);
  handle_ = fd;
  owned_ = true;
  return true;
}

bool TSystemFile::CreateBeside(const std::string& path, std::string* tempPath,
                               std::string* replaces, std::string* err) {
  // Through a symbolic link to the file it leads to, so that the link stays.
  *replaces = path;
  struct stat target;
  bool exists = lstat(path.c_str(), &target) == 0;
  if (exists && S_ISLNK(target.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      *replaces = real;
      std::free(real);
    }
    exists = stat(replaces->c_str(), &target) == 0;  // a link to nowhere is replaced itself
  }
  std::size_t slash = replaces->rfind('/');
  std::string folder = slash == std::string::npos ? "" : replaces->substr(0, slash + 1);
  std::string name = slash == std::string::npos ? *replaces : replaces->substr(slash + 1);
  static const std::string pid = std::to_string(getpid());
  static const mode_t created = [] {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
  }();
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *tempPath = folder + "." + name + "." + pid + "-" + std::to_string(counter++) + ".tmp";
    int fd = open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      *err = Reason(errno);
      return false;
    }
    // The permission bits of the export it replaces.
    if (exists && (target.st_mode & 07777) != created) fchmod(fd, target.st_mode & 07777);
    handle_ = fd;
    owned_ = true;
    return true;
  }
  *err = Reason(EEXIST);
  return false;
}

bool TSystemFile::Write(const char* data, std::size_t size, std::string* err) {
  while (size > 0) {
    ssize_t n = write(static_cast<int>(handle_), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = Reason(n < 0 ? errno : EIO);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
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

bool TSystemFile::Truncate(std::uint64_t size, std::string* err) {
  if (ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) {
    *err = Reason(errno);
    return false;
  }
  return true;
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

bool RenameOver(const std::string& from, const std::string& to, std::string* err) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    *err = Reason(errno);
    return false;
  }
  return true;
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

bool DesktopFolder(std::string* folder, std::string* err, bool) {
  std::string home = Env("HOME");
  if (home.empty()) {
    *err = "no home folder (HOME is not set)";
    return false;
  }
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') config = home + "/.config";
  std::string desktop = DesktopDirFromUserDirs(config + "/user-dirs.dirs", home);
  *folder = desktop.empty() ? home + "/Desktop" : desktop;
  return true;
}

bool EnsureFolder(const std::string& folder, std::string* err) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || mkdir(folder.c_str(), 0755) != 0) {
      *err = std::strerror(errno);
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    *err = "not a folder";
    return false;
  }
  return true;
}

}  // namespace gds
