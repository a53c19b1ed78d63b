// Runs the built gds2txt on libraries made here and looks at what it leaves.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/conversion.h"
#include "convert/test_util.h"

namespace gds {
namespace {

using test::FileExists;
using test::MakeLibrary;
using test::MakeRecord;
using test::ReadFile;
using test::WriteFile;

struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;
};

#ifdef _WIN32
// Beside this test program; a build path would mean nothing to Windows.
std::string ToolPath() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p = path;
  return p.substr(0, p.find_last_of("\\/") + 1) + "gds2txt.exe";
}
#else
std::string ToolPath() { return GDS2TXT_EXE; }
#endif

// Runs gds2txt with args (already quoted where needed) in a shell.
// envPrefix goes before the command, e.g. "HOME=/x ".
Outcome RunTool(const test::TempDir& scratch, const std::string& args,
                const std::string& stdoutPath = "", const std::string& envPrefix = "") {
  Outcome o;
  std::string out = stdoutPath.empty() ? scratch / "stdout" : stdoutPath;
  std::string err = scratch / "stderr";
  std::string cmd =
      envPrefix + "\"" + ToolPath() + "\" " + args + " >\"" + out + "\" 2>\"" + err + "\"";
#ifdef _WIN32
  // cmd.exe drops the outer pair of quotes of a line that starts with one.
  o.exit = std::system(("\"" + cmd + "\"").c_str());
#else
  int rc = std::system(cmd.c_str());
  o.exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
  if (stdoutPath.empty()) o.out = ReadFile(out);
  o.err = ReadFile(err);
  return o;
}

std::string Q(const std::string& path) { return "\"" + path + "\""; }

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// GBK for 苹果 (apple) and 水果 (fruit).
const std::string kGbkApple = "\xC6\xBB\xB9\xFB";
const std::string kGbkFruit = "\xCB\xAE\xB9\xFB";

const std::string kLibA =
    MakeLibrary({MakeRecord("apple", "'aepl", kGbkApple), MakeRecord(" make up ", "", "in\nvent")});
const std::string kLibB = MakeLibrary({MakeRecord("b", "", "x")}) + "cut";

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
  };
  for (const Case& c : cases) {
    Outcome o = RunTool(scratch, "-d " + Q(out.path()) + " " + c.args);
    EXPECT_EQ(o.exit, 2) << c.name;
    EXPECT_NE(o.err.find("--help"), std::string::npos) << c.name << ": " << o.err;
    EXPECT_TRUE(std::filesystem::is_empty(out.path())) << c.name;
  }
}

// Each failing FILE is reported, creates and changes nothing, and does not
// stop the FILEs after it.
TEST_F(Gds2txtTest, FailingFilesAreReportedAndTouchNothing) {
  std::filesystem::create_directory(libs / "folder.gds");
  WriteFile(out / "words.txt", kLibA);  // a source whose own-name target is itself
  struct Case {
    const char* name;
    std::string options;
    std::string file;
    std::string created;  // must not appear
  } cases[] = {
      {"missing FILE", "", libs / "none.gds", out / "none.txt"},
      {"directory as FILE", "", libs / "folder.gds", out / "folder.txt"},
      {"missing FILE, append", "-a ", libs / "none.gds", out / kSharedExportName},
      {"target is the source", "", out / "words.txt", ""},
  };
  for (const Case& c : cases) {
    const std::string args = c.options + "-d " + Q(out.path()) + " " + Q(c.file);
    Outcome o = RunTool(scratch, args);
    EXPECT_EQ(o.exit, 1) << c.name;
    EXPECT_NE(o.err.find("gds2txt: " + c.file), std::string::npos) << c.name << ": " << o.err;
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

TEST_F(Gds2txtTest, MissingTargetFolderIsAnError) {
  Outcome o = RunTool(scratch, "-d " + Q(out / "nowhere") + " " + Q(libs / "a.gds"));
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find(out / "nowhere"), std::string::npos) << o.err;
  EXPECT_FALSE(FileExists(out / "nowhere"));
}

TEST_F(Gds2txtTest, FailedWriteIsExitOneWithoutSummary) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  Outcome o = RunTool(scratch, "-c " + Q(libs / "a.gds"), "/dev/full");
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find("gds2txt: standard output: "), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(" -> "), std::string::npos) << o.err;
}

TEST_F(Gds2txtTest, Utf8DecodesAndCountsInvalidBytes) {
  WriteFile(libs / "gbk.gds",
            MakeLibrary({MakeRecord(kGbkApple, "", kGbkFruit), MakeRecord("a\xFF"
                                                                          "b",
                                                                          "", "\x81")}));
  Outcome o = RunTool(scratch, "-u -q -n -c " + Q(libs / "gbk.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out,
            "苹果\t水果\r\na\xEF\xBF\xBD"
            "b\t\xEF\xBF\xBD\r\n");
  EXPECT_NE(o.err.find("2 invalid GBK bytes"), std::string::npos) << o.err;
}

TEST_F(Gds2txtTest, AnkiHeaderOnlyOnNewOrEmptyTargets) {
  const std::string header = "#separator:tab\r\n#html:false\r\n";
  WriteFile(libs / "hash.gds", MakeLibrary({MakeRecord("#tag", "", "m")}));
  std::string args = "--anki -q -a -d " + Q(out.path()) + " ";
  EXPECT_EQ(RunTool(scratch, args + Q(libs / "b.gds")).exit, 0);
  Outcome o = RunTool(scratch, args + Q(libs / "hash.gds"));
  EXPECT_EQ(o.exit, 0);
  EXPECT_NE(o.err.find("1 headwords start with '#'"), std::string::npos) << o.err;
  EXPECT_EQ(ReadFile(out / kSharedExportName), header + "b\t//x\r\ncut\t//\r\n#tag\t//m\r\n");

  o = RunTool(scratch, "--anki -q -c " + Q(libs / "b.gds") + " " + Q(libs / "b.gds"));
  EXPECT_EQ(o.out, header + "b\t//x\r\ncut\t//\r\nb\t//x\r\ncut\t//\r\n");
}

TEST_F(Gds2txtTest, DefaultsToTheDesktopAndCreatesIt) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows desktop comes from the shell";
#else
  std::string env = "HOME=" + Q(out.path()) + " XDG_CONFIG_HOME= ";
  Outcome o = RunTool(scratch, "-q " + Q(libs / "a.gds"), "", env);
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(ReadFile(out / "Desktop/a.txt"), EngineBytes("a.gds", true));
#endif
}

TEST_F(Gds2txtTest, HelpAndVersion) {
  Outcome o = RunTool(scratch, "--help");
  EXPECT_EQ(o.exit, 0);
  for (const char* option : {"--append", "--no-phonetic", "--dir", "--stdout", "--utf8", "--from",
                             "--anki", "--quiet", "--help", "--version", "导出的单词库.txt"}) {
    EXPECT_NE(o.out.find(option), std::string::npos) << option;
  }
  o = RunTool(scratch, "-V");
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out.rfind("gds2txt ", 0), 0u) << o.out;
}

}  // namespace
}  // namespace gds
