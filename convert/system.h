// The few questions the conversion asks the operating system, and the file
// operations it needs done the system's own way. One implementation per
// system: system-posix.cc, system-win32.cc.
//
// Paths, and the reasons the system gives for a failure, are byte strings
// in the system's own encoding (the locale's on POSIX, the process code
// page on Windows).
#ifndef CONVERT_SYSTEM_H_
#define CONVERT_SYSTEM_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace gds {

// What stands at a path.
enum class TFileKind {
  kMissing,
  kRegular,
  kFolder,
  kDevice,  // a character or block device; on Windows also a reserved device name
  kOther,   // a pipe, a socket
};

struct FileInfo {
  TFileKind kind = TFileKind::kMissing;
  bool regular() const { return kind == TFileKind::kRegular; }
  // Identity: equal for two paths that reach the same file (links, other
  // spellings). Device and inode on POSIX; volume serial and file index on
  // Windows.
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

// Looks at the file that path names, following links. Returns false, with
// the system's reason in *err, when there is none (info->kind is then
// kMissing) or it cannot be examined.
bool QueryFile(const std::string& path, FileInfo* info, std::string* err);

inline bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.volume == b.volume && a.index == b.index;
}

// Opens a regular file for reading as raw bytes, without blocking on
// anything else (a pipe, a device). Returns null, with *kind set to what is
// there and the reason in *err, when it is not a readable regular file
// (kRegular or kMissing when the failure is of another sort).
std::FILE* OpenForReading(const std::string& path, TFileKind* kind, std::string* err);

// A file open for writing through the system's own calls, so that every
// failure comes with the system's own reason. Closed when it goes, unless
// it is standard output.
class TSystemFile {
 public:
  TSystemFile() = default;
  ~TSystemFile() {
    std::string ignored;
    Close(&ignored);
  }
  TSystemFile(TSystemFile&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)), owned_(std::exchange(other.owned_, false)) {}
  TSystemFile& operator=(TSystemFile&& other) noexcept {
    if (this != &other) {
      std::string ignored;
      Close(&ignored);
      handle_ = std::exchange(other.handle_, -1);
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  TSystemFile(const TSystemFile&) = delete;
  TSystemFile& operator=(const TSystemFile&) = delete;

  static TSystemFile StandardOutput();

  // Opens path to write at its end, creating it when it is missing (then
  // *created). *size is its length before anything is written. Refuses,
  // without blocking, anything but a regular file: *kind says what is there
  // (kRegular or kMissing when the failure is of another sort).
  bool OpenAppend(const std::string& path, bool* created, std::uint64_t* size, TFileKind* kind,
                  std::string* err);

  // Creates a new hidden file, *tempPath, to be renamed over *replaces once
  // it is complete: over path, or over the file its symbolic links lead
  // to, so that the links stay links. It is made in the folder of *replaces
  // and takes the permission bits of the file there, if any.
  bool CreateBeside(const std::string& path, std::string* tempPath, std::string* replaces,
                    std::string* err);

  bool is_open() const;
  bool Write(const char* data, std::size_t size, std::string* err);
  // Up to size bytes from offset, without moving where writes go; the
  // number read, 0 at the end or on any failure.
  std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size);
  // The file's length now; 0 when it cannot be told.
  std::uint64_t Size();
  // Cuts the file back to size bytes.
  bool Truncate(std::uint64_t size, std::string* err);
  bool Close(std::string* err);

 private:
  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
  bool owned_ = false;
};

// Renames from over to, in one step: a reader of to sees the old file or
// the new one, never a half.
bool RenameOver(const std::string& from, const std::string& to, std::string* err);

// Removes a file; for clean-up, so failures are ignored.
void RemoveFile(const std::string& path);

// A key equal for two target paths that will name the same file once it
// is created: the path itself on POSIX; on Windows, without case and
// without the trailing dots and spaces the system drops.
std::string PathKey(const std::string& path);

// Whether a file name is one the system keeps for a device (CON, NUL,
// COM1... on Windows, with any extension and in any case). Never on POSIX.
bool IsDeviceName(std::string_view fileName);

// Whether the system's text code page (on POSIX, the locale's character
// set) is a double-byte one such as GBK or Big5, whose lead bytes
// 0x81..0xFE may be followed by a trail byte equal to '\\'.
bool IsDoubleByteCodePage();

// Whether byte c starts a double-byte character in the system's code page.
bool IsLeadByte(unsigned char c);

// UTF-8 text (our string constants) in the system's path encoding, and
// back (for paths shown in a window or on a console).
std::string SystemTextFromUtf8(std::string_view utf8);
std::string Utf8FromSystemText(std::string_view text);

// Sets *folder to the user's desktop directory, which need not exist yet.
// Returns false, with the reason in *err, when there is none to be had.
// Looks only; creates nothing.
//
// POSIX: XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config), with $HOME expanded; $HOME/Desktop when none is set.
// Windows: the shell's desktop directory; which the shell may not give
// while the folder is missing, unless evenIfMissing (then the folder where
// it belongs, for EnsureFolder to make).
bool DesktopFolder(std::string* folder, std::string* err, bool evenIfMissing = false);

// Makes sure folder exists, creating it (one level, as a desktop session
// would) when it does not. Returns false, with the reason in *err (the
// caller names the folder), when it cannot be made or is something other
// than a folder.
bool EnsureFolder(const std::string& folder, std::string* err);

}  // namespace gds

#endif  // CONVERT_SYSTEM_H_
