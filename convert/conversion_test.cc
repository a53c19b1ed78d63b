#include "convert/conversion.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "convert/export_line.h"
#include "convert/test_util.h"

namespace gds {
namespace {

namespace fs = std::filesystem;
using test::FileExists;
using test::FolderEntries;
using test::MakeLibrary;
using test::MakeRecord;
using test::ReadFile;
using test::WriteFile;

// Counts the runs begun: a run that is refused opens nothing for writing
// and begins none. A run hears of it through meter.
class EventLog : public test::TQuietObserver {
 public:
  explicit EventLog(TProgressMeter::TClock now = {}) : meter(this, std::move(now)) {}
  EventLog(const EventLog&) = delete;  // its meter tells this one
  EventLog& operator=(const EventLog&) = delete;
  void ItemStarted(const TBatchProgress&) override { ++started; }
  int started = 0;
  TProgressMeter meter;
};

// A clock for a run's meter that moves on a second at each look, so that
// every block read is told as progress.
TProgressMeter::TClock EveryBlockTold() {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now] { return *now += std::chrono::seconds(1); };
}

const std::string kApple = MakeLibrary({MakeRecord("apple", "", "n. apple")});
const std::string kAppleLine = "apple\t//n. apple\r\n";

// A library whose export is several flush blocks long.
std::string LargeLibrary(int records) {
  std::vector<std::string> all;
  for (int i = 0; i < records; ++i) {
    all.push_back(MakeRecord("word" + std::to_string(i), "phonetic", "a meaning of some length"));
  }
  return MakeLibrary(all);
}

class ConvertGdsFileTest : public ::testing::Test {
 protected:
  // Runs one conversion of source into the desktop folder, as the window does.
  TRunResult Run(const std::string& source, TConvertOptions options = {},
                 const TRunContext& context = {}, TBatchObserver* observer = nullptr) {
    TProgressMeter meter(observer ? observer : &log);
    return ConvertGdsFile(source, MakeTargetPath(desk.path(), source, options.AppendMode), options,
                          &meter, context);
  }
  std::string Shared() const { return desk / kSharedExportName; }

  test::TempDir desk;
  test::TempDir libs;
  EventLog log;
};

TEST_F(ConvertGdsFileTest, AppendModeCreatesSharedFile) {
  WriteFile(libs / "words.gds", kApple);
  TRunResult r = Run(libs / "words.gds");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.entries, 1u);
  EXPECT_EQ(log.started, 1);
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
  // Nothing else is left beside it: no shared file, no half-written file.
  EXPECT_EQ(FolderEntries(desk.path()), std::vector<std::string>{"words.txt"});
}

TEST_F(ConvertGdsFileTest, EveryLfBecomesCrLfAndNothingElseChanges) {
  // An interior LF splits the entry; CR and Ctrl-Z pass through as they are.
  WriteFile(libs / "odd.gds", MakeLibrary({MakeRecord("a\nb", "\r", "c\x1a\r\nd")}));
  EXPECT_TRUE(Run(libs / "odd.gds").ok);
  EXPECT_EQ(ReadFile(Shared()), "a\r\nb\t//c\x1a\r\r\nd\r\n");
}

