// The kinds of export: the library's own bytes, as the window writes them,
// and the UTF-8 ones gds2txt offers besides (the same lines, Anki's text
// import, CSV for spreadsheets). Each kind owns the encoding of its lines,
// the extension of its targets and what a new or empty target starts with.
#ifndef CONVERT_EXPORT_FORMATS_H_
#define CONVERT_EXPORT_FORMATS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "convert/gds_reader.h"
#include "convert/recode.h"

namespace gds {

// What the lines of an export are written in.
enum class TTextEncoding {
  kLibrary,  // the library's own bytes (GBK), as the window writes them
  kUtf8,
};

enum class TFormatKind {
  kLibrary,  // the export line of the written behaviour, in the library's bytes
  kUtf8,     // the same layout in UTF-8
  kAnki,     // Anki's text import
  kCsv,      // RFC 4180, for spreadsheets
};

class TExportFormat {
 public:
  virtual ~TExportFormat() = default;
  virtual TTextEncoding encoding() const = 0;
  // The extension of its targets: "txt", or "csv".
  virtual std::string_view extension() const;
  // What a target that is new or empty starts with (standard output: once).
  virtual std::string Preamble(bool includePhonetic) const;
  // Appends the line of a record as it goes to disk, line end included.
  virtual void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) = 0;
  // Bytes of the library's text that were no text in its code page, each
  // written as U+FFFD, so far.
  virtual std::uint64_t replaced() const { return 0; }
};

// A format of kind; the UTF-8 kinds decode from codePage (a name of
// kCodePages), and Anki's names deck (UTF-8; empty: no deck line). Null,
// with the reason in *err, for an unknown code page or one the system
// lacks.
std::unique_ptr<TExportFormat> MakeExportFormat(TFormatKind kind, const std::string& codePage,
                                                std::string_view deck, std::string* err);

}  // namespace gds

#endif  // CONVERT_EXPORT_FORMATS_H_
