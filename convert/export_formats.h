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

class TExportFormat {
 public:
  virtual ~TExportFormat() = default;
  virtual TTextEncoding encoding() const = 0;
  // The extension of its targets: "txt", or "csv".
  virtual std::string_view extension() const;
  // The name of a per-source target (its folder's, for a dictionary),
  // from the one made of the library's name; both in the system's bytes.
  virtual std::string TargetName(std::string_view name) const { return std::string(name); }
  // What a target that is new or empty starts with (standard output: once).
  virtual std::string Preamble(bool includePhonetic) const;
  // Appends the line of a record as it goes to disk, line end included.
  virtual void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) = 0;
  // Bytes of the library's text that were no text in its code page, each
  // written as U+FFFD, so far.
  virtual std::uint64_t replaced() const { return 0; }
  // Records left out because they have no word, so far.
  virtual std::uint64_t leftOut() const { return 0; }
  // Records whose word an earlier record of the same library had, merged
  // into its entry, so far.
  virtual std::uint64_t merged() const { return 0; }

  // Whether its target is a dictionary folder, not a file of lines. Then
  // AppendLine only gathers the record, TakeDictionary gives the files of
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
  void set_kind(TFormatKind kind) { kind_ = kind; }

 private:
  TFormatKind kind_ = TFormatKind::kLibrary;
};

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
