#include "convert/conversion.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/test_util.h"

namespace gds {
namespace {

using test::FileExists;
using test::MakeLibrary;
using test::MakeRecord;
using test::ReadFile;
using test::WriteFile;

// Records what a run reports.
struct EventLog {
  std::vector<TConvertEvent> events;
  std::string message;
  TConvertStatus sink() {
    return [this](TConvertEvent e, const std::string& m) {
      events.push_back(e);
      if (e == TConvertEvent::kFailed) message = m;
    };
  }
};

const std::vector<TConvertEvent> kSucceeded = {TConvertEvent::kConverting, TConvertEvent::kDone};
const std::vector<TConvertEvent> kRefused = {TConvertEvent::kFailed};
const std::vector<TConvertEvent> kFailedMidway = {TConvertEvent::kConverting,
                                                  TConvertEvent::kFailed};

const std::string kApple = MakeLibrary({MakeRecord("apple", "", "n. apple")});
const std::string kAppleLine = "apple\t//n. apple\r\n";

class ConvertGdsFileTest : public ::testing::Test {
 protected:
  // Runs one conversion of source into the desktop folder, as the window does.
  TRunResult Run(const std::string& source, TConvertOptions options = {}) {
    return ConvertGdsFile(source, MakeTargetPath(desk.path(), source, options.AppendMode), options,
                          log.sink());
  }
  std::string Shared() const { return desk / kSharedExportName; }

