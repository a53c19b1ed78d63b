// Runs the built gds2txt on libraries made here and looks at what it leaves.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/test_util.h"
#include "convert/conversion.h"
#include "convert/system.h"
#include "convert/test_util.h"
#ifdef _WIN32
#include "convert/system-win32.h"
#endif

namespace gds {
namespace {

using test::FileExists;
using test::MakeLibrary;
using test::MakeRecord;
using test::ReadFile;
using test::WriteFile;

using test::Count;
using test::LargeLibrary;
using test::Outcome;
using test::Q;
using test::RunTool;
using test::SizeOf;

// GBK for 苹果 (apple) and 水果 (fruit).
const std::string kGbkApple = "\xC6\xBB\xB9\xFB";
const std::string kGbkFruit = "\xCB\xAE\xB9\xFB";

const std::string kLibA =
    MakeLibrary({MakeRecord("apple", "'aepl", kGbkApple), MakeRecord(" make up ", "", "in\nvent")});
const std::string kLibB = MakeLibrary({MakeRecord("b", "", "x"), MakeRecord("cut", "", "")});

class Gds2txtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(libs / "a.gds", kLibA);
    WriteFile(libs / "b.gds", kLibB);
  }
  // What the engine itself writes for a library.
  std::string EngineBytes(const std::string& lib, bool phonetic) {
    test::TempDir dir;
    EXPECT_TRUE(ConvertGdsFile(libs / lib, dir / "x.txt",
                               {.AppendMode = false, .IncludePhonetic = phonetic}, {})
                    .ok);
    return ReadFile(dir / "x.txt");
  }

  test::TempDir libs;
  test::TempDir out;
  test::TempDir scratch;
};

TEST_F(Gds2txtTest, StdoutCarriesTheEngineBytes) {
  for (bool phonetic : {true, false}) {
    Outcome o = RunTool(scratch, std::string(phonetic ? "" : "-n ") + "-c -q " + Q(libs / "a.gds") +
                                     " " + Q(libs / "b.gds"));
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, EngineBytes("a.gds", phonetic) + EngineBytes("b.gds", phonetic));
  }
}

