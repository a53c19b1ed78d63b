#include "convert/batch.h"

#include <algorithm>
#include <chrono>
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

bool IsLibraryName(std::string_view name) {
  constexpr std::string_view kSuffix = ".gds";
  if (name.size() <= kSuffix.size()) return false;
  name.remove_prefix(name.size() - kSuffix.size());
  return std::equal(name.begin(), name.end(), kSuffix.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// Between files of a plan: whether to give up, and a chance for the caller
// to answer its window.
bool PlanStopped(TWaitHooks* hooks) {
  if (!hooks) return false;
  hooks->StillWaiting();
  return hooks->Stopped();
}

// Refuses item for failure f, which names the source already.
void Refuse(TBatchItem* item, TFailure&& f) {
  item->refused = std::make_unique<TFailure>(std::move(f));
}

// The sources with each folder among them replaced by the libraries in it;
// a folder that cannot be listed, or holds none, stays as a refused item.
std::vector<TBatchItem> Expand(const std::vector<std::string>& sources, const TPathRules& rules,
                               std::vector<FileInfo>* infos, TWaitHooks* hooks) {
  std::vector<TBatchItem> items;
  items.reserve(sources.size());
  infos->reserve(sources.size());
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const std::string& source = sources[s];
    if (PlanStopped(hooks)) break;
    TBatchItem item;
    item.source = source;
    TFailure refused;
    refused.source = source;
    FileInfo info;
    if (!CheckSource(source, &info, &refused) && info.kind == TFileKind::kFolder) {
      refused = {};
      refused.source = source;
      std::vector<std::string> names;
      if (!ListFiles(source, &names, &refused.reason)) {
        refused.kind = TFailureKind::kSourceUnreadable;
      } else {
        const std::size_t libraries =
            static_cast<std::size_t>(std::count_if(names.begin(), names.end(), IsLibraryName));
        // Room for them at once: a vector that grows by doubling holds
        // twice a large folder's items for a moment, and up to twice for
        // good.
        items.reserve(items.size() + libraries + (sources.size() - s - 1));
        infos->reserve(items.capacity());
        for (std::string& name : names) {
          if (!IsLibraryName(name)) continue;
          if (PlanStopped(hooks)) return items;
          TBatchItem library;
          library.source = JoinPath(source, name, rules);
          std::string().swap(name);  // the listing goes as the plan grows
          TFailure f;
          f.source = library.source;
          FileInfo libraryInfo;
          if (!CheckSource(library.source, &libraryInfo, &f)) Refuse(&library, std::move(f));
          items.push_back(std::move(library));
          infos->push_back(libraryInfo);
        }
        if (libraries > 0) continue;
        refused.kind = TFailureKind::kNoLibraryInFolder;
      }
    }
    if (refused.kind != TFailureKind::kNone) Refuse(&item, std::move(refused));
    items.push_back(std::move(item));
    infos->push_back(info);
  }
  return items;
}

}  // namespace

const TFailure& TBatchItem::Refused() const {
  static const TFailure kNotRefused;
  return refused ? *refused : kNotRefused;
}