// Converted all the same, and said, so that a face can warn.
TEST_F(ConvertGdsFileTest, LibrariesThatLookOdd) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t entries;
    bool headerShort;
    std::size_t cutRecordBytes;
  } cases[] = {
      {"empty file", "", 0, true, 0},
      {"header cut short", MakeLibrary({}).substr(0, 100), 0, true, 0},
      {"header only", MakeLibrary({}), 0, false, 0},
      {"whole records", kApple, 1, false, 0},
      {"last record cut short", kApple + "cut", 2, false, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "odd" + std::to_string(n++) + ".gds";
    WriteFile(libs / name, c.bytes);
    log.started = 0;
    TRunResult r = Run(libs / name, {.AppendMode = false});
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.entries, c.entries) << c.name;
    EXPECT_EQ(r.headerShort, c.headerShort) << c.name;
    EXPECT_EQ(r.cutRecordBytes, c.cutRecordBytes) << c.name;
    EXPECT_EQ(log.started, 1) << c.name;
    // A library without records still gets its (empty) export.
    EXPECT_TRUE(FileExists(MakeTargetPath(desk.path(), libs / name, false))) << c.name;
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
  fs::create_directory(test::SystemPath(libs / "folder.gds"));
  struct Case {
    const char* name;
    std::string source;
    TFailureKind kind;
    TFileKind fileKind;
  } cases[] = {
      {"missing source", libs / "missing.gds", TFailureKind::kSourceUnreadable,
       TFileKind::kMissing},
      {"folder as source", libs / "folder.gds", TFailureKind::kSourceNotRegular,
       TFileKind::kFolder},
  };
  for (const Case& c : cases) {
    for (bool append : {true, false}) {
      test::TempDir target;
      std::string path = MakeTargetPath(target.path(), c.source, append);
      WriteFile(path, "keep me\r\n");
      EventLog events;
      TRunResult r = ConvertGdsFile(c.source, path, {.AppendMode = append}, &events.meter);
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(events.started, 0) << c.name;
      EXPECT_EQ(r.failure.kind, c.kind) << c.name;
      EXPECT_EQ(r.failure.fileKind, c.fileKind) << c.name;
      EXPECT_EQ(r.failure.source, c.source) << c.name;
      EXPECT_EQ(ReadFile(path), "keep me\r\n") << c.name << " append=" << append;
      fs::remove(test::SystemPath(path));
      ConvertGdsFile(c.source, path, {.AppendMode = append}, {});
      EXPECT_EQ(FolderEntries(target.path()), std::vector<std::string>{}) << c.name;
    }
  }
}

// However the target path reaches the source, the source is left as it was.
TEST_F(ConvertGdsFileTest, TargetThatIsTheSourceIsRefused) {
  const std::string source = desk / "words.txt";  // its own-name target is itself
  WriteFile(source, kApple);
  fs::create_hard_link(test::SystemPath(source), test::SystemPath(desk / "hard.txt"));
  fs::create_directory(test::SystemPath(desk / "sub"));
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
      {"another spelling of the path", desk / "sub/../words.txt", false},
  };
  std::error_code noSymlinks;  // some systems allow none
  fs::create_symlink(test::SystemPath(source), test::SystemPath(desk / "link.txt"), noSymlinks);
  if (!noSymlinks) cases.push_back({"symbolic link to the source", desk / "link.txt", true});
  for (const Case& c : cases) {
    EventLog events;
    TRunResult r = ConvertGdsFile(source, c.target, {.AppendMode = c.append}, &events.meter);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(events.started, 0) << c.name;
    EXPECT_EQ(r.failure.kind, TFailureKind::kTargetIsSource) << c.name;
    EXPECT_EQ(r.failure.target, c.target) << c.name;
    EXPECT_EQ(ReadFile(source), kApple) << c.name;
  }
}

// Something other than a regular file at the target path is refused before
// anything is opened for writing; nothing waits for a reader of a pipe.
TEST_F(ConvertGdsFileTest, TargetThatIsNoRegularFileIsRefused) {
  WriteFile(libs / "words.gds", kApple);
  struct Case {
    const char* name;
    std::string target;
    TFileKind kind;
  };
  std::vector<Case> cases = {{"folder", desk / "folder.txt", TFileKind::kFolder}};
  fs::create_directory(test::SystemPath(desk / "folder.txt"));
  std::vector<std::string> made = {"folder.txt"};
#ifdef _WIN32
  for (const char* device : {"NUL.txt", "con.txt", "Aux.txt", "COM1.txt", "lpt9.txt", "PRN"}) {
    cases.push_back({device, desk / device, TFileKind::kDevice});
  }
#else
  ASSERT_EQ(mkfifo((desk / "fifo.txt").c_str(), 0644), 0);
  cases.push_back({"named pipe", desk / "fifo.txt", TFileKind::kOther});
  made.push_back("fifo.txt");
  std::error_code noSymlinks;
  fs::create_symlink("/dev/null", desk / "null.txt", noSymlinks);
  if (!noSymlinks) {
    cases.push_back({"link to a device", desk / "null.txt", TFileKind::kDevice});
    made.push_back("null.txt");
  }
#endif
  for (const Case& c : cases) {
    for (bool append : {true, false}) {
      EventLog events;
      TRunResult r =
          ConvertGdsFile(libs / "words.gds", c.target, {.AppendMode = append}, &events.meter);
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(events.started, 0) << c.name;
      EXPECT_EQ(r.failure.kind, TFailureKind::kTargetNotRegular) << c.name;
      EXPECT_EQ(r.failure.fileKind, c.kind) << c.name;
    }
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(FolderEntries(desk.path()), made) << "a temporary file was left";
}

TEST_F(ConvertGdsFileTest, TargetThatCannotBeOpenedFails) {
  WriteFile(libs / "words.gds", kApple);
  const std::string target = desk / "no-such-folder" + "/words.txt";
  for (bool append : {true, false}) {
    TRunResult r = ConvertGdsFile(libs / "words.gds", target, {.AppendMode = append}, &log.meter);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure.kind, TFailureKind::kCannotOpenTarget) << append;
    EXPECT_EQ(r.failure.target, target);
    EXPECT_NE(r.failure.reason, "");
  }
  EXPECT_EQ(log.started, 0);
}