TEST_F(Gds2txtTest, AppendFollowsArgumentOrder) {
  WriteFile(out / kSharedExportName, "kept\r\n");
  Outcome o = RunTool(scratch, "-a -d " + Q(out.path()) + " " + Q(libs / "a.gds") + " " +
                                   Q(libs / "b.gds") + " " + Q(libs / "a.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  std::string a = EngineBytes("a.gds", true), b = EngineBytes("b.gds", true);
  EXPECT_EQ(ReadFile(out / kSharedExportName), "kept\r\n" + a + b + a);
  // One summary line per FILE, naming source, target and entries.
  EXPECT_EQ(Count(o.err, "\n"), 3u) << o.err;
  EXPECT_NE(o.err.find(libs / "b.gds"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(out / kSharedExportName), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(": 2 entries"), std::string::npos) << o.err;
}

TEST_F(Gds2txtTest, OwnNamePerFile) {
  WriteFile(libs / "list.gd", kLibA);
  WriteFile(out / "a.txt", "an older export that is replaced");
  Outcome o =
      RunTool(scratch, "-d " + Q(out.path()) + " " + Q(libs / "a.gds") + " " + Q(libs / "list.gd"));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(ReadFile(out / "a.txt"), EngineBytes("a.gds", true));
  EXPECT_EQ(ReadFile(out / "listtxt"), EngineBytes("a.gds", true));
  EXPECT_FALSE(FileExists(out / kSharedExportName));
}

#ifdef _WIN32
// Typed paths may use forward slashes; on Windows they separate too, so the
// target is named after the file, not after the whole path.
TEST_F(Gds2txtTest, ForwardSlashesInFileArgument) {
  std::string file = libs / "a.gds";
  for (char& c : file) {
    if (c == '\\') c = '/';
  }
  Outcome o = RunTool(scratch, "-q -d " + Q(out.path()) + " " + Q(file));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(ReadFile(out / "a.txt"), EngineBytes("a.gds", true));
}
#endif

TEST_F(Gds2txtTest, UsageErrors) {
  struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"unknown short option", "-x a.gds"},
      {"unknown long option", "--colour a.gds"},
      {"-d without its folder", "-d"},
      {"--from without a name", "-u --from"},
      {"no FILE", "-a -q"},
      {"unknown code page", "-u --from KOI8-R a.gds"},
      {"value given to a flag", "--quiet=yes a.gds"},
      {"value given to --help", "--help=x"},
      {"value given to --version", "--version=1"},
      {"empty folder", "-d \"\" a.gds"},
      {"standard output and append", "-c -a a.gds"},
      {"Anki and CSV at once", "--anki --csv a.gds"},
      {"a deck without Anki", "--deck words a.gds"},
      {"Mnemosyne and CSV at once", "--mnemosyne --csv a.gds"},
      {"a dictionary on standard output", "--stardict -c a.gds"},
#ifndef _WIN32  // there the command line is wide text
      {"a deck name that is not UTF-8", "--anki --deck \"$(printf '\\306\\273\\271\\373')\" a.gds"},
#endif
  };
  for (const Case& c : cases) {
    Outcome o = RunTool(scratch, "-d " + Q(out.path()) + " " + c.args);
    EXPECT_EQ(o.exit, 2) << c.name;
    EXPECT_NE(o.err.find("--help"), std::string::npos) << c.name << ": " << o.err;
    EXPECT_TRUE(std::filesystem::is_empty(out.path())) << c.name;
  }
}

// A long option may be cut to any start that belongs to it alone; a start
// of several is refused, naming them.
TEST_F(Gds2txtTest, LongOptionsCutShort) {
  const std::string a = Q(libs / "a.gds"), b = Q(libs / "b.gds"), dir = Q(out.path());
  // All that a command line does: its status, its output, its messages and
  // the files it leaves in out (where a misread one writes, not the desktop).
  auto effect = [&](const std::string& args) {
    std::filesystem::remove_all(test::SystemPath(out.path()));
    std::filesystem::create_directory(test::SystemPath(out.path()));
    Outcome o = RunTool(scratch, "-d " + dir + " " + args);
    std::string seen = std::to_string(o.exit) + "\nout: " + o.out + "\nerr: " + o.err;
    for (const std::string& name : test::FolderEntries(out.path())) {
      seen += "\n" + name + ": " + ReadFile(out / name);
    }
    return std::make_pair(o.exit, seen);
  };
  struct Same {
    const char* name;
    std::string typed;
    std::string meant;
  } const same[] = {
      {"exact names", "--no-phonetic --quiet --stdout " + a, "-n -q -c " + a},
      {"cut flags", "--no-ph --qui --std " + a, "-n -q -c " + a},
      {"the shortest starts that are one name's", "--n --q --std " + a, "-n -q -c " + a},
      {"a cut name, its value inline", "--fr=BIG5 -qc " + a, "--from BIG5 -q -c " + a},
      {"a cut name, its value after it", "--fr BIG5 -qc " + a, "--from BIG5 -q -c " + a},
      {"a cut name, its UTF-8 value inline", "--an --de=英语::四级 -qc " + b,
       "--anki --deck 英语::四级 -q -c " + b},
      {"cut names that write files", "--app --di " + dir + " " + a + " " + b, "-a " + a + " " + b},
      {"cut --help", "--he", "--help"},
      {"cut --version", "--vers", "--version"},
  };
  for (const Same& c : same) {
    const auto [exit, typed] = effect(c.typed);
    EXPECT_EQ(exit, 0) << c.name << ": " << typed;
    EXPECT_EQ(typed, effect(c.meant).second) << c.name;
  }
  struct Refused {
    const char* name;
    std::string args;
    std::string says;  // after "gds2txt: "
  } const refused[] = {
      {"a start of --dir and --deck", "--d " + dir + " " + a,
       "option '--d' is ambiguous; possibilities: '--dir' '--deck'"},
      {"the same, its value inline", "--d=" + dir + " " + a,
       "option '--d' is ambiguous; possibilities: '--dir' '--deck'"},
      {"a start of --stdout and --stardict", "--st " + a,
       "option '--st' is ambiguous; possibilities: '--stdout' '--stardict'"},
      {"a start of --append and --anki", "--a " + a,
       "option '--a' is ambiguous; possibilities: '--append' '--anki'"},
      {"longer than the name", "--quiets " + a, "unknown option '--quiets'"},
      {"a cut flag given a value", "--qu=yes " + a, "option '--quiet' takes no value"},
      {"a cut name without its value", "-c " + a + " --fr", "option '--from' needs an argument"},
      {"a short option without its value", a + " -d", "option '-d' needs an argument"},
  };
  for (const Refused& c : refused) {
    const auto [exit, seen] = effect(c.args);
    EXPECT_EQ(exit, 2) << c.name;
    EXPECT_EQ(seen, "2\nout: \nerr: gds2txt: " + c.says +
                        "\nTry 'gds2txt --help' for more information.\n")
        << c.name;
  }
}

// FILEs and options mix in any order and the FILEs keep theirs, with
// POSIXLY_CORRECT set or not; after "--" every argument is a FILE.
TEST_F(Gds2txtTest, FilesAndOptionsInAnyOrder) {
  WriteFile(libs / "-n", kLibB);  // a library named like an option
#ifdef _WIN32
  const auto run = [&](const std::string& args, const std::string& variable) {
    return RunTool(scratch, args, "", libs.path(),
                   variable.empty() ? std::vector<std::string>{} : std::vector{variable});
  };
  const std::string posixlyCorrect = "POSIXLY_CORRECT=1";
#else
  const auto run = [&](const std::string& args, const std::string& variable) {
    return RunTool(scratch, args, "", "cd " + Q(libs.path()) + " && " + variable);
  };
  const std::string posixlyCorrect = "POSIXLY_CORRECT=1 ";
#endif
  const std::string a = EngineBytes("a.gds", true), b = EngineBytes("b.gds", true);
  const std::string aShort = EngineBytes("a.gds", false), bShort = EngineBytes("b.gds", false);
  struct Case {
    const char* name;
    std::string args;  // run in libs, after -d out (nothing on the desktop if misread)
    int exit;
    std::string out;
    std::string err;  // how standard error begins; empty: it stays empty
  } const cases[] = {
      {"options after the FILEs", "a.gds -n b.gds -q -c", 0, aShort + bShort, ""},
      {"FILEs after the options", "-nqc b.gds a.gds", 0, bShort + aShort, ""},
      {"after --, a FILE named -n", "-q -c -- -n a.gds", 0, b + a, ""},
      {"after --, a second -- too", "-qc -- a.gds -- -n", 1, a + b, "gds2txt: --: cannot read"},
  };
  for (const std::string& env : {std::string(), posixlyCorrect}) {
    for (const Case& c : cases) {
      Outcome o = run("-d " + Q(out.path()) + " " + c.args, env);
      EXPECT_EQ(o.exit, c.exit) << env << c.name << ": " << o.err;
      EXPECT_EQ(o.out, c.out) << env << c.name;
      EXPECT_EQ(test::FolderEntries(out.path()), std::vector<std::string>{}) << env << c.name;
      if (c.err.empty()) {
        EXPECT_EQ(o.err, "") << env << c.name;
      } else {
        EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << env << c.name << ": " << o.err;
      }
    }
  }
}

// Each failing FILE is reported, its name first, creates and changes
// nothing, and does not stop the FILEs after it.
TEST_F(Gds2txtTest, FailingFilesAreReportedAndTouchNothing) {
  std::filesystem::create_directory(test::SystemPath(libs / "folder.gds"));
  WriteFile(out / "words.txt", kLibA);  // a source whose own-name target is itself
  WriteFile(libs / "blocked.gds", kLibA);
  std::filesystem::create_directory(test::SystemPath(out / "blocked.txt"));
  struct Case {
    const char* name;
    std::string options;
    std::string file;
    std::string says;     // after "gds2txt: FILE: "
    std::string created;  // must not appear
  } cases[] = {
      {"missing FILE", "", libs / "none.gds", "cannot read: ", out / "none.txt"},
      {"folder with no library as FILE", "", libs / "folder.gds",
       "is a folder with no library (.gds) in it", out / "folder.txt"},
      {"missing FILE, append", "-a ", libs / "none.gds", "cannot read: ", out / kSharedExportName},
      {"target is the source", "", out / "words.txt", "its target is the file itself", ""},
      {"a folder at the target path", "", libs / "blocked.gds",
       "cannot write " + out / "blocked.txt" + ": it is a folder, not a file", ""},
  };
  for (const Case& c : cases) {
    const std::string args = c.options + "-d " + Q(out.path()) + " " + Q(c.file);
    Outcome o = RunTool(scratch, args);
    EXPECT_EQ(o.exit, 1) << c.name;
    EXPECT_EQ(o.err.rfind("gds2txt: " + c.file + ": " + c.says, 0), 0u) << c.name << ": " << o.err;
    if (!c.created.empty()) {
      EXPECT_FALSE(FileExists(c.created)) << c.name;
    }
    EXPECT_EQ(ReadFile(out / "words.txt"), kLibA) << c.name;
    // A good FILE after it is still converted, and the status stays 1.
    o = RunTool(scratch, args + " " + Q(libs / "b.gds"));
    EXPECT_EQ(o.exit, 1) << c.name;
    EXPECT_NE(o.err.find(libs / "b.gds" + " -> "), std::string::npos) << c.name << ": " << o.err;
  }
}

// Every FILE's target is known before anything is written: no FILE's export
// lands on another FILE of the command, nor on an earlier FILE's export.
TEST_F(Gds2txtTest, BatchNeverHarmsItsOwnFiles) {
  const std::string shared(kSharedExportName);
  struct Case {
    const char* name;
    std::string options;
    std::vector<std::string> files;  // all libraries, in the folder converted into
    std::vector<std::string> says;   // each message names both files
    std::string target;              // holds the first FILE's export afterwards, if set
  } const cases[] = {
      {"a library ending in .txt", "", {"foo.gds", "foo.txt"}, {"foo.gds", "foo.txt"}, ""},
      {"the same, the other way round", "", {"foo.txt", "foo.gds"}, {"foo.gds", "foo.txt"}, ""},
      {"the shared file as a FILE", "-a ", {"a.gds", shared}, {"a.gds", shared}, ""},
      {"names cut to one target", "", {"a.b", "ab"}, {"ab", "a.b"}, "txt"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
#ifndef _WIN32  // one file on Windows, where names have no case
  all.push_back(
      {"names that differ in the cut bytes", "", {"w.gds", "w.GDS"}, {"w.GDS", "w.gds"}, "w.txt"});
#endif
  for (const Case& c : all) {
    test::TempDir dir;
    std::string args = c.options + "-d " + Q(dir.path());
    // Each library is told apart by its only word.
    auto library = [](std::size_t i) {
      std::string word = "lib";
      word += std::to_string(i);
      return MakeLibrary({MakeRecord(word, "", "")});
    };
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      WriteFile(dir / c.files[i], library(i));
      args += ' ';
      args += Q(dir / c.files[i]);
    }
    Outcome o = RunTool(scratch, args);
    EXPECT_EQ(o.exit, 1) << c.name;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      if (c.files[i] == c.target) continue;
      EXPECT_EQ(ReadFile(dir / c.files[i]), library(i))
          << c.name << ": " << c.files[i] << " changed";
    }
    const std::string refused = "gds2txt: " + dir / c.says[0] + ": its target ";
    EXPECT_NE(o.err.find(refused), std::string::npos) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(dir / c.says[1]), std::string::npos) << c.name << ": " << o.err;
    if (!c.target.empty()) {
      EXPECT_EQ(ReadFile(dir / c.target), "lib0	//\r\n") << c.name;
    }
  }
}

#ifndef _WIN32  // needs /proc and a file size limit
// A run that fails once it has begun leaves its target as it was.
TEST_F(Gds2txtTest, FailedRunLeavesTargetAsItWas) {
  const std::string earlier = "an earlier export\r\n";
  WriteFile(libs / "large.gds", LargeLibrary(100000));
  struct Case {
    const char* name;
    std::string envPrefix;
    std::string options;
    std::string file;
    std::string target;  // in out
    std::string says;
  } cases[] = {
      {"read error, own name", "", "", "/proc/self/mem", "txt", "read error after 0 entries"},
      {"read error, append", "", "-a ", "/proc/self/mem", std::string(kSharedExportName),
       "read error after 0 entries"},
      // A file size limit fails the writes part of the way, as a full disk.
      {"disk full, append", "ulimit -f 512; ", "-a ", libs / "large.gds",
       std::string(kSharedExportName), "cannot write "},
      {"disk full, own name", "ulimit -f 512; ", "", libs / "large.gds", "large.txt",
       "cannot write "},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    WriteFile(dir / c.target, earlier);
    Outcome o =
        RunTool(scratch, c.options + "-d " + Q(dir.path()) + " " + Q(c.file), "", c.envPrefix);
    EXPECT_EQ(o.exit, 1) << c.name;
    EXPECT_NE(o.err.find("gds2txt: " + c.file + ": " + c.says), std::string::npos)
        << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(dir / c.target + " is as it was"), std::string::npos)
        << c.name << ": " << o.err;
    EXPECT_EQ(ReadFile(dir / c.target), earlier) << c.name;
    EXPECT_EQ(test::FolderEntries(dir.path()), std::vector<std::string>{c.target}) << c.name;
  }
}
#endif

