#include "convert/targets.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "convert/append_journal.h"

namespace gds {

bool RefusedToReplace(TFailureKind kind) {
  return kind == TFailureKind::kTargetReadOnly || kind == TFailureKind::kTargetOtherOwner ||
         kind == TFailureKind::kFolderReadOnlyOverExport || kind == TFailureKind::kFolderSticky;
}

namespace {

namespace fs = std::filesystem;

// How much of the shared file's start and end is looked at for its encoding.
constexpr std::size_t kEncodingWindow = 64 * 1024;

// The shared file: held by this run alone, appended to, and cut back to
// its old length on failure.
class TAppendTarget : public TTarget {
 public:
  bool Open(const std::string& path, TWaitHooks* hooks, const TAppendJournal& journal,
            TFailure* f) {
    f->kind = shared_.Open(path, hooks, &f->fileKind, &f->reason, &f->folder, &journal);
    if (f->kind == TFailureKind::kJournalInTheWay) {
      f->stranger = shared_.Stranger();
      f->other = shared_.StrangerPath();
    }
    // A stop is the user's, not the system's: no reason goes with it.
    if (f->kind == TFailureKind::kInterrupted) f->reason.clear();
    return f->kind == TFailureKind::kNone;
  }

  // What the file holds already, from its first and last bytes.
  TTextFound TextFound() {
    const std::uint64_t size = shared_.Size();
    const std::string head = Head();
    TTextFound found = ClassifyText(head, false, size > head.size());
    if (found != TTextFound::kOther && size > head.size()) {
      std::uint64_t at = size - std::min<std::uint64_t>(size - head.size(), kEncodingWindow);
      std::string tail(size - at, '\0');
      tail.resize(shared_.File().ReadFully(at, tail.data(), tail.size()));
      TTextFound end = ClassifyText(tail, true, false);
      if (end != TTextFound::kAscii) found = end;
    }
    return found;
  }

  const TSharedFile& shared() const { return shared_; }
  // Its first bytes, which show the shape of its lines and, with its last,
  // their encoding.
  std::string Head() {
    std::string head(std::min<std::uint64_t>(shared_.Size(), kEncodingWindow), '\0');
    head.resize(shared_.File().ReadFully(0, head.data(), head.size()));
    return head;
  }

  TSystemFile* file() override { return &shared_.File(); }
  bool empty() const override { return shared_.Size() == 0; }
  bool Reaches(const FileInfo& source) const override { return SameFile(shared_.Held(), source); }
  bool Commit(TRunResult* r) override {
    // The file at the name now may be another program's, with nothing
    // of this run (kTargetReplaced).
    r->failure.kind = shared_.Commit(&r->failure.reason, &r->fate);
    return r->failure.kind == TFailureKind::kNone;
  }
  bool Sync(std::string* err) override { return shared_.Sync(err); }
  void RollBack(TRunResult* r) override {
    if (!shared_.Abandon()) r->fate = TTargetFate::kOthersWrote;
  }
  TTargetFate Committed() const override { return TTargetFate::kAppended; }
  // Takes out what was written after length, and keeps the file.
  bool TakeBackTo(std::uint64_t length) { return shared_.TakeBackTo(length); }
  bool StillNamed() const { return shared_.StillNamed(); }
  // Keeps what was written in the file held, named or not, and lets it go.
  void LetGo() {
    std::string ignored;
    shared_.Sync(&ignored);
    shared_.Commit(&ignored, nullptr, /*onlyNamed=*/false);
  }

 private:
  TSharedFile shared_;
};

// One library's lines in the shared file its batch holds: taken out again
// when its run fails; kept as they are when it succeeds, unsynced, as the
// batch brings them to the disk at its end.
class TBatchSegment : public TTarget {
 public:
  explicit TBatchSegment(TSharedBatch* batch);
  TSystemFile* file() override { return shared_->file(); }
  bool empty() const override { return start_ == 0; }
  bool Reaches(const FileInfo& source) const override { return shared_->Reaches(source); }
  bool Commit(TRunResult* r) override;
  void RollBack(TRunResult* r) override {
    if (!shared_->TakeBackTo(start_)) r->fate = TTargetFate::kOthersWrote;
  }
  TTargetFate Committed() const override { return TTargetFate::kAppended; }