std::vector<TBatchItem> PlanBatch(const std::vector<std::string>& sources,
                                  const std::string& folder, bool appendMode,
                                  const TPathRules& rules, std::string_view extension,
                                  const FileInfo* stream, TWaitHooks* hooks, bool folderTargets) {
  std::vector<FileInfo> sourceInfo;
  std::vector<TBatchItem> plan = Expand(sources, rules, &sourceInfo, hooks);
  // Every item's target when they all have the same one, spelt once.
  const bool oneTarget = appendMode || stream;
  const std::string shared =
      stream ? "" : MakeTargetPath(folder, "", /*AppendMode=*/true, rules, extension);
  auto targetOf = [&](const TBatchItem& item) -> const std::string& {
    return oneTarget ? shared : item.target;
  };
  TIdentityMap sourceIds;  // each source file, to the first item that names it
  for (std::size_t i = 0; i < plan.size(); ++i) {
    TBatchItem& item = plan[i];
    if (!oneTarget) item.target = MakeTargetPath(folder, item.source, false, rules, extension);
    item.size = sourceInfo[i].size;
    if (item.refused) {
      item.refused->target = targetOf(item);
      continue;
    }
    auto [first, isNew] = sourceIds.emplace(sourceInfo[i], i);
    // Standard output takes a library named twice twice, as cat does.
    if (!isNew && !appendMode && !stream) item.sameAs = first->second;
  }

  // Targets taken by an earlier item: by name, and by identity where the
  // target exists already (another link or spelling of it), or by the
  // place where it will be made.
  std::unordered_map<std::string, std::size_t> targetNames;
  TIdentityMap targetIds;
  // A library named twice is converted under its first name whose target
  // is not refused.
  std::unordered_map<std::size_t, std::size_t> standIns;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    TBatchItem& item = plan[i];
    if (item.refused) continue;
    if (item.sameAs != TBatchItem::kNone) {
      std::size_t& standIn = standIns.try_emplace(item.sameAs, item.sameAs).first->second;
      if (!plan[standIn].refused) {
        item.sameAs = standIn;
        continue;
      }
      standIn = i;
      item.sameAs = TBatchItem::kNone;
    }
    if (PlanStopped(hooks)) {
      plan.resize(i);
      break;
    }
    const std::string& target = targetOf(item);
    TFailure f;
    f.source = item.source;
    f.target = target;
    if (stream) {
      // Standard output is the target of every source: when it is one of
      // them, every source's lines would go into it.
      if (auto s = stream->IsRegular() ? sourceIds.find(*stream) : sourceIds.end();
          s != sourceIds.end()) {
        f.kind = TFailureKind::kTargetIsSource;
        f.other = plan[s->second].source;
        Refuse(&item, std::move(f));
      }
      continue;
    }
    FileInfo& info = item.targetInfo;
    if (!CheckTarget(sourceInfo[i], target, &info, &f, folderTargets)) {
      Refuse(&item, std::move(f));
      continue;
    }
    const bool exists = info.kind != TFileKind::kMissing;
    if (exists) {
      if (auto s = sourceIds.find(info); s != sourceIds.end()) {
        f.kind = TFailureKind::kTargetIsSource;
        f.other = plan[s->second].source;
        Refuse(&item, std::move(f));
        continue;
      }
    }
    if (appendMode) continue;  // one shared target is the point of it
    std::string key = PlaceKey(target);
    std::size_t earlier = i;
    if (auto n = targetNames.find(key); n != targetNames.end()) {
      earlier = n->second;
    } else if (auto t = exists ? targetIds.find(info) : targetIds.end(); t != targetIds.end()) {
      earlier = t->second;
    }
    if (earlier != i) {
      f.kind = TFailureKind::kTargetsCollide;
      f.other = plan[earlier].source;
      Refuse(&item, std::move(f));
      continue;
    }
    targetNames.emplace(std::move(key), i);
    if (exists) targetIds.emplace(info, i);
  }
  return plan;
}

namespace {

// The target folder: looked up, checked, or made when first needed. Its
// failure stops every run that needs it.
class TTargetFolder {
 public:
  explicit TTargetFolder(const TBatchOptions& options)
      : path_(options.folder), make_(options.makeFolder) {
    if (options.toStandardOutput) {
      ready_ = true;
      return;
    }
    std::string reason;
    if (path_.empty()) {
      make_ = true;
      switch (DesktopFolder(&path_, &reason)) {
        case TFolderProblem::kNone:
          return;
        case TFolderProblem::kNoHome:
          Fail(TFailureKind::kNoHomeFolder, reason);
          return;
        default:
          Fail(TFailureKind::kNoDesktop, reason);
          return;
      }
    }
    if (!make_) Check(EnsureFolder(path_, &reason, /*make=*/false), reason);
  }

  const std::string& path() const { return path_; }

  // kind kNone, or why nothing can be written into the folder.
  const TFailure& Ready() {
    if (!ready_) {
      std::string reason;
      Check(EnsureFolder(path_, &reason), reason);
    }
    return failure_;
  }

