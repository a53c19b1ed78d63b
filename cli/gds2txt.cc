// gds2txt: converts Lexiwen word libraries to text from the command line.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/platform.h"
#include "convert/batch.h"
#include "convert/conversion.h"
#include "convert/export_formats.h"
#include "convert/recode.h"
#include "convert/system.h"

namespace {

constexpr char kUsage[] =
    "Usage: gds2txt [OPTION]... FILE...\n"
    "Convert Lexiwen word libraries (.gds) to text, one entry per line:\n"
    "the word, a tab, the phonetic transcription between slashes, the meaning.\n"
    "Lines end in CR LF; text stays in the library's code page unless -u.\n"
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
    "                      for --anki and --csv):\n"
    "                      GBK (default), GB18030 or BIG5\n"
    "      --anki          a file for Anki's text import (File > Import): implies -u;\n"
    "                      two columns, the word and the rest of the line; a field\n"
    "                      that holds a tab, line break or double quote, or a word\n"
    "                      that begins with '#', is quoted; a target that is new or\n"
    "                      empty (and standard output) starts with the lines\n"
    "                      \"#separator:tab\" and \"#html:false\"\n"
    "      --deck NAME     with --anki: add the line \"#deck:NAME\" to those\n"
    "      --csv           CSV for spreadsheets (RFC 4180): implies -u; columns word,\n"
    "                      phonetic (without slashes; none with -n) and meaning; a\n"
    "                      target that is new or empty starts with a UTF-8 byte-order\n"
    "                      mark and a header row; targets end in \"csv\" instead of\n"
    "                      \"txt\" (the shared one is \"导出的单词库.csv\")\n"
    "  -q, --quiet         no summary lines\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Each FILE converted prints a summary line on standard error (unless -q):\n"
    "the source, the target and the number of entries. Errors are printed as\n"
    "'gds2txt: FILE: what went wrong'; a FILE that fails does not stop the others,\n"
    "and a target folder that cannot be used is reported once for each FILE.\n"
    "\n"
    "Nothing is lost: a source is never modified, and a run that fails or is\n"
    "interrupted leaves its target exactly as it was (a new export is written\n"
    "beside its target and renamed over it when complete; an append is cut back).\n"
    "A FILE whose target is a FILE of the same command, or the target of an\n"
    "earlier FILE, is refused. A shared export file keeps one encoding: UTF-8\n"
    "lines are not appended to a GBK file, nor GBK lines to a UTF-8 one.\n"
    "\n"
    "Exit status: 0 if every FILE was converted, 1 if any failed,\n"
    "2 for a usage error, 128 + the signal's number when interrupted\n"
    "(130 for Ctrl-C); the FILEs converted before then stay converted.\n";

// What messages call the output of -c.
constexpr char kStandardOutputName[] = "standard output";

struct TArgs {
  bool append = false;
  bool phonetic = true;
  bool toStdout = false;
  bool utf8 = false;
  bool anki = false;
  bool csv = false;
  bool quiet = false;
  std::optional<std::string> dir;
  std::optional<std::string> from;
  std::optional<std::string> deck;
  std::vector<std::string> files;
};

// A name as it may be printed: control bytes (and DEL, and the C1 controls
// of UTF-8) escaped, so that no name can forge a line or move a terminal.
std::string Shown(const std::string& systemText) {
  const std::string utf8 = gds::Utf8FromSystemText(systemText);
  std::string out;
  auto octal = [&out](unsigned char c) {
    static const char digits[] = "01234567";
    out += '\\';
    out += digits[c >> 6];
    out += digits[(c >> 3) & 7];
    out += digits[c & 7];
  };
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      octal(c);
    } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80) {
      octal(c);
      octal(static_cast<unsigned char>(utf8[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Say(const std::string& utf8) { gds::WriteText(true, "gds2txt: " + utf8 + "\n"); }

int UsageError(const std::string& text) {
  Say(text);
  gds::WriteText(true, "Try 'gds2txt --help' for more information.\n");
  return 2;
}

const char* KindText(gds::TFileKind kind) {
  switch (kind) {
    case gds::TFileKind::kFolder:
      return "a folder";
    case gds::TFileKind::kDevice:
      return "a device";
    case gds::TFileKind::kOther:
      return "a pipe or socket";
    case gds::TFileKind::kMissing:
    case gds::TFileKind::kRegular:
      break;
  }
  return "not a regular file";
}

// What went wrong, after the FILE's name.
std::string Describe(const gds::TFailure& f, std::uint64_t entries) {
  using K = gds::TFailureKind;
  const std::string target = Shown(f.target);
  const std::string reason = gds::Utf8FromSystemText(f.reason);
  const std::string unchanged =
      f.target == kStandardOutputName ? "" : "; " + target + " is as it was";
  switch (f.kind) {
    case K::kSourceUnreadable:
      return "cannot read: " + reason;
    case K::kSourceNotRegular:
      return std::string("is ") + KindText(f.fileKind) + ", not a library";
    case K::kTargetIsSource:
      if (f.other == f.source) return "its target is the file itself; refused, not overwritten";
      return "its target " + target + " is " + Shown(f.other) +
             ", a FILE of this command; refused, not overwritten";
    case K::kTargetsCollide:
      return "its target " + target + " is the target of " + Shown(f.other) +
             " too; refused, so that the first export stays";
    case K::kTargetNotRegular:
      return "cannot write " + target + ": it is " + KindText(f.fileKind) + ", not a file";
    case K::kOtherEncoding:
      if (f.encoding == gds::TTextEncoding::kUtf8) {
        return target + " holds UTF-8 text and these lines are GBK; refused, so that it keeps " +
               "one encoding (add -u, or write elsewhere with -d or without -a)";
      }
      return target + " holds text that is not UTF-8 (GBK) and these lines are UTF-8; refused, " +
             "so that it keeps one encoding (leave out -u, or write elsewhere with -d or " +
             "without -a)";
    case K::kNoFolder:
      return f.target.empty() ? reason : "cannot write into " + target + ": " + reason;
    case K::kCannotOpenTarget:
      return "cannot write " + target + ": " + reason;
    case K::kWriteFailed:
      return "cannot write " + target + ": " + reason + unchanged;
    case K::kReadFailed:
      return "read error after " + std::to_string(entries) + " entries: " + reason + unchanged;
    case K::kInterrupted:
      return "interrupted" + unchanged;
    case K::kNone:
      break;
  }
  return "failed";
}

// The options, as tables: flags set a field; value options take the next
// argument (or the rest of this one).
struct TFlag {
  const char* name;
  char letter;  // 0: none
  bool TArgs::*field;
  bool value;
};
constexpr TFlag kFlags[] = {
    {"append", 'a', &TArgs::append, true},   {"no-phonetic", 'n', &TArgs::phonetic, false},
    {"stdout", 'c', &TArgs::toStdout, true}, {"utf8", 'u', &TArgs::utf8, true},
    {"anki", 0, &TArgs::anki, true},         {"csv", 0, &TArgs::csv, true},
    {"quiet", 'q', &TArgs::quiet, true},
};
struct TValueOption {
  const char* name;
  char letter;
  std::optional<std::string> TArgs::*field;
};
constexpr TValueOption kValueOptions[] = {
    {"dir", 'd', &TArgs::dir}, {"from", 0, &TArgs::from}, {"deck", 0, &TArgs::deck}};

// Parses the command line into *args; returns -1 to go on, or an exit status.
int ParseArgs(int argc, char** argv, TArgs* args) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      args->files.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    // A value given inline (--dir=DIR, -dDIR) or as the next argument.
    auto takeValue = [&](std::optional<std::string>* out, std::optional<std::string> inlineValue) {
      if (inlineValue) {
        *out = *inlineValue;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };

    if (a[1] == '-') {  // --name or --name=value
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(2, eq - 2);
      const std::optional<std::string> inlineValue =
          eq == std::string::npos ? std::nullopt : std::optional(a.substr(eq + 1));
      if (name == "help" || name == "version") {
        if (inlineValue) return UsageError("option '--" + name + "' takes no value");
        gds::WriteText(false, name == "help" ? kUsage : "gds2txt " GDS2TXT_VERSION "\n");
        return 0;
      }
      bool known = false;
      for (const TFlag& f : kFlags) {
        if (name != f.name) continue;
        if (inlineValue) return UsageError("option '--" + name + "' takes no value");
        args->*f.field = f.value;
        known = true;
      }
      for (const TValueOption& o : kValueOptions) {
        if (name != o.name) continue;
        if (!takeValue(&(args->*o.field), inlineValue)) {
          return UsageError("option '--" + name + "' needs an argument");
        }
        known = true;
      }
      if (!known) return UsageError("unknown option '--" + Shown(name) + "'");
      continue;
    }

    // Short options, which may stand together: -anq, -d DIR, -dDIR.
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char letter = a[j];
      if (letter == 'h' || letter == 'V') {
        gds::WriteText(false, letter == 'h' ? kUsage : "gds2txt " GDS2TXT_VERSION "\n");
        return 0;
      }
      bool known = false;
      for (const TFlag& f : kFlags) {
        if (f.letter == letter) {
          args->*f.field = f.value;
          known = true;
        }
      }
      for (const TValueOption& o : kValueOptions) {
        if (o.letter != letter) continue;
        std::optional<std::string> rest;
        if (j + 1 < a.size()) rest = a.substr(j + 1);
        if (!takeValue(&(args->*o.field), rest)) {
          return UsageError(std::string("option '-") + letter + "' needs an argument");
        }
        j = a.size();  // the value took the rest
        known = true;
      }
      if (!known) return UsageError("unknown option '-" + Shown(std::string(1, letter)) + "'");
    }
  }
  if (args->files.empty()) return UsageError("no FILE given");
  if (args->dir && args->dir->empty()) return UsageError("option '--dir' needs a folder, not ''");
  if (args->toStdout && args->append)
    return UsageError("options '-c' and '-a' cannot be used together");
  if (args->anki && args->csv)
    return UsageError("options '--anki' and '--csv' cannot be used together");
  if (args->deck && !args->anki) return UsageError("option '--deck' goes with '--anki'");
  if (args->deck) {
    for (char c : *args->deck) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        return UsageError("the deck name " + Shown(*args->deck) + " holds a control character");
      }
    }
  }
  if (args->from || args->anki || args->csv) args->utf8 = true;
  return -1;
}

