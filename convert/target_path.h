// Where an export goes: the shared export file, or a file named after its
// source, in the target folder (the desktop, or one the user names).
#ifndef CONVERT_TARGET_PATH_H_
#define CONVERT_TARGET_PATH_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace gds {

// Name of the shared export file, as UTF-8 ("exported word library").
inline constexpr std::string_view kSharedExportName = "导出的单词库.txt";
inline constexpr std::string_view kExportExtension = "txt";
// The shared file's name without its extension, for exports of another kind
// (gds2txt's CSV).
inline constexpr std::string_view kSharedExportStem = "导出的单词库.";
// Bytes cut from the end of a source name before the extension is put on.
inline constexpr std::size_t kSourceSuffixCut = 3;

// c with an ASCII capital made small, as a file system that does not tell
// case apart (FAT, exFAT) and StarDict's readers compare names; any other
// byte as it is.
inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// How paths are spelt: which bytes separate folders, which one goes between
// a folder and a name, and which bytes begin a double-byte character (whose
// second byte is then never a separator).
struct TPathRules {
  std::string_view separators;
  char joiner;
  bool (*isLeadByte)(unsigned char) = nullptr;  // null: every byte stands alone
};

// Windows: '\' and ':' separate, '\' joins. With doubleByte, bytes
// 0x81..0xFE lead a two-byte character, as in GBK and Big5.
TPathRules WindowsPathRules(bool doubleByte);
// POSIX: only '/' separates and joins.
TPathRules PosixPathRules();
// The running system's rules, with its own code page.
TPathRules SystemPathRules();

// The part of path after its last separator, or all of it.
std::string_view FileNamePart(std::string_view path, const TPathRules& rules);

// folder and name with one joiner between them, none after a folder that
// ends in a separator already (C:\, out/) or is a drive (Z:, that drive's
// current folder).
std::string JoinPath(const std::string& folder, std::string_view name, const TPathRules& rules);

}  // namespace gds

// The target of a run in folder: the shared export file, or the source's
// name with its last three bytes replaced by "txt" (counted in bytes,
// whatever they are: words.gds gives words.txt, list.gd listtxt).
// One joiner goes between folder and name, none after a folder that ends
// in a separator already. Another extension than "txt" replaces it in both
// names; an empty one (a dictionary folder's) takes the dot before it too.
std::string MakeTargetPath(const std::string& folder, const std::string& sourcePath,
                           bool AppendMode, const gds::TPathRules& rules = gds::SystemPathRules(),
                           std::string_view extension = gds::kExportExtension);

#endif  // CONVERT_TARGET_PATH_H_
