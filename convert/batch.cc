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

// The shared export in folder: named sharedName (UTF-8), or as
// MakeTargetPath names it.
std::string SharedTarget(const std::string& folder, std::string_view sharedName,
                         const TPathRules& rules, std::string_view extension) {
  if (sharedName.empty()) return MakeTargetPath(folder, "", /*AppendMode=*/true, rules, extension);
  return JoinPath(folder, SystemTextFromUtf8(sharedName), rules);
}

bool IsLibraryName(std::string_view name) {
  constexpr std::string_view kSuffix = ".gds";
  if (name.size() <= kSuffix.size()) return false;
  name.remove_prefix(name.size() - kSuffix.size());
  return std::equal(name.begin(), name.end(), kSuffix.begin(),
                    [](char a, char b) { return AsciiLower(a) == b; });
}

// Between files of a plan: a chance for the observer to answer its
// window, and whether to give up.
bool PlanStopped(TProgressMeter* meter) {
  if (!meter) return false;
  meter->Tick();
  return meter->Stopped();
}

// Refuses item for failure f, which names the source already.
void Refuse(TBatchItem* item, TFailure&& f) {
  item->refused = std::make_unique<TFailure>(std::move(f));
}

// The planned items and what only the plan needs of them: each source's
// identity.
struct TPlanned {
  std::vector<TBatchItem> items;
  std::vector<FileInfo> infos;
  void Add(TBatchItem&& item, const FileInfo& info) {
    items.push_back(std::move(item));
    infos.push_back(info);
  }
};

// Adds the libraries in folder, source (its names in *names); false when
// the plan is stopped meanwhile. *libraries: how many there are.
bool AddFolder(const std::string& source, std::vector<std::string>* names, std::size_t sourcesLeft,
               const TPlanOptions& options, TPlanned* plan, std::size_t* libraries) {
  *libraries = static_cast<std::size_t>(std::count_if(names->begin(), names->end(), IsLibraryName));
  // Room for them at once: a vector that grows by doubling holds twice a
  // large folder's items for a moment, and up to twice for good.
  plan->items.reserve(plan->items.size() + *libraries + sourcesLeft);
  plan->infos.reserve(plan->items.capacity());
  for (std::string& name : *names) {
    if (!IsLibraryName(name)) continue;
    if (PlanStopped(options.meter)) return false;
    TBatchItem library;
    library.source = JoinPath(source, name, options.rules);
    std::string().swap(name);  // the listing goes as the plan grows
    TFailure f;
    f.source = library.source;
    FileInfo info;
    if (!CheckSource(library.source, &info, &f)) Refuse(&library, std::move(f));
    plan->Add(std::move(library), info);
  }
  return true;
}

// The sources with each folder among them replaced by the libraries in it;
// a folder that cannot be listed, or holds none, stays as a refused item.
TPlanned Expand(const std::vector<std::string>& sources, const TPlanOptions& options) {
  TPlanned plan;
  plan.items.reserve(sources.size());
  plan.infos.reserve(sources.size());
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (PlanStopped(options.meter)) break;
    TBatchItem item;
    item.source = sources[s];
    TFailure refused;
    refused.source = sources[s];
    FileInfo info;
    if (!CheckSource(sources[s], &info, &refused) && info.kind == TFileKind::kFolder) {
      refused = {};
      refused.source = sources[s];
      std::vector<std::string> names;
      std::size_t libraries = 0;
      if (!ListFiles(sources[s], &names, &refused.reason)) {
        refused.kind = TFailureKind::kSourceUnreadable;
      } else if (!AddFolder(sources[s], &names, sources.size() - s - 1, options, &plan,
                            &libraries)) {
        break;
      } else if (libraries > 0) {
        continue;
      } else {
        refused.kind = TFailureKind::kNoLibraryInFolder;
      }
    }
    if (refused.kind != TFailureKind::kNone) Refuse(&item, std::move(refused));
    plan.Add(std::move(item), info);
  }
  return plan;
}

