// Several libraries converted in one go: gds2txt's FILEs, and the files
// chosen, dropped on or given to the window. The batch is the whole job:
// folders among the sources expanded, every target known before anything
// is written (so that no conversion harms another's source or export), the
// target folder made when first needed, each run in turn, progress, stop
// requests, and a report. The faces only gather the sources, show the
// progress and word the report.
#ifndef CONVERT_BATCH_H_
#define CONVERT_BATCH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convert/conversion.h"
#include "convert/export_formats.h"
#include "convert/target_path.h"

namespace gds {

struct TBatchOptions {
  // Append to the shared file or write one per library; the phonetic field.
  TConvertOptions convert;
  // How the lines are written; null: the library's own bytes.
  TExportFormat* format = nullptr;
  // Where the exports go; empty: the user's desktop folder. With
  // makeFolder (always for the desktop) the folder is made, one level,
  // when a run first needs it; otherwise it must be there.
  std::string folder;
  bool makeFolder = false;
  // Every library's lines to standard output instead, one after another.
  bool toStandardOutput = false;
  // How sources are split into folder and name.
  TPathRules rules = SystemPathRules();
};

struct TBatchProgress {
  std::size_t file = 0;   // the library in progress, from 1; 0 before the first
  std::size_t files = 0;  // libraries in the batch
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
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
  std::uint64_t entries = 0;
  TFailure failure;  // kFailed: why
  // Converted all the same (see TRunResult).
  bool headerShort = false;
  std::size_t cutRecordBytes = 0;
  std::string left;  // as TRunResult::left
  // Bytes of the library's text written as U+FFFD.
  std::uint64_t replaced = 0;
  // Records without a word, left out; records merged into an entry of the
  // same word (see TExportFormat). entries counts neither.
  std::uint64_t leftOut = 0;
  std::uint64_t merged = 0;
  // An earlier append to the shared file that was cut off, found by this
  // run (see TRunResult), whatever the result.
  TSharedFile::TEarlier cutOff = TSharedFile::TEarlier::kNone;
  std::uint64_t cutOffBytes = 0;
};

// How a batch went. Each library's report goes to the observer as it is
// done with, and is not kept: a batch of many small libraries keeps no more
// than its plan.
struct TBatchReport {
  std::size_t files = 0;  // libraries in the batch, its folders expanded
  std::size_t converted = 0;
  std::size_t failed = 0;
  bool stopped = false;
};

// What a face gives the batch to learn how it goes, and to stop it.
class TBatchObserver {
 public:
  virtual ~TBatchObserver() = default;
  // Asked between blocks of records and while waiting: true stops the
  // batch; the library in progress is rolled back, those done stay.
  virtual bool StopRequested() { return false; }
  // A library's run has begun: its files are open.
  virtual void Started(const TBatchProgress& /*progress*/) {}
  // A run waits for another program, holder where the system can tell,
  // that holds the shared file at path.
  virtual void Waiting(const std::string& /*path*/, const TLockHolder& /*holder*/) {}
  // How far the batch is: at most about ten times a second, while it
  // looks at its files (file 0: none begun yet), converts and waits.
  virtual void Progress(const TBatchProgress& /*progress*/) {}
  // A library is done with, in the order of the batch.
  virtual void Finished(const TItemReport& /*item*/) {}
  // The clock that spaces Progress out; a test moves its own.
  virtual std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
};

// Converts sources, in order (a folder among them: the libraries directly
// inside it, in name order), as options say.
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
// gone when it returns. hooks,
// when given, are asked between files (StillWaiting, then Stopped); once
// they say stop, the plan is cut short there. folderTargets: the targets
// are dictionary folders (see CheckTarget).
std::vector<TBatchItem> PlanBatch(const std::vector<std::string>& sources,
                                  const std::string& folder, bool appendMode,
                                  const TPathRules& rules = SystemPathRules(),
                                  std::string_view extension = kExportExtension,
                                  const FileInfo* stream = nullptr, TWaitHooks* hooks = nullptr,
                                  bool folderTargets = false);

}  // namespace gds

#endif  // CONVERT_BATCH_H_
