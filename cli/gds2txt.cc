// gds2txt: converts Lexiwen word libraries to text from the command line.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/failure_words.h"
#include "cli/platform.h"
#include "cli/progress_line.h"
#include "convert/batch.h"
#include "convert/conversion.h"
#include "convert/export_formats.h"
#include "convert/printable.h"
#include "convert/recode.h"
#include "convert/system.h"

namespace {

using gds::Printable;
using gds2txt::kStandardOutputName;

// One UTF-8 string made of adjacent literals, written whole by --help. The parser never reads it,
// so an option added to or changed in kFlags or kValueOptions must be changed here by hand.
constexpr char kUsage[] =
    "Usage: gds2txt [OPTION]... FILE...\n"
    "Convert Lexiwen word libraries (.gds) to text, one entry per line:\n"
    "the word, a tab, the phonetic transcription between slashes, the meaning.\n"
    "Lines end in CR LF; text stays in the library's code page unless -u.\n"
    "A FILE that is a folder stands for the libraries directly inside it (names\n"
    "ending in .gds, in any case), in name order; its subfolders are not read.\n"
    "\n"
    "  -a, --append        append the entries of every FILE, in the order given, to the\n"
    "                      shared export file \"导出的单词库.txt\" in DIR\n"
    "                      (without -a, each FILE gets its own target: its name less\n"
    "                      the last three bytes, plus \"txt\"; an earlier one is replaced)\n"
    "  -n, --no-phonetic   leave the phonetic field out\n"
    "  -d, --dir DIR       the target folder, which must exist; default: the user's\n"
    "                      desktop folder, found the same way as the window finds it\n"
    "                      (created, one level deep, when a conversion first needs it)\n"
    "  -c, --stdout        write the lines to standard output instead of a file\n"
    "                      (same bytes a file would get; not with -a)\n"
    "  -u, --utf8          write UTF-8: decode the text fields from the source code page\n"
    "                      (see --from); invalid bytes become U+FFFD, and are counted\n"
    "      --from NAME     the code page of the library's text (implies -u; also\n"
    "                      for --anki, --csv, --mnemosyne and --stardict):\n"
    "                      GBK (default), GB18030 or BIG5; GBK is read as Windows'\n"
    "                      code page 936 reads it, its user-defined rows (AAA1-AFFE,\n"
    "                      F8A1-FEFE, A140-A7A0) as the private-use characters that\n"
    "                      GB18030 gives them\n"
    "      --anki          a file for Anki's text import (File > Import): implies -u;\n"
    "                      two columns, the word and the rest of the line; a field\n"
    "                      that holds a tab, line break or double quote, or a word\n"
    "                      that begins with '#', is quoted; a target that is new or\n"
    "                      empty (and standard output) starts with the lines\n"
    "                      \"#separator:tab\" and \"#html:false\"; a record without\n"
    "                      a word is left out\n"
    "      --deck NAME     with --anki: add the line \"#deck:NAME\" to those (NAME\n"
    "                      must be UTF-8 text)\n"
    "      --csv           CSV for spreadsheets (RFC 4180): implies -u; columns word,\n"
    "                      phonetic (without slashes; none with -n) and meaning; a\n"
    "                      target that is new or empty starts with a UTF-8 byte-order\n"
    "                      mark and a header row; targets end in \"csv\" instead of\n"
    "                      \"txt\" (the shared one is \"导出的单词库.csv\")\n"
    "      --mnemosyne     for Mnemosyne's File > Import > \"Tab-separated text\":\n"
    "                      implies -u; columns word, phonetic and meaning\n"
    "                      (word and meaning with -n), no header; inside a field a\n"
    "                      tab becomes a space and a line break <br>; an empty\n"
    "                      meaning is written <br>; a record without a word is left\n"
    "                      out\n"
    "      --stardict      a StarDict dictionary (sdcv, GoldenDict, KOReader...):\n"
    "                      implies -u; FILE words.gds gives the folder words in DIR\n"
    "                      holding words.ifo, words.idx and words.dict, made whole or\n"
    "                      not at all, replacing an earlier dictionary there; the\n"
    "                      words are the headwords, the phonetic and the meaning the\n"
    "                      definition; records with one word are merged into one\n"
    "                      entry; a record without a word, or with neither a\n"
    "                      phonetic nor a meaning, is left out; with -a, one\n"
    "                      dictionary \"导出的单词库\" in DIR to which each FILE adds\n"
    "                      its words, merged with the entries already there (not\n"
    "                      with -c)\n"
    "  -q, --quiet         no summary lines and no progress\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "A long option may be cut to any start that is its own (--app for --append).\n"
    "Options and FILEs may come in any order; after '--' every argument is a FILE.\n"
    "\n"
    "Each FILE converted prints a summary line on standard error (unless -q):\n"
    "the source, the target and the number of entries (and of the records left\n"
    "out or merged, for --anki, --mnemosyne and --stardict). On a terminal that can\n"
    "overwrite a line (TERM set and not dumb; a console on Windows), a run that\n"
    "takes longer than half a second shows its progress on one line, cut to the\n"
    "terminal's width and erased when done (not while -c writes to that\n"
    "terminal). Errors are printed as 'gds2txt: FILE: what went wrong'; a FILE\n"
    "that fails does not stop the others, and a target folder that cannot be\n"
    "used is reported once for each FILE.\n"
    "\n"
    "Nothing is lost: a source is never modified, and a run that fails or is\n"
    "interrupted leaves its target exactly as it was (a new export is written\n"
    "beside its target and put in its place when complete; an append is cut\n"
    "back). A FILE whose target is a FILE of the same command, or the target of\n"
    "an earlier FILE, is refused; with -c, when standard output is a FILE of the\n"
    "command, every FILE is refused. A FILE named twice is converted once (with\n"
    "-a, appended twice). An export that the user may not write, or that is\n"
    "another user's, is not replaced. In a sticky folder that others may write\n"
    "(/tmp, or one that its group may write), a symbolic link is followed only\n"
    "when it is yours, or root's in a folder of root's: another user's link,\n"
    "the folder owner's too, is not followed, at the target's name or on the\n"
    "way to DIR or the desktop folder. Nor is a file there appended to that is\n"
    "neither yours nor the folder owner's, or that has other names too (hard\n"
    "links). One conversion at a time appends to a shared export\n"
    "file: another waits for it, and says who holds it. A library that\n"
    "another program changes while it is read is not converted. A shared export\n"
    "file keeps one encoding: UTF-8 lines are not appended to a GBK file, nor\n"
    "GBK lines to a UTF-8 one.\n"
    "\n"
    "Exit status: 0 if every FILE was converted, 1 if any failed,\n"
    "2 for a usage error, 128 + the signal's number when interrupted\n"
    "(130 for Ctrl-C); the FILEs converted before then stay converted.\n";

// The benchmark builds gds2txt once without the progress line, to show
// what the line costs.
#ifdef GDS2TXT_NO_PROGRESS_LINE
constexpr bool kProgressLine = false;
#else
// A constant and not a second #ifdef: the code that uses it is compiled in both builds, and false
// makes ShowsProgress stop at its first test.
constexpr bool kProgressLine = true;
#endif

// The defaults are what a command line without options means. ParseArgs fills the fields through
// the member pointers of the option tables, and CheckArgs then checks the combination and may
// still turn utf8 on.
struct TArgs {
  bool append = false;
  // The one flag field that starts true; -n stores false in it.
  bool phonetic = true;
  bool toStdout = false;
  bool utf8 = false;
  bool anki = false;
  bool csv = false;
  bool mnemosyne = false;
  bool stardict = false;
  bool quiet = false;
  // Optional, so that an option not given differs from one given an empty value: no --dir means
  // the desktop folder, while --dir '' is refused.
  std::optional<std::string> dir;
  // When it is absent, the first row of gds::kCodePages is used and UTF-8 output is not implied;
  // naming that same page explicitly does imply it.
  std::optional<std::string> from;
  std::optional<std::string> deck;  // UTF-8
  // In the order typed and as the system's own bytes, since they are used as paths. Duplicates are
  // kept here and left to the batch.
  std::vector<std::string> files;
};

// "1 entry", "2 entries".
std::string Counted(std::uint64_t n, const char* one, const char* many) {
  // Only 1 takes the singular, so 0 gives "0 entries".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Takes the bare words and adds the program's name and the line end. The true sends them to
// standard error; the help and the version pass false for standard output.
void Say(const std::string& utf8) { gds2txt::WriteText(true, "gds2txt: " + utf8 + "\n"); }

// Returns the exit status 2, so that a check can report and leave in one statement. The status
// travels through ParseArgs to main.
int UsageError(const std::string& text) {
  Say(text);
  gds2txt::WriteText(true, "Try 'gds2txt --help' for more information.\n");
  return 2;
}

// The options, as tables: flags set a field; value options take the next
// argument (or the rest of this one).
struct TFlag {
  const char* name;
  char letter;  // 0: none
  // A pointer to a member of TArgs, so one statement in ParseArgs can set whichever field the row
  // names.
  bool TArgs::*field;
  // What the option stores, which need not be true.
  bool value;
};
// The position in this table is the row number that ParseArgs works with: rows 0 to 8 are these
// flags, and the value options follow. Rows may be reordered, as every number is derived from the
// tables.
constexpr TFlag kFlags[] = {
    {"append", 'a', &TArgs::append, true},     {"no-phonetic", 'n', &TArgs::phonetic, false},
    {"stdout", 'c', &TArgs::toStdout, true},   {"utf8", 'u', &TArgs::utf8, true},
    {"anki", 0, &TArgs::anki, true},           {"csv", 0, &TArgs::csv, true},
    {"mnemosyne", 0, &TArgs::mnemosyne, true}, {"stardict", 0, &TArgs::stardict, true},
    {"quiet", 'q', &TArgs::quiet, true},
};
struct TValueOption {
  const char* name;
  char letter;
  // A repeated option overwrites the value, so the last one typed counts.
  std::optional<std::string> TArgs::*field;
  // Names that end up in messages or in the output need UTF-8, whereas a path must keep the exact
  // bytes that the system knows it by.
  bool text;  // taken as UTF-8 text, not as a path in the system's bytes
};
constexpr TValueOption kValueOptions[] = {{"dir", 'd', &TArgs::dir, false},
                                          {"from", 0, &TArgs::from, true},
                                          {"deck", 0, &TArgs::deck, true}};

// getopt_long's tables, made from the ones above: their rows, then --help
// and --version. getopt_long returns a long option as kLongOption + its
// row, so that a message can name it as it was typed, --dir or -d.
constexpr int kLongOption = 256;
// With nine flags and three value options, --help is row 12 and --version row 13. This holds only
// while TOptionTables adds the rows in that same order.
constexpr std::size_t kHelpRow = std::size(kFlags) + std::size(kValueOptions);
constexpr std::size_t kVersionRow = kHelpRow + 1;

// The constructor's order is fixed: flags, value options, help, version. Row numbers, kHelpRow and
// the subtraction in ParseArgs all rest on it.
struct TOptionTables {
  TOptionTables() {
    for (const TFlag& f : kFlags) Add(f.name, f.letter, no_argument);
    for (const TValueOption& o : kValueOptions) Add(o.name, o.letter, required_argument);
    Add("help", 'h', no_argument);
    Add("version", 'V', no_argument);
    // getopt_long finds the end of the table by this all-zero row. It has no counterpart in
    // letters, and code that walks longs must expect its null name.
    longs.push_back({nullptr, 0, nullptr, 0});
  }
  // The value is computed before the row goes in, so the first option gets 256 and the next 257.
  // The null flag pointer makes getopt_long return that value instead of storing it. A letter is
  // recorded even when it is 0, to keep both vectors in step. The finished short string is
  // "-:ancuqd:hV", where the colon after d asks for a value.
  void Add(const char* name, char letter, int hasArg) {
    longs.push_back({name, hasArg, nullptr, kLongOption + static_cast<int>(longs.size())});
    letters.push_back(letter);
    if (letter) shorts += std::string(1, letter) + (hasArg == required_argument ? ":" : "");
  }
  // The row of an option getopt_long returned, by letter or by name.
  std::size_t Row(int c) const {
    // --dir comes back as 265 and -d as the letter 'd', and both give row 9. The search for a
    // letter succeeds because getopt_long only returns letters from shorts, each of which was
    // recorded in letters.
    if (c >= kLongOption) return c - kLongOption;
    return std::find(letters.begin(), letters.end(), static_cast<char>(c)) - letters.begin();
  }

  // '-': each FILE comes back in its place, so FILEs and options mix in any
  // order and the FILEs keep theirs, whatever POSIXLY_CORRECT says; ':': a
  // missing value is told apart from an unknown option.
  std::string shorts = "-:";
  std::vector<option> longs;
  std::vector<char> letters;  // of each row; 0: none
};

// The argument, as UTF-8, from the byte getopt's value starts at (an
// option's own name is plain ASCII in the system's bytes and in UTF-8).
std::string Utf8Value(const char* value, int argc, char** argv,
                      const std::vector<std::string>& utf8) {
  // value may point into any of the arguments, and the built-in < promises no order between
  // pointers into different arrays; std::less does.
  const std::less<const char*> before;
  for (int k = 1; k < argc; ++k) {
    const char* end = argv[k] + std::strlen(argv[k]);
    // The end counts as inside, so that the empty value of "--deck=", which points at the closing
    // NUL, still finds its argument. The index k fits both arrays because the leading '-' in
    // shorts keeps getopt_long from rearranging argv.
    if (!before(value, argv[k]) && !before(end, value)) {
      // For "--deck=Verbs" the value starts 7 bytes in, and the UTF-8 copy from byte 7 on is
      // "Verbs". The minimum keeps substr from throwing should the copy be shorter than the
      // offset.
      return utf8[k].substr(std::min<std::size_t>(value - argv[k], utf8[k].size()));
    }
  }
  // Reached when the value lies in none of the arguments; its bytes are then taken as they are.
  return value;
}

// What getopt_long refused, worded; arg: the argument it was reading.
int OptionError(int code, const char* arg, const TOptionTables& tables) {
  // A known long option used wrongly: optopt holds its own value. "--quiet=1" gives 264, row 8,
  // and "takes no value". An option that does take a value can only have come here for lack of
  // one.
  if (optopt >= kLongOption) {
    const option& o = tables.longs[optopt - kLongOption];
    return UsageError(std::string("option '--") + o.name + "' " +
                      (o.has_arg == no_argument ? "takes no value" : "needs an argument"));
  }
  const std::string letter(1, static_cast<char>(optopt));
  // Nonzero means a short option. getopt_long leaves 0 for a long name that it could not settle
  // on, and the rest of the function deals with that.
  if (optopt != 0) {
    if (code == ':') return UsageError("option '-" + letter + "' needs an argument");
    // An unknown letter can be any byte, hence Printable; the letter in the message above comes
    // from the program's own table.
    return UsageError("unknown option '-" + Printable(letter) + "'");
  }
  // A long option that is no option's name nor the start of exactly one.
  std::string name = arg;
  // Drops the two dashes and whatever follows '='. "--ap=x" has its '=' at 4, so 2 characters
  // remain, "ap". Without '=' the length is npos - 2, still far beyond the end, and substr takes
  // all that is left.
  name = name.substr(2, name.find('=') - 2);
  std::string candidates;
  int matches = 0;
  for (const option& o : tables.longs) {
    // The empty-name test is for "--=x", since every option starts with the empty string. The null
    // name is the closing row of the table.
    if (o.name && !name.empty() && std::string_view(o.name).starts_with(name)) {
      candidates += std::string(" '--") + o.name + "'";
      ++matches;
    }
  }
  // "--d" matches both, and the message lists '--dir' '--deck' in table order. Each candidate
  // brings its own leading space, which also separates the first from the colon.
  if (matches > 1) {
    return UsageError("option '--" + Printable(name) +
                      "' is ambiguous; possibilities:" + candidates);
  }
  return UsageError("unknown option '--" + Printable(name) + "'");
}

// What the options say together; returns -1 to go on, or an exit status.
int CheckArgs(TArgs* args) {
  // Runs after the whole command line is read, so the order in which options were typed does not
  // matter. The first rule broken is reported and ends the check.
  if (args->files.empty()) return UsageError("no FILE given");
  // Further on, an empty folder stands for the desktop, so letting '' through would write there
  // without a word.
  if (args->dir && args->dir->empty()) return UsageError("option '--dir' needs a folder, not ''");
  if (args->toStdout && args->append)
    return UsageError("options '-c' and '-a' cannot be used together");
  // Holds the first format found, to name it beside a second. It stays null when there is none,
  // which the last step relies on. The names follow the order of the list, so "--csv --anki" is
  // reported as '--anki' and '--csv'.
  const char* format = nullptr;
  for (auto [on, name] :
       {std::pair{args->anki, "--anki"}, std::pair{args->csv, "--csv"},
        std::pair{args->mnemosyne, "--mnemosyne"}, std::pair{args->stardict, "--stardict"}}) {
    if (!on) continue;
    if (format) {
      return UsageError(std::string("options '") + format + "' and '" + name +
                        "' cannot be used together");
    }
    format = name;
  }
  // A dictionary is a folder of its own, whole: nothing to stream.
  if (args->stardict && args->toStdout)
    return UsageError("options '--stardict' and '-c' cannot be used together");
  if (args->deck && !args->anki) return UsageError("option '--deck' goes with '--anki'");
  if (args->deck) {
    // The deck line goes into a UTF-8 file as it is.
    if (gds::ClassifyText(*args->deck, false, false) == gds::TTextFound::kOther) {
      return UsageError("the deck name " + Printable(*args->deck) + " is not UTF-8 text");
    }
    // A line break in the name would end the "#deck:" line early and put the rest into the file as
    // a line of its own. The cast matters where char is signed: the bytes of UTF-8 text from 0x80
    // up would otherwise be negative and count as below 0x20.
    for (char c : *args->deck) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        return UsageError("the deck name " + Printable(*args->deck) + " holds a control character");
      }
    }
  }
  // Checked here, before the first message that names the code page, so CodePage finds a table row
  // for any name that gets past.
  if (args->from && !gds::FindCodePage(*args->from)) {
    return UsageError("unknown code page '" + *args->from + "' (GBK, GB18030 or BIG5)");
  }
  // Decides the format only for --from without a format option: "--from BIG5" alone then becomes
  // plain UTF-8 output in FormatKind.
  if (args->from || format) args->utf8 = true;
  return -1;
}

