// The kinds of export: the library's own bytes, as the window writes them,
// and the UTF-8 ones gds2txt offers besides (the same lines, Anki's text
// import, CSV for spreadsheets, Mnemosyne's tab-separated import, a
// StarDict dictionary). Each kind owns the encoding of its lines, the
// extension of its targets and what a new or empty target starts with.
//
// A StarDict dictionary (read by sdcv, GoldenDict, KOReader...) is a folder
// of three files with one base name:
//   NAME.ifo   "StarDict's dict ifo file" LF "version=2.4.2" LF, then
//              key=value lines: wordcount, idxfilesize, bookname; no
//              sametypesequence, so each field of a definition is its type
//              ("t" phonetic, "m" meaning), its text and a NUL
//   NAME.idx   per entry: the headword, NUL, its definition's offset in
//              .dict and its size (unsigned 32-bit, big-endian); sorted by
//              ASCII letters without case, then by bytes, as readers
//              binary-search it
//   NAME.dict  the definitions, one after another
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
  kLibrary,    // the export line of the written behaviour, in the library's bytes
  kUtf8,       // the same layout in UTF-8
  kAnki,       // Anki's text import
  kCsv,        // RFC 4180, for spreadsheets
  kMnemosyne,  // Mnemosyne's tab-separated text import
  kStarDict,   // a StarDict dictionary, a folder per library
};

// The files of a StarDict dictionary, whole.
struct TDictionaryFiles {
  std::string ifo, idx, dict;
};

// Why a dictionary folder already at the target is neither replaced nor
// merged into.
enum class TDictionaryRefusal {
  kNone,
  kLink,                  // the folder is a symbolic link: replaced, it would be cut
  kPartUnreadable,        // one of its files cannot be read: which
  kNotWhole,              // it lacks one or two of its .ifo, .idx and .dict
  kForeignFile,           // it holds a file that is no part of a dictionary: which
  kForeignEntry,          // it holds something that is no file (a folder, a link): which
  kIndexCut,              // its index is cut short
  kIndexPastDefinitions,  // its index points past its definitions
  kOtherDefinitions,      // a definition holds fields other than a phonetic and a meaning
  kOtherTypes,            // its definitions are of other types than those: which
  kCount,                 // not a reason: how many there are
};

// The shape of a file's lines, as its first line shows it.
enum class TLineLayout {
  kTabs,  // tab-separated fields (the export line, Mnemosyne's)
  kAnki,  // Anki's, after its "#separator:tab" header
  kCsv,   // CSV, after its header row
};
struct TLayout {
  TLineLayout lines = TLineLayout::kTabs;
  int columns = 2;
  TFormatKind format = TFormatKind::kLibrary;  // of a run: what writes it
  // Of a file's: its first line is tab-separated with a second field that
  // begins with a slash, as an export line's phonetic does.
  bool phonetic = false;
};

// The shape of the lines a file holds, from its first bytes: each format
// of a header or preamble of its own recognises it, and any other line is
// taken for tab-separated fields.
TLayout HeldLayout(std::string_view head);

class TExportFormat {
 public:
  TExportFormat() = default;
  virtual ~TExportFormat() = default;
  virtual TTextEncoding encoding() const = 0;
  // The extension of its targets: "txt", or "csv".
  virtual std::string_view extension() const;
  // The name of a per-source target (its folder's, for a dictionary),
  // from the one made of the library's name; both in the system's bytes.
  virtual std::string TargetName(std::string_view name) const { return std::string(name); }
  // What a target that is new or empty starts with (standard output: once).
  virtual std::string Preamble(bool includePhonetic) const;
  // Takes a record: a format of lines appends its line to *out as it goes
  // to disk, line end included; a dictionary gathers it into its entries
  // and appends nothing.
  virtual void AddRecord(const TGdsRecordView& record, bool includePhonetic, std::string* out) = 0;

  // The shape of its lines. The export line's by default: the word, a TAB
  // and the rest.
  virtual TLayout Lines(bool includePhonetic) const;
  // Whether its lines may join those of a file whose lines are held
  // (HeldLayout). The export line is free text (a TAB in a meaning adds
  // columns): it keeps only from another program's lines.
  virtual bool Joins(const TLayout& held, bool includePhonetic) const;
  // Bytes of the library's text that were no text in its code page, each
  // written as U+FFFD, so far.
  virtual std::uint64_t replaced() const { return 0; }
  // Records left out because they have no word, so far.
  virtual std::uint64_t leftOut() const { return 0; }
  // Records whose word an earlier record of the same library had, merged
  // into its entry, so far.
  virtual std::uint64_t merged() const { return 0; }

  // Whether its target is a dictionary folder, not a file of lines. Then
  // AddRecord only gathers the record, TakeDictionary gives the files of
  // what was gathered (false when its definitions are more than the index
  // can address) and forgets it, and DropDictionary forgets it.
  virtual bool dictionary() const { return false; }
  virtual bool TakeDictionary(std::string_view /*bookname*/, TDictionaryFiles* /*files*/) {
    return false;
  }
  virtual void DropDictionary() {}
  // Gathers the entries of a dictionary already there, to be merged with
  // the records that follow; false, with *why (and *types, for
  // kOtherTypes), when it holds what the format cannot read back.
  virtual bool LoadDictionary(const TDictionaryFiles& /*files*/, TDictionaryRefusal* why,
                              std::string* /*types*/) {
    *why = TDictionaryRefusal::kOtherDefinitions;  // a format of lines reads none back
    return false;
  }

  TFormatKind kind() const { return kind_; }

 protected:
  explicit TExportFormat(TFormatKind kind) : kind_(kind) {}

 private:
  TFormatKind kind_ = TFormatKind::kLibrary;
};

// The format of the library's own bytes, as a run given none writes them.
const TExportFormat& LibraryFormat();

// The encoding of the text in bytes: the one-encoding rule of the shared
// file, and what is taken for UTF-8. cutStart and cutEnd: the bytes are a
// window of a larger file, so a character may be cut at that edge.
enum class TTextFound { kAscii, kUtf8, kOther };
TTextFound ClassifyText(std::string_view bytes, bool cutStart, bool cutEnd);

// The readers' order of StarDict headwords: ASCII letters without case
// (g_ascii_strcasecmp), and where that is equal, bytes (strcmp). Negative,
// zero or positive.
int CompareHeadwords(std::string_view a, std::string_view b);

// A format of kind; the UTF-8 kinds decode from codePage (a name of
// kCodePages), and Anki's names deck (UTF-8; empty: no deck line). Null
// when the system lacks the code page (see MakeDecoder: *reason), or for
// a name that is none of kCodePages.
std::unique_ptr<TExportFormat> MakeExportFormat(TFormatKind kind, const std::string& codePage,
                                                std::string_view deck, std::string* reason);

}  // namespace gds

#endif  // CONVERT_EXPORT_FORMATS_H_
