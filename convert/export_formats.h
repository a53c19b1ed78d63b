// The lines gds2txt writes besides the library's own bytes: UTF-8 in the
// same layout, Anki's text import, and CSV for spreadsheets. Each decodes
// the trimmed fields to UTF-8 and writes the bytes as they go to disk.
#ifndef CONVERT_EXPORT_FORMATS_H_
#define CONVERT_EXPORT_FORMATS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "convert/conversion.h"
#include "convert/recode.h"

namespace gds {

// The export line's layout in UTF-8: every LF, the line end's and any
// inside a field, as CR LF.
class TUtf8Format : public TLineFormat {
 public:
  explicit TUtf8Format(TDecoder* decoder) : decoder_(decoder) {}
  void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) override;

 private:
  TDecoder* decoder_;
};

// Anki's text import: two tab-separated columns, the word and the text of
// the phonetic field and the meaning as the export line has it. A field is
// quoted (inner quotes doubled) exactly when it holds a TAB, CR, LF or
// double quote, or when it is the word and begins with '#' (which would
// make the line a comment). Lines end in CR LF.
class TAnkiFormat : public TLineFormat {
 public:
  explicit TAnkiFormat(TDecoder* decoder) : decoder_(decoder) {}
  void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) override;

 private:
  TDecoder* decoder_;
  std::string word_, back_;
};

// RFC 4180: word, phonetic (left out without includePhonetic) and meaning,
// comma-separated; a field is quoted (inner quotes doubled) exactly when it
// holds a comma, double quote, CR or LF. Lines end in CR LF.
class TCsvFormat : public TLineFormat {
 public:
  explicit TCsvFormat(TDecoder* decoder) : decoder_(decoder) {}
  void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) override;

 private:
  TDecoder* decoder_;
  std::string field_;
};

// What a new or empty target starts with. deck may be empty (no deck line).
std::string AnkiPreamble(std::string_view deck);
// The byte-order mark spreadsheets need to read UTF-8, and the header row.
std::string CsvPreamble(bool includePhonetic);

}  // namespace gds

#endif  // CONVERT_EXPORT_FORMATS_H_
