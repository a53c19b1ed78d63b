// One run: its checks of the source and target, the copy, and its counts.
#include "convert/conversion.h"

#include <memory>

#include "convert/dictionary_target.h"
#include "convert/output_buffer.h"
#include "convert/targets.h"

namespace gds {

namespace {

bool Stopped(TProgressMeter* meter) { return meter && meter->Stopped(); }

// The library as it was opened, as the identity a target is compared by.
FileInfo SourceFile(const TGdsReader& reader) {
  return {.kind = TFileKind::kRegular,
          .volume = reader.opened().volume,
          .index = reader.opened().index};
}

// The target of a run, open for writing; null, with *r filled in, when it
// cannot be.
std::unique_ptr<TTarget> OpenTarget(const std::string& path, const TConvertOptions& options,
                                    TProgressMeter* meter, const TRunContext& context,
                                    const TGdsReader& reader, TRunResult* r) {
  if (context.format && context.format->dictionary()) {
    return OpenDictionary(path, context.format, meter, options.AppendMode, SourceFile(reader), r);
  }
  if (context.stream) return std::make_unique<TStreamTarget>(context.stream);
  if (options.AppendMode) return OpenShared(path, options, context, meter, r);
  return OpenReplacement(path, context.expectedTarget, r);
}

// Whatever the plan saw, the file written is never the source: kNone, or
// the kind of refusal.
TFailureKind SourceReached(const TTarget& target, const TGdsReader& reader,
                           const TRunContext& context, TFailure* f) {
  if (!target.Reaches(SourceFile(reader))) return TFailureKind::kNone;
  f->other = f->source;
  return context.format && context.format->dictionary() ? TFailureKind::kTargetHoldsSource
                                                        : TFailureKind::kTargetIsSource;
}

// How the copy ended, once every record is read: kNone when every line is
// on its way to the disk and the source is as it was when opened. An
// interrupted run is undone: what it gathered is not written first.
TFailureKind CopyOutcome(TGdsReader& reader, TOutputBuffer& out, TTarget& target,
                         TProgressMeter* meter, TFailure* f) {
  TFileStamp after;
  if (Stopped(meter)) return TFailureKind::kInterrupted;
  if (!out.Flush()) {
    f->reason = out.error();
    return TFailureKind::kWriteFailed;
  }
  if (!reader.error().empty()) {
    f->reason = reader.error();
    return TFailureKind::kReadFailed;
  }
  // Another program shortened, extended or rewrote it meanwhile: what was
  // read is neither the old library nor the new one.
  if (!reader.Stamp(&after) || !(after == reader.opened())) return TFailureKind::kSourceChanged;
  if (!target.Sync(&f->reason)) return TFailureKind::kWriteFailed;
  // Asked while the lines went to the disk.
  if (Stopped(meter)) return TFailureKind::kInterrupted;
  return TFailureKind::kNone;
}

// The format's counts so far, in a result's fields.
TRunResult CountsNow(const TExportFormat* format) {
  TRunResult counts;
  if (!format) return counts;
  counts.replaced = format->replaced();
  counts.leftOut = format->leftOut();
  counts.merged = format->merged();
  return counts;
}

// What the format counted of this run, from its counts before it.
void TakeCounts(const TExportFormat* format, const TRunResult& before, TRunResult* r) {
  if (!format) return;
  r->replaced = format->replaced() - before.replaced;
  r->leftOut = format->leftOut() - before.leftOut;
  r->merged = format->merged() - before.merged;
  r->entries -= r->leftOut + r->merged;
}

// Opens the source for reading; false, with *f filled in, when it cannot.
bool OpenSource(TGdsReader& reader, const std::string& path, TFailure* f) {
  if (reader.open(path, &f->reason, &f->fileKind)) return true;
  f->kind = f->fileKind == TFileKind::kRegular || f->fileKind == TFileKind::kMissing
                ? TFailureKind::kSourceUnreadable
                : TFailureKind::kSourceNotRegular;
  return false;
}

// The checks a run makes before it opens anything, unless a plan made them.
bool Checked(const std::string& sourcePath, const std::string& targetPath,
             const TRunContext& context, TFailure* f) {
  if (context.checked) return true;
  FileInfo source, target;
  if (!CheckSource(sourcePath, &source, f)) return false;
  return context.stream || CheckTarget(source, targetPath, &target, f,
                                       context.format && context.format->dictionary());
}

// Writes every line into target and makes them its own; false, with *r
// filled in, when that fails (the target is then as it was).
bool CopyAndCommit(TGdsReader& reader, TTarget& target, const TConvertOptions& options,
                   TProgressMeter* meter, const TRunContext& context, TRunResult* r) {
  TOutputBuffer out(target.file(), meter);
  if (target.empty() && context.preamble && context.format) {
    out.Write(context.format->Preamble(options.IncludePhonetic));
  }
  const TRunResult before = CountsNow(context.format);
  r->entries = CopyRecords(reader, out, options, context.format, meter);
  r->headerShort = reader.headerShort();
  r->cutRecordBytes = reader.cutRecordBytes();
  r->failure.kind = CopyOutcome(reader, out, target, meter, &r->failure);
  // Checked again at the moment of commit, on what is committed.
  if (r->failure.kind == TFailureKind::kNone) {
    r->failure.kind = SourceReached(target, reader, context, &r->failure);
  }
  if (r->failure.kind != TFailureKind::kNone) {
    r->fate = TTargetFate::kUnchanged;
    target.RollBack(r);
    return false;
  }
  reader.close();
  if (!target.Commit(r)) return false;
  r->fate = target.Committed();
  r->left = target.left();
  TakeCounts(context.format, before, r);
  return true;
}

}  // namespace

bool CheckSource(const std::string& sourcePath, FileInfo* source, TFailure* f) {
  if (!QueryFile(sourcePath, source, &f->reason)) {
    f->kind = TFailureKind::kSourceUnreadable;
    return false;
  }
  if (!source->IsRegular()) {
    f->kind = TFailureKind::kSourceNotRegular;
    f->fileKind = source->kind;
    return false;
  }
  return true;
}

bool CheckTarget(const FileInfo& source, const std::string& targetPath, FileInfo* target,
                 TFailure* f, bool folderTarget) {
  f->kind = QueryTarget(targetPath, target, &f->reason);
  if (f->kind != TFailureKind::kNone) return false;
  if (target->kind == TFileKind::kMissing) return true;  // nothing there yet
  if (folderTarget) {
    if (target->kind == TFileKind::kFolder) return true;
    f->kind = TFailureKind::kFolderNotAFolder;
    f->folder = targetPath;
    return false;
  }
  if (!target->IsRegular()) {
    f->kind = TFailureKind::kTargetNotRegular;
    f->fileKind = target->kind;
    return false;
  }
  if (SameFile(source, *target)) {
    f->kind = TFailureKind::kTargetIsSource;
    f->other = f->source;
    return false;
  }
  return true;
}

}  // namespace gds