 private:
  void Check(TFolderProblem problem, const std::string& reason) {
    switch (problem) {
      case TFolderProblem::kNone:
        ready_ = true;
        return;
      case TFolderProblem::kMissing:
        return Fail(TFailureKind::kFolderMissing, reason);
      case TFolderProblem::kNotAFolder:
        return Fail(TFailureKind::kFolderNotAFolder, reason);
      case TFolderProblem::kNoHome:
        return Fail(TFailureKind::kNoHomeFolder, reason);
      case TFolderProblem::kSystem:
        return Fail(TFailureKind::kFolderUnusable, reason);
    }
  }
  void Fail(TFailureKind kind, const std::string& reason) {
    ready_ = true;
    failure_.kind = kind;
    failure_.folder = path_;
    failure_.reason = reason;
  }

  std::string path_;
  bool make_;
  bool ready_ = false;
  TFailure failure_;
};

// What the runs of a batch ask: passed on to the observer, progress at most
// about ten times a second.
class TBatchHooks : public TRunHooks {
 public:
  explicit TBatchHooks(TBatchObserver* observer) : observer_(observer) {}

  bool Stopped() override { return observer_ && observer_->StopRequested(); }
  void Waiting(const std::string& path, const TLockHolder& holder) override {
    if (observer_) observer_->Waiting(path, holder);
  }
  void StillWaiting() override { Tick(); }
  void Read(std::uint64_t bytes) override {
    progress.bytesDone = done_ + std::min(bytes, size_);
    Tick();
  }

  // The next library, of size bytes, is begun; the one before is done.
  void Begin(std::size_t file, std::uint64_t size) {
    done_ = progress.bytesDone = done_ + size_;
    size_ = size;
    progress.file = file;
  }

  TBatchProgress progress;

 private:
  void Tick() {
    if (!observer_) return;
    const auto now = observer_->Now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    observer_->Progress(progress);
  }

