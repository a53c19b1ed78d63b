#include "convert/target_path.h"

#include <algorithm>

#include "convert/system.h"

namespace gds {

namespace {
// Lead bytes of GBK, GB18030's two-byte part, Big5 and UHC.
bool WideLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
}  // namespace

TPathRules WindowsPathRules(bool doubleByte) {
  return {"\\:", '\\', doubleByte ? &WideLeadByte : nullptr};
}

TPathRules PosixPathRules() { return {"/", '/', nullptr}; }

std::string_view FileNamePart(std::string_view path, const TPathRules& rules) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (rules.isLeadByte && rules.isLeadByte(c) && i + 1 < path.size()) {
      ++i;  // the trail byte is part of the character, never a separator
    } else if (rules.separators.find(path[i]) != std::string_view::npos) {
      start = i + 1;
    }
  }
  return path.substr(start);
}

std::string JoinPath(const std::string& folder, std::string_view name, const TPathRules& rules) {
  std::string path = folder;
  if (path.empty() || !FileNamePart(path, rules).empty()) path.push_back(rules.joiner);
  path += name;
  return path;
}

}  // namespace gds

std::string MakeTargetPath(const std::string& folder, const std::string& sourcePath,
                           bool AppendMode, const gds::TPathRules& rules,
                           std::string_view extension) {
  if (AppendMode) {
    std::string_view stem = gds::kSharedExportStem;
    // No extension: a folder's name, without the dot before it.
    if (extension.empty()) stem.remove_suffix(1);
    return gds::JoinPath(
        folder, gds::SystemTextFromUtf8(std::string(stem) + std::string(extension)), rules);
  }
  std::string_view name = gds::FileNamePart(sourcePath, rules);
  name.remove_suffix(std::min(name.size(), gds::kSourceSuffixCut));
  // No extension: a folder's name, without the dot before it.
  if (extension.empty() && !name.empty() && name.back() == '.') name.remove_suffix(1);
  return gds::JoinPath(folder, std::string(name) + std::string(extension), rules);
}
