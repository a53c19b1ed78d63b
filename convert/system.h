// The few questions the conversion asks the operating system. One
// implementation per system: system-posix.cc, system-win32.cc.
#ifndef CONVERT_SYSTEM_H_
#define CONVERT_SYSTEM_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace gds {

struct FileInfo {
  bool regular = false;  // a plain file, not a directory, device or pipe
  // Identity: equal for two paths that reach the same file (links, other
  // spellings). Device and inode on POSIX; volume serial and file index on
  // Windows.
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

// Looks at the file that path names, following links. Returns false, with
// the system's reason in *err, when there is none or it cannot be examined.
bool QueryFile(const std::string& path, FileInfo* info, std::string* err);

// std::fopen for a path in the system's bytes; on Windows through the wide
// API, so that the name means the same as to every other program.
std::FILE* OpenFile(const std::string& path, const char* mode);

inline bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.volume == b.volume && a.index == b.index;
}

// Whether the system's text code page (on POSIX, the locale's character
// set) is a double-byte one such as GBK or Big5, whose lead bytes
// 0x81..0xFE may be followed by a trail byte equal to '\\'.
bool IsDoubleByteCodePage();

// Whether byte c starts a double-byte character in the system's code page.
bool IsLeadByte(unsigned char c);

// UTF-8 text (our string constants) in the system's path encoding, and
// back (for paths shown in a window).
std::string SystemTextFromUtf8(std::string_view utf8);
std::string Utf8FromSystemText(std::string_view text);

}  // namespace gds

#endif  // CONVERT_SYSTEM_H_