  test::TempDir desk;
  test::TempDir libs;
  EventLog log;
};

TEST_F(ConvertGdsFileTest, AppendModeCreatesSharedFile) {
  WriteFile(libs / "words.gds", kApple);
  TRunResult r = Run(libs / "words.gds");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.entries, 1u);
  EXPECT_EQ(log.events, kSucceeded);
  EXPECT_EQ(ReadFile(Shared()), kAppleLine);
}

TEST_F(ConvertGdsFileTest, AppendModeKeepsEarlierContentsAndRunOrder) {
  WriteFile(Shared(), "earlier\r\n");
  WriteFile(libs / "a.gds", kApple);
  WriteFile(libs / "b.gds", MakeLibrary({MakeRecord("b1", "x", "y"), MakeRecord("b2", "", "")}));
  for (const char* name : {"a.gds", "b.gds", "a.gds"}) {
    EXPECT_TRUE(Run(libs / name).ok) << name;
  }
  EXPECT_EQ(ReadFile(Shared()), "earlier\r\n" + kAppleLine + "b1\t/x/y\r\nb2\t//\r\n" + kAppleLine);
}

TEST_F(ConvertGdsFileTest, OwnNameModeReplacesEarlierExport) {
  WriteFile(libs / "words.gds", kApple);
  WriteFile(desk / "words.txt", "an older and much longer export\r\n");
  TConvertOptions options{.AppendMode = false, .IncludePhonetic = false};
  EXPECT_TRUE(Run(libs / "words.gds", options).ok);
  EXPECT_TRUE(Run(libs / "words.gds", options).ok);
  EXPECT_EQ(ReadFile(desk / "words.txt"), "apple\tn. apple\r\n");
  EXPECT_FALSE(FileExists(Shared()));
}

TEST_F(ConvertGdsFileTest, EveryLfBecomesCrLfAndNothingElseChanges) {
  // An interior LF splits the entry; CR and Ctrl-Z pass through as they are.
  WriteFile(libs / "odd.gds", MakeLibrary({MakeRecord("a\nb", "\r", "c\x1a\r\nd")}));
  EXPECT_TRUE(Run(libs / "odd.gds").ok);
  EXPECT_EQ(ReadFile(Shared()), "a\r\nb\t//c\x1a\r\r\nd\r\n");
}

TEST_F(ConvertGdsFileTest, LibraryWithoutRecordsStillCreatesTarget) {
  for (std::size_t length : {std::size_t{0}, std::size_t{100}, kHeaderSize}) {
    std::string name = "empty" + std::to_string(length) + ".gds";
    WriteFile(libs / name, MakeLibrary({}).substr(0, length));
    log = {};
    TRunResult r = Run(libs / name, {.AppendMode = false});
    EXPECT_TRUE(r.ok) << length;
    EXPECT_EQ(r.entries, 0u);
    EXPECT_EQ(log.events, kSucceeded) << length;
    std::string target = desk / ("empty" + std::to_string(length) + ".txt");
    ASSERT_TRUE(FileExists(target)) << length;
    EXPECT_EQ(ReadFile(target), "") << length;
  }
}

TEST_F(ConvertGdsFileTest, LargeLibraryIsWhole) {
  std::vector<std::string> records;
  std::string expected;
  for (int i = 0; i < 50000; ++i) {
    std::string w = "w";
    w += std::to_string(i);
    records.push_back(MakeRecord(w, "p", "m"));
    expected += w + "\t/p/m\r\n";
  }
  WriteFile(libs / "big.gds", MakeLibrary(records));
  TRunResult r = Run(libs / "big.gds");
  EXPECT_EQ(r.entries, 50000u);
  EXPECT_EQ(ReadFile(Shared()), expected);
}

// A source that cannot be converted is refused before the target is opened:
// nothing is created, emptied or appended to.
TEST_F(ConvertGdsFileTest, BadSourceTouchesNoTarget) {
  std::filesystem::create_directory(libs / "folder.gds");
  struct Case {
    const char* name;
    std::string source;
  } cases[] = {
      {"missing source", libs / "missing.gds"},
      {"directory as source", libs / "folder.gds"},
  };
  for (const Case& c : cases) {
    for (bool append : {true, false}) {
      test::TempDir target;
      std::string path = MakeTargetPath(target.path(), c.source, append);
      WriteFile(path, "keep me\r\n");
      EventLog events;
      TRunResult r = ConvertGdsFile(c.source, path, {.AppendMode = append}, events.sink());
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(events.events, kRefused) << c.name;
      EXPECT_EQ(r.error, events.message);
      EXPECT_NE(r.error.find(c.source), std::string::npos) << c.name << ": " << r.error;
      EXPECT_EQ(ReadFile(path), "keep me\r\n") << c.name << " append=" << append;
      std::filesystem::remove(test::SystemPath(path));
      ConvertGdsFile(c.source, path, {.AppendMode = append}, {});
      EXPECT_FALSE(FileExists(path)) << c.name << " created a target";
    }
  }
}

// However the target path reaches the source, the source is left as it was.
TEST_F(ConvertGdsFileTest, TargetThatIsTheSourceIsRefused) {
  namespace fs = std::filesystem;
  const std::string source = desk / "words.txt";  // its own-name target is itself
  WriteFile(source, kApple);
  fs::create_hard_link(source, desk / "hard.txt");
  fs::create_directory(desk / "sub");
  struct Case {
    const char* name;
    std::string target;
    bool append;
  };
  std::vector<Case> cases = {
      {"own-name target of a source on the desktop", MakeTargetPath(desk.path(), source, false),
       false},
      {"the shared file chosen as source", source, true},
      {"hard link to the source", desk / "hard.txt", false},
      {"another spelling of the path", desk.path() + "/sub/../words.txt", false},
  };
  std::error_code noSymlinks;  // some systems allow none
  fs::create_symlink(source, desk / "link.txt", noSymlinks);
  if (!noSymlinks) cases.push_back({"symbolic link to the source", desk / "link.txt", true});
  for (const Case& c : cases) {
    EventLog events;
    TRunResult r = ConvertGdsFile(source, c.target, {.AppendMode = c.append}, events.sink());
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(events.events, kRefused) << c.name;
    EXPECT_NE(r.error.find(c.target), std::string::npos) << c.name << ": " << r.error;
    EXPECT_EQ(ReadFile(source), kApple) << c.name;
  }
}

TEST_F(ConvertGdsFileTest, TargetThatCannotBeOpenedFails) {
  WriteFile(libs / "words.gds", kApple);
  std::string target = desk / "no-such-folder/words.txt";
  TRunResult r = ConvertGdsFile(libs / "words.gds", target, {}, log.sink());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(log.events, kRefused);
  EXPECT_NE(r.error.find(target), std::string::npos) << r.error;
  EXPECT_NE(r.error.find(std::strerror(ENOENT)), std::string::npos) << r.error;
}

TEST_F(ConvertGdsFileTest, FailedWriteIsNoSuccess) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  WriteFile(libs / "words.gds", kApple);
  for (bool append : {true, false}) {
    EventLog events;
    TRunResult r =
        ConvertGdsFile(libs / "words.gds", "/dev/full", {.AppendMode = append}, events.sink());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(events.events, kFailedMidway) << "append=" << append;
    EXPECT_NE(r.error.find("/dev/full"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(std::strerror(ENOSPC)), std::string::npos) << r.error;
  }
}

TEST_F(ConvertGdsFileTest, ReadErrorIsNoSuccess) {
  // A regular file to stat() whose reads fail outright.
  if (!FileExists("/proc/self/mem")) GTEST_SKIP() << "no /proc here";
  TRunResult r = ConvertGdsFile("/proc/self/mem", Shared(), {}, log.sink());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(log.events, kFailedMidway);
  EXPECT_NE(r.error.find("/proc/self/mem"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("read error"), std::string::npos) << r.error;
}

class UpperCase : public TLineFormat {
 public:
  void AppendLine(const TGdsRecordView& record, bool, std::string* out) override {
    for (char c : record.word) out->push_back(static_cast<char>(std::toupper(c)));
    out->push_back('\n');
  }
};

TEST_F(ConvertGdsFileTest, ExtrasFormatPreambleAndStream) {
  WriteFile(libs / "words.gds", kApple);
  UpperCase upper;
  TRunExtras extras{.format = &upper, .preamble = "#head\n"};
  // The preamble goes only into a target that is new or empty.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(ConvertGdsFile(libs / "words.gds", Shared(), {}, {}, extras).ok);
  EXPECT_EQ(ReadFile(Shared()), "#head\r\nAPPLE\r\nAPPLE\r\n");

  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  extras.stream = stream;
  EXPECT_TRUE(ConvertGdsFile(libs / "words.gds", "<stream>", {}, log.sink(), extras).ok);
  EXPECT_EQ(log.events, kSucceeded);
  std::rewind(stream);
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf, stream);
  EXPECT_EQ(std::string(buf, n), "#head\r\nAPPLE\r\n");
  std::fclose(stream);
}

}  // namespace
}  // namespace gds