// Parses the command line into *args; returns -1 to go on, or an exit status.
int ParseArgs(int argc, char** argv, TArgs* args) {
  // Taken before parsing and indexed like argv, which Utf8Value depends on.
  const std::vector<std::string> utf8 = gds2txt::Utf8Arguments(argc, argv);
  const TOptionTables tables;
  opterr = 0;  // the messages are ours
  for (;;) {
    // Saved before the call because getopt_long moves optind on, past the argument that
    // OptionError has to quote.
    const int at = optind;  // the argument it reads next, named if refused
    const int c = getopt_long(argc, argv, tables.shorts.c_str(), tables.longs.data(), nullptr);
    if (c == -1) break;
    // The code for an argument that is not an option, which the leading '-' in shorts asks for.
    if (c == 1) {
      args->files.push_back(optarg);
      continue;
    }
    // ':' is a missing value, and '?' covers the other refusals.
    if (c == '?' || c == ':') return OptionError(c, argv[at], tables);
    const std::size_t row = tables.Row(c);
    // Acts at once and skips CheckArgs, so "--help" needs no FILE. An option refused earlier on
    // the line has already ended the parse, and anything after it is not looked at.
    if (row == kHelpRow || row == kVersionRow) {
      gds2txt::WriteText(false, row == kHelpRow ? kUsage : "gds2txt " GDS2TXT_VERSION "\n");
      return 0;
    }
    if (row < std::size(kFlags)) {
      args->*kFlags[row].field = kFlags[row].value;
    } else {
      // Value options start after the nine flags: --from is row 10, which gives index 1 here.
      const TValueOption& o = kValueOptions[row - std::size(kFlags)];
      args->*o.field = o.text ? Utf8Value(optarg, argc, argv, utf8) : std::string(optarg);
    }
  }
  // What follows "--".
  for (int i = optind; i < argc; ++i) args->files.push_back(argv[i]);
  return CheckArgs(args);
}