 private:
  TSharedBatch* batch_;
  TAppendTarget* shared_;
  std::uint64_t start_;  // where the library's lines begin
};

// A per-source export: written beside the target and put in its place
// once complete.
class TReplaceTarget : public TTarget {
 public:
  // False, with r->failure filled in, when the export cannot be begun; an
  // export that is there is then left as it was.
  bool Open(const std::string& path, const FileInfo* expected, TRunResult* r) {
    TFailure* f = &r->failure;
    f->kind = replacement_.Begin(path, &f->folder, &f->reason, true, expected);
    if (f->kind == TFailureKind::kNone) return true;
    if (f->kind == TFailureKind::kTargetNotRegular) f->fileKind = replacement_.Replaced().kind;
    if (RefusedToReplace(f->kind)) r->fate = TTargetFate::kUnchanged;
    return false;
  }
  bool Reaches(const FileInfo& source) const override {
    const FileInfo& replaced = replacement_.Replaced();
    return replaced.kind != TFileKind::kMissing && SameFile(replaced, source);
  }
  TSystemFile* file() override { return &replacement_.File(); }
  bool empty() const override { return true; }
  bool Commit(TRunResult* r) override {
    r->failure.kind = replacement_.Commit(&r->failure.reason);
    if (r->failure.kind == TFailureKind::kNone) return true;
    // Another program's doing: what stands there is as it made it.
    r->fate = r->failure.kind == TFailureKind::kTargetChanged ? TTargetFate::kUntouched
                                                              : TTargetFate::kUnchanged;
    RollBack(r);
    return false;
  }
  void RollBack(TRunResult* r) override {
    if (!replacement_.Abandon(&r->leftover)) r->fate = TTargetFate::kLeftover;
  }
  TTargetFate Committed() const override {
    return replacement_.Replacing() ? TTargetFate::kReplaced : TTargetFate::kMade;
  }

