#include "convert/export_formats.h"

#include "convert/export_line.h"
#include "convert/target_path.h"

namespace gds {

std::string_view TExportFormat::extension() const { return kExportExtension; }

std::string TExportFormat::Preamble(bool) const { return {}; }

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

// Appends bytes with every LF as CR LF, as the text target of the written
// behaviour puts them on disk.
void AppendWithCrLf(std::string_view bytes, std::string* out) {
  for (char c : bytes) {
    if (c == '\n') out->push_back('\r');
    out->push_back(c);
  }
}

// The library's bytes. The run writes these through its own faster path
// (AppendDiskLine); this is the same line for anyone else.
class TLibraryFormat : public TExportFormat {
 public:
  TTextEncoding encoding() const override { return TTextEncoding::kLibrary; }
  void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) override {
    line_.clear();
    AppendExportLine(record, includePhonetic, &line_);
    AppendWithCrLf(line_, out);
  }

 private:
  std::string line_;
};

// The UTF-8 kinds: each field's trimmed text decoded from the library's
// code page.
class TDecodingFormat : public TExportFormat {
 public:
  explicit TDecodingFormat(std::unique_ptr<TDecoder> decoder) : decoder_(std::move(decoder)) {}
  TTextEncoding encoding() const override { return TTextEncoding::kUtf8; }
  std::uint64_t replaced() const override { return decoder_->replaced(); }

 protected:
  void Decode(std::string_view bytes, std::string* out) {
    decoder_->AppendUtf8(FieldText(bytes), out);
  }

 private:
  std::unique_ptr<TDecoder> decoder_;
};

// The export line's layout in UTF-8: every LF, the line end's and any
// inside a field, as CR LF.
class TUtf8Format : public TDecodingFormat {
 public:
  using TDecodingFormat::TDecodingFormat;
  void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) override {
    LayOutExportLine(
        includePhonetic, [out](char c) { AppendWithCrLf(std::string_view(&c, 1), out); },
        [&](TField f) {
          text_.clear();
          Decode(FieldOf(record, f), &text_);
          AppendWithCrLf(text_, out);
        });
  }

 private:
  std::string text_;
};

// Anki's text import: two tab-separated columns, the word and the rest of
// the export line (the phonetic field between slashes, and the meaning). A
// field is quoted (inner quotes doubled) exactly when it holds a TAB, CR,
// LF or double quote, or when it is the word and begins with '#' (which
// would make the line a comment). Lines end in CR LF.
class TAnkiFormat : public TDecodingFormat {
 public:
  TAnkiFormat(std::unique_ptr<TDecoder> decoder, std::string_view deck)
      : TDecodingFormat(std::move(decoder)), deck_(deck) {}

  std::string Preamble(bool) const override {
    std::string preamble = "#separator:tab\r\n#html:false\r\n";
    if (!deck_.empty()) preamble += "#deck:" + deck_ + "\r\n";
    return preamble;
  }

  void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) override {
    // The export line's layout: the word, then the tab that begins the back.
    word_.clear();
    back_.clear();
    std::string* side = &word_;
    LayOutExportLine(
        includePhonetic,
        [&](char c) {
          if (c == '\t') {
            side = &back_;
          } else if (c != '\n') {
            side->push_back(c);
          }
        },
        [&](TField f) { Decode(FieldOf(record, f), side); });
    AppendField(word_, kAnkiSpecial, true, out);
    out->push_back('\t');
    AppendField(back_, kAnkiSpecial, false, out);
    out->append("\r\n");
  }

 private:
  std::string deck_;
  std::string word_, back_;
};

// RFC 4180: word, phonetic (left out without includePhonetic) and meaning,
// comma-separated: columns of their own, not the export line's layout. A
// field is quoted (inner quotes doubled) exactly when it holds a comma,
// double quote, CR or LF. Lines end in CR LF.
class TCsvFormat : public TDecodingFormat {
 public:
  using TDecodingFormat::TDecodingFormat;
  std::string_view extension() const override { return "csv"; }
  // The byte-order mark spreadsheets need to read UTF-8, and the header row.
  std::string Preamble(bool includePhonetic) const override {
    return includePhonetic ? "\xEF\xBB\xBFword,phonetic,meaning\r\n"
                           : "\xEF\xBB\xBFword,meaning\r\n";
  }
  void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) override {
    bool first = true;
    for (TField f : {TField::kWord, TField::kPhonetic, TField::kMeaning}) {
      if (f == TField::kPhonetic && !includePhonetic) continue;
      if (!first) out->push_back(',');
      first = false;
      field_.clear();
      Decode(FieldOf(record, f), &field_);
      AppendField(field_, kCsvSpecial, false, out);
    }
    out->append("\r\n");
  }

 private:
  std::string field_;
};

}  // namespace

std::unique_ptr<TExportFormat> MakeExportFormat(TFormatKind kind, const std::string& codePage,
                                                std::string_view deck, std::string* err) {
  if (kind == TFormatKind::kLibrary) return std::make_unique<TLibraryFormat>();
  std::unique_ptr<TDecoder> decoder = MakeDecoder(codePage, err);
  if (!decoder) return nullptr;
  switch (kind) {
    case TFormatKind::kUtf8:
      return std::make_unique<TUtf8Format>(std::move(decoder));
    case TFormatKind::kAnki:
      return std::make_unique<TAnkiFormat>(std::move(decoder), deck);
    case TFormatKind::kCsv:
      return std::make_unique<TCsvFormat>(std::move(decoder));
    case TFormatKind::kLibrary:
      break;
  }
  return nullptr;
}

}  // namespace gds