// Whether the progress line is drawn: on a smart terminal, but not amid
// the lines of -c on the same one.
bool ShowsProgress(const TArgs& args) {
  // The constant comes first and the questions about the terminal last, so a quiet run never asks
  // them.
  return kProgressLine && !args.quiet && gds2txt::ErrorIsSmartTerminal() &&
         !(args.toStdout && gds2txt::OutputIsErrorTerminal());
}

// The name of the library's code page, as the options give it, for
// messages (an unknown one is refused before any).
std::string CodePage(const TArgs& args) {
  // Falls back to the same first row that main hands to MakeExportFormat, so messages name the
  // page the conversion uses.
  const gds::TCodePage* page = args.from ? gds::FindCodePage(*args.from) : nullptr;
  return page ? page->name : gds::kCodePages[0].name;
}

// The summary line of a library converted.
void SaySummary(const gds::TItemReport& item) {
  // A run with 120 entries, 2 left out and 1 merged gives "120 entries, 2 empty entries left out,
  // 1 entry merged into another of the same word". Counts of zero are not mentioned. Unlike
  // messages from Say, the line has no "gds2txt: " in front.
  const gds::TRunResult& run = item.run;
  const std::string target = item.target.empty() ? kStandardOutputName : Printable(item.target);
  std::string counts = Counted(run.entries, "entry", "entries");
  if (run.leftOut > 0) {
    counts += ", " + Counted(run.leftOut, "empty entry", "empty entries") + " left out";
  }
  if (run.merged > 0) {
    counts += ", " + Counted(run.merged, "entry", "entries") + " merged into " +
              (run.merged == 1 ? "another" : "others") + " of the same word";
  }
  gds2txt::WriteText(true, Printable(item.source) + " -> " + target + ": " + counts + "\n");
}