// Asks a run to stop once it has read some blocks, as a signal would.
class StopAfter : public EventLog {
 public:
  explicit StopAfter(int blocks) : EventLog(EveryBlockTold()), left_(blocks) {}
  bool Stopped() override { return left_ <= 0; }
  void Progress(const TBatchProgress&) override { --left_; }

 private:
  int left_;
};

// However a run fails once lines are written, the target is left byte for
// byte as it was, or not there if it was not, and nothing is left beside it.
TEST_F(ConvertGdsFileTest, FailedRunLeavesTargetAsItWas) {
  WriteFile(libs / "large.gds", LargeLibrary(40000));  // an export of several blocks
  struct Case {
    const char* name;
    std::string source;
    TFailureKind kind;
  };
  std::vector<Case> cases = {{"interrupted", libs / "large.gds", TFailureKind::kInterrupted}};
#ifndef _WIN32
  // A regular file to stat() whose reads fail outright.
  if (FileExists("/proc/self/mem")) {
    cases.push_back({"read error", "/proc/self/mem", TFailureKind::kReadFailed});
  }
  // A file size limit makes writes fail part of the way, as a full disk does.
  cases.push_back({"write error", libs / "large.gds", TFailureKind::kWriteFailed});
#endif
  const std::string earlier = "an earlier export \xB0\xA1\r\n";
  for (const Case& c : cases) {
    for (bool append : {true, false}) {
      for (bool existed : {true, false}) {
        const std::string what = std::string(c.name) + (append ? ", append" : ", own name") +
                                 (existed ? ", target there" : ", no target");
        test::TempDir out;
        const std::string target = MakeTargetPath(out.path(), c.source, append);
        if (existed) WriteFile(target, earlier);
        StopAfter events(c.kind == TFailureKind::kInterrupted ? 3 : 1 << 30);
#ifndef _WIN32
        rlimit was;
        getrlimit(RLIMIT_FSIZE, &was);
        if (c.kind == TFailureKind::kWriteFailed) {
          std::signal(SIGXFSZ, SIG_IGN);
          rlimit limit = was;
          limit.rlim_cur = 300000;
          setrlimit(RLIMIT_FSIZE, &limit);
        }
#endif
        TRunResult r = ConvertGdsFile(c.source, target, {.AppendMode = append}, &events.meter);
#ifndef _WIN32
        setrlimit(RLIMIT_FSIZE, &was);
#endif
        EXPECT_FALSE(r.ok) << what;
        EXPECT_EQ(r.failure.kind, c.kind) << what;
        EXPECT_EQ(events.started, 1) << what;
        if (existed) {
          EXPECT_EQ(ReadFile(target), earlier) << what;
        }
        const std::vector<std::string> expected =
            existed ? std::vector<std::string>{FileNamePart(target, SystemPathRules()).data()}
                    : std::vector<std::string>{};
        EXPECT_EQ(FolderEntries(out.path()), expected) << what;
      }
    }
  }
}

