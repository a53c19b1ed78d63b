#include "convert/export_formats.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "convert/export_line.h"
#include "convert/system.h"
#include "convert/target_path.h"

namespace gds {

std::string_view TExportFormat::extension() const { return kExportExtension; }

std::string TExportFormat::Preamble(bool) const { return {}; }

TLayout TExportFormat::Lines(bool) const { return {.format = kind()}; }

bool TExportFormat::Joins(const TLayout& held, bool includePhonetic) const {
  return held.lines == TLineLayout::kTabs &&
         (held.columns <= 2 || (includePhonetic && held.phonetic));
}

TTextFound ClassifyText(std::string_view bytes, bool cutStart, bool cutEnd) {
  std::size_t i = 0;
  // A window may begin inside a character: skip its continuation bytes.
  if (cutStart) {
    while (i < bytes.size() && i < 3 && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
  }
  bool wide = false;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    wide = true;
    std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
    if (length == 0) return TTextFound::kOther;
    if (i + length > bytes.size()) return cutEnd ? TTextFound::kUtf8 : TTextFound::kOther;
    unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
    // The ranges that rule out overlong forms and surrogates.
    unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return TTextFound::kOther;
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return TTextFound::kOther;
    }
    i += length;
  }
  return wide ? TTextFound::kUtf8 : TTextFound::kAscii;
}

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