// Words the batch for the terminal: a summary line per FILE, warnings,
// failures, the progress line; a signal stops it.
class TCliObserver : public gds::TBatchObserver {
 public:
  // Keeps a reference to args and the pointer to the signal's number, so both must outlive the
  // observer; main declares args first.
  TCliObserver(const TArgs& args, const volatile std::sig_atomic_t* caughtSignal)
      : args_(args),
        codePage_(CodePage(args)),
        caughtSignal_(caughtSignal),
        progress_(ShowsProgress(args)) {}

  // Only reports the signal. Winding up is left to the batch, and main turns the number into the
  // exit status.
  bool Stopped() override { return *caughtSignal_ != 0; }

  void Waiting(const std::string& path, const gds::TLockHolder& holder) override {
    // The progress line shares the terminal with messages, so it is erased before anything is
    // said; otherwise the message would run into its remains.
    progress_.Erase();
    // A pid of 0 means that the holder is not known, so only the file is named. A known process
    // may still lack a name, and then the parentheses are left out.
    if (holder.pid == 0) {
      Say("waiting for another conversion to finish with " + Printable(path));
      return;
    }
    Say("waiting for process " + std::to_string(holder.pid) +
        (holder.name.empty() ? "" : " (" + Printable(holder.name) + ")") + " to release " +
        Printable(path));
  }

