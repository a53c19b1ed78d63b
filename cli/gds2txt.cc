// gds2txt: converts Lexiwen word libraries to text from the command line.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/platform.h"
#include "cli/recode.h"
#include "convert/conversion.h"
#include "convert/export_line.h"
#include "convert/system.h"
#include "ui/desktop_folder.h"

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
    "  -d, --dir DIR       the target folder; default: the user's desktop folder, found\n"
    "                      the same way as the window finds it (created if missing)\n"
    "  -c, --stdout        write the lines to standard output instead of a file\n"
    "                      (same bytes a file would get)\n"
    "  -u, --utf8          write UTF-8: decode the text fields from the source code page\n"
    "                      (see --from); invalid bytes become U+FFFD, and are counted\n"
    "      --from NAME     the code page of the library's text, for -u:\n"
    "                      GBK (default), GB18030 or BIG5\n"
    "      --anki          a file ready for a flashcard program's text import: implies\n"
    "                      -u; a target that is new or empty (and standard output)\n"
    "                      starts with the lines \"#separator:tab\" and \"#html:false\"\n"
    "  -q, --quiet         no summary lines\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Each FILE converted prints a summary line on standard error (unless -q):\n"
    "the source, the target and the number of entries. Errors are printed as\n"
    "'gds2txt: FILE: reason'; a FILE that fails does not stop the others.\n"
    "A source is never modified: a target that is the source itself is refused.\n"
    "\n"
    "Exit status: 0 if every FILE was converted, 1 if any failed,\n"
    "2 for a usage error.\n";

constexpr char kAnkiPreamble[] = "#separator:tab\n#html:false\n";

struct TArgs {
  bool append = false;
  bool phonetic = true;
  bool toStdout = false;
  bool utf8 = false;
  bool anki = false;
  bool quiet = false;
  std::string dir;
  std::string from = "GBK";
  std::vector<std::string> files;
};

void Say(const std::string& text) { std::fprintf(stderr, "gds2txt: %s\n", text.c_str()); }

int UsageError(const std::string& text) {
  Say(text);
  std::fprintf(stderr, "Try 'gds2txt --help' for more information.\n");
  return 2;
}

// Writes each field decoded to UTF-8; counts headwords that a flashcard
// importer would take for comments.
class TUtf8Format : public gds::TLineFormat {
 public:
  explicit TUtf8Format(gds::TDecoder* decoder) : decoder_(decoder) {}

  void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) override {
    std::size_t wordStart = out->size();
    decoder_->AppendUtf8(FieldText(record.word), out);
    if (out->size() > wordStart && (*out)[wordStart] == '#') ++hashWords_;
    out->push_back('\t');
    if (includePhonetic) {
      out->push_back('/');
      decoder_->AppendUtf8(FieldText(record.phonetic), out);
      out->push_back('/');
    }
    decoder_->AppendUtf8(FieldText(record.meaning), out);
    out->push_back('\n');
  }

  std::uint64_t hashWords() const { return hashWords_; }

 private:
  gds::TDecoder* decoder_;
  std::uint64_t hashWords_ = 0;
};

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
    {"anki", 0, &TArgs::anki, true},         {"quiet", 'q', &TArgs::quiet, true},
};
struct TValueOption {
  const char* name;
  char letter;
  std::string TArgs::*field;
};
constexpr TValueOption kValueOptions[] = {{"dir", 'd', &TArgs::dir}, {"from", 0, &TArgs::from}};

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
    auto takeValue = [&](std::string* out, std::optional<std::string> inlineValue) {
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
        std::fputs(name == "help" ? kUsage : "gds2txt " GDS2TXT_VERSION "\n", stdout);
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
      if (!known) return UsageError("unknown option '--" + name + "'");
      continue;
    }

    // Short options, which may stand together: -anq, -d DIR, -dDIR.
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char letter = a[j];
      if (letter == 'h' || letter == 'V') {
        std::fputs(letter == 'h' ? kUsage : "gds2txt " GDS2TXT_VERSION "\n", stdout);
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
      if (!known) return UsageError(std::string("unknown option '-") + letter + "'");
    }
  }
  if (args->files.empty()) return UsageError("no FILE given");
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  gds::PrepareConsole();
  TArgs args;
  if (int rc = ParseArgs(argc, argv, &args); rc != -1) return rc;

  std::unique_ptr<gds::TDecoder> decoder;
  if (args.utf8 || args.anki) {
    std::string err;
    decoder = gds::MakeDecoder(args.from, &err);
    if (!decoder) return UsageError(err);
  }

  std::string dir = args.dir;
  if (!args.toStdout) {
    std::string err;
    if (dir.empty()) {
      if (!gds::DesktopFolder(&dir, &err)) {
        Say("no desktop folder: " + err);
        return 1;
      }
      if (!gds::EnsureFolder(dir, &err)) {
        Say(err);
        return 1;
      }
    }
    gds::FileInfo info;
    if (!gds::QueryFile(dir, &info, &err)) {
      Say(dir + ": " + err);
      return 1;
    }
    if (info.regular) {
      Say(dir + ": not a folder");
      return 1;
    }
  }

  TUtf8Format utf8(decoder.get());
  gds::TRunExtras extras;
  if (decoder) extras.format = &utf8;
  if (args.anki) extras.preamble = kAnkiPreamble;
  if (args.toStdout) extras.stream = stdout;

  const TConvertOptions options{.AppendMode = args.append, .IncludePhonetic = args.phonetic};
  const gds::TPathRules rules = gds::ArgumentPathRules();
  int status = 0;
  for (const std::string& file : args.files) {
    std::string target =
        args.toStdout ? "standard output" : MakeTargetPath(dir, file, args.append, rules);
    bool started = false;
    gds::TRunResult r = ConvertGdsFile(
        file, target, options,
        [&started](TConvertEvent event, const std::string& message) {
          if (event == TConvertEvent::kConverting) started = true;
          if (event == TConvertEvent::kFailed) Say(message);
        },
        extras);
    // Standard output gets its header once, however many files follow.
    if (args.toStdout && started) extras.preamble = {};
    if (!r.ok) {
      status = 1;
      continue;
    }
    if (!args.quiet) {
      std::fprintf(stderr, "%s -> %s: %llu entries\n", file.c_str(), target.c_str(),
                   static_cast<unsigned long long>(r.entries));
    }
  }
  if (decoder && decoder->replaced() > 0) {
    Say(std::to_string(decoder->replaced()) + " invalid " + args.from + " bytes written as U+FFFD");
  }
  if (args.anki && utf8.hashWords() > 0) {
    Say("warning: " + std::to_string(utf8.hashWords()) +
        " headwords start with '#' and will be read as comments by the importer");
  }
  return status;
}