// Where the exports go: the folder, or why it cannot be used. The desktop
// folder is made only when a conversion is about to write there.
class TFolder {
 public:
  explicit TFolder(const std::optional<std::string>& dir) {
    if (dir) {
      path_ = *dir;
      gds::FileInfo info;
      if (!gds::QueryFile(path_, &info, &error_)) {
        if (info.kind == gds::TFileKind::kMissing) error_ = "no such folder";
      } else if (info.kind != gds::TFileKind::kFolder) {
        error_ = "not a folder";
      }
      ready_ = true;
    } else if (!gds::DesktopFolder(&path_, &error_, /*evenIfMissing=*/true)) {
      error_ = "no desktop folder: " + error_;
      ready_ = true;
    }
  }
  const std::string& path() const { return path_; }

  // Empty, or why nothing can be written into the folder.
  const std::string& Check() {
    if (!ready_) {
      ready_ = true;
      gds::EnsureFolder(path_, &error_);
    }
    return error_;
  }

 private:
  std::string path_;
  std::string error_;
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  TArgs args;
  if (int rc = ParseArgs(argc, argv, &args); rc != -1) return rc;

  std::unique_ptr<gds::TDecoder> decoder;
  const std::string codePage = args.from.value_or("GBK");
  if (args.utf8) {
    std::string err;
    decoder = gds::MakeDecoder(codePage, &err);
    if (!decoder) return UsageError(err);
  }

