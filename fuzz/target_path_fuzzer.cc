// Any folder and source path, in both path conventions: MakeTargetPath must
// not crash, and the target must lie directly in the folder, joined to it
// by one separator.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "convert/target_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.find('\0');
  const std::string folder = rest.substr(0, cut);
  const std::string source = cut == std::string::npos ? "" : rest.substr(cut + 1);
  const gds::TPathRules rules[] = {gds::WindowsPathRules(false), gds::WindowsPathRules(true),
                                   gds::PosixPathRules()};
  const gds::TPathRules& r = rules[data[0] % 3];
  const bool append = data[0] & 4;
  const std::string target = MakeTargetPath(folder, source, append, r);
  // One joiner, unless the folder ends in a separator of its own.
  const bool joined = folder.empty() || !gds::FileNamePart(folder, r).empty();
  const std::string prefix = joined ? folder + r.joiner : folder;
  if (target.compare(0, prefix.size(), prefix) != 0) std::abort();
  const std::string name = target.substr(prefix.size());
  if (!append) {
    // The name is a tail of the source, less three bytes, plus "txt".
    if (name.size() < 3 || name.compare(name.size() - 3, 3, "txt") != 0) std::abort();
    const std::string kept = name.substr(0, name.size() - 3);
    if (!kept.empty()) {
      const std::size_t cut3 = gds::kSourceSuffixCut;
      if (source.size() < kept.size() + cut3) std::abort();
      if (source.compare(source.size() - cut3 - kept.size(), kept.size(), kept) != 0) std::abort();
    }
  }
  return 0;
}