  void BatchStarted(const gds::TBatchProgress&) override {}
  void ItemStarted(const gds::TBatchProgress&) override {}
  void Progress(const gds::TBatchProgress& p) override { progress_.Show(p); }

  // However it ended, nothing of the progress stays.
  void BatchFinished(const gds::TBatchReport&) override { progress_.Erase(); }

  void ItemFinished(const gds::TItemReport& item) override {
    progress_.Erase();
    // Said even with -q, but that a library was named twice: each of them
    // changed a file, or warns of the library's text.
    for (const gds::TNotice& notice : gds::Notices(item)) {
      if (args_.quiet && notice.kind == gds::TNoticeKind::kSameAsEarlier) continue;
      Say(gds2txt::DescribeNotice(notice, codePage_));
    }
    // Failures are said even with -q, and only the summary is held back. An item that neither
    // failed nor was converted gets no line here beyond its notices.
    if (item.result == gds::TItemResult::kFailed) {
      Say(Printable(item.source) + ": " + gds2txt::DescribeFailure(item.run, codePage_));
    } else if (item.result == gds::TItemResult::kConverted && !args_.quiet) {
      SaySummary(item);
    }
  }

 private:
  const TArgs& args_;
  const std::string codePage_;
  const volatile std::sig_atomic_t* caughtSignal_;  // the signal's number; 0: none yet
  gds2txt::TProgressLine progress_;
};