// A folder that cannot take the exports stops every FILE, and each says so.
TEST_F(Gds2txtTest, MissingTargetFolderIsReportedPerFile) {
  const std::string nowhere = out / "nowhere";
  Outcome o = RunTool(scratch, "-d " + Q(nowhere) + " " + Q(libs / "a.gds") + " " +
                                   Q(libs / "b.gds") + " " + Q(libs / "none.gds"));
  EXPECT_EQ(o.exit, 1);
  for (const char* file : {"a.gds", "b.gds"}) {
    EXPECT_NE(o.err.find("gds2txt: " + libs / file + ": cannot write into " + nowhere +
                         ": no such folder\n"),
              std::string::npos)
        << o.err;
  }
  // The missing library is reported for what it is.
  EXPECT_NE(o.err.find("gds2txt: " + libs / "none.gds" + ": cannot read"), std::string::npos);
  EXPECT_FALSE(FileExists(nowhere));
}

TEST_F(Gds2txtTest, FailedWriteIsExitOneWithoutSummary) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  Outcome o = RunTool(scratch, "-c " + Q(libs / "a.gds"), "/dev/full");
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find("gds2txt: " + libs / "a.gds" + ": cannot write standard output: "),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find(" -> "), std::string::npos) << o.err;
}

TEST_F(Gds2txtTest, Utf8DecodesAndCountsInvalidBytes) {
  WriteFile(libs / "gbk.gds",
            MakeLibrary({MakeRecord(kGbkApple, "", kGbkFruit), MakeRecord("a\xFF"
                                                                          "b",
                                                                          "", "\x81")}));
  // --from alone means UTF-8 too.
  for (const char* option : {"-u", "--from GBK"}) {
    Outcome o = RunTool(scratch, std::string(option) + " -q -n -c " + Q(libs / "gbk.gds") + " " +
                                     Q(libs / "a.gds"));
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.out.substr(0, 26),
              "苹果\t水果\r\na\xEF\xBF\xBD"
              "b\t\xEF\xBF\xBD\r\n")
        << option;
    // Counted for the FILE that holds them, and only there.
    EXPECT_EQ(o.err, "gds2txt: " + libs / "gbk.gds" + ": 2 invalid GBK bytes written as U+FFFD\n")
        << option;
  }
}

