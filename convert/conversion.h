// One conversion run: a gds file in, its export lines out.
//
// A run is all-or-nothing. A per-source export is written beside its target
// and put in its place once complete; an append to the shared file is cut
// back to where it began when the run fails, and no other run writes to the
// shared file meanwhile. Whatever stops a run, the target is left byte for
// byte as it was, and the source is only ever read.
#ifndef CONVERT_CONVERSION_H_
#define CONVERT_CONVERSION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convert/export_formats.h"
#include "convert/failure.h"
#include "convert/gds_reader.h"
#include "convert/progress_meter.h"
#include "convert/system.h"
#include "convert/target_path.h"

struct TConvertOptions {
  // true: every run appends to the one shared export file; false: each run
  // writes a file named after its source, replacing an earlier one.
  bool AppendMode = true;
  // Write the phonetic field between slashes.
  bool IncludePhonetic = true;
};

namespace gds {

struct TFailure {
  TFailureKind kind = TFailureKind::kNone;
  std::string source;  // the library converted
  std::string target;  // its target; empty for standard output
  // The library of the batch that the target (or standard output) is, or
  // whose target this one's is too: kTargetIsSource, kTargetIsOtherSource,
  // kOutputIsSource, kOutputIsOtherSource, kTargetsCollide. The journal's
  // path (kJournalInTheWay), the link (kFolderForeignLink); for
  // kDictionaryRefused, the name of the file in the folder at fault, or the
  // types of its definitions (kOtherTypes).
  std::string other;
  std::string folder;                        // the folder at fault
  TFileKind fileKind = TFileKind::kMissing;  // what stands at a path that is no regular file
  TTextEncoding encoding = TTextEncoding::kLibrary;  // what the shared file holds
  TLayout held, written;  // kOtherLayout: the shared file's lines, and this run's
  std::string reason;     // the system's reason, in its own bytes, where it gave one
  TStranger stranger = TStranger::kNone;  // kJournalInTheWay: what stands there
  // kDictionaryRefused: why the folder is refused.
  TDictionaryRefusal dictionary = TDictionaryRefusal::kNone;
};

struct TRunResult {
  bool ok = false;
  // Entries written (kept only when ok): records less those left out or
  // merged (see TExportFormat).
  std::uint64_t entries = 0;
  TFailure failure;  // kind kNone when ok
  TTargetFate fate = TTargetFate::kUntouched;
  std::string leftover;  // kLeftover: where the unfinished export is
  // The source did not look like a whole library: shorter than the header,
  // or a last record cut short (its length). Converted all the same.
  bool headerShort = false;
  std::size_t cutRecordBytes = 0;
  // What the shared file held of an earlier append that was cut off, and
  // what became of it (see TSharedFile::earlier); whether or not this run
  // then succeeded.
  TSharedFile::TEarlier cutOff = TSharedFile::TEarlier::kNone;
  std::uint64_t cutOffBytes = 0;
  std::uint64_t cutOffOffset = 0;  // kNotOwn: where the cut-off part begins
  // An old dictionary folder replaced but not removed: where it is left.
  std::string left;
  // Bytes of the library's text written as U+FFFD; records without a word,
  // left out; records merged into an entry of the same word.
  std::uint64_t replaced = 0;
  std::uint64_t leftOut = 0;
  std::uint64_t merged = 0;
};

// The shared file of an appended batch, held from the batch's first
// library to its end: the batch waits for the lock once, keeps one journal
// record that names each of its libraries, and brings its lines to the
// disk once, at its end. A run given it (TRunContext::batch) appends into
// it: a library whose run fails is taken out again, the others stay.
class TSharedBatch {
 public:
  TSharedBatch();
  ~TSharedBatch();
  TSharedBatch(const TSharedBatch&) = delete;
  TSharedBatch& operator=(const TSharedBatch&) = delete;

  // Adds a library the batch's runs will convert, in order; all of them
  // before the first run.
  void AddSource(const std::string& source);

  // Brings the batch's lines to the disk and lets the file go. False,
  // with r->failure and r->fate filled in, when they cannot be kept: they
  // are then taken out again, unless another program wrote after them.
  bool Finish(TRunResult* r);

  // For the runs: the sources, each absolute and ended by a NUL, and the
  // file once a run has taken it.
  struct THold;
  const std::string& sources() const { return sources_; }
  std::unique_ptr<THold>& hold() { return hold_; }

 private:
  std::string sources_;
  std::string current_;  // the current folder, looked up once
  std::unique_ptr<THold> hold_;
};

// What a run adds to the written behaviour, for a batch.
struct TRunContext {
  // How the lines are written; null: the library's own bytes.
  TExportFormat* format = nullptr;
  // Write the format's preamble into a target that is new or empty.
  bool preamble = true;
  // Write here instead of the target path (standard output), which cannot
  // be rolled back.
  TSystemFile* stream = nullptr;
  // The caller made CheckSource and CheckTarget itself just before (a batch
  // plan): the run does not look again. What it opens it still checks.
  bool checked = false;
  // What CheckTarget found at a per-source target: the export is put in
  // place only while that is still there (kTargetChanged otherwise).
  const FileInfo* expectedTarget = nullptr;
  // What format was made from (MakeExportFormat's code page and deck), so
  // that a later run can make it again to tell an append's bytes.
  std::string codePage = {};
  std::string deck = {};
  // An appended batch's hold on the shared file, which the run appends
  // into; null: the run takes the shared file for itself alone.
  TSharedBatch* batch = nullptr;
};

// What a run checks before it opens anything for writing, for a caller
// that plans several. The source must be a regular file (*source: what it
// is); the target a regular file other than the source (with folderTarget,
// a folder: a dictionary's), or nothing (*target: what is there, kind
// kMissing for nothing). False, with *f filled in (f->source must name the
// source), when the run is refused.
bool CheckSource(const std::string& sourcePath, FileInfo* source, TFailure* f);
bool CheckTarget(const FileInfo& source, const std::string& targetPath, FileInfo* target,
                 TFailure* f, bool folderTarget = false);

}  // namespace gds

// Converts sourcePath into targetPath, appending or replacing as options
// say; the batch's meter, when given, hears of the run's start and reading
// and is asked whether to stop. Nothing is opened for writing unless the source
// is a readable regular file and the target is a regular file (or none)
// other than the source, that may be written; a failed run leaves the
// target as it was.
gds::TRunResult ConvertGdsFile(const std::string& sourcePath, const std::string& targetPath,
                               const TConvertOptions& options, gds::TProgressMeter* meter = nullptr,
                               const gds::TRunContext& context = {});

#endif  // CONVERT_CONVERSION_H_