// Gives each item its own target (unless all share one) and size, and marks
// a library named twice to be converted once. *sourceIds: each source file,
// to the first item that names it.
void AssignTargets(TPlanned* plan, const TPlanOptions& options, const std::string& shared,
                   TIdentityMap* sourceIds) {
  const bool oneTarget = options.appendMode || options.stream;
  for (std::size_t i = 0; i < plan->items.size(); ++i) {
    TBatchItem& item = plan->items[i];
    if (!oneTarget) {
      item.target =
          MakeTargetPath(options.folder, item.source, false, options.rules, options.extension);
      if (options.format) {
        const std::size_t name = FileNamePart(item.target, options.rules).size();
        item.target.replace(
            item.target.size() - name, name,
            options.format->TargetName(item.target.substr(item.target.size() - name)));
      }
    }
    item.size = plan->infos[i].size;
    if (item.refused) {
      item.refused->target = oneTarget ? shared : item.target;
      continue;
    }
    auto [first, isNew] = sourceIds->emplace(plan->infos[i], i);
    // Standard output takes a library named twice twice, as cat does.
    if (!isNew && !oneTarget) item.sameAs = first->second;
  }
}

// Standard output is the target of every source: when it is one of them,
// every source's lines would go into it.
void RefuseIfOutputIsASource(TBatchItem* item, std::size_t i, const TPlanned& plan,
                             const FileInfo& stream, const TIdentityMap& sourceIds) {
  auto s = stream.IsRegular() ? sourceIds.find(stream) : sourceIds.end();
  if (s == sourceIds.end()) return;
  TFailure f;
  f.source = item->source;
  f.kind = SameFile(plan.infos[i], stream) ? TFailureKind::kOutputIsSource
                                           : TFailureKind::kOutputIsOtherSource;
  f.other = plan.items[s->second].source;
  Refuse(item, std::move(f));
}

// Targets taken by an earlier item: by name, and by identity where the
// target exists already (another link or spelling of it), or by the place
// where it will be made.
class TTargetsTaken {
 public:
  // The earlier item whose target this one's is, or i (the target is now
  // i's).
  std::size_t Take(std::size_t i, const std::string& target, const FileInfo& info) {
    const bool exists = info.kind != TFileKind::kMissing;
    std::string key = PlaceKey(target);
    if (auto n = names_.find(key); n != names_.end()) return n->second;
    if (auto t = exists ? ids_.find(info) : ids_.end(); t != ids_.end()) return t->second;
    names_.emplace(std::move(key), i);
    if (exists) ids_.emplace(info, i);
    return i;
  }

 private:
  std::unordered_map<std::string, std::size_t> names_;
  TIdentityMap ids_;
};

// Refuses item i if its target is a source of the batch, or (with targets
// of their own) an earlier item's target.
void CheckItemTarget(TPlanned* plan, std::size_t i, const std::string& target,
                     const TPlanOptions& options, const TIdentityMap& sourceIds,
                     TTargetsTaken* taken) {
  TBatchItem& item = plan->items[i];
  TFailure f;
  f.source = item.source;
  f.target = target;
  FileInfo& info = item.targetInfo;
  if (!CheckTarget(plan->infos[i], target, &info, &f, options.folderTargets)) {
    return Refuse(&item, std::move(f));
  }
  if (auto s = info.kind != TFileKind::kMissing ? sourceIds.find(info) : sourceIds.end();
      s != sourceIds.end()) {
    f.kind = TFailureKind::kTargetIsOtherSource;
    f.other = plan->items[s->second].source;
    return Refuse(&item, std::move(f));
  }
  if (options.appendMode) return;  // one shared target is the point of it
  if (const std::size_t earlier = taken->Take(i, target, info); earlier != i) {
    f.kind = TFailureKind::kTargetsCollide;
    f.other = plan->items[earlier].source;
    Refuse(&item, std::move(f));
  }
}

// A library named twice is converted under its first name whose target is
// not refused: true when item i is to wait for an earlier one.
bool StandsIn(std::vector<TBatchItem>& items, std::size_t i,
              std::unordered_map<std::size_t, std::size_t>* standIns) {
  TBatchItem& item = items[i];
  if (item.sameAs == TBatchItem::kNone) return false;
  std::size_t& standIn = standIns->try_emplace(item.sameAs, item.sameAs).first->second;
  if (!items[standIn].refused) {
    item.sameAs = standIn;
    return true;
  }
  standIn = i;
  item.sameAs = TBatchItem::kNone;
  return false;
}