#ifndef _WIN32
TEST_F(ConvertGdsFileTest, ReplacedExportKeepsModeAndLinks) {
  WriteFile(libs / "words.gds", kApple);
  const TConvertOptions ownName{.AppendMode = false};
  const std::string target = desk / "words.txt";

  // Permission bits of the file replaced.
  WriteFile(target, "old\r\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(Run(libs / "words.gds", ownName).ok);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(target), kAppleLine);

  // A symbolic link stays a link; the file it leads to is replaced.
  test::TempDir elsewhere;
  fs::remove(target);
  WriteFile(elsewhere / "real.txt", "old\r\n");
  fs::create_symlink(elsewhere / "real.txt", target);
  ASSERT_TRUE(Run(libs / "words.gds", ownName).ok);
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(ReadFile(elsewhere / "real.txt"), kAppleLine);
  EXPECT_EQ(FolderEntries(elsewhere.path()), std::vector<std::string>{"real.txt"});

  // A link to nowhere stays a link too: the export is made where it leads,
  // as the shell's > would make it, through a relative link and another.
  fs::remove(target);
  fs::remove(elsewhere / "real.txt");
  fs::create_symlink("hop.txt", target);
  fs::create_symlink(fs::relative(elsewhere / "real.txt", desk.path()), desk / "hop.txt");
  ASSERT_TRUE(Run(libs / "words.gds", ownName).ok);
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_TRUE(fs::is_symlink(desk / "hop.txt"));
  EXPECT_EQ(ReadFile(elsewhere / "real.txt"), kAppleLine);
  // A loop of links is said as such, and nothing is made.
  fs::remove(desk / "hop.txt");
  fs::create_symlink("words.txt", desk / "hop.txt");
  TRunResult looped = Run(libs / "words.gds", ownName);
  EXPECT_EQ(looped.failure.kind, TFailureKind::kCannotOpenTarget);
  EXPECT_EQ(looped.failure.reason, std::strerror(ELOOP));
  fs::remove(desk / "hop.txt");

  // A name with other hard links gets a file of its own; the other names
  // keep the export they shared.
  fs::remove(target);
  WriteFile(target, "old\r\n");
  fs::create_hard_link(target, elsewhere / "other-name.txt");
  ASSERT_TRUE(Run(libs / "words.gds", ownName).ok);
  EXPECT_EQ(ReadFile(target), kAppleLine);
  EXPECT_EQ(ReadFile(elsewhere / "other-name.txt"), "old\r\n");
}
#endif

// The shared file keeps one encoding: the lines a run would add must be in
// the encoding its text is in already.
TEST_F(ConvertGdsFileTest, SharedFileKeepsOneEncoding) {
  const std::string gbk = "\xC6\xBB\xB9\xFB\xCB\xAE";  // 苹果水 in GBK: not UTF-8
  const std::string utf8 = "苹果";
  const std::string ascii(200000, 'a');  // more than the windows looked at
  struct Case {
    const char* name;
    std::string holds;
    TTextEncoding writes;
    bool refused;
  } cases[] = {
      {"empty, GBK lines", "", TTextEncoding::kLibrary, false},
      {"ASCII, GBK lines", "plain\r\n", TTextEncoding::kLibrary, false},
      {"ASCII, UTF-8 lines", "plain\r\n", TTextEncoding::kUtf8, false},
      {"GBK, GBK lines", gbk + "\r\n", TTextEncoding::kLibrary, false},
      {"UTF-8, UTF-8 lines", utf8 + "\r\n", TTextEncoding::kUtf8, false},
      {"UTF-8, GBK lines", utf8 + "\r\n", TTextEncoding::kLibrary, true},
      {"GBK, UTF-8 lines", gbk + "\r\n", TTextEncoding::kUtf8, true},
      {"UTF-8 only near the end, GBK lines", ascii + utf8, TTextEncoding::kLibrary, true},
      {"GBK only near the end, UTF-8 lines", ascii + gbk, TTextEncoding::kUtf8, true},
      {"UTF-8 with a byte-order mark, GBK lines", "\xEF\xBB\xBFword\r\n", TTextEncoding::kLibrary,
       true},
  };
  WriteFile(libs / "words.gds", kApple);
  for (const Case& c : cases) {
    WriteFile(Shared(), c.holds);
    fs::last_write_time(test::SystemPath(Shared()),
                        fs::file_time_type::clock::now() - std::chrono::hours(24));
    // As the file system keeps it, at its own resolution.
    const auto longAgo = fs::last_write_time(test::SystemPath(Shared()));
    std::string err;
    auto format = MakeExportFormat(
        c.writes == TTextEncoding::kUtf8 ? TFormatKind::kUtf8 : TFormatKind::kLibrary, "GBK", "",
        &err);
    ASSERT_TRUE(format) << err;
    TRunResult r = Run(libs / "words.gds", {}, {.format = format.get()});
    EXPECT_EQ(r.ok, !c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(r.failure.kind, TFailureKind::kOtherEncoding) << c.name;
      EXPECT_NE(r.failure.encoding, c.writes) << c.name;
      EXPECT_EQ(ReadFile(Shared()), c.holds) << c.name;
      // Not even touched.
      EXPECT_EQ(fs::last_write_time(test::SystemPath(Shared())), longAgo) << c.name;
    } else {
      EXPECT_EQ(ReadFile(Shared()), c.holds + kAppleLine) << c.name;
    }
  }
}

TEST(ClassifyTextTest, Encodings) {
  struct Case {
    const char* name;
    std::string bytes;
    bool cutStart, cutEnd;
    TTextFound found;
  } cases[] = {
      {"nothing", "", false, false, TTextFound::kAscii},
      {"ASCII with controls", "a\tb\r\n\x1a", false, false, TTextFound::kAscii},
      {"two-, three- and four-byte UTF-8", "\xC3\xA9 苹 \xF0\x9F\x98\x80", false, false,
       TTextFound::kUtf8},
      {"GBK", "\xB0\xA1\xB0\xA2", false, false, TTextFound::kOther},
      {"lone continuation byte", "a\x80", false, false, TTextFound::kOther},
      {"overlong form", "\xC0\xAF", false, false, TTextFound::kOther},
      {"surrogate", "\xED\xA0\x80", false, false, TTextFound::kOther},
      {"character cut at the end of the file", "a\xE8\x8B", false, false, TTextFound::kOther},
      {"character cut at the end of a window", "a\xE8\x8B", false, true, TTextFound::kUtf8},
      {"window that starts inside a character", "\x8B\xB9 x", true, false, TTextFound::kAscii},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyText(c.bytes, c.cutStart, c.cutEnd), c.found) << c.name;
  }
}