  std::unique_ptr<gds::TLineFormat> format;
  std::string preamble;
  if (args.anki) {
    format = std::make_unique<gds::TAnkiFormat>(decoder.get());
    preamble = gds::AnkiPreamble(gds::Utf8FromSystemText(args.deck.value_or("")));
  } else if (args.csv) {
    format = std::make_unique<gds::TCsvFormat>(decoder.get());
    preamble = gds::CsvPreamble(args.phonetic);
  } else if (decoder) {
    format = std::make_unique<gds::TUtf8Format>(decoder.get());
  }
  gds::TSystemFile standardOutput = gds::TSystemFile::StandardOutput();
  gds::TRunExtras extras;
  if (format) {
    extras.format = format.get();
    extras.encoding = gds::TTextEncoding::kUtf8;
  }
  extras.preamble = preamble;
  if (args.toStdout) extras.stream = &standardOutput;
  extras.interrupted = gds::CatchInterrupts();

  const TConvertOptions options{.AppendMode = args.append, .IncludePhonetic = args.phonetic};
  std::vector<gds::TBatchItem> plan;
  std::optional<TFolder> folder;
  if (args.toStdout) {
    for (const std::string& file : args.files) {
      plan.push_back({file, kStandardOutputName, {}});
    }
  } else {
    folder.emplace(args.dir);
    plan = gds::PlanBatch(args.files, folder->path(), args.append, gds::ArgumentPathRules(),
                          args.csv ? "csv" : gds::kExportExtension);
    extras.checked = true;
  }