// Refuses the items whose targets would harm another item; the plan is
// cut short where the observer says stop.
void FindCollisions(TPlanned* plan, const TPlanOptions& options, const std::string& shared,
                    const TIdentityMap& sourceIds) {
  TTargetsTaken taken;
  std::unordered_map<std::size_t, std::size_t> standIns;
  for (std::size_t i = 0; i < plan->items.size(); ++i) {
    TBatchItem& item = plan->items[i];
    if (item.refused || StandsIn(plan->items, i, &standIns)) continue;
    if (PlanStopped(options.meter)) {
      plan->items.resize(i);
      return;
    }
    if (options.stream) {
      RefuseIfOutputIsASource(&item, i, *plan, *options.stream, sourceIds);
    } else {
      CheckItemTarget(plan, i, item.target.empty() ? shared : item.target, options, sourceIds,
                      &taken);
    }
  }
}

}  // namespace

const TFailure& TBatchItem::Refused() const {
  static const TFailure kNotRefused;
  return refused ? *refused : kNotRefused;
}

std::vector<TBatchItem> PlanBatch(const std::vector<std::string>& sources,
                                  const TPlanOptions& options) {
  TPlanned plan = Expand(sources, options);
  // Every item's target when they all have the same one, spelt once.
  const std::string shared = options.stream ? ""
                                            : SharedTarget(options.folder, options.sharedName,
                                                           options.rules, options.extension);
  TIdentityMap sourceIds;
  AssignTargets(&plan, options, shared, &sourceIds);
  FindCollisions(&plan, options, shared, sourceIds);
  return std::move(plan.items);
}

bool FindDesktop(std::string* folder, TFailure* f) {
  f->kind = DesktopFolder(folder, &f->reason);
  return f->kind == TFailureKind::kNone;
}

namespace {

// The target folder: looked up, checked, or made when first needed. Its
// failure stops every run that needs it.
class TTargetFolder {
 public:
  explicit TTargetFolder(const TBatchOptions& options)
      : path_(options.folder), make_(options.makeFolder) {
    if (options.toStandardOutput) {
      settled_ = true;
      return;
    }
    if (path_.empty()) {
      make_ = true;
      if (!FindDesktop(&path_, &failure_)) Settle();
      return;
    }
    std::string reason;
    if (!make_) Check(EnsureFolder(path_, &reason, /*make=*/false), reason);
  }

  const std::string& path() const { return path_; }

  // kind kNone, or why nothing can be written into the folder.
  const TFailure& Ready() {
    if (!settled_) {
      std::string reason;
      Check(EnsureFolder(path_, &reason), reason);
    }
    return failure_;
  }

 private:
  void Check(TFailureKind kind, const std::string& reason) {
    if (kind == TFailureKind::kNone) {
      settled_ = true;
      return;
    }
    // The link is what is at fault, not the system.
    if (kind == TFailureKind::kFolderForeignLink) {
      failure_.other = reason;
      return Fail(kind, "");
    }
    Fail(kind, reason);
  }
  void Fail(TFailureKind kind, const std::string& reason) {
    failure_.kind = kind;
    failure_.reason = reason;
    Settle();
  }
  // The folder's failure is final: it is not looked at again.
  void Settle() {
    settled_ = true;
    failure_.folder = path_;
  }

  std::string path_;
  bool make_;
  // Whether the folder was found usable, or failure_ is final; else it is
  // still to be looked at (made) when a run first needs it.
  bool settled_ = false;
  TFailure failure_;
};

// A path without the case of its ASCII letters: how a folder that does
// not tell case apart (FAT, exFAT) names a file.
std::string Caseless(std::string path) {
  for (char& c : path) c = AsciiLower(c);
  return path;
}

// The exports made so far by a batch of targets of their own, by the hash
// of their caseless path (the plan keeps the path): where a folder does not
// tell case apart, a later name finds an earlier export there.
class TExportsMade {
 public:
  explicit TExportsMade(const std::vector<TBatchItem>& plan) : plan_(plan) {}

