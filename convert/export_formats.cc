#include "convert/export_formats.h"

#include "convert/export_line.h"

namespace gds {

namespace {

// Appends text, quoted when it holds any of special (or, with hashLeads,
// when it begins with '#'), inner quotes doubled.
void AppendField(std::string_view text, std::string_view special, bool hashLeads,
                 std::string* out) {
  const bool quoted = text.find_first_of(special) != std::string_view::npos ||
                      (hashLeads && !text.empty() && text.front() == '#');
  if (!quoted) {
    out->append(text);
    return;
  }
  out->push_back('"');
  for (char c : text) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

constexpr std::string_view kAnkiSpecial("\t\r\n\"", 4);
constexpr std::string_view kCsvSpecial(",\r\n\"", 4);

}  // namespace

void TUtf8Format::AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) {
  std::string text;
  LayOutExportLine(
      includePhonetic,
      [out](char c) {
        if (c == '\n') out->push_back('\r');
        out->push_back(c);
      },
      [&](TField f) {
        text.clear();
        decoder_->AppendUtf8(FieldText(FieldOf(record, f)), &text);
        for (char c : text) {
          if (c == '\n') out->push_back('\r');
          out->push_back(c);
        }
      });
}

void TAnkiFormat::AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) {
  // The word, then the rest of the export line as the back of the card.
  word_.clear();
  decoder_->AppendUtf8(FieldText(record.word), &word_);
  back_.clear();
  if (includePhonetic) {
    back_.push_back('/');
    decoder_->AppendUtf8(FieldText(record.phonetic), &back_);
    back_.push_back('/');
  }
  decoder_->AppendUtf8(FieldText(record.meaning), &back_);
  AppendField(word_, kAnkiSpecial, true, out);
  out->push_back('\t');
  AppendField(back_, kAnkiSpecial, false, out);
  out->append("\r\n");
}

void TCsvFormat::AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) {
  bool first = true;
  for (TField f : {TField::kWord, TField::kPhonetic, TField::kMeaning}) {
    if (f == TField::kPhonetic && !includePhonetic) continue;
    if (!first) out->push_back(',');
    first = false;
    field_.clear();
    decoder_->AppendUtf8(FieldText(FieldOf(record, f)), &field_);
    AppendField(field_, kCsvSpecial, false, out);
  }
  out->append("\r\n");
}

std::string AnkiPreamble(std::string_view deck) {
  std::string preamble = "#separator:tab\r\n#html:false\r\n";
  if (!deck.empty()) preamble += "#deck:" + std::string(deck) + "\r\n";
  return preamble;
}

std::string CsvPreamble(bool includePhonetic) {
  return includePhonetic ? "\xEF\xBB\xBFword,phonetic,meaning\r\n" : "\xEF\xBB\xBFword,meaning\r\n";
}

}  // namespace gds
