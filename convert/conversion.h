// One conversion run: a gds file in, its export lines out.
//
// A run is all-or-nothing. A per-source export is written beside its target
// and renamed over it once complete; an append to the shared file is cut
// back to where it began when the run fails. Whatever stops a run, the
// target is left byte for byte as it was, and the source is only ever read.
#ifndef CONVERT_CONVERSION_H_
#define CONVERT_CONVERSION_H_

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "convert/gds_reader.h"
#include "convert/system.h"
#include "convert/target_path.h"

struct TConvertOptions {
  // true: every run appends to the one shared export file; false: each run
  // writes a file named after its source, replacing an earlier one.
  bool AppendMode = true;
  // Write the phonetic field between slashes.
  bool IncludePhonetic = true;
};

enum class TConvertEvent {
  kConverting,  // both files are open; lines are about to be written
  kDone,        // every line is on disk and both files are closed
};

// Receives a run's events. A failure is no event: it is in the result.
using TConvertStatus = std::function<void(TConvertEvent event)>;

namespace gds {

// What the lines of an export are written in.
enum class TTextEncoding {
  kLibrary,  // the library's own bytes (GBK), as the window writes them
  kUtf8,
};

// Why a run did not happen or did not complete. Each face words these for
// its own reader.
enum class TFailureKind {
  kNone,
  kSourceUnreadable,  // cannot be examined or opened: reason
  kSourceNotRegular,  // a folder, device or pipe: fileKind
  kTargetIsSource,    // the target is the source itself, or another FILE of the batch: other
  kTargetsCollide,    // the same target as an earlier FILE of the batch: other
  kTargetNotRegular,  // a folder, device, pipe or device name at the target path: fileKind
  kOtherEncoding,     // the shared file holds text in the other encoding: encoding
  kNoFolder,          // the target folder is missing or cannot be made: reason
  kCannotOpenTarget,  // reason
  kWriteFailed,       // reason
  kReadFailed,        // reason, after entries
  kInterrupted,
};

struct TFailure {
  TFailureKind kind = TFailureKind::kNone;
  std::string source;  // the library converted
  std::string target;  // its target; for kNoFolder, the folder
  std::string other;   // the other FILE, for kTargetIsSource and kTargetsCollide
  TFileKind fileKind = TFileKind::kMissing;
  TTextEncoding encoding = TTextEncoding::kLibrary;  // what the shared file holds
  std::string reason;  // the system's reason, in its own bytes, where it gave one
};

struct TRunResult {
  bool ok = false;
  std::uint64_t entries = 0;  // lines converted (kept only when ok)
  TFailure failure;           // kind kNone when ok
  // The source did not look like a whole library: shorter than the header,
  // or a last record cut short (its length). Converted all the same.
  bool headerShort = false;
  std::size_t cutRecordBytes = 0;
};

// Turns a record into the bytes of its line as they go to disk, line end
// included; gds2txt uses this to write UTF-8, Anki and CSV. The default
// writes AppendDiskLine's bytes.
class TLineFormat {
 public:
  virtual ~TLineFormat() = default;
  virtual void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) = 0;
};

// What a run adds to the written behaviour, for gds2txt. The window leaves
// everything at its default.
struct TRunExtras {
  TLineFormat* format = nullptr;
  TTextEncoding encoding = TTextEncoding::kLibrary;  // what format writes
  // Written first, as it is, when the target is new or empty (a stream
  // counts as new).
  std::string_view preamble;
  // Write here instead of the target path, which then only names the output
  // in messages (standard output). A stream cannot be rolled back.
  TSystemFile* stream = nullptr;
  // Set (by a signal handler) to stop the run and roll it back.
  const volatile std::sig_atomic_t* interrupted = nullptr;
  // The caller made CheckSource and CheckTarget itself just before (a batch
  // plan): the run does not look again. What it opens it still checks.
  bool checked = false;
};

// What a run checks before it opens anything for writing, for a caller
// that plans several. The source must be a regular file (*source: what it
// is); the target a regular file other than the source, or nothing
// (*target: what is there, kind kMissing for nothing). False, with *f
// filled in (f->source must name the source), when the run is refused.
bool CheckSource(const std::string& sourcePath, FileInfo* source, TFailure* f);
bool CheckTarget(const FileInfo& source, const std::string& targetPath, FileInfo* target,
                 TFailure* f);

// The encoding of the text in a file's bytes, for the one-encoding rule of
// the shared file. cutStart and cutEnd: the bytes are a window of a larger
// file, so a character may be cut at that edge.
enum class TTextFound { kAscii, kUtf8, kOther };
TTextFound ClassifyText(std::string_view bytes, bool cutStart, bool cutEnd);

}  // namespace gds

// Converts sourcePath into targetPath, appending or replacing as options
// say, and reports kConverting then kDone. Nothing is opened for writing
// unless the source is a readable regular file and the target is a regular
// file (or none) other than the source; a failed run leaves the target as
// it was.
gds::TRunResult ConvertGdsFile(const std::string& sourcePath, const std::string& targetPath,
                               const TConvertOptions& options, const TConvertStatus& status,
                               const gds::TRunExtras& extras = {});

#endif  // CONVERT_CONVERSION_H_
