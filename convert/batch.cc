#include "convert/batch.h"

#include <unordered_map>
#include <utility>

namespace gds {

namespace {

struct TIdentityHash {
  std::size_t operator()(const FileInfo& f) const {
    return std::hash<std::uint64_t>()(f.index * 31 + f.volume);
  }
};
struct TIdentityEqual {
  bool operator()(const FileInfo& a, const FileInfo& b) const { return SameFile(a, b); }
};
using TIdentityMap = std::unordered_map<FileInfo, std::size_t, TIdentityHash, TIdentityEqual>;

}  // namespace

std::vector<TBatchItem> PlanBatch(const std::vector<std::string>& sources,
                                  const std::string& folder, bool appendMode,
                                  const TPathRules& rules, std::string_view extension) {
  std::vector<TBatchItem> plan(sources.size());
  std::vector<FileInfo> sourceInfo(sources.size());
  TIdentityMap sourceIds;  // each source file, to the first FILE that names it
  for (std::size_t i = 0; i < sources.size(); ++i) {
    TBatchItem& item = plan[i];
    item.source = sources[i];
    item.target = MakeTargetPath(folder, item.source, appendMode, rules, extension);
    item.refused.source = item.source;
    item.refused.target = item.target;
    if (CheckSource(item.source, &sourceInfo[i], &item.refused))
      sourceIds.emplace(sourceInfo[i], i);
  }

  // Targets taken by an earlier FILE: by name, and by identity where the
  // target exists already (another link or spelling of it).
  std::unordered_map<std::string, std::size_t> targetNames;
  TIdentityMap targetIds;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    TBatchItem& item = plan[i];
    if (item.refused.kind != TFailureKind::kNone) continue;
    FileInfo info;
    if (!CheckTarget(sourceInfo[i], item.target, &info, &item.refused)) continue;
    const bool exists = info.kind != TFileKind::kMissing;
    if (exists) {
      if (auto s = sourceIds.find(info); s != sourceIds.end()) {
        item.refused.kind = TFailureKind::kTargetIsSource;
        item.refused.other = sources[s->second];
        continue;
      }
    }
    if (appendMode) continue;  // one shared target is the point of it
    std::string key = PathKey(item.target);
    std::size_t earlier = i;
    if (auto n = targetNames.find(key); n != targetNames.end()) {
      earlier = n->second;
    } else if (auto t = exists ? targetIds.find(info) : targetIds.end(); t != targetIds.end()) {
      earlier = t->second;
    }
    if (earlier != i) {
      item.refused.kind = TFailureKind::kTargetsCollide;
      item.refused.other = sources[earlier];
      continue;
    }
    targetNames.emplace(std::move(key), i);
    if (exists) targetIds.emplace(info, i);
  }
  return plan;
}

}  // namespace gds