// A library another program shortens, extends or rewrites while it is
// read is not converted: what was read is neither the old library nor the
// new one. The target stays as it was.
TEST_F(ConvertGdsFileTest, LibraryChangedWhileReadIsAFailure) {
  const std::string library = LargeLibrary(20000);  // a few read blocks
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"shortened", [](const std::string& path) { fs::resize_file(test::SystemPath(path), 5000); }},
      {"extended",
       [&](const std::string& path) { WriteFile(path, library + MakeRecord("new", "", "")); }},
      {"rewritten, same length",
       [&](const std::string& path) {
         std::string changed = library;
         changed[kHeaderSize] = 'X';
         WriteFile(path, changed);
       }},
      {"rewritten, its time of change set back",
       [&](const std::string& path) {
         const auto was = fs::last_write_time(test::SystemPath(path));
         std::string changed = library;
         changed[kHeaderSize] = 'X';
         WriteFile(path, changed);
         fs::last_write_time(test::SystemPath(path), was);
       }},
  };
  // Calls change once, after the first block.
  class ChangeOnce : public test::TQuietObserver {
   public:
    explicit ChangeOnce(std::function<void()> change) : change_(std::move(change)) {}
    void Progress(const TBatchProgress&) override {
      if (change_) std::exchange(change_, nullptr)();
    }

   private:
    std::function<void()> change_;
  };
  for (const Case& c : cases) {
    for (bool append : {true, false}) {
      const std::string what = std::string(c.name) + (append ? ", append" : ", own name");
      test::TempDir out;
      WriteFile(libs / "words.gds", library);
      const std::string target = MakeTargetPath(out.path(), libs / "words.gds", append);
      WriteFile(target, "earlier\r\n");
      ChangeOnce hooks([&] { c.change(libs / "words.gds"); });
      TProgressMeter meter(&hooks, EveryBlockTold());
      TRunResult r = ConvertGdsFile(libs / "words.gds", target, {.AppendMode = append}, &meter);
      EXPECT_FALSE(r.ok) << what;
      EXPECT_EQ(r.failure.kind, TFailureKind::kSourceChanged) << what;
      EXPECT_EQ(ReadFile(target), "earlier\r\n") << what;
      EXPECT_EQ(FolderEntries(out.path()),
                std::vector<std::string>{FileNamePart(target, SystemPathRules()).data()})
          << what;
    }
  }
}