gds::TRunResult ConvertGdsFile(const std::string& sourcePath, const std::string& targetPath,
                               const TConvertOptions& options, gds::TProgressMeter* meter,
                               const gds::TRunContext& context) {
  gds::TRunResult result;
  gds::TFailure& f = result.failure;
  f.source = sourcePath;
  f.target = context.stream ? "" : targetPath;
  if (!gds::Checked(sourcePath, targetPath, context, &f)) return result;
  TGdsReader reader;
  std::unique_ptr<gds::TTarget> target;
  // The shared file is had before the library is opened: its look at the
  // folder takes a descriptor more for a moment, and a run holds no more
  // than one beside the shared file's, as a per-source run does.
  const bool sharedFirst =
      options.AppendMode && !context.stream && !(context.format && context.format->dictionary());
  if (sharedFirst) {
    target = gds::OpenTarget(targetPath, options, meter, context, reader, &result);
    if (!target) return result;
  }
  if (!gds::OpenSource(reader, sourcePath, &f)) {
    if (target) target->RollBack(&result);
    return result;
  }
  if (!target) target = gds::OpenTarget(targetPath, options, meter, context, reader, &result);
  if (!target) return result;
  f.kind = gds::SourceReached(*target, reader, context, &f);
  if (f.kind != gds::TFailureKind::kNone) {
    target->RollBack(&result);
    return result;
  }
  if (meter) meter->ItemStarted();
  result.ok = gds::CopyAndCommit(reader, *target, options, meter, context, &result);
  return result;
}
