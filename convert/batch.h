// Several libraries converted in one go: gds2txt's FILEs, and the files
// chosen, dropped on or given to the window. The batch is the whole job:
// folders among the sources expanded, every target known before anything
// is written (so that no conversion harms another's source or export), the
// target folder made when first needed, each run in turn, progress, stop
// requests, and a report. The faces only gather the sources, show the
// progress and word the report.
#ifndef CONVERT_BATCH_H_
#define CONVERT_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convert/conversion.h"
#include "convert/export_formats.h"
#include "convert/observer.h"
#include "convert/progress_meter.h"
#include "convert/target_path.h"

namespace gds {

struct TBatchOptions {
  // Append to the shared file or write one per library; the phonetic field.
  TConvertOptions convert;
  // How the lines are written; null: the library's own bytes. codePage
  // and deck: what it was made from (see TRunContext).
  TExportFormat* format = nullptr;
  std::string codePage = {};
  std::string deck = {};
  // Where the exports go; empty: the user's desktop folder. With
  // makeFolder (always for the desktop) the folder is made, one level,
  // when a run first needs it; otherwise it must be there.
  std::string folder;
  bool makeFolder = false;
  // Every library's lines to standard output instead, one after another.
  bool toStandardOutput = false;
  // The shared export's name (UTF-8), where it is not the shared file's
  // stem with the format's extension.
  std::string sharedName;
  // How sources are split into folder and name.
  TPathRules rules = SystemPathRules();
  // The clock that spaces the observer's Progress out; empty: the steady
  // clock. A test moves its own.
  TProgressMeter::TClock now = {};
};

enum class TItemResult {
  kConverted,
  kFailed,
  kSameAsEarlier,  // the same library as an earlier source: converted once, there
};

struct TItemReport {
  TItemResult result = TItemResult::kFailed;
  std::string source;
  std::string target;   // empty: standard output
  std::string earlier;  // kSameAsEarlier: the source that named it first
  // The run's result; for a library refused before its run, the failure
  // that refused it (the target untouched).
  TRunResult run;
};

// What a face tells of a library besides whether it was converted: what
// its run found, or did, on the way. One situation each; the fields named
// after a kind are filled in for it.
enum class TNoticeKind {
  // An earlier append to the shared file (target) was cut off: its count
  // bytes were taken out again.
  kEarlierHealed,
  // The same, but another program changed the file since: it is left as it is.
  kEarlierChangedSince,
  // The same, at byte count, but what follows is not all that append's own:
  // the file is left as it is.
  kEarlierNotOwn,
  kBytesReplaced,      // count bytes of the library's text were written as U+FFFD
  kOldDictionaryLeft,  // the old dictionary replaced could not be removed: it is left at other
  kHeaderShort,        // the library is shorter than a library's header: no entries
  kRecordCut,          // its last record is cut short, to count bytes: converted as far as it goes
  kSameAsEarlier,      // the same library as other, named before it: converted once, there
  kCount,              // not a kind: how many there are
};

struct TNotice {
  TNoticeKind kind = TNoticeKind::kCount;
  std::string source;  // the library
  std::string target;  // its target; empty for standard output
  std::string other;
  std::uint64_t count = 0;
};

// The notices of a library's report, in the order they are told, before
// its failure or its summary.
std::vector<TNotice> Notices(const TItemReport& item);

// How a batch went. Each library's report goes to the observer as it is
// done with, and is not kept: a batch of many small libraries keeps no more
// than its plan.
struct TBatchReport {
  std::size_t files = 0;  // libraries in the batch, its folders expanded
  std::size_t converted = 0;
  std::size_t failed = 0;
  bool stopped = false;
  // An appended batch's lines are kept at its end, all at once: failure
  // kind kNone, or why they could not be (the shared file then is as it
  // was before the batch, unless the fate says otherwise, and the
  // libraries counted converted count as failed).
  TRunResult kept;
};

// The user's desktop folder, where the exports go when no folder is named:
// where it belongs, whether or not it is there yet (it is made when a run
// first needs it). False, with *f saying why (kNoHomeFolder, kNoDesktop),
// when there is none to be had. Both faces look it up here.
bool FindDesktop(std::string* folder, TFailure* f);

// Converts sources, in order (a folder among them: the libraries directly
// inside it, in name order), as options say, telling observer (which may
// be null) as it goes.
TBatchReport RunBatch(const std::vector<std::string>& sources, const TBatchOptions& options,
                      TBatchObserver* observer);

struct TBatchItem {
  std::string source;
  // Empty where every item's target is the same: in append mode (the
  // shared file, MakeTargetPath's for any source) and to standard output.
  std::string target;
  // Null: to be converted; else why not (the failure names the source and
  // the target). Kept apart, as most items have none.
  std::unique_ptr<TFailure> refused;
  std::size_t sameAs = kNone;  // an earlier item that is the same library, to be converted once
  std::uint64_t size = 0;      // of the source
  FileInfo targetInfo;         // what is at the target (kind kMissing: nothing), as planned
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Why the item is refused; kind kNone when it is not.
  const TFailure& Refused() const;
};

// What a plan is made for.
struct TPlanOptions {
  std::string folder;  // the target folder
  bool appendMode = true;
  TPathRules rules = SystemPathRules();
  std::string_view extension = kExportExtension;
  // Standard output, when the lines go there (kind kMissing when it cannot
  // be told); null otherwise.
  const FileInfo* stream = nullptr;
  // The targets are dictionary folders (see CheckTarget).
  bool folderTargets = false;
  // Asked between files (Tick, then Stopped); once it says stop, the plan
  // is cut short there. May be null.
  TProgressMeter* meter = nullptr;
  // Names the per-source targets (TExportFormat::TargetName); may be null.
  const TExportFormat* format = nullptr;
  // The shared export's name (UTF-8); empty: the shared file's stem with
  // extension.
  std::string_view sharedName = {};
};

// The plan of a batch, made before anything is written: sources in order,
// folders expanded (names ending in .gds in any case, in name order; none
// is a failure of the folder), each run's own checks (CheckSource,
// CheckTarget) made. A source whose target is the same file as any source
// of the batch is refused, as is one that is the file at stream (standard
// output, when it is one). Without appendMode, a source that is the same
// file as an earlier one is to be converted once (under the first of its
// names whose target is not refused), and one whose target is that of an
// earlier source (the same file, or a place where both would be made) is
// refused. Linear in the number of sources; what only the plan needs is
// gone when it returns.
std::vector<TBatchItem> PlanBatch(const std::vector<std::string>& sources,
                                  const TPlanOptions& options);

}  // namespace gds

#endif  // CONVERT_BATCH_H_
