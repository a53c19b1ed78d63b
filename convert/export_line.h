// One export line per record: word TAB [/phonetic/] meaning LF.
//
// Every LF becomes CR LF on its way to disk, written so by AppendDiskLine and
// by each export format; the line itself never holds a CR of its own making.
#ifndef CONVERT_EXPORT_LINE_H_
#define CONVERT_EXPORT_LINE_H_

#include <string>
#include <string_view>

#include "convert/gds_reader.h"

// A field's text: its bytes up to the first NUL, less every leading and
// trailing byte of 0x20 or below. Bytes in the middle and every byte above
// 0x20 (the halves of a GBK character among them) are kept.
std::string_view FieldText(std::string_view bytes);

// The export line of a record, ending in one LF. The phonetic text stands
// between slashes, "//" when empty, only when includePhonetic is set.
std::string FormatExportLine(const TGdsRecord& record, bool includePhonetic);

namespace gds {

enum class TField { kWord, kPhonetic, kMeaning };

// The layout of an export line, written once for every writer of it (the
// library's bytes, UTF-8, the back of an Anki card): field(f) writes the
// text of field f, put(c) one byte of the layout, ending with put('\n').
template <class Put, class Field>
inline void LayOutExportLine(bool includePhonetic, Put&& put, Field&& field) {
  field(TField::kWord);
  put('\t');
  if (includePhonetic) {
    put('/');
    field(TField::kPhonetic);
    put('/');
  }
  field(TField::kMeaning);
  put('\n');
}

// The record's bytes of field f.
inline std::string_view FieldOf(const TGdsRecordView& record, TField f) {
  return f == TField::kWord       ? record.word
         : f == TField::kPhonetic ? record.phonetic
                                  : record.meaning;
}

// Appends the export line of a record to *out; FormatExportLine without the
// allocation.
void AppendExportLine(const TGdsRecordView& record, bool includePhonetic, std::string* out);

// The longest line AppendDiskLine writes: every field byte an LF turned into
// CR LF, plus separators and the line end.
inline constexpr std::size_t kMaxDiskLine = 2 * (kWordSize + kPhoneticSize + kMeaningSize) + 5;

// Writes the line of a raw 128-byte record at out as it goes to disk, every
// LF already CR LF, and returns the end. Same bytes as AppendExportLine and
// the target's translation, without a search per field. Reads up to
// kRecordSlack bytes past the record, and may write up to kMaxDiskLine bytes
// at out whatever the line's length.
char* AppendDiskLine(const char* record, bool includePhonetic, char* out);

}  // namespace gds

#endif  // CONVERT_EXPORT_LINE_H_