  int status = 0;
  for (gds::TBatchItem& item : plan) {
    if (item.refused.kind == gds::TFailureKind::kNone && folder && !folder->Check().empty()) {
      item.refused.kind = gds::TFailureKind::kNoFolder;
      item.refused.target = folder->path();
      item.refused.reason = gds::SystemTextFromUtf8(folder->Check());
    }
    gds::TRunResult r;
    if (item.refused.kind != gds::TFailureKind::kNone) {
      r.failure = item.refused;
    } else {
      const std::uint64_t replacedBefore = decoder ? decoder->replaced() : 0;
      bool started = false;
      r = ConvertGdsFile(
          item.source, item.target, options,
          [&started](TConvertEvent event) { started |= event == TConvertEvent::kConverting; },
          extras);
      // Standard output gets its header once, however many files follow.
      if (args.toStdout && started) extras.preamble = {};
      if (decoder && decoder->replaced() > replacedBefore && r.ok) {
        Say(Shown(item.source) + ": " + std::to_string(decoder->replaced() - replacedBefore) +
            " invalid " + codePage + " bytes written as U+FFFD");
      }
    }
    if (*extras.interrupted) {
      if (!r.ok) Say(Shown(item.source) + ": " + Describe(r.failure, r.entries));
      Say("interrupted");
      return 128 + *extras.interrupted;
    }
    if (!r.ok) {
      Say(Shown(item.source) + ": " + Describe(r.failure, r.entries));
      status = 1;
      continue;
    }
    if (r.headerShort) {
      Say(Shown(item.source) + ": warning: shorter than the " + std::to_string(gds::kHeaderSize) +
          "-byte header of a library; no entries");
    } else if (r.cutRecordBytes > 0) {
      Say(Shown(item.source) + ": warning: the last record is cut short (" +
          std::to_string(r.cutRecordBytes) + " of " + std::to_string(gds::kRecordSize) +
          " bytes); converted as far as it goes");
    }
    if (!args.quiet) {
      gds::WriteText(true, Shown(item.source) + " -> " + Shown(item.target) + ": " +
                               std::to_string(r.entries) +
                               (r.entries == 1 ? " entry\n" : " entries\n"));
    }
  }
  return status;
}