// The per-source export is written where it has no name, or under a short
// one of its own, so that a target name of any length that fits works.
TEST_F(ConvertGdsFileTest, LongTargetNamesWork) {
#ifdef _WIN32
  GTEST_SKIP() << "a full path past 260 characters needs a long-path-aware Windows";
#else
  for (std::size_t length : {240, 243, 250, 254, 255}) {
    const std::string name = std::string(length - 4, 'n') + ".gds";  // gives a name of length
    test::TempDir out;
    WriteFile(libs / name, kApple);
    WriteFile(out / (name.substr(0, length - 3) + "txt"), "earlier\r\n");
    TRunResult r = ConvertGdsFile(libs / name, MakeTargetPath(out.path(), libs / name, false),
                                  {.AppendMode = false}, {});
    EXPECT_TRUE(r.ok) << length << ": " << r.failure.reason;
    EXPECT_EQ(ReadFile(out / (name.substr(0, length - 3) + "txt")), kAppleLine) << length;
    EXPECT_EQ(FolderEntries(out.path()).size(), 1u) << length;
  }
  // A target path near the system's limit for a whole path.
  test::TempDir deep;
  std::string folder = deep.path();
  while (folder.size() < 3900) {
    folder += "/" + std::string(200, 'd');
    fs::create_directory(folder);
  }
  const std::string name = std::string(4090 - folder.size() - 1 - 4, 'w') + ".gds";
  WriteFile(libs / name, kApple);
  const std::string target = MakeTargetPath(folder, libs / name, false);
  ASSERT_LT(target.size(), 4096u);
  WriteFile(target, "earlier\r\n");
  TRunResult r = ConvertGdsFile(libs / name, target, {.AppendMode = false}, {});
  EXPECT_TRUE(r.ok) << r.failure.reason;
  EXPECT_EQ(ReadFile(target), kAppleLine);
  EXPECT_EQ(FolderEntries(folder).size(), 1u);
#endif
}

#ifndef _WIN32
// A shared file that is a symbolic link: to nowhere, the file it names is
// made and appended to, as the shell's >> does; a loop is said as such.
TEST_F(ConvertGdsFileTest, SharedFileThatIsALink) {
  WriteFile(libs / "words.gds", kApple);
  test::TempDir elsewhere;
  fs::create_symlink(elsewhere / "real.txt", Shared());
  TRunResult r = Run(libs / "words.gds");
  ASSERT_TRUE(r.ok) << r.failure.reason;
  EXPECT_TRUE(fs::is_symlink(Shared()));
  EXPECT_EQ(ReadFile(elsewhere / "real.txt"), kAppleLine);

  // A run that fails removes the file it made through the link, not the link.
  fs::remove(elsewhere / "real.txt");
  WriteFile(libs / "bad.gds", LargeLibrary(20000));
  class StopAtOnce : public test::TQuietObserver {
    bool Stopped() override { return true; }
  } stop;
  r = Run(libs / "bad.gds", {}, {}, &stop);
  EXPECT_EQ(r.failure.kind, TFailureKind::kInterrupted);
  EXPECT_TRUE(fs::is_symlink(Shared()));
  EXPECT_FALSE(fs::exists(elsewhere / "real.txt"));

  fs::remove(Shared());
  fs::create_symlink(desk / "loop2", Shared());
  fs::create_symlink(Shared(), desk / "loop2");
  r = Run(libs / "words.gds");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failure.kind, TFailureKind::kCannotOpenTarget);
  EXPECT_EQ(r.failure.reason, std::strerror(ELOOP));
}