// The byte-order mark, which spreadsheets need to read UTF-8.
constexpr std::string_view kMark = "\xEF\xBB\xBF";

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
  TLibraryFormat() : TExportFormat(TFormatKind::kLibrary) {}
  TTextEncoding encoding() const override { return TTextEncoding::kLibrary; }
  void AddRecord(const TGdsRecordView& record, bool includePhonetic, std::string* out) override {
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
  TDecodingFormat(TFormatKind kind, std::unique_ptr<TDecoder> decoder)
      : TExportFormat(kind), decoder_(std::move(decoder)) {}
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
  explicit TUtf8Format(std::unique_ptr<TDecoder> decoder)
      : TDecodingFormat(TFormatKind::kUtf8, std::move(decoder)) {}
  void AddRecord(const TGdsRecordView& record, bool includePhonetic, std::string* out) override {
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
// would make the line a comment). Lines end in CR LF. A record without a
// word is left out.
class TAnkiFormat : public TDecodingFormat {
 public:
  TAnkiFormat(std::unique_ptr<TDecoder> decoder, std::string_view deck)
      : TDecodingFormat(TFormatKind::kAnki, std::move(decoder)), deck_(deck) {}
  std::uint64_t leftOut() const override { return left_out_; }

  // Its preamble's first line, and what tells a file of Anki's notes.
  static constexpr std::string_view kSeparator = "#separator:";
  static bool Recognize(std::string_view line, TLayout* held) {
    if (line.starts_with(kMark)) line.remove_prefix(kMark.size());
    if (!line.starts_with(kSeparator)) return false;
    held->lines = TLineLayout::kAnki;
    return true;
  }
  TLayout Lines(bool) const override { return {.lines = TLineLayout::kAnki, .format = kind()}; }
  // Its notes are read by its header, whatever their columns.
  bool Joins(const TLayout& held, bool) const override { return held.lines == TLineLayout::kAnki; }

  std::string Preamble(bool) const override {
    std::string preamble = std::string(kSeparator) + "tab\r\n#html:false\r\n";
    if (!deck_.empty()) preamble += "#deck:" + deck_ + "\r\n";
    return preamble;
  }

  void AddRecord(const TGdsRecordView& record, bool includePhonetic, std::string* out) override {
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
    // Anki needs the first field of a note, and skips one without it.
    if (word_.empty()) {
      ++left_out_;
      return;
    }
    AppendField(word_, kAnkiSpecial, true, out);
    out->push_back('\t');
    AppendField(back_, kAnkiSpecial, false, out);
    out->append("\r\n");
  }

 private:
  std::string deck_;
  std::string word_, back_;
  std::uint64_t left_out_ = 0;
};

// RFC 4180: word, phonetic (left out without includePhonetic) and meaning,
// comma-separated: columns of their own, not the export line's layout. A
// field is quoted (inner quotes doubled) exactly when it holds a comma,
// double quote, CR or LF. Lines end in CR LF.
class TCsvFormat : public TDecodingFormat {
 public:
  explicit TCsvFormat(std::unique_ptr<TDecoder> decoder)
      : TDecodingFormat(TFormatKind::kCsv, std::move(decoder)) {}
  std::string_view extension() const override { return "csv"; }
  // The byte-order mark spreadsheets need to read UTF-8, and the header row.
  std::string Preamble(bool includePhonetic) const override {
    return std::string(kMark) +
           (includePhonetic ? "word,phonetic,meaning\r\n" : "word,meaning\r\n");
  }
  // Its preamble, whatever columns its header row names.
  static bool Recognize(std::string_view line, TLayout* held) {
    if (!line.starts_with(kMark) || !line.substr(kMark.size()).starts_with("word,")) return false;
    held->lines = TLineLayout::kCsv;
    held->columns = static_cast<int>(std::count(line.begin(), line.end(), ',')) + 1;
    return true;
  }
  TLayout Lines(bool includePhonetic) const override {
    return {.lines = TLineLayout::kCsv, .columns = includePhonetic ? 3 : 2, .format = kind()};
  }
  bool Joins(const TLayout& held, bool includePhonetic) const override {
    return held.lines == TLineLayout::kCsv && held.columns == Lines(includePhonetic).columns;
  }
  void AddRecord(const TGdsRecordView& record, bool includePhonetic, std::string* out) override {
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

// Whether text is UTF-8 throughout.
bool ValidUtf8(std::string_view text) {
  return ClassifyText(text, false, false) != TTextFound::kOther;
}

// Whether Python's str.isspace holds for code point c: what Mnemosyne's
// importer strips from a line's end.
bool PythonSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The last code point of UTF-8 text, with its length in *length.
char32_t LastCodePoint(std::string_view text, std::size_t* length) {
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  *length = text.size() - at;
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  char32_t c = *length == 1   ? lead
               : *length == 2 ? lead & 0x1F
               : *length == 3 ? lead & 0x0F
                              : lead & 0x07;
  for (std::size_t i = at + 1; i < text.size(); ++i) c = c << 6 | (text[i] & 0x3F);
  return c;
}

// Mnemosyne's "Tab-separated text" import: word TAB phonetic TAB meaning
// (a vocabulary fact, the phonetic its pronunciation), or word TAB meaning
// without the phonetic field; UTF-8 without a byte-order mark or header.
// The importer splits lines at CR and LF, fields at TAB, strips white space
// from a line's end and turns every "&#...;" into the character it names;
// the cards show the fields as HTML, and the importer takes any text
// src="..." for a media file. So inside a field "&", "<", ">" and '"' are
// written "&amp;", "&lt;", "&gt;" and "&quot;" (which also leaves no "&#"
// of the library's for the importer to turn), a TAB becomes a space, CR, LF and
// CR LF become <br> (as Mnemosyne's own export writes them), white space
// that ends the line (up to a line break) is written as "&#N;", and an
// empty meaning as <br>. A record without a word is left out. Lines end in
// CR LF.
class TMnemosyneFormat : public TDecodingFormat {
 public:
  explicit TMnemosyneFormat(std::unique_ptr<TDecoder> decoder)
      : TDecodingFormat(TFormatKind::kMnemosyne, std::move(decoder)) {}
  // Its importer refuses a file whose lines have other columns.
  TLayout Lines(bool includePhonetic) const override {
    return {.columns = includePhonetic ? 3 : 2, .format = kind()};
  }
  bool Joins(const TLayout& held, bool includePhonetic) const override {
    return held.lines == TLineLayout::kTabs && held.columns == Lines(includePhonetic).columns;
  }
  std::uint64_t leftOut() const override { return left_out_; }

  void AddRecord(const TGdsRecordView& record, bool includePhonetic, std::string* out) override {
    word_.clear();
    Decode(record.word, &word_);
    if (word_.empty()) {
      ++left_out_;
      return;
    }
    phonetic_.clear();
    if (includePhonetic) Decode(record.phonetic, &phonetic_);
    meaning_.clear();
    Decode(record.meaning, &meaning_);
    AppendField(word_, out);
    if (includePhonetic) {
      out->push_back('\t');
      AppendField(phonetic_, out);
    }
    out->push_back('\t');
    if (meaning_.empty()) {
      out->append("<br>");
    } else {
      // White space at the end, which the importer would strip, as
      // references it turns back into the characters; a line break stays
      // <br>, which the importer does not strip.
      std::size_t end = meaning_.size(), length = 0;
      std::vector<char32_t> spaces;
      while (end > 0) {
        char32_t c = LastCodePoint(std::string_view(meaning_).substr(0, end), &length);
        if (!PythonSpace(c) || c == '\r' || c == '\n') break;
        spaces.push_back(c);
        end -= length;
      }
      meaning_.resize(end);
      AppendField(meaning_, out);
      for (auto c = spaces.rbegin(); c != spaces.rend(); ++c) {
        out->append("&#" + std::to_string(static_cast<std::uint32_t>(*c)) + ";");
      }
    }
    out->append("\r\n");
  }

 private:
  static void AppendField(const std::string& field, std::string* out) {
    for (std::size_t i = 0; i < field.size(); ++i) {
      const char c = field[i];
      if (c == '\t') {
        out->push_back(' ');
      } else if (c == '\r' || c == '\n') {
        if (c == '\r' && i + 1 < field.size() && field[i + 1] == '\n') ++i;
        out->append("<br>");
      } else if (c == '&') {
        out->append("&amp;");
      } else if (c == '<') {
        out->append("&lt;");
      } else if (c == '>') {
        out->append("&gt;");
      } else if (c == '"') {
        out->append("&quot;");
      } else {
        out->push_back(c);
      }
    }
  }

  std::string word_, phonetic_, meaning_;
  std::uint64_t left_out_ = 0;
};

// A StarDict dictionary of the library: its words the headwords, the
// phonetic (type "t") and the meaning (type "m") the definition, each field
// only where it has content, so no sametypesequence. Records with one word are merged into one
// entry: the phonetics that differ joined by ", ", the meanings by LF. A
// record without a word, or with neither a phonetic (when it is written)
// nor a meaning, is left out. CR LF and CR in a field become LF; a
// TAB, CR or LF in a word, a space.
class TStarDictFormat : public TDecodingFormat {
 public:
  TStarDictFormat(std::unique_ptr<TDecoder> decoder, const std::string& codePage)
      : TDecodingFormat(TFormatKind::kStarDict, std::move(decoder)), codePage_(codePage) {}
  std::string_view extension() const override { return ""; }
  // Named in UTF-8 as its bookname is, so that every reader loads it: a
  // name in the library's code page (a GBK name on Linux) is decoded.
  std::string TargetName(std::string_view name) const override {
    return SystemTextFromUtf8(BookName(Utf8FromSystemText(name)));
  }
  std::uint64_t leftOut() const override { return left_out_; }
  std::uint64_t merged() const override { return merged_; }
  bool dictionary() const override { return true; }

  void AddRecord(const TGdsRecordView& record, bool includePhonetic, std::string*) override {
    TEntry e;
    e.word = text_.size();
    Decode(record.word, &text_);
    // A headword is one line: a TAB, CR or LF in it is a space.
    for (std::size_t i = e.word; i < text_.size(); ++i) {
      if (text_[i] == '\t' || text_[i] == '\r' || text_[i] == '\n') text_[i] = ' ';
    }
    if (text_.size() != e.word) {
      e.phonetic = AppendText(includePhonetic ? record.phonetic : std::string_view());
      e.meaning = AppendText(record.meaning);
      e.end = text_.size();
      // A definition with nothing in it, which readers drop or show empty,
      // is no entry either.
      if (e.end != e.phonetic) {
        entries_.push_back(e);
        return;
      }
    }
    text_.resize(e.word);
    ++left_out_;
  }

  void DropDictionary() override {
    entries_.clear();
    text_.clear();
  }

  bool LoadDictionary(const TDictionaryFiles& files, TDictionaryRefusal* why,
                      std::string* types) override {
    *types = IfoValue(files.ifo, "sametypesequence");
    const std::size_t offsetSize = IfoValue(files.ifo, "idxoffsetbits") == "64" ? 8 : 4;
    for (std::size_t at = 0; at < files.idx.size();) {
      const std::size_t end = files.idx.find('\0', at);
      if (end == std::string::npos || end + offsetSize + 4 > files.idx.size()) {
        *why = TDictionaryRefusal::kIndexCut;
        return false;
      }
      const std::uint64_t offset = BigEndian(files.idx, end + 1, offsetSize);
      const std::uint64_t size = BigEndian(files.idx, end + 1 + offsetSize, 4);
      if (offset > files.dict.size() || size > files.dict.size() - offset) {
        *why = TDictionaryRefusal::kIndexPastDefinitions;
        return false;
      }
      TEntry e;
      e.word = text_.size();
      text_.append(files.idx, at, end - at);
      if (!LoadDefinition(std::string_view(files.dict).substr(offset, size), *types, &e, why)) {
        return false;
      }
      entries_.push_back(e);
      at = end + 1 + offsetSize + 4;
    }
    return true;
  }

  bool TakeDictionary(std::string_view bookname, TDictionaryFiles* files) override {
    const std::vector<std::uint32_t> order = HeadwordOrder();
    files->idx.clear();
    files->dict.clear();
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < order.size(); ++count) i = AppendHeadword(order, i, files);
    files->ifo = "StarDict's dict ifo file\nversion=2.4.2\nwordcount=" + std::to_string(count) +
                 "\nidxfilesize=" + std::to_string(files->idx.size()) + "\nbookname=";
    for (char c : BookName(bookname)) {
      files->ifo.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    files->ifo += "\n";
    DropDictionary();
    return files->dict.size() <= kMaxDictSize;
  }

 private:
  std::string codePage_;
  struct TEntry {
    std::size_t word, phonetic, meaning, end;  // offsets in text_
  };

  std::string_view Word(const TEntry& e) const {
    return std::string_view(text_.data() + e.word, e.phonetic - e.word);
  }

  // Appends a field's text with its line ends as LF; returns where it starts.
  std::size_t AppendText(std::string_view bytes) {
    const std::size_t at = text_.size();
    field_.clear();
    Decode(bytes, &field_);
    for (std::size_t i = 0; i < field_.size(); ++i) {
      if (field_[i] == '\r') {
        if (i + 1 < field_.size() && field_[i + 1] == '\n') ++i;
        text_.push_back('\n');
      } else {
        text_.push_back(field_[i]);
      }
    }
    return at;
  }

  // The entries' indexes in the order of their headwords; stable, so that
  // merged meanings stay in the library's order.
  std::vector<std::uint32_t> HeadwordOrder() const {
    std::vector<std::uint32_t> order(entries_.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
      return CompareHeadwords(Word(entries_[a]), Word(entries_[b])) < 0;
    });
    return order;
  }

  // Appends to the files the one entry of the headword of order[i], merged
  // from every entry that has it; returns the index in order past them.
  std::size_t AppendHeadword(const std::vector<std::uint32_t>& order, std::size_t i,
                             TDictionaryFiles* files) {
    const std::string_view word = Word(entries_[order[i]]);
    mergedPhonetic_.clear();
    mergedMeaning_.clear();
    std::size_t j = i;
    for (; j < order.size() && Word(entries_[order[j]]) == word; ++j) {
      const TEntry& e = entries_[order[j]];
      const std::string_view p(text_.data() + e.phonetic, e.meaning - e.phonetic);
      if (!p.empty() && !InCommaList(p, mergedPhonetic_)) {
        if (!mergedPhonetic_.empty()) mergedPhonetic_ += ", ";
        mergedPhonetic_ += p;
      }
      if (j > i) mergedMeaning_ += '\n';
      mergedMeaning_.append(text_, e.meaning, e.end - e.meaning);
    }
    merged_ += j - i - 1;
    const std::size_t offset = files->dict.size();
    // Only the fields with content, each with its type: readers warn of,
    // or show, an empty one.
    for (auto [type, text] :
         {std::pair<char, const std::string*>{'t', &mergedPhonetic_}, {'m', &mergedMeaning_}}) {
      if (text->empty()) continue;
      files->dict.push_back(type);
      files->dict += *text;
      files->dict.push_back('\0');
    }
    files->idx += word;
    files->idx.push_back('\0');
    AppendBigEndian(offset, &files->idx);
    AppendBigEndian(files->dict.size() - offset, &files->idx);
    return j;
  }

  // The dictionary's name in UTF-8: a name that is no UTF-8 is in the
  // library's code page, as its text.
  std::string BookName(std::string_view bookname) const {
    std::string name(bookname);
    std::string ignored;
    std::unique_ptr<TDecoder> decoder;
    if (!ValidUtf8(name) && (decoder = MakeDecoder(codePage_, &ignored))) {
      name.clear();
      decoder->AppendUtf8(bookname, &name);
    }
    return name;
  }

  // The value of key in an .ifo's text; empty when it has none.
  static std::string IfoValue(std::string_view ifo, std::string_view key) {
    std::string start(1, '\n');
    start.append(key).push_back('=');
    const std::size_t at = ifo.find(start);
    if (at == std::string_view::npos) return {};
    const std::size_t end = std::min(ifo.find('\n', at + start.size()), ifo.size());
    return std::string(ifo.substr(at + start.size(), end - at - start.size()));
  }

  static std::uint64_t BigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < size; ++i) n = n << 8 | static_cast<unsigned char>(bytes[at + i]);
    return n;
  }

  // Appends a definition's phonetic and meaning to text_ for *e: its fields
  // as types gives them ("tm", "m"), or each with its type where types is
  // empty. Only the phonetic and the meaning are read back.
  bool LoadDefinition(std::string_view data, const std::string& types, TEntry* e,
                      TDictionaryRefusal* why) {
    std::string_view phonetic, meaning;
    if (types == "tm") {
      const std::size_t nul = std::min(data.find('\0'), data.size());
      phonetic = data.substr(0, nul);
      meaning = data.substr(std::min(nul + 1, data.size()));
    } else if (types == "m") {
      meaning = data;
    } else if (types.empty()) {
      while (!data.empty()) {
        const char type = data.front();
        const std::size_t nul = data.find('\0', 1);
        if ((type != 't' && type != 'm') || nul == std::string_view::npos) {
          *why = TDictionaryRefusal::kOtherDefinitions;
          return false;
        }
        (type == 't' ? phonetic : meaning) = data.substr(1, nul - 1);
        data.remove_prefix(nul + 1);
      }
    } else {
      *why = TDictionaryRefusal::kOtherTypes;
      return false;
    }
    e->phonetic = text_.size();
    text_ += phonetic;
    e->meaning = text_.size();
    text_ += meaning;
    e->end = text_.size();
    return true;
  }

  // Whether item is one of the items of a list joined by ", ".
  static bool InCommaList(std::string_view item, std::string_view list) {
    std::size_t at = 0;
    while (at <= list.size()) {
      std::size_t end = list.find(", ", at);
      if (end == std::string_view::npos) end = list.size();
      if (list.substr(at, end - at) == item) return true;
      at = end + 2;
    }
    return false;
  }

  // What the index's 32-bit offsets reach.
  static constexpr std::uint64_t kMaxDictSize = 0xFFFFFFFF;

  static void AppendBigEndian(std::uint64_t n, std::string* out) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(n >> shift));
  }

  std::vector<TEntry> entries_;
  std::string text_;  // every entry's word, phonetic and meaning, one after another
  std::string field_;
  std::string mergedPhonetic_, mergedMeaning_;  // of the headword being taken
  std::uint64_t left_out_ = 0;
  std::uint64_t merged_ = 0;
};

}  // namespace