// A dictionary is a folder of its own, made whole or not at all: an earlier
// one is replaced, a folder that holds anything else is not, and nothing is
// left beside it.
TEST_F(Gds2txtTest, StarDictFolderWholeOrNotAtAll) {
  const std::string dictionary = out / "a";
  const std::vector<std::string> files = {"a.dict", "a.idx", "a.ifo"};
  auto in = [&](const char* name) { return dictionary + "/" + name; };
  Outcome o = RunTool(scratch, "--stardict -d " + Q(out.path()) + " " + Q(libs / "a.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, libs / "a.gds" + " -> " + dictionary + ": 2 entries\n");
  EXPECT_EQ(test::FolderEntries(out.path()), std::vector<std::string>{"a"});
  EXPECT_EQ(test::FolderEntries(dictionary), files);
  EXPECT_NE(ReadFile(in("a.ifo")).find("\nbookname=a\n"), std::string::npos);

  // Replaced by the next one, with a reader's cache of the old one.
  WriteFile(in("a.idx.oft"), "a cache of the old index");
  WriteFile(libs / "a.gds", MakeLibrary({MakeRecord("pear", "", "x"), MakeRecord("", "", "y"),
                                         MakeRecord("pear", "", "z")}));
  o = RunTool(scratch, "--stardict -d " + Q(out.path()) + " " + Q(libs / "a.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, libs / "a.gds" + " -> " + dictionary +
                       ": 1 entry, 1 empty entry left out, 1 entry merged into another of the "
                       "same word\n");
  EXPECT_EQ(test::FolderEntries(out.path()), std::vector<std::string>{"a"});
  EXPECT_EQ(test::FolderEntries(dictionary), files);
  EXPECT_EQ(ReadFile(in("a.dict")), std::string("mx\nz\0", 5));
  const std::string made = ReadFile(in("a.ifo"));

  // A folder that holds anything else is not replaced.
  WriteFile(in("notes.txt"), "mine");
  o = RunTool(scratch,
              "--stardict -d " + Q(out.path()) + " " + Q(libs / "b.gds") + " " + Q(libs / "a.gds"));
  EXPECT_EQ(o.exit, 1) << o.err;
  EXPECT_NE(o.err.find("gds2txt: " + libs / "a.gds" + ": cannot write into " + dictionary +
                       ": it holds notes.txt, which is no part of a dictionary; not replaced"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(test::FolderEntries(out.path()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadFile(in("notes.txt")), "mine");
  EXPECT_EQ(ReadFile(in("a.ifo")), made);

  // A file where the folder would be is not replaced either.
  WriteFile(out / "c", "a file");
  WriteFile(libs / "c.gds", kLibB);
  o = RunTool(scratch, "--stardict -d " + Q(out.path()) + " " + Q(libs / "c.gds"));
  EXPECT_EQ(o.exit, 1) << o.err;
  EXPECT_EQ(o.err,
            "gds2txt: " + libs / "c.gds" + ": cannot write into " + out / "c" + ": not a folder\n");
  EXPECT_EQ(ReadFile(out / "c"), "a file");
}

// With -a, one dictionary to which each library adds its words: merged
// with the entries already there (one of an earlier version, with a type
// sequence, too), written whole and swapped into place. One that holds
// definitions of another kind is not replaced.
TEST_F(Gds2txtTest, StarDictAppended) {
  const std::string dictionary = out / "导出的单词库";
  auto in = [&](const std::string& suffix) { return dictionary + "/导出的单词库" + suffix; };
  auto entry = [](const std::string& word, std::uint32_t offset, std::uint32_t size) {
    std::string e = word + '\0';
    for (std::uint32_t n : {offset, size}) {
      for (int shift = 24; shift >= 0; shift -= 8) e.push_back(static_cast<char>(n >> shift));
    }
    return e;
  };
  WriteFile(libs / "c.gds", MakeLibrary({MakeRecord("apple", "", "y"), MakeRecord("fig", "f", "z"),
                                         MakeRecord("only", "", "")}));
  const std::string args = "--stardict -a -n -d " + Q(out.path()) + " ";
  Outcome o = RunTool(scratch, args + Q(libs / "b.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, libs / "b.gds" + " -> " + dictionary + ": 1 entry, 1 empty entry left out\n");
  EXPECT_EQ(test::FolderEntries(out.path()), std::vector<std::string>{"导出的单词库"});
  EXPECT_EQ(ReadFile(in(".dict")), std::string("mx\0", 3));
  EXPECT_NE(ReadFile(in(".ifo")).find("\nbookname=导出的单词库\n"), std::string::npos);

  // An earlier version's dictionary: its type sequence, no type letters.
  WriteFile(in(".ifo"),
            "StarDict's dict ifo file\nversion=2.4.2\nwordcount=1\nidxfilesize=13\n"
            "bookname=导出的单词库\nsametypesequence=tm\n");
  WriteFile(in(".idx"), entry("apple", 0, 10));
  WriteFile(in(".dict"), std::string("'aepl\0n. a", 10));
  o = RunTool(scratch, "--stardict -a -d " + Q(out.path()) + " " + Q(libs / "c.gds") + " " +
                           Q(libs / "b.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, libs / "c.gds" + " -> " + dictionary +
                       ": 1 entry, 1 empty entry left out, 1 entry merged into another of the "
                       "same word\n" +
                       libs / "b.gds" + " -> " + dictionary +
                       ": 1 entry, 1 empty entry left out\n");
  EXPECT_EQ(
      test::FolderEntries(dictionary),
      (std::vector<std::string>{"导出的单词库.dict", "导出的单词库.idx", "导出的单词库.ifo"}));
  const std::string apple("t'aepl\0mn. a\ny\0", 15), fig("tf\0mz\0", 6), b("mx\0", 3);
  EXPECT_EQ(ReadFile(in(".dict")), apple + b + fig);
  EXPECT_EQ(ReadFile(in(".idx")), entry("apple", 0, 15) + entry("b", 15, 3) + entry("fig", 18, 6));
  EXPECT_NE(ReadFile(in(".ifo")).find("\nwordcount=3\n"), std::string::npos);

  // Definitions of another kind (HTML) are not read back: nothing changes.
  WriteFile(in(".ifo"), "StarDict's dict ifo file\nversion=2.4.2\nsametypesequence=h\n");
  o = RunTool(scratch, args + Q(libs / "b.gds"));
  EXPECT_EQ(o.exit, 1) << o.err;
  EXPECT_NE(o.err.find("it holds definitions of the types h, not phonetic and meaning"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(ReadFile(in(".dict")), apple + b + fig);
}

#ifndef _WIN32
// A library named in its code page (a name from a Windows archive) gives a
// dictionary named in UTF-8, its folder and files as its bookname, so that
// every reader loads it; the default export keeps the name's bytes.
TEST_F(Gds2txtTest, StarDictNameDecoded) {
  struct Case {
    std::string stem;
    std::string options;
    std::string bookname;
  } cases[] = {
      {kGbkApple, "", "苹果"},
      {kGbkApple + "\xFF", "", "苹果\xEF\xBF\xBD"},
      {"\xAA\x47", "--from big5", "果"},  // in Big5
      {"苹果", "", "苹果"},               // already UTF-8
  };
  for (const Case& c : cases) {
    WriteFile(libs / (c.stem + ".gds"), kLibB);
    Outcome o = RunTool(scratch, c.options + " -q --stardict -d " + Q(out.path()) + " " +
                                     Q(libs / (c.stem + ".gds")));
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(test::FolderEntries(out.path()), std::vector<std::string>{c.bookname});
    EXPECT_EQ(
        test::FolderEntries(out / c.bookname),
        (std::vector<std::string>{c.bookname + ".dict", c.bookname + ".idx", c.bookname + ".ifo"}));
    EXPECT_NE(ReadFile(out / (c.bookname + "/" + c.bookname + ".ifo"))
                  .find("\nbookname=" + c.bookname + "\n"),
              std::string::npos)
        << c.bookname;
    std::filesystem::remove_all(out / c.bookname);
    o = RunTool(scratch, c.options + " -q -d " + Q(out.path()) + " " + Q(libs / (c.stem + ".gds")));
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(test::FolderEntries(out.path()), std::vector<std::string>{c.stem + ".txt"});
    std::filesystem::remove(out / (c.stem + ".txt"));
  }
}
#endif

#ifndef _WIN32
// Everything under folder, hidden names too: each path with its bytes, a
// link's target, or its mode and owner.
std::map<std::string, std::string> Tree(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    struct stat st;
    lstat(path.c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (it->is_symlink()) {
      what += "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      what += ReadFile(path);
    }
    tree[path.substr(folder.size())] = what;
  }
  return tree;
}

// A dictionary folder is replaced only when it holds nothing but the
// dictionary's own files, none of them the library converted, and is no
// link; otherwise nothing changes.
TEST_F(Gds2txtTest, StarDictFolderRefusals) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string source;
    std::string error;
  } cases[] = {
      {"the library inside the folder",
       [&] {
         fs::create_directory(out / "words");
         WriteFile(out / "words/words.ifo", kLibA);
       },
       out / "words/words.ifo",
       "gds2txt: " + out / "words/words.ifo" + ": its target " + out / "words" +
           " holds the file itself; refused, not replaced\n"},
      {"a folder named as a dictionary file",
       [&] {
         fs::create_directories(out / "a/a.dict");
         WriteFile(out / "a/a.dict/notes.txt", "mine");
       },
       libs / "a.gds",
       "gds2txt: " + libs / "a.gds" + ": cannot write into " + out / "a" +
           ": it holds a.dict, which is not a file of a dictionary; not replaced\n"},
      {"a link named as a dictionary file",
       [&] {
         fs::create_directory(out / "a");
         WriteFile(out / "mine.txt", "mine");
         fs::create_symlink(out / "mine.txt", out / "a/a.ifo");
       },
       libs / "a.gds",
       "gds2txt: " + libs / "a.gds" + ": cannot write into " + out / "a" +
           ": it holds a.ifo, which is not a file of a dictionary; not replaced\n"},
      {"a link to a folder",
       [&] {
         fs::create_directory(out / "real");
         WriteFile(out / "real/a.ifo", "old");
         fs::create_directory_symlink(out / "real", out / "a");
       },
       libs / "a.gds",
       "gds2txt: " + libs / "a.gds" + ": cannot write into " + out / "a" +
           ": it is a symbolic link; refused, so that the link stays (use -d the folder it leads "
           "to)\n"},
      {"a link to nowhere", [&] { fs::create_symlink(out / "gone", out / "a"); }, libs / "a.gds",
       "gds2txt: " + libs / "a.gds" + ": cannot write into " + out / "a" +
           ": it is a symbolic link; refused, so that the link stays (use -d the folder it leads "
           "to)\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(out.path());
    fs::create_directory(out.path());
    c.make();
    const auto before = Tree(out.path());
    Outcome o = RunTool(scratch, "--stardict -d " + Q(out.path()) + " " + Q(c.source));
    EXPECT_EQ(o.exit, 1) << c.name;
    EXPECT_EQ(o.err, c.error) << c.name;
    EXPECT_EQ(Tree(out.path()), before) << c.name;
  }
}

// A dictionary folder keeps its modes, and for root its owner; another
// user's, or one the user may not write, is refused.
TEST_F(Gds2txtTest, StarDictFolderOwnerAndModes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  namespace fs = std::filesystem;
  const std::string dictionary = out / "a";
  auto make = [&](mode_t folderMode, mode_t fileMode, uid_t owner) {
    fs::remove_all(dictionary);
    fs::create_directory(dictionary);
    for (const char* name : {"a.ifo", "a.idx", "a.dict"}) {
      WriteFile(dictionary + "/" + name, "old");
      ASSERT_EQ(chmod((dictionary + "/" + name).c_str(), fileMode), 0);
      ASSERT_EQ(chown((dictionary + "/" + name).c_str(), owner, owner), 0);
    }
    ASSERT_EQ(chmod(dictionary.c_str(), folderMode), 0);
    ASSERT_EQ(chown(dictionary.c_str(), owner, owner), 0);
  };
  auto stat_of = [](const std::string& path) {
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
  };

  // Root replaces a private one of nobody's: still private, still nobody's.
  make(0700, 0600, 65534);
  Outcome o = RunTool(scratch, "-q --stardict -d " + Q(out.path()) + " " + Q(libs / "a.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(test::FolderEntries(out.path()), std::vector<std::string>{"a"});
  EXPECT_EQ(stat_of(dictionary).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(dictionary).st_uid, 65534u);
  for (const char* name : {"a.ifo", "a.idx", "a.dict"}) {
    const struct stat st = stat_of(dictionary + "/" + name);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_uid, 65534u) << name;
    EXPECT_EQ(st.st_gid, 65534u) << name;
  }
  EXPECT_NE(ReadFile(dictionary + "/a.ifo"), "old");

  // Nobody, in a folder everyone may write, neither takes over root's nor
  // replaces a read-only one of its own.
  ASSERT_EQ(chmod(out.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(libs.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((libs / "a.gds").c_str(), 0644), 0);
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
  struct Case {
    const char* name;
    mode_t folderMode;
    uid_t owner;
    std::string error;
  } cases[] = {
      {"root's", 0777, 0,
       "cannot replace " + dictionary +
           ": it belongs to another user, and replacing it would make it yours"},
      {"read-only", 0555, 65534, "cannot replace " + dictionary + ": it is read-only"},
  };
  for (const Case& c : cases) {
    make(c.folderMode, 0644, c.owner);
    const auto before = Tree(out.path());
    o = RunTool(scratch, "-q --stardict -d " + Q(out.path()) + " " + Q(libs / "a.gds"), "", nobody);
    EXPECT_EQ(o.exit, 1) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find("gds2txt: " + libs / "a.gds" + ": " + c.error), std::string::npos)
        << c.name << ": " << o.err;
    EXPECT_EQ(Tree(out.path()), before) << c.name;
  }
}

// A file put into the dictionary folder while the new dictionary is made
// is not lost: the folder is looked at again just before it is replaced.
TEST_F(Gds2txtTest, StarDictFolderCheckedAgainBeforeTheSwap) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string dictionary = out / "a";
  ASSERT_EQ(RunTool(scratch, "-q --stardict -d " + Q(out.path()) + " " + Q(libs / "a.gds")).exit,
            0);
  const auto before = Tree(out.path());
  // Stopped once its new folder is made.
  test::Program p({"-q", "--stardict", "-d", out.path(), libs / "a.gds"}, scratch / "err", -1,
                  {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-o", "/dev/null", "-e",
                   "inject=mkdir:signal=SIGSTOP:when=1"});
  // Once the folder is there it goes no further than the stop.
  ASSERT_TRUE(test::WaitUntil([&] { return test::FolderEntries(out.path()).size() == 2; }));
  WriteFile(dictionary + "/notes.txt", "mine");
  // Under strace, a SIGCONT may come before the stop it is to end.
  ASSERT_TRUE(test::WaitUntil([&] {
    std::string children;
    try {
      children = ReadFile("/proc/" + std::to_string(p.pid()) + "/task/" + std::to_string(p.pid()) +
                          "/children");
    } catch (...) {
      return false;
    }
    if (const int tracee = std::atoi(children.c_str()); tracee > 0) kill(tracee, SIGCONT);
    return children.empty();
  }));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(ReadFile(scratch / "err"), "gds2txt: " + libs / "a.gds" + ": cannot write into " +
                                           dictionary +
                                           ": it holds notes.txt, which is no part of a "
                                           "dictionary; not replaced\n");
  auto after = Tree(out.path());
  EXPECT_EQ(after.erase("/a/notes.txt"), 1u);
  EXPECT_EQ(after, before);
}

// Killed at any rename, a dictionary is at its name, whole: the old one or
// the new one. Where the file system cannot swap two names, the old way
// still replaces it.
TEST_F(Gds2txtTest, StarDictKilledAtEachRename) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string dictionary = out / "a";
  const std::string args = "-q --stardict -d " + Q(out.path()) + " ";
  WriteFile(libs / "a.gds", kLibB);
  ASSERT_EQ(RunTool(scratch, args + Q(libs / "a.gds")).exit, 0);
  WriteFile(libs / "a.gds", MakeLibrary({MakeRecord("pear", "", "x")}));
  const std::string oldIfo = ReadFile(dictionary + "/a.ifo");
  const std::vector<std::string> files = {"a.dict", "a.idx", "a.ifo"};
  for (int when = 1;; ++when) {
    ASSERT_LT(when, 20);
    WriteFile(dictionary + "/a.ifo", oldIfo);
    Outcome o = RunTool(scratch, args + Q(libs / "a.gds"), "",
                        "ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e "
                        "inject=rename,renameat,renameat2:signal=" +
                            std::string("SIGKILL:when=") + std::to_string(when) + " ");
    EXPECT_EQ(test::FolderEntries(dictionary), files) << when;
    if (o.exit == 0) {
      EXPECT_NE(ReadFile(dictionary + "/a.ifo"), oldIfo);
      break;
    }
    EXPECT_EQ(ReadFile(dictionary + "/a.ifo"), oldIfo) << when;
    // The new one, unfinished, is all that is left beside it.
    for (const std::string& name : test::FolderEntries(out.path())) {
      if (name != "a") std::filesystem::remove_all(out / name);
    }
  }
  WriteFile(dictionary + "/a.ifo", oldIfo);
  Outcome o = RunTool(scratch, args + Q(libs / "a.gds"), "",
                      "ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e "
                      "inject=renameat2:error=EINVAL:when=1 ");
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(test::FolderEntries(out.path()), std::vector<std::string>{"a"});
  EXPECT_EQ(test::FolderEntries(dictionary), files);
  EXPECT_NE(ReadFile(dictionary + "/a.ifo"), oldIfo);

  // An old folder that cannot be removed is named, not left unsaid.
  o = RunTool(scratch, args + Q(libs / "a.gds"), "",
              "ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e inject=rmdir:error=EBUSY ");
  EXPECT_EQ(o.exit, 0) << o.err;
  const std::vector<std::string> entries = test::FolderEntries(out.path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(o.err, "gds2txt: " + libs / "a.gds" +
                       ": warning: the old dictionary could not be removed; it is left at " +
                       out / entries[0] + "\n");
  EXPECT_EQ(test::FolderEntries(out / entries[0]), std::vector<std::string>{});
}
#endif

// A shared file keeps one kind of line: appending another program's lines,
// or CSV of other columns, is refused and leaves it as it was.
TEST_F(Gds2txtTest, AppendKeepsOneKindOfLine) {
  struct Case {
    const char* first;
    const char* then;
    std::string error;  // empty: appended
  } cases[] = {
      {"-u", "--mnemosyne",
       "holds 2-column tab-separated lines; this run writes 3-column Mnemosyne lines"},
      {"--mnemosyne", "--anki", "holds 3-column tab-separated lines; this run writes Anki notes"},
      {"--mnemosyne", "-u -n",
       "holds 3-column tab-separated lines; this run writes export lines (the word, a TAB, the "
       "rest)"},
      {"--anki", "-u",
       "holds Anki notes; this run writes export lines (the word, a TAB, the rest)"},
      {"-u", "--anki", "holds 2-column tab-separated lines; this run writes Anki notes"},
      {"--csv", "--csv -n", "holds 3-column CSV; this run writes 2-column CSV"},
      {"--csv -n", "--csv", "holds 2-column CSV; this run writes 3-column CSV"},
      {"--mnemosyne", "--mnemosyne -n",
       "holds 3-column tab-separated lines; this run writes 2-column Mnemosyne lines"},
      {"--mnemosyne", "--mnemosyne", ""},
      {"--mnemosyne -n", "-u -n", ""},
      {"-u", "-u -n", ""},
      {"--csv", "--csv", ""},
      {"--anki", "--anki -n", ""},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.first) + " then " + c.then;
    const bool csv = std::string(c.first).starts_with("--csv");
    test::TempDir dir;
    const std::string shared =
        csv ? dir / (std::string(kSharedExportStem) + "csv") : dir / kSharedExportName;
    const std::string args = " -q -a -d " + Q(dir.path()) + " " + Q(libs / "b.gds");
    ASSERT_EQ(RunTool(scratch, c.first + args).exit, 0) << name;
    const std::string before = ReadFile(shared);
    Outcome o = RunTool(scratch, c.then + args);
    if (c.error.empty()) {
      EXPECT_EQ(o.exit, 0) << name << ": " << o.err;
      EXPECT_GT(ReadFile(shared).size(), before.size()) << name;
      continue;
    }
    EXPECT_EQ(o.exit, 1) << name;
    EXPECT_EQ(o.err, "gds2txt: " + libs / "b.gds" + ": " + shared + " " + c.error +
                         "; refused, so that it keeps one kind of line (write elsewhere with -d "
                         "or without -a)\n")
        << name;
    EXPECT_EQ(ReadFile(shared), before) << name;
  }
}

// The Anki header and the CSV byte-order mark and header row go only into a
// target that is new or empty, and once onto standard output.
TEST_F(Gds2txtTest, HeadersOnlyOnNewOrEmptyTargets) {
  const std::string anki = "#separator:tab\r\n#html:false\r\n";
  const std::string csv = "\xEF\xBB\xBFword,phonetic,meaning\r\n";
  const std::string sharedCsv = out / (std::string(kSharedExportStem) + "csv");
  struct Case {
    const char* name;
    std::string options;
    std::string target;
    std::string expected;
  } cases[] = {
      {"Anki, appended twice", "--anki -a", out / kSharedExportName,
       anki + "b\t//x\r\ncut\t//\r\nb\t//x\r\ncut\t//\r\n"},
      {"Anki with a deck", "--anki --deck 英语::四级 -n -a", out / kSharedExportName,
       anki + "#deck:英语::四级\r\nb\tx\r\ncut\t\r\nb\tx\r\ncut\t\r\n"},
      {"CSV, appended twice: one mark, one header", "--csv -a", sharedCsv,
       csv + "b,,x\r\ncut,,\r\nb,,x\r\ncut,,\r\n"},
      {"CSV without the phonetic field", "--csv -n -a", sharedCsv,
       "\xEF\xBB\xBFword,meaning\r\nb,x\r\ncut,\r\nb,x\r\ncut,\r\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(test::SystemPath(c.target));
    std::string args = c.options + " -q -d " + Q(out.path()) + " " + Q(libs / "b.gds");
    EXPECT_EQ(RunTool(scratch, args).exit, 0) << c.name;
    EXPECT_EQ(RunTool(scratch, args).exit, 0) << c.name;
    EXPECT_EQ(ReadFile(c.target), c.expected) << c.name;
    // Standard output takes one header for both files.
    Outcome o = RunTool(scratch, c.options.substr(0, c.options.size() - 3) + " -q -c " +
                                     Q(libs / "b.gds") + " " + Q(libs / "b.gds"));
    EXPECT_EQ(o.out, c.expected) << c.name;
  }
  // Appending another library adds its rows under the one header.
  std::filesystem::remove(test::SystemPath(sharedCsv));
  const std::string twice = "--csv -q -a -d " + Q(out.path()) + " ";
  EXPECT_EQ(RunTool(scratch, twice + Q(libs / "b.gds")).exit, 0);
  EXPECT_EQ(RunTool(scratch, twice + Q(libs / "a.gds")).exit, 0);
  EXPECT_EQ(ReadFile(sharedCsv), csv +
                                     "b,,x\r\ncut,,\r\napple,'aepl,苹果\r\n"
                                     "make up,,\"in\nvent\"\r\n");
  // --from decodes for both formats.
  WriteFile(libs / "big5.gds",
            MakeLibrary({MakeRecord("\xC4\xAB\xAA\x47", "", "\xA4\xF4\xAA\x47")}));
  for (const char* format : {"--csv", "--anki"}) {
    Outcome o =
        RunTool(scratch, std::string(format) + " --from BIG5 -n -q -c " + Q(libs / "big5.gds"));
    EXPECT_NE(o.out.find("蘋果"), std::string::npos) << format << ": " << o.out;
    EXPECT_NE(o.out.find("水果"), std::string::npos) << format << ": " << o.out;
  }
  // Per-source CSV targets end in "csv" instead of "txt".
  EXPECT_EQ(RunTool(scratch, "--csv -q -d " + Q(out.path()) + " " + Q(libs / "b.gds")).exit, 0);
  EXPECT_EQ(ReadFile(out / "b.csv"), csv + "b,,x\r\ncut,,\r\n");
}

#ifndef _WIN32
// What an importer gets back: each format is read with Python's csv module,
// and every field comes back exactly as its trimmed text, decoded.
TEST_F(Gds2txtTest, AnkiAndCsvReadBackExactly) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Field {
    std::string bytes;  // as the library holds it
    std::string text;   // what an importer must read
  };
  struct Row {
    const char* name;
    Field word, phonetic, meaning;
  } rows[] = {
      {"comma", {"apple", "apple"}, {"'aepl", "'aepl"}, {"n. apple, a fruit", "n. apple, a fruit"}},
      {"leading # and quotes", {"#tag", "#tag"}, {"", ""}, {"a \"q\" word", "a \"q\" word"}},
      {"tab in the word, LF in the meaning",
       {"tab\there", "tab\there"},
       {"p\"h", "p\"h"},
       {"line1\nline2", "line1\nline2"}},
      {"CR in the word, tab in the meaning", {"cr\rin", "cr\rin"}, {"", ""}, {"x\ty", "x\ty"}},
      {"Chinese", {kGbkApple, "苹果"}, {"", ""}, {kGbkFruit, "水果"}},
      {"invalid bytes",
       {"bad\xFF"
        "byte",
        "bad" + fffd + "byte"},
       {"\x81", fffd},
       {"ok", "ok"}},
      {"trimmed", {"  spaced  ", "spaced"}, {" p ", "p"}, {"\t m\r\n", "m"}},
      {"empty", {"", ""}, {"", ""}, {"", ""}},
      {"# inside", {"a#b", "a#b"}, {"#", "#"}, {"#m", "#m"}},
  };
  std::vector<std::string> records;
  for (const Row& r : rows) {
    records.push_back(MakeRecord(r.word.bytes, r.phonetic.bytes, r.meaning.bytes));
  }
  WriteFile(libs / "mixed.gds", MakeLibrary(records));
  auto record = [](const std::vector<std::string>& fields) {
    std::string s;
    for (const std::string& f : fields) s += f + "\x1f";
    return s + "\x1e";
  };
  struct Format {
    const char* options;
    const char* kind;
    std::string target;
    std::string header;  // the first record, for CSV
    std::function<std::vector<std::string>(const Row&)> fields;
  } formats[] = {
      {"--anki", "anki", "mixed.txt", "",
       [](const Row& r) {
         return std::vector<std::string>{r.word.text, "/" + r.phonetic.text + "/" + r.meaning.text};
       }},
      {"--anki -n", "anki", "mixed.txt", "",
       [](const Row& r) {
         return std::vector<std::string>{r.word.text, r.meaning.text};
       }},
      {"--csv", "csv", "mixed.csv", record({"word", "phonetic", "meaning"}),
       [](const Row& r) {
         return std::vector<std::string>{r.word.text, r.phonetic.text, r.meaning.text};
       }},
      {"--csv -n", "csv", "mixed.csv", record({"word", "meaning"}),
       [](const Row& r) {
         return std::vector<std::string>{r.word.text, r.meaning.text};
       }},
  };
  for (const Format& f : formats) {
    Outcome o = RunTool(
        scratch, std::string(f.options) + " -q -d " + Q(out.path()) + " " + Q(libs / "mixed.gds"));
    EXPECT_EQ(o.exit, 0) << f.options << ": " << o.err;
    const std::string parsed = scratch / "parsed";
    const std::string cmd =
        "python3 " + Q(READ_EXPORT_PY) + " " + f.kind + " " + Q(out / f.target) + " >" + Q(parsed);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Anki needs a note's first field: a record without a word is left out.
    auto kept = [&](const Row& r) { return f.kind != std::string("anki") || !r.word.text.empty(); };
    std::string expected = f.header;
    for (const Row& r : rows) {
      if (kept(r)) expected += record(f.fields(r));
    }
    const std::string got = ReadFile(parsed);
    EXPECT_EQ(got, expected) << f.options;
    // Row by row, to name the one that differs.
    std::size_t at = f.header.size();
    for (const Row& r : rows) {
      if (!kept(r)) continue;
      const std::string want = record(f.fields(r));
      EXPECT_EQ(got.substr(std::min(at, got.size()), want.size()), want)
          << f.options << ": " << r.name;
      at += want.size();
    }
  }
}
#endif

#ifndef _WIN32  // the Windows desktop comes from the shell
TEST_F(Gds2txtTest, DefaultsToTheDesktopAndCreatesIt) {
  std::string env = "HOME=" + Q(out.path()) + " XDG_CONFIG_HOME= ";
  // Not for a library that cannot be converted.
  Outcome o = RunTool(scratch, "-q " + Q(libs / "none.gds"), "", env);
  EXPECT_EQ(o.exit, 1);
  EXPECT_EQ(test::FolderEntries(out.path()), std::vector<std::string>{});
  o = RunTool(scratch, "-q " + Q(libs / "a.gds"), "", env);
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(ReadFile(out / "Desktop/a.txt"), EngineBytes("a.gds", true));
}
#endif

// A shared file holds one encoding: UTF-8 lines go into no GBK file, and
// GBK lines into no UTF-8 file.
TEST_F(Gds2txtTest, SharedFileKeepsOneEncoding) {
  const std::string shared = out / kSharedExportName;
  const std::string args = "-q -a -d " + Q(out.path()) + " " + Q(libs / "a.gds");
  ASSERT_EQ(RunTool(scratch, args).exit, 0);  // GBK text
  const std::string gbk = ReadFile(shared);
  Outcome o = RunTool(scratch, "-u " + args);
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find("gds2txt: " + libs / "a.gds" + ": " + shared +
                       " holds text that is not "
                       "UTF-8"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(ReadFile(shared), gbk);

  std::filesystem::remove(test::SystemPath(shared));
  ASSERT_EQ(RunTool(scratch, "-u " + args).exit, 0);
  const std::string utf8 = ReadFile(shared);
  o = RunTool(scratch, args);
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find(shared + " holds UTF-8 text"), std::string::npos) << o.err;
  EXPECT_EQ(ReadFile(shared), utf8);
  // The same encoding again is welcome.
  EXPECT_EQ(RunTool(scratch, "-u " + args).exit, 0);
  EXPECT_EQ(ReadFile(shared), utf8 + utf8);
}

// A name cannot forge a line of output, send a terminal sequence or
// reorder the words around it.
TEST_F(Gds2txtTest, NamesInMessagesShowControlBytesEscaped) {
  Outcome o = RunTool(scratch, "-d " + Q(out.path()) + " " +
                                   Q(libs.path() + "/x\nb.gds -> y: 3 entries\n\033[2Jz.gds"));
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find("/x\\nb.gds -> y: 3 entries\\n\\033[2Jz.gds: cannot read"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(Count(o.err, "\n"), 1u) << o.err;
  EXPECT_EQ(o.err.find('\033'), std::string::npos) << o.err;
  // Nor reorder what is read: behind a right-to-left override, "gpj.gds"
  // would show as "sdg.jpg".
  o = RunTool(scratch, "-d " + Q(out.path()) + " " + Q(libs.path() + "/photo\u202Egpj.gds"));
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find("/photo\\u202Egpj.gds: cannot read"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("\u202E"), std::string::npos) << o.err;
}

// What a summary and a warning say, and that a warning changes no byte.
TEST_F(Gds2txtTest, SummariesAndWarnings) {
  const std::string one = MakeLibrary({MakeRecord("w", "", "m")});
  struct Case {
    const char* name;
    std::string bytes;
    std::string says;  // the whole of standard error, after the FILE's name
  } cases[] = {
      {"one entry", one, " -> OUT: 1 entry\n"},
      {"two entries", kLibA, " -> OUT: 2 entries\n"},
      {"shorter than the header", one.substr(0, 100),
       ": warning: shorter than the 290-byte header of a library; no entries\n"
       "FILE -> OUT: 0 entries\n"},
      {"last record cut short", one + "cut",
       ": warning: the last record is cut short (3 of 128 bytes); converted as far as it goes\n"
       "FILE -> OUT: 2 entries\n"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    WriteFile(libs / "odd.gds", c.bytes);
    Outcome o = RunTool(scratch, "-d " + Q(dir.path()) + " " + Q(libs / "odd.gds"));
    EXPECT_EQ(o.exit, 0) << c.name;
    std::string expected = c.says;
    for (auto [from, to] : {std::pair<std::string, std::string>{"FILE", libs / "odd.gds"},
                            {"OUT", dir / "odd.txt"}}) {
      for (std::size_t at; (at = expected.find(from)) != std::string::npos;) {
        expected.replace(at, from.size(), to);
      }
    }
    const std::string prefix = expected.rfind(" -> ", 0) == 0 ? "" : "gds2txt: ";
    EXPECT_EQ(o.err, prefix + libs / "odd.gds" + expected) << c.name;
    EXPECT_EQ(ReadFile(dir / "odd.txt"), EngineBytes("odd.gds", true)) << c.name;
  }
}

#ifndef _WIN32
// Nothing waits on a pipe at the target path: it is refused at once.
TEST_F(Gds2txtTest, PipeAtTargetIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo((out / "a.txt").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((out / kSharedExportName).c_str(), 0644), 0);
  for (const char* options : {"", "-a "}) {
    Outcome o =
        RunTool(scratch, std::string(options) + "-d " + Q(out.path()) + " " + Q(libs / "a.gds"), "",
                "timeout 20 ");
    EXPECT_EQ(o.exit, 1) << options;
    EXPECT_NE(o.err.find(": it is a pipe or socket, not a file"), std::string::npos) << o.err;
  }
}
#endif

#ifdef _WIN32
// The names Windows keeps for its devices are no libraries and no exports.
TEST_F(Gds2txtTest, DeviceNamesAreRefused) {
  for (const char* name : {"NUL.gds", "con.gds", "Aux.gds", "COM1.gds", "lpt1.x.gds", "PRN"}) {
    const std::string file = libs / name;
    Outcome o = RunTool(scratch, "-d " + Q(out.path()) + " " + Q(file));
    EXPECT_EQ(o.exit, 1) << name;
    EXPECT_EQ(o.err, "gds2txt: " + file + ": is a device, not a library\n") << name;
  }
  EXPECT_EQ(test::FolderEntries(out.path()), std::vector<std::string>{});
}

// Names that differ only in case are one file here.
TEST_F(Gds2txtTest, TargetsThatDifferInCaseCollide) {
  test::TempDir other;
  WriteFile(libs / "W.gds", kLibA);
  WriteFile(other / "w.gds", kLibB);
  Outcome o =
      RunTool(scratch, "-d " + Q(out.path()) + " " + Q(libs / "W.gds") + " " + Q(other / "w.gds"));
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find("gds2txt: " + other / "w.gds" + ": its target "), std::string::npos)
      << o.err;
  EXPECT_EQ(ReadFile(out / "W.txt"), EngineBytes("W.gds", true));
}

// One separator between folder and name, whatever the folder ends in; a
// bare drive is that drive's current folder.
TEST_F(Gds2txtTest, FolderAndNameAreJoinedOnce) {
  const std::string drive = out.path().substr(0, 2);  // "C:"
  struct Case {
    const char* name;
    std::string folder;  // where the command runs; empty: here
    std::string dir;     // as typed: unquoted, as a quote after a backslash would be taken
    std::string target;  // as the summary shows it
  } cases[] = {
      {"trailing backslash", "", out.path() + "\\", out / "a.txt"},
      {"trailing slash", "", out.path() + "/", out.path() + "/a.txt"},
      {"drive alone", out.path(), drive, drive + "a.txt"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(test::SystemPath(out / "a.txt"));
    Outcome o = RunTool(scratch, "-d " + c.dir + " " + Q(libs / "a.gds"), "", c.folder);
    EXPECT_EQ(o.exit, 0) << c.name << ": " << o.err;
    EXPECT_EQ(o.err, libs / "a.gds" + " -> " + c.target + ": 2 entries\n") << c.name;
    EXPECT_EQ(ReadFile(out / "a.txt"), EngineBytes("a.gds", true)) << c.name;
  }
}

// The reason is the system's own: a file another program holds open is
// "used by another process", in the system's language.
TEST_F(Gds2txtTest, LockedTargetSaysWhy) {
  WriteFile(out / "a.txt", "held\r\n");
  WriteFile(out / kSharedExportName, "held\r\n");
  const std::string reason = Utf8FromSystemText(SystemErrorText(ERROR_SHARING_VIOLATION));
  for (bool append : {false, true}) {
    const std::string target = append ? out / kSharedExportName : out / "a.txt";
    HANDLE held = CreateFileW(WidePath(target).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Outcome o = RunTool(scratch, std::string(append ? "-a " : "") + "-d " + Q(out.path()) + " " +
                                     Q(libs / "a.gds"));
    CloseHandle(held);
    EXPECT_EQ(o.exit, 1) << append;
    EXPECT_EQ(o.err, "gds2txt: " + libs / "a.gds" + ": cannot write " + Utf8FromSystemText(target) +
                         ": " + reason + "\n")
        << append;
    EXPECT_EQ(ReadFile(target), "held\r\n");
  }
  EXPECT_EQ(test::FolderEntries(out.path()).size(), 2u);
}

// Redirected, messages are UTF-8 with Windows line ends, Chinese names and all.
TEST_F(Gds2txtTest, MessagesAreUtf8WithWindowsLineEnds) {
  const std::string name = SystemTextFromUtf8("词库.gds");
  if (Utf8FromSystemText(name) != "词库.gds") GTEST_SKIP() << "this code page has no such name";
  WriteFile(libs / name, kLibA);
  Outcome o = RunTool(scratch, "-d " + Q(out.path()) + " " + Q(libs / name));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.rawErr, Utf8FromSystemText(libs / name) + " -> " +
                          Utf8FromSystemText(out / SystemTextFromUtf8("词库.txt")) +
                          ": 2 entries\r\n");
}
#endif

// A folder among the FILEs stands for the libraries directly inside it,
// in name order; a folder with none is a failure of its own.
TEST_F(Gds2txtTest, FoldersStandForTheirLibraries) {
  test::TempDir unit;
  std::filesystem::create_directories(test::SystemPath(unit / "deeper"));
  WriteFile(unit / "b.gds", MakeLibrary({MakeRecord("second", "", "")}));
  WriteFile(unit / "A.GDS", MakeLibrary({MakeRecord("first", "", "")}));
  WriteFile(unit / "notes.txt", "not a library");
  WriteFile(unit / "deeper" + std::string(1, SystemPathRules().joiner) + "c.gds", kLibA);
  test::TempDir empty;
  Outcome o = RunTool(scratch, "-n -a -d " + Q(out.path()) + " " + Q(unit.path()) + " " +
                                   Q(empty.path()) + " " + Q(libs / "b.gds"));
  EXPECT_EQ(o.exit, 1) << o.err;
  EXPECT_EQ(ReadFile(out / kSharedExportName), "first\t\r\nsecond\t\r\nb\tx\r\ncut\t\r\n");
  EXPECT_NE(o.err.find("gds2txt: " + empty.path() + ": is a folder with no library (.gds) in it\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(Count(o.err, " -> "), 3u) << o.err;
}

#ifndef _WIN32
// On a terminal a run longer than half a second shows one line of
// progress, overwritten in place and erased when done; in a file, never.
TEST_F(Gds2txtTest, ProgressOnATerminalOnly) {
  // Two runs wait for shared files that other conversions hold: one into a
  // file, then one on a terminal. Once the terminal shows the line, the run
  // into the file has waited as long, and must have shown nothing.
  test::TempDir inFile, onTerminal;
  const std::string sharedInFile = inFile / kSharedExportName;
  const std::string sharedOnTerminal = onTerminal / kSharedExportName;
  int held[2];
  for (int i = 0; i < 2; ++i) {
    held[i] =
        open((i ? sharedOnTerminal : sharedInFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(held[i], LOCK_EX), 0);
  }
  test::Program toFile({"-a", "-d", inFile.path(), libs / "b.gds"}, scratch / "stderr");
  // The test holds the locks: it is named.
  std::string holder = ReadFile("/proc/self/comm");
  holder.pop_back();  // its line end
  auto waiting = [&](const std::string& shared) {
    return "gds2txt: waiting for process " + std::to_string(getpid()) + " (" + holder +
           ") to release " + shared;
  };
  const std::string waitingInFile = waiting(sharedInFile);
  ASSERT_TRUE(test::WaitUntil([&] { return !ReadFile(scratch / "stderr").empty(); }));
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  test::Program toTerminal({"-a", "-d", onTerminal.path(), libs / "b.gds"}, "", -1,
                           {"env", "TERM=xterm"}, slave);
  close(slave);
  std::string shown;
  auto readTerminal = [&] {
    char buf[4096];
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) shown.append(buf, n);
    return shown;
  };
  const std::string line = "gds2txt: file 1/1, 0%";
  EXPECT_TRUE(test::WaitUntil([&] { return readTerminal().find(line) != std::string::npos; }))
      << shown;
  close(held[0]);
  close(held[1]);
  EXPECT_EQ(toFile.Wait(), 0);
  EXPECT_EQ(toTerminal.Wait(), 0);

  readTerminal();
  close(master);
  const std::string summary = libs / "b.gds" + " -> " + sharedOnTerminal + ": 2 entries";
  // Overwritten in place, then blanked out before the summary.
  EXPECT_NE(shown.find("\r" + line), std::string::npos) << shown;
  // The line last drawn may be at a later percentage than the one waited
  // for, on a machine slow enough to draw it again: the blank is its width.
  const std::size_t last = shown.rfind("\rgds2txt: file 1/1, ");
  ASSERT_NE(last, std::string::npos) << shown;
  const std::size_t drawn = shown.find('\r', last + 1) - (last + 1);
  const std::string erased = "\r" + std::string(drawn, ' ') + "\r" + summary + "\r\n";
  EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), erased.size())), erased) << shown;
  EXPECT_EQ(shown.rfind(waiting(sharedOnTerminal), 0), 0u) << shown;
  EXPECT_EQ(ReadFile(scratch / "stderr"),
            waitingInFile + "\n" + libs / "b.gds" + " -> " + sharedInFile + ": 2 entries\n");
}
#endif

#ifndef _WIN32
// A pseudo-terminal of some columns for a gds2txt, and what it has shown.
class TTerminal {
 public:
  explicit TTerminal(unsigned short columns) {
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    EXPECT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
  }
  ~TTerminal() {
    close(master_);
    if (slave_ >= 0) close(slave_);
  }
  TTerminal(const TTerminal&) = delete;
  TTerminal& operator=(const TTerminal&) = delete;

  // The program's side; once the program has it, closed here, so that the
  // program's end is the terminal's.
  int slave() const { return slave_; }
  void CloseSlave() {
    close(slave_);
    slave_ = -1;
  }
  // All shown so far, read now.
  const std::string& Read() {
    char buf[65536];
    for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) shown_.append(buf, n);
    return shown_;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string shown_;
};

// What a terminal of some columns shows after bytes, row by row: one that
// moves to the next row as soon as its last column is written, as Windows'
// console does (others wait for the next character), so that a line as wide
// as the terminal shows as wrapped.
std::vector<std::string> Screen(const std::string& bytes, std::size_t columns) {
  std::vector<std::string> rows(1);
  std::size_t column = 0;
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else {
      std::string& row = rows.back();
      if (row.size() <= column) row.resize(column + 1, ' ');
      row[column++] = c;
      if (column == columns) {
        rows.emplace_back();
        column = 0;
      }
    }
  }
  for (std::string& row : rows) row.erase(row.find_last_not_of(' ') + 1);
  return rows;
}

// The progress line is drawn only on a terminal that can overwrite it in
// place (TERM set and not "dumb"), narrower than the terminal so that no
// redraw wraps and stays, and never on the terminal that shows the lines
// of -c.
TEST_F(Gds2txtTest, ProgressLineOnlyWhereItFits) {
  // As in ProgressOnATerminalOnly, the runs wait (for a shared file held
  // here; with -c, for this test to read on) while a run on a smart
  // terminal, started last, comes to show its line: by then the others have
  // run as long, and would have shown theirs.
  constexpr unsigned short kColumns = 20;
  WriteFile(libs / "large.gds", LargeLibrary(100000));
  const std::vector<std::string> smart = {"env", "TERM=xterm"};
  struct Case {
    const char* name;
    std::vector<std::string> under;  // TERM as it runs
    bool toStdout;                   // -c onto its terminal too
    bool showsLine;
  } const cases[] = {
      {"TERM=dumb", {"env", "TERM=dumb"}, false, false},
      {"no TERM", {"env", "-u", "TERM"}, false, false},
      {"-c onto the same terminal", smart, true, false},
      {"a smart terminal", smart, false, true},  // last, waited for
  };
  constexpr std::size_t kCases = std::size(cases);
  test::TempDir dirs[kCases];
  std::vector<std::unique_ptr<TTerminal>> terminals;
  std::vector<std::unique_ptr<test::Program>> runs;
  std::vector<int> held;
  for (std::size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    terminals.push_back(std::make_unique<TTerminal>(kColumns));
    TTerminal& terminal = *terminals.back();
    if (c.toStdout) {
      runs.push_back(
          std::make_unique<test::Program>(std::vector<std::string>{"-c", libs / "large.gds"}, "",
                                          terminal.slave(), c.under, terminal.slave()));
    } else {
      held.push_back(
          open((dirs[i] / kSharedExportName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_EQ(flock(held.back(), LOCK_EX), 0);
      runs.push_back(std::make_unique<test::Program>(
          std::vector<std::string>{"-a", "-d", dirs[i].path(), libs / "b.gds"}, "", -1, c.under,
          terminal.slave()));
    }
    terminal.CloseSlave();
    // It has begun: it waits for its shared file, or it has written lines
    // (and is left to block on the rest, unread).
    const std::string begun = c.toStdout ? "\n" : "gds2txt: waiting for ";
    ASSERT_TRUE(test::WaitUntil([&] { return terminal.Read().find(begun) != std::string::npos; }))
        << c.name << ": " << terminal.Read();
  }
  EXPECT_TRUE(test::WaitUntil([&] {
    return terminals.back()->Read().find("\rgds2txt:") != std::string::npos;
  })) << terminals.back()->Read();
  for (int fd : held) close(fd);
  EXPECT_TRUE(test::WaitUntil([&] {
    bool ended = true;
    for (std::size_t i = 0; i < kCases; ++i) {
      terminals[i]->Read();
      ended = runs[i]->Ended() && ended;
    }
    return ended;
  }));

  for (std::size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(runs[i]->Wait(), 0) << c.name;
    const std::string& shown = terminals[i]->Read();
    // The terminal turns each LF into CR LF.
    std::string expected;
    if (c.toStdout) {
      for (char ch : EngineBytes("large.gds", true))
        expected += ch == '\n' ? "\r\n" : std::string(1, ch);
      expected += libs / "large.gds" + " -> standard output: 100000 entries\r\n";
    } else {
      const std::string shared = dirs[i] / kSharedExportName;
      // The test holds the lock: it is named.
      std::string holder = ReadFile("/proc/self/comm");
      holder.pop_back();  // its line end
      expected = "gds2txt: waiting for process " + std::to_string(getpid()) + " (" + holder +
                 ") to release " + shared + "\r\n" + libs / "b.gds" + " -> " + shared +
                 ": 2 entries\r\n";
    }
    if (c.showsLine) {
      // "gds2txt: file 1/1, 0%" cut in its middle to 19 columns.
      EXPECT_NE(shown.find("\rgds2txt:... 1/1, 0%"), std::string::npos) << c.name << ": " << shown;
      // Nothing of it stays, on no row.
      EXPECT_EQ(Screen(shown, kColumns), Screen(expected, kColumns)) << c.name << ": " << shown;
    } else {
      EXPECT_EQ(shown.size(), expected.size()) << c.name;
      EXPECT_TRUE(shown == expected) << c.name << ": " << shown.substr(0, 2000);
    }
  }
}
#endif

#ifndef _WIN32
// A target that is a link into a folder that is not there is said as the
// shell's > says it, and nothing is made.
TEST_F(Gds2txtTest, LinkIntoAMissingFolder) {
  for (const char* option : {"-a", "-u"}) {
    SCOPED_TRACE(option);
    test::TempDir out;
    const std::string target =
        out / (option == std::string("-a") ? std::string(kSharedExportName) : "a.txt");
    ASSERT_EQ(symlink("missing/none.txt", target.c_str()), 0);
    Outcome o =
        RunTool(scratch, std::string(option) + " -d " + Q(out.path()) + " " + Q(libs / "a.gds"));
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(o.err, "gds2txt: " + libs / "a.gds" + ": cannot write " + target +
                         ": No such file or directory\n");
    EXPECT_EQ(test::FolderEntries(out.path()),
              std::vector<std::string>{target.substr(out.path().size() + 1)});
  }
}
#endif

#ifndef _WIN32
// The summary names the export as the command named its folder, relative
// or not.
TEST_F(Gds2txtTest, SummaryNamesTheTargetAsGiven) {
  std::filesystem::create_directory(libs / "out");
  Outcome o = RunTool(scratch, "-d out a.gds", "", "cd " + Q(libs.path()) + " && ");
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, "a.gds -> out/a.txt: 2 entries\n");
}
#endif

TEST_F(Gds2txtTest, HelpAndVersion) {
  Outcome o = RunTool(scratch, "--help");
  EXPECT_EQ(o.exit, 0);
  // Windows ends the help's lines with CR LF; the promises are read as text.
  std::erase(o.out, '\r');
  for (const char* option : {"--append", "--no-phonetic", "--dir", "--stdout", "--utf8", "--from",
                             "--anki", "--quiet", "--help", "--version", "导出的单词库.txt"}) {
    EXPECT_NE(o.out.find(option), std::string::npos) << option;
  }
  for (const char* promise :
       {"a source is never modified", "interrupted leaves its target",
        "reported once for each FILE", "130", "A FILE that is a folder",
        "named twice is converted once", "waits for it", "root's in a folder of root's",
        "on the\nway to DIR", "other names too (hard\nlinks)"}) {
    EXPECT_NE(o.out.find(promise), std::string::npos) << promise;
  }
  o = RunTool(scratch, "-V");
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out.rfind("gds2txt ", 0), 0u) << o.out;
}

}  // namespace
}  // namespace gds