  // A run that found another program's file at its target: the earlier
  // library's export, where that is one, by another spelling.
  void Explain(TFailure* f) const {
    if (f->kind != TFailureKind::kTargetChanged) return;
    const std::string key = Caseless(f->target);
    const auto [first, last] = made_.equal_range(std::hash<std::string>()(key));
    for (auto m = first; m != last; ++m) {
      if (Caseless(plan_[m->second].target) != key) continue;
      f->kind = TFailureKind::kTargetsCollide;
      f->other = plan_[m->second].source;
      return;
    }
  }
  void Add(std::size_t i) { made_.emplace(std::hash<std::string>()(Caseless(plan_[i].target)), i); }

 private:
  const std::vector<TBatchItem>& plan_;
  std::unordered_multimap<std::size_t, std::size_t> made_;
};

// One batch under way: its plan, its folder, its shared state between runs.
class TBatch {
 public:
  TBatch(const std::vector<std::string>& sources, const TBatchOptions& options,
         TBatchObserver* observer)
      : options_(options), meter_(observer, options.now), folder_(options), made_(plan_) {
    if (options.toStandardOutput) {
      QueryStandardOutput(&stream_);
      standardOutput_ = TSystemFile::StandardOutput();
      context_.stream = &standardOutput_;
    }
    const std::string_view extension =
        options.format ? options.format->extension() : kExportExtension;
    // The observer is asked while the plan is made too: a folder of
    // thousands of libraries takes a while to look at, and a window must
    // keep answering meanwhile.
    plan_ = PlanBatch(sources, {.folder = folder_.path(),
                                .appendMode = options.convert.AppendMode,
                                .rules = options.rules,
                                .extension = extension,
                                .stream = options.toStandardOutput ? &stream_ : nullptr,
                                .folderTargets = options.format && options.format->dictionary(),
                                .meter = &meter_,
                                .format = options.format,
                                .sharedName = options.sharedName});
    shared_ = options.toStandardOutput
                  ? ""
                  : SharedTarget(folder_.path(), options.sharedName, options.rules, extension);
    context_.format = options.format;
    context_.codePage = options.codePage;
    context_.deck = options.deck;
    context_.checked = true;
    if (options.convert.AppendMode && !options.toStandardOutput &&
        !(options.format && options.format->dictionary())) {
      sharedBatch_ = std::make_unique<TSharedBatch>();
      for (const TBatchItem& item : plan_) {
        if (!item.refused) sharedBatch_->AddSource(item.source);
      }
      context_.batch = sharedBatch_.get();
    }
  }

  TBatchReport Run() {
    std::uint64_t bytes = 0;
    for (const TBatchItem& item : plan_) {
      if (!item.refused && item.sameAs == TBatchItem::kNone) bytes += item.size;
    }
    meter_.Planned(plan_.size(), bytes);
    TBatchReport report;
    report.files = plan_.size();
    report.stopped = meter_.Stopped();  // the plan may have been cut short
    for (std::size_t i = 0; i < plan_.size() && !report.stopped; ++i) {
      if (meter_.Stopped()) {
        report.stopped = true;
        break;
      }
      const TItemReport done = Item(i);
      if (done.run.failure.kind == TFailureKind::kInterrupted) report.stopped = true;
      if (done.result == TItemResult::kConverted) ++report.converted;
      if (done.result == TItemResult::kFailed) ++report.failed;
      meter_.ItemFinished(done);
    }
    if (sharedBatch_) Keep(&report);
    meter_.BatchFinished(report);
    return report;
  }

 private:
  // The report of the i-th item: converted, or why not. The folder is made
  // only for a library to convert, so that a batch of refused libraries
  // leaves the disk as it was.
  TItemReport Item(std::size_t i) {
    const TBatchItem& item = plan_[i];
    TItemReport done;
    done.source = item.source;
    done.target = item.target.empty() ? shared_ : item.target;
    TFailure& f = done.run.failure;
    if (item.sameAs != TBatchItem::kNone) {
      done.result = TItemResult::kSameAsEarlier;
      done.earlier = plan_[item.sameAs].source;
    } else if (item.refused) {
      f = *item.refused;
    } else if (const TFailure& unusable = folder_.Ready(); unusable.kind != TFailureKind::kNone) {
      f = unusable;
      f.source = item.source;
      f.target = done.target;
    } else if (noLocks_.kind != TFailureKind::kNone) {
      // A shared file whose folder takes no locks is tried once, and said
      // once: the libraries after only point back to it.
      f = noLocks_;
      f.kind = TFailureKind::kNoFileLocksAgain;
      f.source = item.source;
    } else {
      Convert(i, &done);
    }
    return done;
  }