// The format flags must be tested before utf8, because CheckArgs turns utf8 on for each of them.
// Their order among themselves does not matter, as CheckArgs lets at most one through.
gds::TFormatKind FormatKind(const TArgs& args) {
  if (args.anki) return gds::TFormatKind::kAnki;
  if (args.csv) return gds::TFormatKind::kCsv;
  if (args.mnemosyne) return gds::TFormatKind::kMnemosyne;
  if (args.stardict) return gds::TFormatKind::kStarDict;
  return args.utf8 ? gds::TFormatKind::kUtf8 : gds::TFormatKind::kLibrary;
}

}  // namespace

int main(int argc, char** argv) {
  TArgs args;
  // -1 is the only value that means go on; 0 after --help ends the program too.
  if (int rc = ParseArgs(argc, argv, &args); rc != -1) return rc;

  // Serves only to carry the reason that MakeExportFormat fills in, so that DescribeFailure can
  // word this failure like the others.
  gds::TRunResult noCodePage;
  // The options below hold a plain pointer to this object, so it must live until RunBatch has
  // returned.
  std::unique_ptr<gds::TExportFormat> format =
      gds::MakeExportFormat(FormatKind(args), args.from.value_or(gds::kCodePages[0].name),
                            args.deck.value_or(""), &noCodePage.failure.reason);
  if (!format) {
    noCodePage.failure.kind = gds::TFailureKind::kNoCodePage;
    // Leaves before the batch starts, so no FILE has been converted, and with the status of a
    // usage error.
    return UsageError(gds2txt::DescribeFailure(noCodePage, CodePage(args)));
  }

  gds::TBatchOptions options;
  options.convert = {.AppendMode = args.append, .IncludePhonetic = args.phonetic};
  options.format = format.get();
  options.codePage = args.from.value_or(gds::kCodePages[0].name);
  options.deck = args.deck.value_or("");
  options.folder = args.dir.value_or("");  // none: the desktop, made when first needed
  options.toStandardOutput = args.toStdout;
  options.rules = gds2txt::ArgumentPathRules();

  // Called after the command line and the format are settled and before the observer is made,
  // which needs the pointer to ask whether to stop.
  const volatile std::sig_atomic_t* caughtSignal = gds2txt::CatchInterrupts();
  TCliObserver observer(args, caughtSignal);
  const gds::TBatchReport report = gds::RunBatch(args.files, options, &observer);
  // This failure belongs to the report as a whole, so it is said without a FILE's name. The exit
  // status is not taken from it but from stopped and failed.
  if (report.kept.failure.kind != gds::TFailureKind::kNone) {
    Say(gds2txt::DescribeFailure(report.kept, CodePage(args)));
  }
  // Tested before the failures, so an interrupted run gives the signal's status even if some FILE
  // had failed: SIGINT is 2, which makes 130.
  if (report.stopped) {
    Say("interrupted");
    return 128 + *caughtSignal;
  }
  return report.failed > 0 ? 1 : 0;
}