// Run as root, a replaced export keeps its owner and group.
TEST_F(ConvertGdsFileTest, ReplacedExportKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  WriteFile(libs / "words.gds", kApple);
  const std::string target = desk / "words.txt";
  WriteFile(target, "old\r\n");
  ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(target.c_str(), 0604), 0);
  ASSERT_TRUE(Run(libs / "words.gds", {.AppendMode = false}).ok);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(ReadFile(target), kAppleLine);
}
#endif

#ifndef _WIN32
// A dictionary folder at the target that cannot be listed, or whose file
// cannot be opened to be merged into: each said as what it is, naming the
// folder (and the file) and the system's reason, and nothing changed.
// Only a user without privileges meets these.
TEST_F(ConvertGdsFileTest, DictionaryFolderUnreadable) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any folder";
  WriteFile(libs / "words.gds", kApple);
  std::string err;
  std::unique_ptr<TExportFormat> stardict =
      MakeExportFormat(TFormatKind::kStarDict, "GBK", "", &err);
  ASSERT_TRUE(stardict) << err;
  const std::string folder = desk / "words";
  struct Case {
    const char* name;
    bool merge;
    const char* locked;  // what is made unreadable, in the folder ("": the folder)
    TFailureKind kind;
    const char* other;
  } cases[] = {
      {"folder not listed", false, "", TFailureKind::kFolderUnlisted, ""},
      {"part not opened", true, "words.ifo", TFailureKind::kPartUnopened, "words.ifo"},
  };
  for (const Case& c : cases) {
    fs::create_directories(folder);
    WriteFile(folder + "/words.ifo", "StarDict's dict ifo file\nversion=2.4.2\n");
    const std::string locked = *c.locked ? folder + "/" + c.locked : folder;
    ASSERT_EQ(chmod(locked.c_str(), *c.locked ? 0 : 0300), 0);
    const TRunResult r = ConvertGdsFile(libs / "words.gds", folder, {.AppendMode = c.merge},
                                        &log.meter, {.format = stardict.get()});
    ASSERT_EQ(chmod(locked.c_str(), *c.locked ? 0644 : 0755), 0);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.failure.kind, c.kind) << c.name;
    EXPECT_EQ(r.failure.folder, folder) << c.name;
    EXPECT_EQ(r.failure.other, c.other) << c.name;
    EXPECT_EQ(r.failure.reason, std::strerror(EACCES)) << c.name;
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"words.ifo"}) << c.name;
    EXPECT_EQ(FolderEntries(desk.path()), std::vector<std::string>{"words"}) << c.name;
    fs::remove_all(folder);
  }
}
#endif

// A format of the test's own: the word in capitals, after a heading.
class UpperCase : public TExportFormat {
 public:
  TTextEncoding encoding() const override { return TTextEncoding::kUtf8; }
  std::string Preamble(bool) const override { return "#head\r\n"; }
  void AddRecord(const TGdsRecordView& record, bool, std::string* out) override {
    for (char c : record.word) out->push_back(static_cast<char>(std::toupper(c)));
    out->append("\r\n");
  }
};

TEST_F(ConvertGdsFileTest, FormatPreambleAndStream) {
  WriteFile(libs / "words.gds", kApple);
  UpperCase upper;
  TRunContext context{.format = &upper};
  // The preamble goes only into a target that is new or empty; it and the
  // lines are written as they are.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ConvertGdsFile(libs / "words.gds", Shared(), {}, {}, context).ok);
  }
  EXPECT_EQ(ReadFile(Shared()), "#head\r\nAPPLE\r\nAPPLE\r\n");

  // A stream takes the preamble whatever it held, and the lines after it.
  TSharedFile stream;
  TFileKind kind;
  std::string err;
  WriteFile(desk / "stream", "before ");
  ASSERT_EQ(stream.Open(desk / "stream", nullptr, &kind, &err), TFailureKind::kNone) << err;
  context.stream = &stream.File();
  EXPECT_TRUE(ConvertGdsFile(libs / "words.gds", "<stream>", {}, &log.meter, context).ok);
  EXPECT_EQ(log.started, 1);
  ASSERT_EQ(stream.Commit(&err, nullptr), TFailureKind::kNone);
  EXPECT_EQ(ReadFile(desk / "stream"), "before #head\r\nAPPLE\r\n");
}

}  // namespace
}  // namespace gds