int CompareHeadwords(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return static_cast<unsigned char>(AsciiLower(c)); };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int d = lower(a[i]) - lower(b[i]);
    if (d != 0) return d;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

namespace {

// Tab-separated fields, of any line that no format's header or preamble
// marks: the export line's, Mnemosyne's, another program's.
bool RecognizeTabs(std::string_view line, TLayout* held) {
  held->columns = static_cast<int>(std::count(line.begin(), line.end(), '\t')) + 1;
  const std::size_t tab = line.find('\t');
  held->phonetic = tab != std::string_view::npos && line.substr(tab + 1).starts_with("/");
  return true;
}

}  // namespace

TLayout HeldLayout(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  TLayout held;
  for (auto recognize : {TAnkiFormat::Recognize, TCsvFormat::Recognize, RecognizeTabs}) {
    if (recognize(line, &held)) break;
  }
  return held;
}

const TExportFormat& LibraryFormat() {
  static const TLibraryFormat format;
  return format;
}

namespace {

std::unique_ptr<TExportFormat> MakeFormat(TFormatKind kind, const std::string& codePage,
                                          std::string_view deck, std::string* reason) {
  if (kind == TFormatKind::kLibrary) return std::make_unique<TLibraryFormat>();
  std::unique_ptr<TDecoder> decoder = MakeDecoder(codePage, reason);
  if (!decoder) return nullptr;
  switch (kind) {
    case TFormatKind::kUtf8:
      return std::make_unique<TUtf8Format>(std::move(decoder));
    case TFormatKind::kAnki:
      return std::make_unique<TAnkiFormat>(std::move(decoder), deck);
    case TFormatKind::kCsv:
      return std::make_unique<TCsvFormat>(std::move(decoder));
    case TFormatKind::kMnemosyne:
      return std::make_unique<TMnemosyneFormat>(std::move(decoder));
    case TFormatKind::kStarDict:
      return std::make_unique<TStarDictFormat>(std::move(decoder), codePage);
    case TFormatKind::kLibrary:
      break;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<TExportFormat> MakeExportFormat(TFormatKind kind, const std::string& codePage,
                                                std::string_view deck, std::string* reason) {
  return MakeFormat(kind, codePage, deck, reason);
}

}  // namespace gds
