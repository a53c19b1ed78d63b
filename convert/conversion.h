// One conversion run: a gds file in, its export lines out.
#ifndef CONVERT_CONVERSION_H_
#define CONVERT_CONVERSION_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "convert/gds_reader.h"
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
  kFailed,      // the run stopped; the message names the file and the reason
};

// Receives a run's events; message is empty but for kFailed.
using TConvertStatus = std::function<void(TConvertEvent event, const std::string& message)>;

namespace gds {

// Turns the trimmed text of a record into the bytes of its line; gds2txt
// uses this to write UTF-8. The default writes AppendExportLine's bytes.
class TLineFormat {
 public:
  virtual ~TLineFormat() = default;
  virtual void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) = 0;
};

// What a run adds to the written behaviour, for gds2txt. The window leaves
// everything at its default.
struct TRunExtras {
  TLineFormat* format = nullptr;
  // Written first when the target is new or empty (standard output counts
  // as new).
  std::string_view preamble;
  // Write here instead of opening the target path; the path then only
  // names the output in messages. Not closed by the run.
  std::FILE* stream = nullptr;
};

struct TRunResult {
  bool ok = false;
  std::uint64_t entries = 0;  // lines written
  std::string error;          // for !ok: names the file and the reason
};

}  // namespace gds

// Converts sourcePath into targetPath, appending or replacing as options
// say, and reports kConverting then kDone, or kFailed. Nothing is opened
// for writing unless the source is a readable regular file and the target
// is not that same file; the source is only ever read.
gds::TRunResult ConvertGdsFile(const std::string& sourcePath, const std::string& targetPath,
                               const TConvertOptions& options, const TConvertStatus& status,
                               const gds::TRunExtras& extras = {});

#endif  // CONVERT_CONVERSION_H_