  TBatchObserver* observer_;
  std::uint64_t done_ = 0;  // bytes of the libraries before this one
  std::uint64_t size_ = 0;  // of this one
  std::chrono::steady_clock::time_point last_ =
      observer_ ? observer_->Now() : std::chrono::steady_clock::time_point();
};

// Runs the conversion of the file-th library of the batch, and says in
// *done how it went.
void Convert(const TBatchItem& item, const std::string& target, std::size_t file,
             const TBatchOptions& options, TBatchObserver* observer, TBatchHooks* hooks,
             TRunContext* context, TItemReport* done) {
  hooks->Begin(file, item.size);
  const std::uint64_t replacedBefore = options.format ? options.format->replaced() : 0;
  const std::uint64_t leftOutBefore = options.format ? options.format->leftOut() : 0;
  const std::uint64_t mergedBefore = options.format ? options.format->merged() : 0;
  context->expectedTarget =
      options.convert.AppendMode || context->stream ? nullptr : &item.targetInfo;
  bool started = false;
  TRunResult r = ConvertGdsFile(
      item.source, target, options.convert,
      [&](TConvertEvent event) {
        if (event != TConvertEvent::kConverting) return;
        started = true;
        if (observer) observer->Started(hooks->progress);
      },
      *context);
  // Standard output takes the preamble once, however many libraries follow.
  if (started && context->stream) context->preamble = false;
  done->result = r.ok ? TItemResult::kConverted : TItemResult::kFailed;
  done->entries = r.entries;
  done->failure = r.failure;
  done->headerShort = r.headerShort;
  done->cutRecordBytes = r.cutRecordBytes;
  done->cutOff = r.cutOff;
  done->cutOffBytes = r.cutOffBytes;
  done->left = r.left;
  if (r.ok && options.format) {
    done->replaced = options.format->replaced() - replacedBefore;
    done->leftOut = options.format->leftOut() - leftOutBefore;
    done->merged = options.format->merged() - mergedBefore;
    done->entries -= done->leftOut + done->merged;
  }
}

// A path without the case of its ASCII letters: how a folder that does
// not tell case apart (FAT, exFAT) names a file.
std::string Caseless(std::string path) {
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

}  // namespace

TBatchReport RunBatch(const std::vector<std::string>& sources, const TBatchOptions& options,
                      TBatchObserver* observer) {
  TTargetFolder folder(options);
  FileInfo stream;  // kMissing when it cannot be told
  if (options.toStandardOutput) QueryStandardOutput(&stream);
  const std::string_view extension =
      options.format ? options.format->extension() : kExportExtension;
  // Asked while the plan is made too: a folder of thousands of libraries
  // takes a while to look at, and a window must keep answering meanwhile.
  TBatchHooks hooks(observer);
  std::vector<TBatchItem> plan =
      PlanBatch(sources, folder.path(), options.convert.AppendMode, options.rules, extension,
                options.toStandardOutput ? &stream : nullptr, &hooks,
                options.format && options.format->dictionary());
  // The target of items that have none of their own.
  const std::string shared =
      options.toStandardOutput
          ? ""
          : MakeTargetPath(folder.path(), "", /*AppendMode=*/true, options.rules, extension);
  hooks.progress.files = plan.size();
  for (const TBatchItem& item : plan) {
    if (!item.refused && item.sameAs == TBatchItem::kNone) {
      hooks.progress.bytesTotal += item.size;
    }
  }
  TSystemFile standardOutput;
  TRunContext context;
  context.format = options.format;
  context.hooks = &hooks;
  context.checked = true;
  if (options.toStandardOutput) {
    standardOutput = TSystemFile::StandardOutput();
    context.stream = &standardOutput;
  }

  TBatchReport report;
  report.files = plan.size();
  // The exports made so far, by the hash of their caseless path (the plan
  // keeps the path): where a folder does not tell case apart, a later name
  // finds an earlier export there.
  std::unordered_multimap<std::size_t, std::size_t> made;
  auto madeAs = [&](const std::string& key) -> const TBatchItem* {
    const auto [first, last] = made.equal_range(std::hash<std::string>()(key));
    for (auto m = first; m != last; ++m) {
      if (Caseless(plan[m->second].target) == key) return &plan[m->second];
    }
    return nullptr;
  };
  // A shared file whose folder takes no locks is tried once.
  TFailure noLocks;
  if (hooks.Stopped()) {  // the plan may be cut short
    report.stopped = true;
    return report;
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const TBatchItem& item = plan[i];
    if (hooks.Stopped()) {
      report.stopped = true;
      break;
    }
    const std::string& target = item.target.empty() ? shared : item.target;
    TItemReport done;
    done.source = item.source;
    done.target = target;
    // Made only now, so that a batch of refused libraries leaves the disk
    // as it was.
    const TFailure* unusable =
        item.refused || item.sameAs != TBatchItem::kNone ? nullptr : &folder.Ready();
    if (item.sameAs != TBatchItem::kNone) {
      done.result = TItemResult::kSameAsEarlier;
      done.earlier = plan[item.sameAs].source;
    } else if (item.refused) {
      done.failure = *item.refused;
    } else if (unusable->kind != TFailureKind::kNone) {
      done.failure = *unusable;
      done.failure.source = item.source;
      done.failure.target = target;
    } else if (noLocks.kind != TFailureKind::kNone) {
      done.failure = noLocks;
      done.failure.source = item.source;
    } else {
      Convert(item, target, i + 1, options, observer, &hooks, &context, &done);
      TFailure& f = done.failure;
      if (f.kind == TFailureKind::kInterrupted) report.stopped = true;
      if (f.kind == TFailureKind::kNoFileLocks) noLocks = f;
      if (!options.convert.AppendMode && !options.toStandardOutput) {
        const std::string key = Caseless(target);
        if (const TBatchItem* earlier = madeAs(key);
            earlier && f.kind == TFailureKind::kTargetChanged) {
          f.kind = TFailureKind::kTargetsCollide;
          f.other = earlier->source;
        }
        if (done.result == TItemResult::kConverted) {
          made.emplace(std::hash<std::string>()(key), i);
        }
      }
    }
    if (done.result == TItemResult::kConverted) ++report.converted;
    if (done.result == TItemResult::kFailed) ++report.failed;
    if (observer) observer->Finished(done);
    if (report.stopped) break;
  }
  return report;
}

}  // namespace gds