 private:
  TReplacement replacement_;
};

// One encoding per shared file: no program reads a mixture right. kNone,
// or why the lines may not join it (*f filled in).
TFailureKind EncodingRefusal(TAppendTarget& shared, bool writesUtf8, TFailure* f) {
  const TTextFound found = shared.TextFound();
  if ((found == TTextFound::kUtf8 && !writesUtf8) || (found == TTextFound::kOther && writesUtf8)) {
    f->encoding = writesUtf8 ? TTextEncoding::kLibrary : TTextEncoding::kUtf8;
    return TFailureKind::kOtherEncoding;
  }
  return TFailureKind::kNone;
}

// One shape of line too: Mnemosyne refuses a file whose lines differ, a
// spreadsheet puts the meanings under another column's header.
TFailureKind LayoutRefusal(TAppendTarget& shared, const TExportFormat& format, bool includePhonetic,
                           TFailure* f) {
  if (shared.empty()) return TFailureKind::kNone;
  const TLayout held = HeldLayout(shared.Head());
  if (format.Joins(held, includePhonetic)) return TFailureKind::kNone;
  f->held = held;
  f->written = format.Lines(includePhonetic);
  return TFailureKind::kOtherLayout;
}

// Takes the shared file at path into *shared for an append of sources
// (DescribeAppend's), healing what an earlier append cut off left; false,
// with *r filled in, when it cannot be had.
bool TakeShared(TAppendTarget* shared, const std::string& path, std::string_view sources,
                const TConvertOptions& options, const TRunContext& context, TProgressMeter* meter,
                TRunResult* r) {
  const TAppendJournal journal = {
      .describe =
          [&](std::uint64_t length) {
            return DescribeAppend(sources, options, context, length == 0);
          },
      .wrote = WroteThat,
  };
  if (!shared->Open(path, meter, journal, &r->failure)) return false;
  r->cutOff = shared->shared().Earlier();
  r->cutOffBytes = shared->shared().EarlierBytes();
  r->cutOffOffset = shared->shared().EarlierOffset();
  return true;
}

// Whether the shared file may take this run's lines; false, with *r filled
// in, when it may not.
bool FitForTheLines(TAppendTarget& shared, const TConvertOptions& options,
                    const TRunContext& context, TRunResult* r) {
  const TExportFormat* format = context.format;
  const bool writesUtf8 = format && format->encoding() == TTextEncoding::kUtf8;
  r->failure.kind = EncodingRefusal(shared, writesUtf8, &r->failure);
  if (r->failure.kind == TFailureKind::kNone) {
    r->failure.kind = LayoutRefusal(shared, format ? *format : LibraryFormat(),
                                    options.IncludePhonetic, &r->failure);
  }
  return r->failure.kind == TFailureKind::kNone;
}

}  // namespace

struct TSharedBatch::THold {
  TAppendTarget shared;
  // Whether the file may take the batch's lines, as found when it was
  // taken: the same for each library, as all write the same lines and no
  // other writer comes between them.
  TFailure unfit;
};

namespace {

TBatchSegment::TBatchSegment(TSharedBatch* batch)
    : batch_(batch), shared_(&batch->hold()->shared), start_(shared_->file()->Size()) {}

bool TBatchSegment::Commit(TRunResult* r) {
  if (shared_->StillNamed()) return true;
  // Another program saved a new file under the name, or removed it: this
  // library's lines are not added, and the batch's earlier ones stay where
  // they went. The next library takes the file named then.
  r->failure.kind = TFailureKind::kTargetReplaced;
  RollBack(r);
  batch_->hold()->shared.LetGo();
  batch_->hold().reset();
  return false;
}

// The shared file its batch holds, taken by the batch's first run and
// found fit for the batch's lines then; null, with *r filled in, when it
// cannot be had or is not fit.
std::unique_ptr<TTarget> OpenInBatch(TSharedBatch* batch, const std::string& path,
                                     const TConvertOptions& options, const TRunContext& context,
                                     TProgressMeter* meter, TRunResult* r) {
  if (!batch->hold()) {
    auto hold = std::make_unique<TSharedBatch::THold>();
    if (!TakeShared(&hold->shared, path, batch->sources(), options, context, meter, r)) {
      return nullptr;
    }
    if (!FitForTheLines(hold->shared, options, context, r)) hold->unfit = r->failure;
    batch->hold() = std::move(hold);
  }
  const TFailure& unfit = batch->hold()->unfit;
  if (unfit.kind == TFailureKind::kNone) return std::make_unique<TBatchSegment>(batch);
  r->failure.kind = unfit.kind;
  r->failure.encoding = unfit.encoding;
  r->failure.held = unfit.held;
  r->failure.written = unfit.written;
  return nullptr;
}

}  // namespace

std::unique_ptr<TTarget> OpenReplacement(const std::string& path, const FileInfo* expected,
                                         TRunResult* r) {
  auto replace = std::make_unique<TReplaceTarget>();
  if (!replace->Open(path, expected, r)) return nullptr;
  return replace;
}

std::unique_ptr<TTarget> OpenShared(const std::string& path, const TConvertOptions& options,
                                    const TRunContext& context, TProgressMeter* meter,
                                    TRunResult* r) {
  if (context.batch) return OpenInBatch(context.batch, path, options, context, meter, r);
  auto shared = std::make_unique<TAppendTarget>();
  if (!TakeShared(shared.get(), path, AbsolutePath(r->failure.source), options, context, meter,
                  r)) {
    return nullptr;
  }
  if (FitForTheLines(*shared, options, context, r)) return shared;
  shared->RollBack(r);
  return nullptr;
}
TSharedBatch::TSharedBatch() {
#ifndef _WIN32
  // Asked once, not once a library.
  std::error_code ec;
  current_ = fs::current_path(ec).string();
#endif
}

void TSharedBatch::AddSource(const std::string& source) {
  if (!current_.empty() && !source.starts_with('/')) {
    sources_ += (fs::path(current_) / source).string();
  } else {
    sources_ += AbsolutePath(source);
  }
  sources_ += '\0';
}

TSharedBatch::~TSharedBatch() = default;

bool TSharedBatch::Finish(TRunResult* r) {
  const std::unique_ptr<THold> hold = std::move(hold_);
  if (!hold) return true;
  TAppendTarget& shared = hold->shared;
  // Nothing of the batch's: a file made for it goes again.
  if (shared.file()->Written() == 0) {
    shared.RollBack(r);
    return true;
  }
  if (!shared.Sync(&r->failure.reason)) {
    r->failure.kind = TFailureKind::kWriteFailed;
    r->fate = TTargetFate::kUnchanged;
    shared.RollBack(r);
    return false;
  }
  if (!shared.Commit(r)) return false;
  r->fate = TTargetFate::kAppended;
  return true;
}

}  // namespace gds
