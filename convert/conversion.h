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
#include <functional>
#include <string>
#include <string_view>

#include "convert/export_formats.h"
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

// The shape of a shared file's lines, as its first line shows it.
enum class TLineLayout {
  kTabs,  // tab-separated fields (the export line, Mnemosyne's)
  kAnki,  // Anki's, after its "#separator:tab" header
  kCsv,   // CSV, after its header row
};
struct TLayout {
  TLineLayout lines = TLineLayout::kTabs;
  int columns = 2;
  TFormatKind format = TFormatKind::kLibrary;  // of a run: what writes it
};

// Why a run did not happen or did not complete. Each face words these for
// its own reader; the fields named after a kind are filled in for it.
enum class TFailureKind {
  kNone,
  kSourceUnreadable,   // cannot be examined, opened or listed: reason
  kSourceNotRegular,   // a device or pipe: fileKind
  kNoLibraryInFolder,  // a folder given as a source holds no .gds file
  kSourceChanged,      // another program changed the library while it was read
  kTargetIsSource,     // the target is the source itself, or another FILE of the batch:
                       // other (empty target: standard output, which is other)
  kTargetsCollide,     // the same target as an earlier FILE of the batch: other
  kTargetNotRegular,   // a folder, device, pipe or device name at the target path: fileKind
  kTargetReadOnly,     // the user may not write the export it would replace
  kTargetOtherOwner,   // the export it would replace is another user's
  kFolderReadOnly,     // the folder takes no new file: folder, reason (fileKind kMissing:
                       // there was no export to replace)
  kFolderSticky,       // a sticky folder where only the export's owner may replace it: folder
  kTargetForeignLink,  // the target is a link of another user in a shared (sticky, world-writable)
                       // folder, which is not followed
  kTargetForeignFile,  // the shared file is another user's, in a shared folder: not appended to
  kTargetChanged,      // the export was made, replaced or moved by another program after it was
                       // checked (or its name taken by another spelling): nothing replaced
  kNoFileLocks,        // the shared file's folder takes no locks: folder, reason
  kOtherEncoding,      // the shared file holds text in the other encoding: encoding
  kOtherLayout,        // the shared file's lines are of another shape: held, written
  kTargetReplaced,     // another program replaced or removed the shared file during the run
  kNoHomeFolder,       // no desktop folder: there is no home folder to look in
  kNoDesktop,          // no desktop folder: reason
  kFolderMissing,      // the target folder is not there: folder
  kFolderNotAFolder,   // something else stands at the target folder's path: folder
  kFolderUnusable,     // the target folder cannot be made or examined: folder, reason
  kCannotOpenTarget,   // reason
  kWriteFailed,        // reason
  kReadFailed,         // reason, after entries
  kInterrupted,
};

struct TFailure {
  TFailureKind kind = TFailureKind::kNone;
  std::string source;  // the library converted
  std::string target;  // its target; empty for standard output
  std::string other;   // the other FILE, for kTargetIsSource and kTargetsCollide
  std::string folder;  // the folder at fault
  TFileKind fileKind = TFileKind::kMissing;
  TTextEncoding encoding = TTextEncoding::kLibrary;  // what the shared file holds
  TLayout held, written;  // kOtherLayout: the shared file's lines, and this run's
  std::string reason;     // the system's reason, in its own bytes, where it gave one
  // A new export that could not be removed again, and where it is.
  std::string leftover;
  // Another program wrote to the shared file during the run, so this run's
  // lines could not be told from its and stay in it.
  bool othersWrote = false;
};

struct TRunResult {
  bool ok = false;
  std::uint64_t entries = 0;  // lines converted (kept only when ok)
  TFailure failure;           // kind kNone when ok
  // The source did not look like a whole library: shorter than the header,
  // or a last record cut short (its length). Converted all the same.
  bool headerShort = false;
  std::size_t cutRecordBytes = 0;
  // What the shared file held of an earlier append that was cut off, and
  // what became of it (see TSharedFile::earlier); whether or not this run
  // then succeeded.
  TSharedFile::TEarlier cutOff = TSharedFile::TEarlier::kNone;
  std::uint64_t cutOffBytes = 0;
  // An old dictionary folder replaced but not removed: where it is left.
  std::string left;
};

// What a run asks of its caller while it works: whether to stop (a stop is
// seen between blocks of records and ends a wait or a blocked write), and
// how far it has read.
class TRunHooks : public TWaitHooks {
 public:
  // Bytes of the source read so far; called after every block.
  virtual void Read(std::uint64_t /*bytes*/) {}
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
  TRunHooks* hooks = nullptr;
  // The caller made CheckSource and CheckTarget itself just before (a batch
  // plan): the run does not look again. What it opens it still checks.
  bool checked = false;
  // What CheckTarget found at a per-source target: the export is put in
  // place only while that is still there (kTargetChanged otherwise).
  const FileInfo* expectedTarget = nullptr;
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

// The encoding of the text in a file's bytes, for the one-encoding rule of
// the shared file. cutStart and cutEnd: the bytes are a window of a larger
// file, so a character may be cut at that edge.
enum class TTextFound { kAscii, kUtf8, kOther };
TTextFound ClassifyText(std::string_view bytes, bool cutStart, bool cutEnd);

}  // namespace gds

// Converts sourcePath into targetPath, appending or replacing as options
// say, and reports kConverting then kDone. Nothing is opened for writing
// unless the source is a readable regular file and the target is a regular
// file (or none) other than the source, that may be written; a failed run
// leaves the target as it was.
gds::TRunResult ConvertGdsFile(const std::string& sourcePath, const std::string& targetPath,
                               const TConvertOptions& options, const TConvertStatus& status,
                               const gds::TRunContext& context = {});

#endif  // CONVERT_CONVERSION_H_