  // Keeps what the batch appended, or says why it could not.
  void Keep(TBatchReport* report) {
    report->kept.failure.target = shared_;
    if (sharedBatch_->Finish(&report->kept)) {
      report->kept = {};
      return;
    }
    report->failed += std::exchange(report->converted, 0);
  }

  // Runs the conversion of the i-th library.
  void Convert(std::size_t i, TItemReport* done) {
    const TBatchItem& item = plan_[i];
    // What earlier runs that were ended outright left in the folder under
    // hidden names of their own is removed once, before the first export
    // of its own goes there.
    if (!options_.convert.AppendMode && !options_.toStandardOutput &&
        !std::exchange(swept_, true)) {
      RemoveAbandoned(folder_.path());
    }
    meter_.NextItem(i + 1, item.size);
    context_.expectedTarget =
        options_.convert.AppendMode || options_.toStandardOutput ? nullptr : &item.targetInfo;
    done->run = ConvertGdsFile(item.source, done->target, options_.convert, &meter_, context_);
    // Standard output takes the preamble once, however many libraries follow.
    if (done->run.fate == TTargetFate::kStreamed) context_.preamble = false;
    done->result = done->run.ok ? TItemResult::kConverted : TItemResult::kFailed;
    TFailure& f = done->run.failure;
    if (f.kind == TFailureKind::kNoFileLocks) noLocks_ = f;
    if (options_.convert.AppendMode || options_.toStandardOutput) return;
    made_.Explain(&f);
    if (done->run.ok) made_.Add(i);
  }

  const TBatchOptions& options_;
  TProgressMeter meter_;
  TTargetFolder folder_;
  FileInfo stream_;  // kMissing when it cannot be told
  TSystemFile standardOutput_;
  std::vector<TBatchItem> plan_;
  TExportsMade made_;
  std::string shared_;  // the target of items that have none of their own
  TRunContext context_;
  TFailure noLocks_;
  bool swept_ = false;
  // An appended batch's shared file, once its first run has taken it.
  std::unique_ptr<TSharedBatch> sharedBatch_;
};

}  // namespace

std::vector<TNotice> Notices(const TItemReport& item) {
  std::vector<TNotice> notices;
  const TRunResult& run = item.run;
  const auto add = [&](TNoticeKind kind, std::uint64_t count = 0, const std::string& other = {}) {
    notices.push_back({.kind = kind,
                       .source = item.source,
                       .target = item.target,
                       .other = other,
                       .count = count});
  };
  switch (run.cutOff) {
    case TSharedFile::TEarlier::kNone:
      break;
    case TSharedFile::TEarlier::kHealed:
      add(TNoticeKind::kEarlierHealed, run.cutOffBytes);
      break;
    case TSharedFile::TEarlier::kChangedSince:
      add(TNoticeKind::kEarlierChangedSince);
      break;
    case TSharedFile::TEarlier::kNotOwn:
      add(TNoticeKind::kEarlierNotOwn, run.cutOffOffset);
      break;
  }
  if (item.result == TItemResult::kSameAsEarlier) add(TNoticeKind::kSameAsEarlier, 0, item.earlier);
  if (item.result != TItemResult::kConverted) return notices;
  if (run.replaced > 0) add(TNoticeKind::kBytesReplaced, run.replaced);
  if (!run.left.empty()) add(TNoticeKind::kOldDictionaryLeft, 0, run.left);
  if (run.headerShort) {
    add(TNoticeKind::kHeaderShort);
  } else if (run.cutRecordBytes > 0) {
    add(TNoticeKind::kRecordCut, run.cutRecordBytes);
  }
  return notices;
}

TBatchReport RunBatch(const std::vector<std::string>& sources, const TBatchOptions& options,
                      TBatchObserver* observer) {
  TBatch batch(sources, options, observer);
  return batch.Run();
}

}  // namespace gds
