// Runs that meet each other or the system around them: two conversions on
// one shared file, standard output that is a library, a stalled pipe, a
// run killed or its folder moved, a user who is not root. Each starts the
// built gds2txt as a user would and looks at every file it may touch.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/test_util.h"
#include "convert/conversion.h"
#include "convert/journal.h"
#include "convert/printable.h"
#include "convert/system.h"
#include "convert/target_path.h"
#include "convert/test_util.h"
#ifdef _WIN32
#include "convert/system-win32.h"
#endif

namespace gds {
namespace {

namespace fs = std::filesystem;
using test::FolderEntries;
using test::LargeLibrary;
using test::MakeLibrary;
using test::MakeRecord;
using test::Q;
using test::ReadFile;
using test::RunTool;
using test::SizeOf;
using test::WaitUntil;
using test::WriteFile;

const std::string kSmall = MakeLibrary({MakeRecord("b", "", "x"), MakeRecord("cut", "", "")});
const std::string kSmallLines = "b\t//x\r\ncut\t//\r\n";

// Whether the file's bytes are expected ("none": that there is no such
// file), saying only the sizes when not: the files here are megabytes long.
::testing::AssertionResult FileContentIs(const std::string& path, const std::string& expected) {
  if (!test::FileExists(path)) {
    return expected == "none" ? ::testing::AssertionSuccess()
                              : ::testing::AssertionFailure() << path << " is not there";
  }
  const std::string bytes = ReadFile(path);
  if (bytes == expected) return ::testing::AssertionSuccess();
  std::size_t same = 0;
  while (same < bytes.size() && same < expected.size() && bytes[same] == expected[same]) ++same;
  return ::testing::AssertionFailure() << path << " holds " << bytes.size() << " bytes, not "
                                       << expected.size() << "; they differ from byte " << same;
}

// Runs gds2txt with args, its standard output the file stream opened as the
// shell's redirection how (">>", ">", "1<>") opens it, its standard error
// in the file err; returns its exit status.
int RunOnto(const std::string& args, const std::string& how, const std::string& stream,
            const std::string& err) {
#ifdef _WIN32
  // As the command interpreter opens it: ">" empties it, ">>" writes at its
  // end.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE out =
      CreateFileW(WidePath(stream).c_str(), GENERIC_WRITE, share, nullptr,
                  how == ">" ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE errFile = CreateFileW(WidePath(err).c_str(), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  int exit = -1;
  if (out != INVALID_HANDLE_VALUE && errFile != INVALID_HANDLE_VALUE &&
      SetFilePointerEx(out, LARGE_INTEGER{}, nullptr, FILE_END)) {
    exit = test::RunToolOn(args, out, errFile, "");
  }
  for (HANDLE h : {out, errFile}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  return exit;
#else
  const int rc = std::system(
      (Q(test::ToolPath()) + " " + args + " " + how + Q(stream) + " 2>" + Q(err)).c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
}

class RunsMeetTest : public ::testing::Test {
 protected:
  // What gds2txt writes for a library, converted alone.
  std::string Lines(const std::string& library, const std::string& options = "") {
    WriteFile(scratch / "alone.gds", library);
    test::Outcome o = RunTool(scratch, options + " -q -c " + Q(scratch / "alone.gds"));
    EXPECT_EQ(o.exit, 0) << o.err;
    return o.out;
  }

  test::TempDir libs, out, scratch;
};

// A library named twice, in any spelling, is converted once in per-source
// mode, and that is no failure.
TEST_F(RunsMeetTest, LibraryNamedTwiceIsConvertedOnce) {
  WriteFile(libs / "a.gds", kSmall);
  const std::string sep(1, SystemPathRules().joiner);
  const std::string again = libs.path() + sep + "." + sep + "a.gds";
  test::Outcome o = RunTool(scratch, "-d " + Q(out.path()) + " " + Q(libs / "a.gds") + " " +
                                         Q(again) + " " + Q(libs / "a.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_TRUE(FileContentIs(out / "a.txt", kSmallLines));
  EXPECT_EQ(FolderEntries(out.path()), std::vector<std::string>{"a.txt"});
  EXPECT_NE(o.err.find("gds2txt: " + again + ": the same library as " + libs / "a.gds" +
                       "; converted once\n"),
            std::string::npos)
      << o.err;
  // Appended, it goes in as often as it is named.
  o = RunTool(scratch, "-q -a -d " + Q(out.path()) + " " + Q(libs / "a.gds") + " " + Q(again));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_TRUE(FileContentIs(out / kSharedExportName, kSmallLines + kSmallLines));
}

// Standard output that is a library of the command is refused, as cat
// refuses "input file is output file", and so is every other library of the
// command, whose lines would go into it: the library is left as it was.
TEST_F(RunsMeetTest, StandardOutputThatIsALibrary) {
  WriteFile(libs / "b.gds", kSmall);
  struct Case {
    const char* name;
    std::string args;
    const char* how;     // the shell's redirection of standard output onto stream
    std::string stream;  // the library that is standard output
    std::string kept;    // its bytes afterwards
  };
  const std::string a = Q(libs / "a.gds"), b = Q(libs / "b.gds");
  std::vector<Case> cases = {
      {"appended to the library (>>)", "-c " + a, ">>", libs / "a.gds", kSmall},
      {"another library appended to it", "-c " + b + " " + a, ">>", libs / "a.gds", kSmall},
#ifndef _WIN32
      {"opened onto the library (1<>)", "-c " + b + " " + a, "1<>", libs / "a.gds", kSmall},
#endif
      // The shell empties all.txt before the program starts.
      {"an old output among the FILEs (> all.txt)", "-c " + a + " " + Q(libs / "all.txt") + " " + b,
       ">", libs / "all.txt", ""},
  };
  for (const Case& c : cases) {
    WriteFile(libs / "a.gds", kSmall);
    WriteFile(libs / "all.txt", "an old output\r\n");
    const std::string err = scratch / "err";
    const int exit = RunOnto(c.args, c.how, c.stream, err);
    std::string said = ReadFile(err);
    said.erase(std::remove(said.begin(), said.end(), '\r'), said.end());
    EXPECT_EQ(exit, 1) << c.name << ": " << said;
    EXPECT_NE(said.find("gds2txt: " + Utf8FromSystemText(c.stream) +
                        ": it is standard output too (input file is output file); refused\n"),
              std::string::npos)
        << c.name << ": " << said;
    EXPECT_EQ(said.find(" -> "), std::string::npos) << c.name << ": " << said;
    EXPECT_TRUE(FileContentIs(c.stream, c.kept)) << c.name;
  }
}

#ifndef _WIN32

using test::Program;
using test::WritingInto;

// Ctrl-C, a logout's hang-up or a SIGTERM in the middle of a run: the run
// rolls back, and the program says so and ends with 128 + the signal.
TEST_F(RunsMeetTest, InterruptedRunLeavesTargetAsItWas) {
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  const std::string earlier = "an earlier export\r\n";
  struct Case {
    const char* name;
    bool append;
    int signal;
  } cases[] = {
      {"Ctrl-C, own name", false, SIGINT},
      {"Ctrl-C, append", true, SIGINT},
      {"SIGTERM, append", true, SIGTERM},
      {"SIGHUP, own name", false, SIGHUP},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string target = c.append ? dir / kSharedExportName : dir / "large.txt";
    WriteFile(target, earlier);
    std::vector<std::string> args = {"-d", dir.path(), libs / "large.gds"};
    if (c.append) args.insert(args.begin(), "-a");
    Program p(args, scratch / "stderr");
    // Lines are on their way to disk: the shared file has grown, or the new
    // export beside the old one has.
    ASSERT_TRUE(p.PauseWhen([&] {
      return c.append ? SizeOf(target) > earlier.size() : WritingInto(p.pid(), dir.path());
    })) << c.name;
    p.Signal(c.signal);
    p.Signal(SIGCONT);
    EXPECT_EQ(p.Wait(), 128 + c.signal) << c.name;
    EXPECT_EQ(ReadFile(scratch / "stderr"), "gds2txt: " + libs / "large.gds" + ": interrupted; " +
                                                target + " is as it was\n" +
                                                "gds2txt: interrupted\n")
        << c.name;
    EXPECT_TRUE(FileContentIs(target, earlier)) << c.name;
    EXPECT_EQ(FolderEntries(dir.path()),
              std::vector<std::string>{FileNamePart(target, PosixPathRules()).data()})
        << c.name;
  }
}

// Two conversions appending to one shared file take turns: the second
// waits for the first and says so; a rollback takes back only its own
// run's lines; the lines of two runs never mix.
TEST_F(RunsMeetTest, AppendsTakeTurns) {
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  WriteFile(libs / "small.gds", kSmall);
  const std::string largeLines = Lines(LargeLibrary(400000));
  const std::string earlier = "earlier\r\n";
  enum class First { kFinishes, kInterrupted };
  struct Case {
    const char* name;
    bool existed;
    First first;
    bool secondInterrupted;  // while it waits
    std::string expected;
  } cases[] = {
      {"first finishes, second appends after it", true, First::kFinishes, false,
       earlier + largeLines + kSmallLines},
      {"first interrupted while the second waits", true, First::kInterrupted, false,
       earlier + kSmallLines},
      {"new file: first finishes", false, First::kFinishes, false, largeLines + kSmallLines},
      {"new file: first interrupted, the file it made goes, the second makes it again", false,
       First::kInterrupted, false, kSmallLines},
      {"second interrupted while it waits", true, First::kFinishes, true, earlier + largeLines},
      {"new file: both interrupted", false, First::kInterrupted, true, "none"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string shared = dir / kSharedExportName;
    // Paused midway, holding the file. A run that ended before it could be
    // held (a busy machine can let it run on) proves nothing: it goes again.
    std::unique_ptr<Program> held;
    for (int attempt = 0; !held && attempt < 5; ++attempt) {
      std::remove(shared.c_str());
      if (c.existed) WriteFile(shared, earlier);
      held = std::make_unique<Program>(
          std::vector<std::string>{"-a", "-d", dir.path(), libs / "large.gds"}, scratch / "first");
      if (!held->PauseWhen([&] { return SizeOf(shared) > (c.existed ? earlier.size() : 0); })) {
        held->Wait();
        held.reset();
      }
    }
    ASSERT_TRUE(held) << c.name << ": never held midway in five runs";
    Program& first = *held;
    Program second({"-a", "-d", dir.path(), libs / "small.gds"}, scratch / "second");
    // The holder named by its process id and name, as the system has them.
    const std::string waiting = "gds2txt: waiting for process " + std::to_string(first.pid()) +
                                " (gds2txt) to release " + shared + "\n";
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(scratch / "second") == waiting; }))
        << c.name << ": " << ReadFile(scratch / "second");
    if (c.secondInterrupted) {
      second.Signal(SIGINT);
      EXPECT_EQ(second.Wait(), 130) << c.name;
    }
    if (c.first == First::kInterrupted) first.Signal(SIGINT);
    first.Signal(SIGCONT);
    EXPECT_EQ(first.Wait(), c.first == First::kInterrupted ? 130 : 0) << c.name;
    if (!c.secondInterrupted) {
      EXPECT_EQ(second.Wait(), 0) << c.name << ": " << ReadFile(scratch / "second");
    }
    EXPECT_TRUE(FileContentIs(shared, c.expected)) << c.name;
    const std::vector<std::string> left = FolderEntries(dir.path());
    EXPECT_EQ(left.size(), c.expected == "none" ? 0u : 1u) << c.name;
  }
}

// A run in the other encoding waits too, then finds the file in the first
// run's encoding and is refused: one file never holds both.
TEST_F(RunsMeetTest, TwoEncodingsAtOnce) {
  const std::string gbkLibrary = LargeLibrary(400000, "\xC6\xBB\xB9\xFB");  // 苹果 in GBK
  WriteFile(libs / "gbk.gds", gbkLibrary);
  WriteFile(libs / "small.gds", kSmall);
  test::TempDir dir;
  const std::string shared = dir / kSharedExportName;
  Program first({"-a", "-d", dir.path(), libs / "gbk.gds"}, scratch / "first");
  ASSERT_TRUE(first.PauseWhen([&] { return SizeOf(shared) > 0; }));
  Program second({"-u", "-a", "-d", dir.path(), libs / "small.gds"}, scratch / "second");
  EXPECT_TRUE(WaitUntil([&] { return !ReadFile(scratch / "second").empty(); }));
  first.Signal(SIGCONT);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(ReadFile(scratch / "second").find("holds text that is not UTF-8"), std::string::npos)
      << ReadFile(scratch / "second");
  EXPECT_TRUE(FileContentIs(shared, Lines(gbkLibrary)));
}

// Another program replaces or removes the shared file while a run appends
// to it (an editor saves it, a per-source export of a library named like it
// lands on it): the run's lines went into a file that is not the shared one
// any more, and it says so instead of reporting success.
TEST_F(RunsMeetTest, SharedFileReplacedDuringAnAppend) {
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  WriteFile(libs / std::string(kSharedExportName).replace(kSharedExportName.size() - 3, 3, "gds"),
            kSmall);
  struct Case {
    const char* name;
    std::function<void(const std::string& shared)> meanwhile;
    std::string left;  // what the shared file holds afterwards
  } cases[] = {
      {"an editor saves it",
       [](const std::string& shared) {
         WriteFile(shared + ".new", "edited\r\n");
         fs::rename(shared + ".new", shared);
       },
       "edited\r\n"},
      {"it is removed", [](const std::string& shared) { fs::remove(shared); }, "none"},
      {"a per-source export lands on it",
       [&](const std::string& shared) {
         const std::string library =
             libs / std::string(kSharedExportName).replace(kSharedExportName.size() - 3, 3, "gds");
         test::Outcome o = RunTool(
             scratch, "-q -d " + Q(fs::path(shared).parent_path().string()) + " " + Q(library));
         EXPECT_EQ(o.exit, 0) << o.err;
       },
       kSmallLines},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string shared = dir / kSharedExportName;
    WriteFile(shared, "earlier\r\n");
    Program p({"-a", "-d", dir.path(), libs / "large.gds"}, scratch / "append-stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return SizeOf(shared) > 9; })) << c.name;
    c.meanwhile(shared);
    p.Signal(SIGCONT);
    EXPECT_EQ(p.Wait(), 1) << c.name;
    EXPECT_EQ(ReadFile(scratch / "append-stderr"),
              "gds2txt: " + libs / "large.gds" + ": " + shared +
                  " was replaced or removed by another program while these lines were written; "
                  "they were not added, and " +
                  shared + " is left as that program made it\n")
        << c.name;
    EXPECT_TRUE(FileContentIs(shared, c.left)) << c.name;
  }
}

// A program that writes to the shared file without waiting for it (an
// editor, >> in a shell) while a run appends: when the run fails, its lines
// cannot be told from the other program's; they stay, and it says so.
TEST_F(RunsMeetTest, AnotherWriterMeanwhile) {
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  for (bool existed : {true, false}) {
    test::TempDir dir;
    const std::string shared = dir / kSharedExportName;
    if (existed) WriteFile(shared, "earlier\r\n");
    Program p({"-a", "-d", dir.path(), libs / "large.gds"}, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return SizeOf(shared) > (existed ? 9u : 0u); }));
    const std::uint64_t before = SizeOf(shared);
    {
      std::FILE* other = std::fopen(shared.c_str(), "ab");
      std::fputs("a line of another program\n", other);
      std::fclose(other);
    }
    p.Signal(SIGINT);
    p.Signal(SIGCONT);
    EXPECT_EQ(p.Wait(), 130);
    EXPECT_NE(ReadFile(scratch / "stderr")
                  .find(": interrupted; another program wrote to " + shared +
                        " meanwhile, so this run's lines could not be taken out of it\n"),
              std::string::npos)
        << ReadFile(scratch / "stderr");
    // Nothing of the other program's is lost.
    const std::string now = ReadFile(shared);
    EXPECT_GE(now.size(), before + 26) << existed;
    EXPECT_NE(now.find("a line of another program\n"), std::string::npos) << existed;
  }
}

// A reader that stops reading does not keep Ctrl-C or SIGTERM from ending
// the program: the write it is blocked in gives up.
TEST_F(RunsMeetTest, StalledPipeHearsSignals) {
  WriteFile(libs / "large.gds", LargeLibrary(100000));
  for (int signal : {SIGINT, SIGTERM}) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    Program p({"-c", libs / "large.gds"}, scratch / "stderr", pipeEnds[1]);
    close(pipeEnds[1]);
    // The pipe is full: the program is blocked writing into it.
    EXPECT_TRUE(WaitUntil([&] {
      int queued = 0;
      return ioctl(pipeEnds[0], FIONREAD, &queued) == 0 && queued >= 65536;
    }));
    p.Signal(signal);
    EXPECT_EQ(p.Wait(), 128 + signal) << signal;
    EXPECT_EQ(ReadFile(scratch / "stderr"),
              "gds2txt: " + libs / "large.gds" + ": interrupted\ngds2txt: interrupted\n")
        << signal;
    close(pipeEnds[0]);
  }
}

// A per-source run killed outright, or whose folder is moved under it,
// leaves nothing behind: the new export had no name until it was complete.
TEST_F(RunsMeetTest, KilledOrMovedLeavesNothing) {
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  const std::string earlier = "an earlier export\r\n";
  {
    test::TempDir dir;
    WriteFile(dir / "large.txt", earlier);
    Program p({"-d", dir.path(), libs / "large.gds"}, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return WritingInto(p.pid(), dir.path()); }));
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), 1000 + SIGKILL);
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"large.txt"});
    EXPECT_TRUE(FileContentIs(dir / "large.txt", earlier));
  }
  {
    // Moved mid-run: the export lands in the folder, wherever it now is.
    test::TempDir parent;
    const std::string dir = parent / "out", moved = parent / "moved";
    fs::create_directory(dir);
    WriteFile(dir + "/large.txt", earlier);
    Program p({"-d", dir, libs / "large.gds"}, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return WritingInto(p.pid(), dir); }));
    fs::rename(dir, moved);
    p.Signal(SIGCONT);
    EXPECT_EQ(p.Wait(), 0) << ReadFile(scratch / "stderr");
    EXPECT_EQ(FolderEntries(parent.path()), std::vector<std::string>{"moved"});
    EXPECT_EQ(FolderEntries(moved), std::vector<std::string>{"large.txt"});
    EXPECT_TRUE(FileContentIs(moved + "/large.txt", Lines(LargeLibrary(400000))));
  }
}

// Bytes of path that process pid has read through its open file, or 0.
std::uint64_t ReadSoFar(int pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec).string() != path) continue;
    const std::string info = ReadFile(proc + "/fdinfo/" + entry.path().filename().string());
    return std::strtoull(info.c_str() + info.find("pos:") + 4, nullptr, 10);
  }
  return 0;
}

// A dictionary is made whole or not at all: Ctrl-C while the library is
// read leaves the earlier dictionary as it was and nothing beside it; a
// SIGKILL while the new one's files are written leaves it too, and at most
// the unfinished folder under its short hidden name.
TEST_F(RunsMeetTest, DictionaryInterruptedOrKilledLeavesTheEarlierOne) {
  test::TempDir dir;
  WriteFile(libs / "large.gds", kSmall);
  ASSERT_EQ(
      RunTool(scratch, "-q --stardict -d " + Q(dir.path()) + " " + Q(libs / "large.gds")).exit, 0);
  const std::string folder = dir / "large";
  const std::vector<std::string> files = {"large.dict", "large.idx", "large.ifo"};
  std::vector<std::string> earlier;
  for (const std::string& f : files) earlier.push_back(ReadFile(folder + "/" + f));
  auto unchanged = [&](const char* name) {
    ASSERT_EQ(FolderEntries(folder), files) << name;
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(ReadFile(folder + "/" + files[i]), earlier[i]) << name << ": " << files[i];
    }
  };
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  {
    Program p({"--stardict", "-d", dir.path(), libs / "large.gds"}, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return ReadSoFar(p.pid(), libs / "large.gds") > 0; }));
    p.Signal(SIGINT);
    p.Signal(SIGCONT);
    EXPECT_EQ(p.Wait(), 130) << ReadFile(scratch / "stderr");
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"large"});
    unchanged("interrupted");
  }
  {
    Program p({"--stardict", "-d", dir.path(), libs / "large.gds"}, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return WritingInto(p.pid(), dir.path()); }));
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), 1000 + SIGKILL);
    unchanged("killed");
    for (const std::string& name : FolderEntries(dir.path())) {
      if (name != "large") {
        EXPECT_EQ(name.rfind(".gds2txt-", 0), 0u) << name;
      }
    }
  }
}

// The same command, run by a user who is not root.
std::vector<std::string> AsNobody() {
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// Run as an ordinary user, an export is replaced only where writing it in
// place would be allowed too, and nothing else changes hands; a refusal
// names what is at fault and leaves everything as it was.
TEST_F(RunsMeetTest, AsAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  WriteFile(libs / "words.gds", kSmall);
  chmod(libs.path().c_str(), 0755);
  const uid_t nobody = 65534;
  struct Case {
    const char* name;
    mode_t folderMode;
    uid_t exportOwner;
    mode_t exportMode;
    bool throughLink;  // the export is a link into a second folder, of folderMode
    std::string says;  // empty: replaced
  } cases[] = {
      {"own export in a shared folder", 0777, nobody, 0644, false, ""},
      {"read-only export", 0777, nobody, 0444, false, "cannot replace EXPORT: it is read-only"},
      {"read-only folder, writable export", 0755, nobody, 0644, false,
       "cannot replace EXPORT: the folder FOLDER takes no new file (Permission denied); EXPORT is "
       "as it was; use -a, or -d another folder\n"},
      {"read-only folder, no export yet", 0755, nobody, 0, false,
       "cannot write EXPORT: the folder FOLDER takes no new file (Permission denied); use -a, or "
       "-d another folder\n"},
      {"a link into a read-only folder", 0755, nobody, 0644, true,
       "cannot replace EXPORT: the folder FOLDER takes no new file (Permission denied)"},
      {"another user's export in a sticky folder", 01777, 0, 0666, false,
       "cannot replace EXPORT: in the folder FOLDER only its owner may replace it"},
      {"another user's export in a shared folder", 0777, 0, 0666, false,
       "cannot replace EXPORT: it belongs to another user, and replacing it would make it yours"},
  };
  for (const Case& c : cases) {
    test::TempDir top, second;
    const std::string folder = c.throughLink ? second.path() : top.path();
    const std::string real = folder + "/words.txt";
    const bool none = c.exportMode == 0;  // no export there yet
    if (!none) {
      WriteFile(real, "earlier\r\n");
      ASSERT_EQ(chown(real.c_str(), c.exportOwner, c.exportOwner), 0);
      ASSERT_EQ(chmod(real.c_str(), c.exportMode), 0);
    }
    if (c.throughLink) {
      fs::create_symlink(real, top / "words.txt");
      chmod(top.path().c_str(), 0777);
    }
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    Program p({"-d", top.path(), libs / "words.gds"}, scratch / "stderr", -1, AsNobody());
    const int exit = p.Wait();
    const std::string said = ReadFile(scratch / "stderr");
    std::string says = c.says;
    for (auto [from, to] : {std::pair<std::string, std::string>{"EXPORT", top / "words.txt"},
                            {"FOLDER", folder + "/"}}) {
      for (std::size_t at; (at = says.find(from)) != std::string::npos;) says.replace(at, 6, to);
    }
    if (none) {
      EXPECT_EQ(exit, 1) << c.name;
      EXPECT_EQ(said, "gds2txt: " + libs / "words.gds" + ": " + says) << c.name;
      EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{}) << c.name;
      continue;
    }
    struct stat st;
    ASSERT_EQ(stat(real.c_str(), &st), 0) << c.name;
    if (c.says.empty()) {
      EXPECT_EQ(exit, 0) << c.name << ": " << said;
      EXPECT_TRUE(FileContentIs(real, kSmallLines)) << c.name;
      EXPECT_EQ(st.st_uid, c.exportOwner) << c.name;
      continue;
    }
    EXPECT_EQ(exit, 1) << c.name;
    EXPECT_EQ(said.rfind("gds2txt: " + libs / "words.gds" + ": " + says, 0), 0u)
        << c.name << ": " << said;
    EXPECT_TRUE(FileContentIs(real, "earlier\r\n")) << c.name;
    EXPECT_EQ(st.st_uid, c.exportOwner) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.exportMode) << c.name;
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"words.txt"}) << c.name;
  }
}

// A folder made read-only while the run writes: the export cannot be put in
// place, the message names the folder (and says "replace" only where there
// was an export to replace), and nothing is left in it.
TEST_F(RunsMeetTest, FolderMadeReadOnlyMidRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  chmod(libs.path().c_str(), 0755);
  struct Case {
    const char* name;
    bool earlier;  // an export of another user's there before the run
  };
  for (const Case& c : {Case{"an earlier export", true}, Case{"no export yet", false}}) {
    test::TempDir dir;
    chmod(dir.path().c_str(), 0777);
    const std::string target = dir / "large.txt";
    if (c.earlier) {
      WriteFile(target, "earlier\r\n");
      chown(target.c_str(), 65534, 65534);
    }
    Program p({"-d", dir.path(), libs / "large.gds"}, scratch / "stderr", -1, AsNobody());
    ASSERT_TRUE(p.PauseWhen([&] { return WritingInto(p.pid(), dir.path()); })) << c.name;
    chmod(dir.path().c_str(), 0755);
    p.Signal(SIGCONT);
    EXPECT_EQ(p.Wait(), 1) << c.name;
    const std::string folderSays =
        ": the folder " + dir.path() + "/ takes no new file (Permission denied); ";
    const std::string says = c.earlier ? "cannot replace " + target + folderSays + target +
                                             " is as it was; use -a, or -d another folder\n"
                                       : "cannot write " + target + folderSays + target +
                                             " is as it was; use -a, or -d another folder\n";
    EXPECT_EQ(ReadFile(scratch / "stderr"), "gds2txt: " + libs / "large.gds" + ": " + says)
        << c.name;
    EXPECT_EQ(FolderEntries(dir.path()),
              c.earlier ? std::vector<std::string>{"large.txt"} : std::vector<std::string>{})
        << c.name;
    EXPECT_TRUE(FileContentIs(target, c.earlier ? "earlier\r\n" : "none")) << c.name;
  }
}

// A run killed at any of the file-system calls that put its export in
// place (the dictionary's files named in their hidden folder, the folder
// swapped with the dictionary's, the old one's files removed; a per-source
// file named beside its target, then put in its place) leaves its hidden
// copy, which the next run into that folder removes: then only the
// exports are there, whole. strace ends the run at the call.
TEST_F(RunsMeetTest, KilledRunsLeaveNoHiddenCopies) {
  if (std::system("strace -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "no strace here";
  WriteFile(libs / "words.gds", kSmall);
  struct Case {
    const char* name;
    const char* options;
    const char* killAt;  // strace's injection: SYSCALL:when=N
    std::vector<std::string> exports;
  } cases[] = {
      {"a dictionary's file named", "--stardict", "linkat:when=2", {"words"}},
      {"the dictionary swapped in", "--stardict", "renameat2:when=1", {"words"}},
      {"the old dictionary's files removed", "--stardict", "unlink:when=2", {"words"}},
      {"a per-source export put in place", "", "renameat:when=1", {"words.txt"}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string run =
        std::string("-q ") + c.options + " -d " + Q(dir.path()) + " " + Q(libs / "words.gds");
    // The export as a run that is not killed makes it, there before.
    ASSERT_EQ(RunTool(scratch, run).exit, 0) << c.name;
    // An export's bytes: a dictionary's, its three files'.
    auto bytes = [&](const std::string& name) {
      const std::string path = dir / name;
      if (!fs::is_directory(path)) return ReadFile(path);
      std::string all;
      for (const char* file : {"/words.ifo", "/words.idx", "/words.dict"}) {
        all += ReadFile(path + file);
      }
      return all;
    };
    std::map<std::string, std::string> whole;
    for (const std::string& name : FolderEntries(dir.path())) whole[name] = bytes(name);
    ASSERT_EQ(std::system(("ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e inject=" +
                           std::string(c.killAt) + ":signal=KILL " + Q(test::ToolPath()) + " " +
                           run + " 2>/dev/null")
                              .c_str()) == 0,
              false)
        << c.name << ": not killed";
    std::vector<std::string> hidden;
    for (const std::string& name : FolderEntries(dir.path())) {
      if (name.rfind(".gds2txt-", 0) == 0) hidden.push_back(name);
    }
    EXPECT_FALSE(hidden.empty()) << c.name << ": the kill left nothing to remove";
    test::Outcome o = RunTool(scratch, run);
    EXPECT_EQ(o.exit, 0) << c.name << o.err;
    EXPECT_EQ(FolderEntries(dir.path()), c.exports) << c.name;
    for (const auto& [name, was] : whole) EXPECT_EQ(bytes(name), was) << c.name << ": " << name;
  }
}

// What the next run removes is only what it can prove a run of this user
// left when it was ended: a hidden name of the program's own pattern, the
// user's, held by no living run. A name held by a run (as a run holds its
// copy until it is in place), another user's, or of another pattern stays.
TEST_F(RunsMeetTest, OnlyAbandonedHiddenCopiesAreRemoved) {
  WriteFile(libs / "words.gds", kSmall);
  test::TempDir dir;
  struct Entry {
    const char* name;
    bool folder;
    bool held;
    bool others;  // another user's (nobody's)
    bool stays;
  } entries[] = {
      {".gds2txt-abc123", false, false, false, false},
      {".gds2txt-def456", true, false, false, false},
      {".gds2txt-held12", false, true, false, true},
      {".gds2txt-held34", true, true, false, true},
      {".gds2txt-nobody", false, false, true, true},
      {".gds2txt-ABCDEF", false, false, false, true},
      {".gds2txt-abc123.old", true, false, false, true},
      {".gds2txt-journal-0123456789abcdef", false, false, false, true},
  };
  std::vector<int> holds;
  std::vector<std::string> staying = {"words.txt"};
  for (const Entry& e : entries) {
    const std::string path = dir / e.name;
    if (e.folder) {
      mkdir(path.c_str(), 0755);
      WriteFile(path + "/words.ifo", "x");
    } else {
      WriteFile(path, "x");
    }
    if (e.others && (geteuid() != 0 || chown(path.c_str(), 65534, 65534) != 0)) continue;
    if (e.held) {
      holds.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(flock(holds.back(), LOCK_EX), 0) << e.name;
    }
    if (e.stays) staying.push_back(e.name);
  }
  std::sort(staying.begin(), staying.end());
  test::Outcome o = RunTool(scratch, "-q -d " + Q(dir.path()) + " " + Q(libs / "words.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  std::vector<std::string> left = FolderEntries(dir.path());
  left.erase(std::remove(left.begin(), left.end(), ".gds2txt-nobody"), left.end());
  staying.erase(std::remove(staying.begin(), staying.end(), ".gds2txt-nobody"), staying.end());
  if (geteuid() == 0) {
    EXPECT_TRUE(test::FileExists(dir / ".gds2txt-nobody"));
  }
  EXPECT_EQ(left, staying);
  for (int fd : holds) close(fd);
}

// Two users made for a test (an ordinary user and another one sharing a
// folder with them), removed after it.
class TestUsers {
 public:
  TestUsers() {
    for (const char* role : {"victim", "other"}) {
      const std::string name = "gds" + std::string(role) + std::to_string(getpid() % 100000);
      std::system(("useradd -M -N -s /usr/sbin/nologin " + name + " 2>/dev/null").c_str());
      const struct passwd* pw = getpwnam(name.c_str());
      if (!pw) return;
      names_.push_back(name);
      uids_.push_back(pw->pw_uid);
      gids_.push_back(pw->pw_gid);
    }
  }
  ~TestUsers() {
    for (const std::string& name : names_)
      std::system(("userdel " + name + " 2>/dev/null").c_str());
  }
  bool made() const { return names_.size() == 2; }
  enum Who { kVictim, kOther, kRoot };
  uid_t uid(Who who) const { return who == kRoot ? 0 : uids_[who]; }
  gid_t gid(Who who) const { return who == kRoot ? 0 : gids_[who]; }
  // What runs a command as who.
  std::vector<std::string> As(Who who) const {
    if (who == kRoot) return {};
    return {"setpriv", "--reuid=" + std::to_string(uid(who)), "--regid=" + std::to_string(gid(who)),
            "--clear-groups", "--"};
  }
  // Runs a shell command as who; its exit status.
  int Shell(Who who, const std::string& command) const {
    std::string line;
    for (const std::string& word : As(who)) line += word + " ";
    return std::system((line + "sh -c '" + command + "' 2>/dev/null").c_str());
  }

 private:
  std::vector<std::string> names_;
  std::vector<uid_t> uids_;
  std::vector<gid_t> gids_;
};

// fs.protected_symlinks and fs.protected_regular, set for a test and put
// back after it.
class KernelRules {
 public:
  // The rules are the whole machine's: tests that set them take turns
  // (ctest runs several test programs at once), each from its settings to
  // their restoring.
  KernelRules()
      : turn_(open((fs::temp_directory_path() / "gds2txt-tests-kernel-rules.lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (turn_ >= 0) flock(turn_, LOCK_EX);
  }
  ~KernelRules() {
    for (auto& [path, value] : saved_) Write(path, value);
    if (turn_ >= 0) close(turn_);
  }
  KernelRules(const KernelRules&) = delete;
  KernelRules& operator=(const KernelRules&) = delete;
  // Sets both; false where the test may not.
  bool Set(int value) {
    return SetOne("/proc/sys/fs/protected_symlinks", value) &&
           SetOne("/proc/sys/fs/protected_regular", value);
  }
  // Sets the one at path.
  bool SetOne(const std::string& path, int value) {
    std::string old = ReadFile(path);
    if (old.empty()) return false;
    if (!saved_.count(path)) saved_[path] = old;
    return Write(path, std::to_string(value) + "\n") && std::stoi(ReadFile(path)) == value;
  }

 private:
  static bool Write(const std::string& path, const std::string& value) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fputs(value.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
  }
  int turn_;
  std::map<std::string, std::string> saved_;
};

// A folder shared by users as /tmp is (sticky, anyone may write, root's),
// the victim's home with a file and a library, and root's folder with a
// FIFO and a device.
struct SharedScene {
  explicit SharedScene(const TestUsers& users) {
    chmod(base.path().c_str(), 0755);
    shared = base / "sh";
    home = base / "home";
    const std::string dd = base / "dd";
    for (const std::string& folder : {shared, home, home + "/libs", dd})
      mkdir(folder.c_str(), 0755);
    chmod(shared.c_str(), 01777);
    WriteFile(home + "/.bashrc", "original\n");
    WriteFile(home + "/libs/words.gds", kSmall);
    for (const std::string& path :
         {home, home + "/.bashrc", home + "/libs", home + "/libs/words.gds"}) {
      chown(path.c_str(), users.uid(TestUsers::kVictim), users.gid(TestUsers::kVictim));
    }
    mkfifo((dd + "/fifo").c_str(), 0666);
    device = mknod((dd + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  }
  // What is at a path of the scene, to be compared before and after.
  std::string State(const std::string& path) const {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "none";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode)) return "a device";
    if (S_ISLNK(st.st_mode)) return "a link to " + fs::read_symlink(path).string();
    return ReadFile(path);
  }

  test::TempDir base;
  std::string shared, home;
  bool device = false;
};

// Where a link planted by another user in a shared folder leads, what an
// ordinary `>` or `>>` of the same user may do there is all the program
// does, whatever the kernel's settings: a link of another user is not
// followed, another user's file is not appended to, and the refusal names
// them. The shell's own `>` and `>>` are run beside it in the same place:
// where the kernel refuses them, the program is refused too.
TEST_F(RunsMeetTest, LinksAndFilesOfOthersInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make users and act as them";
  TestUsers users;
  if (!users.made()) GTEST_SKIP() << "useradd could not make the test's users";
  KernelRules rules;
  using W = TestUsers::Who;
  const std::string link = " is a link that belongs to another user, in a shared folder; refused";
  const std::string file =
      "cannot append to TARGET: it belongs to another user, in a shared folder";
  struct Case {
    const char* name;
    W plantedBy;     // owner of what is planted at the target's name in the shared folder
    const char* to;  // where the planted link leads, in the scene; null: a file of its own
    bool append;
    W runs;            // who runs gds2txt (and the shell)
    std::string says;  // empty: written through; else the refusal (TARGET: the target)
  } cases[] = {
      {"other's link to the victim's file", W::kOther, "home/.bashrc", false, W::kVictim,
       "TARGET" + link},
      {"other's link to nowhere in the victim's home", W::kOther, "home/new.txt", false, W::kVictim,
       "TARGET" + link},
      {"other's link to the library converted", W::kOther, "home/libs/words.gds", false, W::kVictim,
       "TARGET" + link},
      {"other's link, run as root", W::kOther, "home/.bashrc", false, W::kRoot, "TARGET" + link},
      {"other's link to a FIFO, run as root", W::kOther, "dd/fifo", false, W::kRoot,
       "TARGET" + link},
      {"other's link to a device, run as root", W::kOther, "dd/null", false, W::kRoot,
       "TARGET" + link},
      {"other's link, appended through", W::kOther, "home/.bashrc", true, W::kVictim,
       "TARGET" + link},
      {"other's file, appended to", W::kOther, nullptr, true, W::kVictim, file},
      {"other's file, appended to by root", W::kOther, nullptr, true, W::kRoot, file},
      {"the victim's own link", W::kVictim, "home/.bashrc", false, W::kVictim, ""},
      {"the victim's own link to nowhere", W::kVictim, "home/new.txt", false, W::kVictim, ""},
      {"the victim's own link, appended through", W::kVictim, "home/.bashrc", true, W::kVictim, ""},
      {"the folder owner's link", W::kRoot, "home/.bashrc", false, W::kVictim, ""},
  };
  for (int setting : {0, 1}) {
    if (!rules.Set(setting)) {
      GTEST_SKIP() << "fs.protected_symlinks and fs.protected_regular cannot be set here";
    }
    for (const Case& c : cases) {
      const std::string what = std::string(c.name) + ", kernel rules at " + std::to_string(setting);
      const std::string name = c.append ? std::string(kSharedExportName) : "words.txt";
      auto plant = [&](SharedScene& scene) {
        const std::string at = scene.shared + "/" + name;
        if (c.to) {
          fs::create_symlink(scene.base / c.to, at);
        } else {
          WriteFile(at, "theirs\n");
          chmod(at.c_str(), 0666);
        }
        lchown(at.c_str(), users.uid(c.plantedBy), users.gid(c.plantedBy));
        return at;
      };
      SharedScene scene(users), shells(users);
      if (c.to && std::string(c.to) == "dd/null" && !scene.device) continue;
      const std::string target = plant(scene);
      // The shell's `>` (`>>`) in the same place; not into a FIFO or device.
      const bool special = c.to && std::string(c.to).rfind("dd/", 0) == 0;
      const bool shellWrites =
          !special && users.Shell(c.runs, "echo x " + std::string(c.append ? ">>" : ">") + " " +
                                              plant(shells)) == 0;
      const std::string destination = c.to ? scene.base / c.to : target;
      const std::string library = scene.home + "/libs/words.gds";
      const std::string before = scene.State(destination);

      Program p({c.append ? "-a" : "-q", "-q", "-d", scene.shared, library}, scratch / "stderr", -1,
                users.As(c.runs));
      const int exit = p.Wait();
      const std::string said = ReadFile(scratch / "stderr");
      if (c.says.empty()) {
        EXPECT_TRUE(shellWrites) << what << ": the shell's " << (c.append ? ">>" : ">")
                                 << " is refused here";
        EXPECT_EQ(exit, 0) << what << ": " << said;
        EXPECT_EQ(scene.State(destination),
                  (c.append && before != "none" ? before : "") + kSmallLines)
            << what;
        EXPECT_EQ(scene.State(target), "a link to " + destination) << what;
      } else {
        std::string says = c.says;
        says.replace(says.find("TARGET"), 6, target);
        EXPECT_EQ(exit, 1) << what;
        EXPECT_EQ(said.rfind("gds2txt: " + library + ": " + says, 0), 0u) << what << ": " << said;
        EXPECT_EQ(scene.State(destination), before) << what;
        EXPECT_EQ(FolderEntries(scene.shared), std::vector<std::string>{name}) << what;
      }
      EXPECT_EQ(scene.State(library), kSmall) << what;
      // Made where a followed link to nowhere led; nothing else there.
      std::vector<std::string> home = {".bashrc", "libs"};
      if (c.says.empty() && std::string(c.to) == "home/new.txt") home.push_back("new.txt");
      EXPECT_EQ(FolderEntries(scene.home), home) << what;
    }
  }
}

// The folder named with -d, and the desktop folder when none is named, is
// reached as the export's own name is: a link on the way in a sticky folder
// that others may write (anyone, or its group) is followed only when it is
// the runner's own, or root's in a folder of root's; another user's, the
// folder owner's among them, is refused in every mode with a message naming
// it, and nothing is written where it leads. The shell's `>` through the
// same path is run beside it: where the kernel refuses it, so is the
// program (the kernel follows the folder owner's link, and any link in a
// group's folder; the program does not).
TEST_F(RunsMeetTest, FolderNamedThroughALinkInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make users and act as them";
  TestUsers users;
  if (!users.made()) GTEST_SKIP() << "useradd could not make the test's users";
  KernelRules rules;
  using W = TestUsers::Who;
  struct Case {
    const char* name;
    W folderOwner;  // of the shared folder
    mode_t folderMode;
    W linkOwner;        // of the link "d" in it, to a folder of the runner's
    W runs;             // who runs gds2txt (and the shell)
    const char* under;  // what is named under the link ("": the link itself)
    bool desktop;       // named as the desktop folder, not with -d
    bool followed;
  } cases[] = {
      {"other's link", W::kRoot, 01777, W::kOther, W::kVictim, "", false, false},
      {"a folder under other's link", W::kRoot, 01777, W::kOther, W::kVictim, "/sub", false, false},
      {"other's link, run as root", W::kRoot, 01777, W::kOther, W::kRoot, "", false, false},
      {"other's link as the desktop", W::kRoot, 01777, W::kOther, W::kVictim, "", true, false},
      {"the folder owner's link", W::kOther, 01777, W::kOther, W::kVictim, "", false, false},
      {"other's link in a group's sticky folder", W::kRoot, 01770, W::kOther, W::kVictim, "", false,
       false},
      {"the runner's own link", W::kRoot, 01777, W::kVictim, W::kVictim, "", false, true},
      {"the runner's own link as the desktop", W::kRoot, 01777, W::kVictim, W::kVictim, "", true,
       true},
      {"root's link in root's folder", W::kRoot, 01777, W::kRoot, W::kVictim, "/sub", false, true},
      {"other's link in a folder that is not sticky", W::kRoot, 0777, W::kOther, W::kVictim, "",
       false, true},
  };
  const char* modes[] = {"-q", "-a", "--csv", "--stardict"};
  for (int setting : {0, 1}) {
    if (!rules.Set(setting)) {
      GTEST_SKIP() << "fs.protected_symlinks and fs.protected_regular cannot be set here";
    }
    for (const Case& c : cases) {
      for (const char* mode : modes) {
        const std::string what =
            std::string(c.name) + ", " + mode + ", kernel rules at " + std::to_string(setting);
        // The link "d" in the shared folder, to the runner's own folder.
        auto plant = [&](SharedScene& scene) {
          const std::string to = scene.base / ("to" + std::to_string(c.runs));
          for (const std::string& folder : {to, to + "/sub"}) {
            mkdir(folder.c_str(), 0755);
            chown(folder.c_str(), users.uid(c.runs), users.gid(c.runs));
          }
          chown(scene.shared.c_str(), users.uid(c.folderOwner), users.gid(W::kVictim));
          chmod(scene.shared.c_str(), c.folderMode);
          fs::create_symlink(to, scene.shared + "/d");
          lchown((scene.shared + "/d").c_str(), users.uid(c.linkOwner), users.gid(c.linkOwner));
          return to + c.under;
        };
        SharedScene scene(users), shells(users);
        const std::string destination = plant(scene);
        const bool shellWrites = users.Shell(c.runs, "echo x > " + plant(shells) + "/x.txt") == 0;
        const std::string named = scene.shared + "/d" + c.under;
        std::vector<std::string> args = {mode, "-q", scene.home + "/libs/words.gds"};
        std::vector<std::string> as = users.As(c.runs);
        if (c.desktop) {
          const std::string config = scene.base / "config";
          mkdir(config.c_str(), 0755);
          WriteFile(config + "/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + named + "\"\n");
          for (const std::string& word :
               {std::string("env"), "HOME=" + scene.home, "XDG_CONFIG_HOME=" + config}) {
            as.push_back(word);
          }
        } else {
          args.insert(args.begin(), {"-d", named});
        }
        Program p(args, scratch / "stderr", -1, as);
        const int exit = p.Wait();
        const std::string said = ReadFile(scratch / "stderr");
        if (c.followed) {
          EXPECT_TRUE(shellWrites) << what << ": the shell's > is refused here";
          EXPECT_EQ(exit, 0) << what << ": " << said;
          std::vector<std::string> made = FolderEntries(destination);
          std::erase(made, "sub");
          EXPECT_EQ(made.size(), 1u) << what;
        } else {
          EXPECT_EQ(exit, 1) << what;
          EXPECT_EQ(said, "gds2txt: " + scene.home + "/libs/words.gds: cannot write into " + named +
                              ": " + scene.shared +
                              "/d is a link that belongs to another user, in a shared folder; "
                              "refused, not followed, nothing written; use -d another folder\n")
              << what;
          EXPECT_EQ(FolderEntries(destination), std::string(c.under).empty()
                                                    ? std::vector<std::string>{"sub"}
                                                    : std::vector<std::string>{})
              << what;
        }
        EXPECT_EQ(FolderEntries(scene.shared), std::vector<std::string>{"d"}) << what;
        EXPECT_EQ(scene.State(scene.home + "/libs/words.gds"), kSmall) << what;
      }
    }
  }
}

// A file with other names too, in a sticky folder that others may write, is
// not appended to: another user may have linked the runner's own private
// file at the shared file's name (which the kernel lets anyone do where
// fs.protected_hardlinks is off), and the shell's `>>` would append to it.
// A per-source export there replaces the name and leaves the linked file
// alone; elsewhere a linked shared file is appended to as before.
TEST_F(RunsMeetTest, LinkedFileInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make users and act as them";
  TestUsers users;
  if (!users.made()) GTEST_SKIP() << "useradd could not make the test's users";
  KernelRules rules;
  if (!rules.Set(0)) GTEST_SKIP() << "the kernel's fs.protected_* settings cannot be set here";
  using W = TestUsers::Who;
  struct Case {
    const char* name;
    W runs;       // whose private file is linked, who runs gds2txt (and the shell)
    bool append;  // the shared file's name, else the per-source export's
    bool shared;  // linked in the shared folder by the other user; else in the runner's own
                  // folder by the runner
  } cases[] = {
      {"the victim's file linked at the shared name", W::kVictim, true, true},
      {"root's file linked at the shared name", W::kRoot, true, true},
      {"the victim's file linked at the export's name", W::kVictim, false, true},
      {"the victim's linked file in the victim's own folder", W::kVictim, true, false},
  };
  for (int setting : {0, 1}) {
    if (!rules.SetOne("/proc/sys/fs/protected_hardlinks", setting)) {
      GTEST_SKIP() << "fs.protected_hardlinks cannot be set here";
    }
    for (const Case& c : cases) {
      const std::string what =
          std::string(c.name) + ", fs.protected_hardlinks at " + std::to_string(setting);
      const std::string name = c.append ? std::string(kSharedExportName) : "words.txt";
      // The runner's private file, and its second name; false where the
      // kernel does not let the other user make it.
      auto plant = [&](SharedScene& scene, std::string* privateFile) {
        const std::string own = scene.base / "own";
        mkdir(own.c_str(), 0755);
        chown(own.c_str(), users.uid(c.runs), users.gid(c.runs));
        *privateFile = own + "/thesis.txt";
        WriteFile(*privateFile, "mine\n");
        chown(privateFile->c_str(), users.uid(c.runs), users.gid(c.runs));
        chmod(privateFile->c_str(), 0600);
        const std::string at = (c.shared ? scene.shared : own) + "/" + name;
        return users.Shell(c.shared ? W::kOther : c.runs, "ln " + *privateFile + " " + at) == 0;
      };
      SharedScene scene(users), shells(users);
      std::string privateFile, shellsFile;
      if (!plant(scene, &privateFile)) {
        // Only the kernel's own rule keeps the other user from linking it.
        EXPECT_TRUE(c.shared && setting == 1) << what << ": ln is refused";
        continue;
      }
      ASSERT_TRUE(plant(shells, &shellsFile)) << what;
      // The kernel lets the shell's `>>` (and `>`) through: the file is the runner's own.
      EXPECT_EQ(
          users.Shell(c.runs,
                      "echo x >> " + (c.shared ? shells.shared : shells.base / "own") + "/" + name),
          0)
          << what;
      EXPECT_EQ(shells.State(shellsFile), "mine\nx\n") << what;
      const std::string folder = c.shared ? scene.shared : scene.base / "own";
      const std::string library = scene.home + "/libs/words.gds";
      Program p({c.append ? "-a" : "-q", "-q", "-d", folder, library}, scratch / "stderr", -1,
                users.As(c.runs));
      const int exit = p.Wait();
      const std::string said = ReadFile(scratch / "stderr");
      if (c.append && c.shared) {
        EXPECT_EQ(exit, 1) << what;
        EXPECT_EQ(said, "gds2txt: " + library + ": cannot append to " + folder + "/" + name +
                            ": it has other names too (hard links), in a shared folder, where "
                            "another user may have linked one of your own files there; refused, "
                            "nothing written; use -d another folder\n")
            << what;
        EXPECT_EQ(scene.State(privateFile), "mine\n") << what;
      } else {
        EXPECT_EQ(exit, 0) << what << ": " << said;
        EXPECT_EQ(scene.State(privateFile), c.append ? "mine\n" + kSmallLines : "mine\n") << what;
        EXPECT_EQ(scene.State(folder + "/" + name), c.append ? "mine\n" + kSmallLines : kSmallLines)
            << what;
      }
      std::vector<std::string> left = {name};
      if (!c.shared) left.push_back("thesis.txt");
      std::sort(left.begin(), left.end());
      EXPECT_EQ(FolderEntries(folder), left) << what;
    }
  }
}

// A sticky folder that a group may write is a shared folder too, whatever
// the kernel's settings (fs.protected_regular=2 protects it, 1 does not, and
// fs.protected_symlinks never does): another group member's file there is
// not appended to, nor another member's link followed, and the refusal
// names them. The shell's `>` and `>>` are run beside it: where the kernel
// refuses them, so is the program.
TEST_F(RunsMeetTest, GroupsStickyFolderIsShared) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make users and act as them";
  TestUsers users;
  if (!users.made()) GTEST_SKIP() << "useradd could not make the test's users";
  if (users.gid(TestUsers::kVictim) != users.gid(TestUsers::kOther)) {
    GTEST_SKIP() << "the test's users are in no group together";
  }
  KernelRules rules;
  using W = TestUsers::Who;
  struct Case {
    const char* name;
    bool link;  // other's link to the victim's file; else other's own file
    bool append;
    std::string says;  // TARGET: the target
  } cases[] = {
      {"other's file, appended to", false, true,
       "cannot append to TARGET: it belongs to another user, in a shared folder; refused, "
       "nothing written; use -d another folder\n"},
      {"other's link, appended through", true, true,
       "TARGET is a link that belongs to another user, in a shared folder; refused, not "
       "followed, nothing written; use -d another folder\n"},
      {"other's link, written through", true, false,
       "TARGET is a link that belongs to another user, in a shared folder; refused, not "
       "followed, nothing written; use -d another folder\n"},
  };
  for (int setting : {0, 1, 2}) {
    if (!rules.SetOne("/proc/sys/fs/protected_regular", setting) ||
        !rules.SetOne("/proc/sys/fs/protected_symlinks", setting % 2)) {
      GTEST_SKIP() << "fs.protected_regular and fs.protected_symlinks cannot be set here";
    }
    for (const Case& c : cases) {
      const std::string what =
          std::string(c.name) + ", fs.protected_regular at " + std::to_string(setting);
      const std::string name = c.append ? std::string(kSharedExportName) : "words.txt";
      auto plant = [&](SharedScene& scene) {
        chown(scene.shared.c_str(), 0, users.gid(W::kVictim));
        chmod(scene.shared.c_str(), 01770);
        const std::string at = scene.shared + "/" + name;
        if (c.link) {
          fs::create_symlink(scene.home + "/.bashrc", at);
        } else {
          WriteFile(at, "theirs\n");
          chmod(at.c_str(), 0666);
        }
        lchown(at.c_str(), users.uid(W::kOther), users.gid(W::kOther));
        return at;
      };
      SharedScene scene(users), shells(users);
      const std::string target = plant(scene);
      const bool shellWrites =
          users.Shell(W::kVictim,
                      "echo x " + std::string(c.append ? ">>" : ">") + " " + plant(shells)) == 0;
      // Where the kernel protects the folder, the shell is refused too.
      EXPECT_EQ(shellWrites, c.link || setting < 2) << what;
      const std::string library = scene.home + "/libs/words.gds";
      Program p({c.append ? "-a" : "-q", "-q", "-d", scene.shared, library}, scratch / "stderr", -1,
                users.As(W::kVictim));
      EXPECT_EQ(p.Wait(), 1) << what;
      std::string says = c.says;
      says.replace(says.find("TARGET"), 6, target);
      EXPECT_EQ(ReadFile(scratch / "stderr"), "gds2txt: " + library + ": " + says) << what;
      EXPECT_EQ(scene.State(scene.home + "/.bashrc"), "original\n") << what;
      EXPECT_EQ(scene.State(target),
                c.link ? "a link to " + scene.home + "/.bashrc" : std::string("theirs\n"))
          << what;
      EXPECT_EQ(FolderEntries(scene.shared), std::vector<std::string>{name}) << what;
    }
  }
}

// The journal's hidden record (where the file system keeps no extended
// attributes: ramfs) is made anew by each append, never reused: whatever
// another user puts at its name in a shared folder (a hard link to the
// victim's own file, a FIFO, a link, a file of their own) is left as it
// is, the append is refused at once with a message naming it, and no new
// shared file is left behind; an earlier one keeps its bytes. Run by the
// victim and by root, with the kernel's protections off, as on a machine
// that sets them so.
TEST_F(RunsMeetTest, JournalNameTakenInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make users and act as them";
  TestUsers users;
  if (!users.made()) GTEST_SKIP() << "useradd could not make the test's users";
  KernelRules rules;
  if (!rules.Set(0) || !rules.SetOne("/proc/sys/fs/protected_hardlinks", 0) ||
      !rules.SetOne("/proc/sys/fs/protected_fifos", 0)) {
    GTEST_SKIP() << "the kernel's fs.protected_* settings cannot be set here";
  }
  using W = TestUsers::Who;
  const std::string record = JournalFileName(kSharedExportName);
  struct Case {
    const char* name;
    const char* plant;  // the other user's shell command in the shared folder (R: the name)
    const char* is;     // what the message says stands there (to root, the victim's
                        // linked file is another user's)
    bool earlier;       // a shared file of the runner's there before
  } cases[] = {
      {"the victim's file linked there", "ln PRIVATE RECORD", "a file with another name too",
       false},
      {"a FIFO", "mkfifo -m 666 RECORD", "a pipe, socket, device or folder", false},
      {"a FIFO, beside an earlier shared file", "mkfifo -m 666 RECORD",
       "a pipe, socket, device or folder", true},
      {"a link to the victim's file", "ln -s PRIVATE RECORD", "a symbolic link", false},
      {"the other user's own file",
       "f=RECORD; printf \"gds2txt journal 1 0 0 0\\n\" > $f; chmod 666 $f",
       "a file of another user", false},
  };
  int mounted = 0;
  for (W runs : {W::kVictim, W::kRoot}) {
    for (const Case& c : cases) {
      const std::string what =
          std::string(c.name) + (runs == W::kRoot ? ", run by root" : ", run by the victim");
      SharedScene scene(users);
      if (std::system(("mount -t ramfs none " + Q(scene.shared)).c_str()) != 0) {
        GTEST_SKIP() << "ramfs cannot be mounted here";
      }
      ++mounted;
      const std::unique_ptr<void, std::function<void(void*)>> unmount(
          &scene, [&](void*) { std::system(("umount " + Q(scene.shared)).c_str()); });
      chmod(scene.shared.c_str(), 01777);
      const std::string shared = scene.shared + "/" + std::string(kSharedExportName);
      // The victim's own file in the shared folder, which a hard link must
      // share a file system with.
      const std::string privateFile = scene.shared + "/notes";
      WriteFile(privateFile, "original\n");
      chown(privateFile.c_str(), users.uid(W::kVictim), users.gid(W::kVictim));
      if (c.earlier) {
        WriteFile(shared, "earlier\r\n");
        chown(shared.c_str(), users.uid(runs), users.gid(runs));
      }
      std::string plant = c.plant;
      for (auto [from, to] : {std::pair<std::string, std::string>{"PRIVATE", privateFile},
                              {"RECORD", scene.shared + "/" + record}}) {
        if (const std::size_t at = plant.find(from); at != std::string::npos) {
          plant.replace(at, from.size(), to);
        }
      }
      ASSERT_EQ(users.Shell(W::kOther, plant), 0) << what << ": " << plant;
      const std::string planted = scene.State(scene.shared + "/" + record);
      const std::string library = scene.home + "/libs/words.gds";
      Program p({"-a", "-q", "-d", scene.shared, library}, scratch / "stderr", -1, users.As(runs));
      EXPECT_EQ(p.Wait(), 1) << what;
      const std::string said = ReadFile(scratch / "stderr");
      const std::string says = "gds2txt: " + library + ": cannot append to " + shared + ": " +
                               scene.shared + "/" + record +
                               ", where this program keeps the journal of an append, is " +
                               (runs == W::kRoot && std::string(c.plant).starts_with("ln PRIVATE")
                                    ? "a file of another user"
                                    : c.is);
      EXPECT_EQ(said.rfind(says, 0), 0u) << what << ": " << said;
      EXPECT_NE(said.find("it is left alone; refused, nothing written; use -d another folder\n"),
                std::string::npos)
          << what << ": " << said;
      EXPECT_EQ(scene.State(privateFile), "original\n") << what;
      EXPECT_EQ(scene.State(scene.shared + "/" + record), planted) << what;
      std::vector<std::string> left = {record, "notes"};
      if (c.earlier) left.push_back(std::string(kSharedExportName));
      std::sort(left.begin(), left.end());
      EXPECT_EQ(FolderEntries(scene.shared), left) << what;
      EXPECT_EQ(scene.State(shared), c.earlier ? "earlier\r\n" : "none") << what;
    }
  }
  EXPECT_GT(mounted, 0);
}

// A batch holds one descriptor at most beside the one of the file it
// writes, appended as per source: with six in all (standard input, output
// and error among them), a batch of 2,000 libraries goes through whole.
TEST_F(RunsMeetTest, BatchWithFewDescriptors) {
  // What a test runner leaves open is closed first, so that the three
  // standard ones are all gds2txt starts with.
  // The sanitizers' runtime checks memory through a pipe of its own: those
  // two are not the program's.
#ifdef __SANITIZE_ADDRESS__
  const std::string limit = "8";
#else
  const std::string limit = "6";
#endif
  const std::string fewDescriptors =
      "bash -c 'for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && eval \"exec $fd>&-\"; done; "
      "exec prlimit --nofile=" +
      limit + " \"$@\"' gds2txt ";
  const int libraries = 2000;
  for (int i = 0; i < libraries; ++i)
    WriteFile(libs / (std::to_string(10000 + i) + ".gds"), kSmall);
  for (const char* mode : {"-a", "-q"}) {  // appended, and per source
    test::TempDir dir;
    test::Outcome o =
        RunTool(scratch, std::string(mode) + " -q -d " + Q(dir.path()) + " " + Q(libs.path()), "",
                fewDescriptors);
    EXPECT_EQ(o.exit, 0) << mode << ": " << o.err.substr(0, 500);
    const std::vector<std::string> made = FolderEntries(dir.path());
    if (std::string(mode) == "-a") {
      std::string all;
      for (int i = 0; i < libraries; ++i) all += kSmallLines;
      EXPECT_EQ(made, std::vector<std::string>{std::string(kSharedExportName)}) << mode;
      EXPECT_TRUE(FileContentIs(dir / kSharedExportName, all)) << mode;
    } else {
      EXPECT_EQ(made.size(), static_cast<std::size_t>(libraries)) << mode;
    }
  }
}

// A link that another program points elsewhere while a batch runs: what
// it led to when planned may be gone by the time the export is put in
// place. The link is swapped to a FIFO at the moments that matter: after
// the plan, before the library's run; and while its export is written, before
// it is put in place. The FIFO stays a FIFO, the file the link led to keeps
// its old lines, and the run says it failed.
TEST_F(RunsMeetTest, LinkSwappedMidRun) {
  WriteFile(libs / "big.gds", LargeLibrary(100000));
  WriteFile(libs / "words.gds", LargeLibrary(100000, "words"));
  struct Case {
    const char* name;
    bool duringItsRun;  // else between the plan and its run
  } cases[] = {{"after the plan", false}, {"before its export is put in place", true}};
  for (const Case& c : cases) {
    test::TempDir dir, dd;
    WriteFile(dd / "regular", "earlier\r\n");
    ASSERT_EQ(mkfifo((dd / "fifo").c_str(), 0666), 0);
    fs::create_symlink(dd / "regular", dir / "words.txt");
    Program p({"-u", "-q", "-d", dir.path(), libs / "big.gds", libs / "words.gds"},
              scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] {
      return c.duringItsRun ? WritingInto(p.pid(), dd.path())
                            : WritingInto(p.pid(), dir.path()) && !WritingInto(p.pid(), dd.path());
    })) << c.name;
    fs::create_symlink(dd / "fifo", dir / ".swap");
    fs::rename(dir / ".swap", dir / "words.txt");
    p.Signal(SIGCONT);
    EXPECT_EQ(p.Wait(), 1) << c.name;
    EXPECT_NE(ReadFile(scratch / "stderr").find("words.gds"), std::string::npos)
        << c.name << ": " << ReadFile(scratch / "stderr");
    struct stat st;
    EXPECT_TRUE(lstat((dd / "fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << c.name;
    EXPECT_TRUE(FileContentIs(dd / "regular", "earlier\r\n")) << c.name;
    EXPECT_EQ(FolderEntries(dd.path()), (std::vector<std::string>{"fifo", "regular"})) << c.name;
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"big.txt", "words.txt"}))
        << c.name;
  }
}

// A shared file's lock that fails: a file the run made for it goes again,
// one that was there stays as it was, and a file system without locks is
// said once, with what to do.
TEST_F(RunsMeetTest, LockThatFails) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  WriteFile(libs / "a.gds", kSmall);
  WriteFile(libs / "b.gds", kSmall);
  struct Case {
    const char* name;
    const char* error;  // what flock fails with
    bool existed;
    std::string says;  // FOLDER: the target folder, SHARED: the shared file
  } cases[] = {
      {"no locks, new file", "ENOLCK", false,
       "gds2txt: A: FOLDER does not support file locks; use -d with another folder\n"
       "gds2txt: B: not converted, as FOLDER does not support file locks\n"},
      {"no locks, file there", "ENOLCK", true,
       "gds2txt: A: FOLDER does not support file locks; use -d with another folder\n"
       "gds2txt: B: not converted, as FOLDER does not support file locks\n"},
      {"another failure, new file", "EIO", false,
       "gds2txt: A: cannot write SHARED: Input/output error\n"
       "gds2txt: B: cannot write SHARED: Input/output error\n"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string shared = dir / kSharedExportName;
    if (c.existed) WriteFile(shared, "earlier\r\n");
    test::Outcome o = RunTool(
        scratch, "-a -q -d " + Q(dir.path()) + " " + Q(libs / "a.gds") + " " + Q(libs / "b.gds"),
        // A sanitized build's leak check cannot run under ptrace.
        "",
        std::string(
            "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e inject=flock:error=") +
            c.error + " ");
    std::string says = c.says;
    for (auto [from, to] : {std::pair<std::string, std::string>{"FOLDER", dir.path() + "/"},
                            {"SHARED", shared},
                            {"A:", libs / "a.gds:"},
                            {"B:", libs / "b.gds:"}}) {
      for (std::size_t at; (at = says.find(from)) != std::string::npos;) {
        says.replace(at, from.size(), to);
      }
    }
    EXPECT_EQ(o.exit, 1) << c.name;
    EXPECT_EQ(o.err, says) << c.name;
    EXPECT_EQ(FolderEntries(dir.path()),
              c.existed ? std::vector<std::string>{std::string(kSharedExportName)}
                        : std::vector<std::string>{})
        << c.name;
    if (c.existed) {
      EXPECT_TRUE(FileContentIs(shared, "earlier\r\n")) << c.name;
    }
  }
}

// Whoever holds the shared file's lock (any program that can read it,
// another user's too) is named while a run waits for it.
TEST_F(RunsMeetTest, WaitingNamesTheLockHolder) {
  if (std::system("flock -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock is not installed";
  std::unique_ptr<TestUsers> users;
  if (geteuid() == 0) users = std::make_unique<TestUsers>();
  test::TempDir dir;
  chmod(dir.path().c_str(), 0755);
  WriteFile(libs / "words.gds", kSmall);
  const std::string shared = dir / kSharedExportName;
  WriteFile(shared, "earlier\r\n");
  chmod(shared.c_str(), 0644);
  std::vector<std::string> args;
  if (users && users->made()) args = users->As(TestUsers::kOther);
  for (const char* word : {"flock", "-s", "SHARED", "sleep", "600"}) {
    args.push_back(word == std::string("SHARED") ? shared : word);
  }
  const pid_t holder = fork();
  if (holder == 0) {
    setpgid(0, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ASSERT_GT(holder, 0);
  // Held once a lock of ours cannot be had.
  const int fd = open(shared.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(WaitUntil([&] {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
    flock(fd, LOCK_UN);
    return false;
  }));
  close(fd);
  Program p({"-a", "-d", dir.path(), libs / "words.gds"}, scratch / "stderr");
  const std::string waiting = "gds2txt: waiting for process " + std::to_string(holder) +
                              " (flock) to release " + shared + "\n";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(scratch / "stderr") == waiting; }))
      << ReadFile(scratch / "stderr");
  kill(-holder, SIGTERM);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(p.Wait(), 0) << ReadFile(scratch / "stderr");
  EXPECT_TRUE(FileContentIs(shared, "earlier\r\n" + kSmallLines));
}

// A lock taken by a process that has ended, its descriptor kept by another
// (flock(1) on a shell's descriptor): no process is named, rather than one
// that is gone or whose number another program may have by now.
TEST_F(RunsMeetTest, WaitingNamesNoProcessThatIsGone) {
  if (std::system("flock -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock is not installed";
  test::TempDir dir;
  WriteFile(libs / "words.gds", kSmall);
  const std::string shared = dir / kSharedExportName;
  const std::string keeper = scratch / "keeper";
  ASSERT_EQ(std::system(("sh -c 'exec 9>>\"$0\"; flock 9; sleep 600 9>&9 </dev/null >/dev/null & "
                         "echo $! >\"$1\"' " +
                         Q(shared) + " " + Q(keeper))
                            .c_str()),
            0);
  const pid_t sleeper = std::atoi(ReadFile(keeper).c_str());
  ASSERT_GT(sleeper, 0);
  Program p({"-a", "-d", dir.path(), libs / "words.gds"}, scratch / "stderr");
  const std::string waiting =
      "gds2txt: waiting for another conversion to finish with " + shared + "\n";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(scratch / "stderr") == waiting; }))
      << ReadFile(scratch / "stderr");
  kill(sleeper, SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << ReadFile(scratch / "stderr");
  EXPECT_TRUE(FileContentIs(shared, kSmallLines));
}

// A folder that does not tell case apart (a USB stick's exFAT or FAT, here
// through FUSE on an image): A.gds and a.gds would both be exported to one
// file. The second finds the first's export there and is refused as
// colliding; nothing is lost. Each case has a stick of its own, so that no
// file system's cache of an earlier case's names plays a part.
TEST_F(RunsMeetTest, FolderThatDoesNotTellCaseApart) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available here";
  struct Stick {
    const char* name;
    // Makes the image IMAGE and mounts it on MNT (as root, exFAT through a
    // loop device: its FUSE driver takes only block devices then).
    const char* mount;
    const char* unmount;
  } sticks[] = {
      {"exFAT",
       "mkfs.exfat IMAGE >/dev/null 2>&1 && loop=$(losetup -f --show IMAGE 2>/dev/null) && "
       "echo $loop > IMAGE.loop && mount.exfat-fuse $loop MNT >/dev/null 2>&1",
       "umount MNT; losetup -d $(cat IMAGE.loop)"},
      {"FAT", "mkfs.fat IMAGE >/dev/null 2>&1 && fusefat -o rw+ IMAGE MNT >/dev/null 2>&1",
       "fusermount -u MNT 2>/dev/null || umount MNT"},
  };
  struct Case {
    const char* name;
    bool folder;   // the libraries given as their folder
    bool existed;  // A.txt there before
  } cases[] = {
      {"two libraries", false, false},
      {"their folder", true, false},
      {"A.txt there before", false, true},
  };
  WriteFile(libs / "A.gds", kSmall);
  WriteFile(libs / "a.gds", MakeLibrary({MakeRecord("other", "", "y")}));
  int tried = 0;
  for (const Stick& stick : sticks) {
    for (const Case& c : cases) {
      const std::string what = std::string(stick.name) + ": " + c.name;
      test::TempDir place;
      const std::string image = place / "stick.img", mnt = place / "mnt";
      mkdir(mnt.c_str(), 0755);
      auto command = [&](std::string text) {
        for (auto [from, to] :
             {std::pair<std::string, std::string>{"IMAGE", Q(image)}, {"MNT", Q(mnt)}}) {
          for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
            text.replace(at, from.size(), to);
          }
        }
        return text;
      };
      if (std::system(command("truncate -s 16M IMAGE && " + std::string(stick.mount)).c_str()) !=
          0) {
        std::printf("%s: a stick cannot be made or mounted here\n", stick.name);
        break;
      }
      ++tried;
      if (c.existed) {
        WriteFile(mnt + "/A.txt", "earlier\r\n");
        std::system(("touch -d 2001-01-01 " + Q(mnt + "/A.txt")).c_str());
      }
      const std::string sources =
          c.folder ? Q(libs.path()) : Q(libs / "A.gds") + " " + Q(libs / "a.gds");
      test::Outcome o = RunTool(scratch, "-q -d " + Q(mnt) + " " + sources);
      EXPECT_EQ(o.exit, 1) << what << ": " << o.err;
      EXPECT_NE(o.err.find(libs / "a.gds" + ": its target " + mnt + "/a.txt is the target of " +
                           libs / "A.gds" + " too; refused, so that the first export stays"),
                std::string::npos)
          << what << ": " << o.err;
      EXPECT_EQ(FolderEntries(mnt), std::vector<std::string>{"A.txt"}) << what;
      EXPECT_EQ(ReadFile(mnt + "/A.txt"), kSmallLines) << what;
      std::system(command(stick.unmount).c_str());
    }
  }
  if (tried == 0) GTEST_SKIP() << "no FUSE exFAT or FAT stick could be mounted here";
}

// The journal records an append leaves, beside the shared file in dir or
// with it: none once a run is over, however it ended.
std::vector<std::string> JournalLeft(const std::string& dir) {
  std::vector<std::string> left;
  for (const std::string& name : FolderEntries(dir)) {
    if (name != kSharedExportName) left.push_back(name);
  }
  char names[1024];
  const ssize_t n =
      listxattr((dir + "/" + std::string(kSharedExportName)).c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    left.push_back(std::string("attribute ") + (names + at));
  }
  return left;
}

// What the next run says of the append it found cut off.
std::string HealedText(const std::string& shared, std::uint64_t bytes) {
  std::string digits = std::to_string(bytes);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return "gds2txt: " + shared + ": an earlier conversion was cut off; its " + digits +
         " bytes were removed\n";
}

// An append killed outright (SIGKILL, the out-of-memory killer) at any
// moment: the next run cuts the shared file back to where that append
// began, says so, and adds its own lines after the old ones; nothing is
// left of the journal. Moments: after each block of the export written
// (about 1 MiB each, so 33 moments over the 40 MB export), and right after
// the journal record was made, before the first line.
TEST_F(RunsMeetTest, KilledAppendIsHealedByTheNextRun) {
  const std::string large = LargeLibrary(700000, "a meaning long enough to fill its field");
  WriteFile(libs / "large.gds", large);
  WriteFile(libs / "small.gds", kSmall);
  const std::string earlier = "an earlier export\r\n";
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t mib = 0; mib <= 32; ++mib) offsets.push_back(mib << 20);
  std::vector<std::uint64_t> moments;
  for (std::uint64_t offset : offsets) {
    test::TempDir dir;
    const std::string shared = dir / kSharedExportName;
    WriteFile(shared, earlier);
    Program p({"-q", "-a", "-d", dir.path(), libs / "large.gds"}, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return SizeOf(shared) > earlier.size() + offset; })) << offset;
    const std::uint64_t killedAt = SizeOf(shared);
    moments.push_back(killedAt);
    p.Signal(SIGKILL);
    ASSERT_EQ(p.Wait(), 1000 + SIGKILL) << offset;
    test::Outcome o = RunTool(scratch, "-a -d " + Q(dir.path()) + " " + Q(libs / "small.gds"));
    EXPECT_EQ(o.exit, 0) << offset << o.err;
    EXPECT_EQ(o.err, HealedText(shared, killedAt - earlier.size()) + libs / "small.gds" + " -> " +
                         shared + ": 2 entries\n")
        << offset;
    EXPECT_TRUE(FileContentIs(shared, earlier + kSmallLines)) << offset;
    EXPECT_EQ(JournalLeft(dir.path()), std::vector<std::string>{}) << offset;
  }
  // On a machine whose cores are all busy the run can be a block or two
  // ahead of its offset when it is held: moments then coincide, but most
  // of the export is still covered.
  std::sort(moments.begin(), moments.end());
  EXPECT_GE(std::unique(moments.begin(), moments.end()) - moments.begin(), 12)
      << "too few different moments";
  {
    // Killed with the record made and nothing appended: nothing to cut,
    // nothing said, the record gone.
    test::TempDir dir;
    const std::string shared = dir / kSharedExportName;
    WriteFile(shared, earlier);
    Program p({"-q", "-a", "-d", dir.path(), libs / "large.gds"}, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return !JournalLeft(dir.path()).empty(); }));
    const std::uint64_t killedAt = SizeOf(shared);
    p.Signal(SIGKILL);
    ASSERT_EQ(p.Wait(), 1000 + SIGKILL);
    test::Outcome o = RunTool(scratch, "-q -a -d " + Q(dir.path()) + " " + Q(libs / "small.gds"));
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.err,
              killedAt > earlier.size() ? HealedText(shared, killedAt - earlier.size()) : "");
    EXPECT_TRUE(FileContentIs(shared, earlier + kSmallLines));
    EXPECT_EQ(JournalLeft(dir.path()), std::vector<std::string>{});
  }
}

// A batch appends library after library: a kill takes out only the
// library in progress; those before it stay, the last of them too when the
// kill came right after its lines. Its record names hundreds of libraries,
// more than an extended attribute holds: it is kept beside the file.
TEST_F(RunsMeetTest, KilledBatchKeepsTheLibrariesCommitted) {
  std::vector<std::string> args = {"-q", "-a", "-d", ""};
  const std::string earlier = "an earlier export\r\n";
  // Where each library's lines end in the shared file.
  std::vector<std::uint64_t> ends = {earlier.size()};
  std::vector<std::string> content = {earlier};
  auto add = [&](const std::string& name, const std::string& library) {
    WriteFile(libs / name, library);
    args.push_back(libs / name);
    content.push_back(content.back() + Lines(library));
    ends.push_back(content.back().size());
  };
  for (int i = 0; i < 4; ++i) {
    add(std::to_string(i) + ".gds", LargeLibrary(60000 + 20000 * i));
    for (int k = 0; k < 60; ++k) add(std::to_string(i) + "-" + std::to_string(k) + ".gds", kSmall);
  }
  WriteFile(libs / "small.gds", kSmall);
  for (std::uint64_t offset = 0; offset < ends.back() - earlier.size(); offset += 1 << 20) {
    test::TempDir dir;
    const std::string shared = dir / kSharedExportName;
    WriteFile(shared, earlier);
    args[3] = dir.path();
    Program p(args, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return SizeOf(shared) > earlier.size() + offset; })) << offset;
    const std::uint64_t killedAt = SizeOf(shared);
    const std::vector<std::string> journal = JournalLeft(dir.path());
    EXPECT_TRUE(journal.size() == 1 && journal[0].starts_with(".gds2txt-journal-")) << offset;
    p.Signal(SIGKILL);
    ASSERT_EQ(p.Wait(), 1000 + SIGKILL) << offset;
    test::Outcome o = RunTool(scratch, "-q -a -d " + Q(dir.path()) + " " + Q(libs / "small.gds"));
    EXPECT_EQ(o.exit, 0) << offset << o.err;
    std::size_t whole = 0;  // the libraries whole before the kill
    while (whole + 1 < ends.size() && ends[whole + 1] <= killedAt) ++whole;
    EXPECT_TRUE(FileContentIs(shared, content[whole] + kSmallLines)) << offset;
    EXPECT_EQ(o.err, killedAt > ends[whole] ? HealedText(shared, killedAt - ends[whole]) : "")
        << offset;
    EXPECT_EQ(JournalLeft(dir.path()), std::vector<std::string>{}) << offset;
  }
}

// A library of a batch whose run failed (its library changed while it was
// read) took its lines out again; a kill in a later library is then healed
// past it, back to the end of the libraries that stayed.
TEST_F(RunsMeetTest, KilledBatchHealsPastALibraryThatFailed) {
  const std::string first = LargeLibrary(20000), second = LargeLibrary(200000, "second");
  WriteFile(libs / "1.gds", first);
  WriteFile(libs / "2.gds", second);
  WriteFile(libs / "3.gds", LargeLibrary(200000, "third"));
  WriteFile(libs / "small.gds", kSmall);
  test::TempDir dir;
  const std::string shared = dir / kSharedExportName;
  const std::string earlier = "an earlier export\r\n", kept = earlier + Lines(first);
  WriteFile(shared, earlier);
  Program p({"-q", "-a", "-d", dir.path(), libs / "1.gds", libs / "2.gds", libs / "3.gds"},
            scratch / "stderr");
  ASSERT_TRUE(p.PauseWhen([&] { return SizeOf(shared) > kept.size() + (1 << 20); }));
  ASSERT_EQ(std::system(("cat " + Q(libs / "small.gds") + " >> " + Q(libs / "2.gds")).c_str()), 0);
  p.Signal(SIGCONT);
  // Paused again in the third, once the second has failed.
  ASSERT_TRUE(p.PauseWhen([&] {
    return ReadFile(scratch / "stderr").find("2.gds") != std::string::npos &&
           SizeOf(shared) > kept.size() + (1 << 20);
  })) << ReadFile(scratch / "stderr");
  const std::uint64_t killedAt = SizeOf(shared);
  p.Signal(SIGKILL);
  ASSERT_EQ(p.Wait(), 1000 + SIGKILL);
  test::Outcome o = RunTool(scratch, "-q -a -d " + Q(dir.path()) + " " + Q(libs / "small.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, HealedText(shared, killedAt - kept.size()));
  EXPECT_TRUE(FileContentIs(shared, kept + kSmallLines));
  EXPECT_EQ(JournalLeft(dir.path()), std::vector<std::string>{});
}

// A UTF-8 shared file cut inside a character heals the same way, and the
// next -u run takes it as the UTF-8 file it is. Lines are written in whole
// blocks, so a write cut short is what leaves half a character (a FUSE
// file system, a power cut while the blocks are written back): the file is
// cut so after the kill, 1 to 3 bytes into a character.
TEST_F(RunsMeetTest, KilledUtf8AppendCutInACharacterHeals) {
  // 苹果 eighteen times, in GBK: three bytes a character in UTF-8.
  std::string meaning;
  for (int i = 0; i < 9; ++i) meaning += "\xC6\xBB\xB9\xFB\xC6\xBB\xB9\xFB";
  WriteFile(libs / "large.gds", LargeLibrary(200000, meaning));
  WriteFile(libs / "small.gds", kSmall);
  const std::string earlier = "\xE8\x8B\xB9\xE6\x9E\x9C\r\n";  // 苹果
  int cutInACharacter = 0;
  for (std::uint64_t offset = 0; offset < (8u << 20); offset += 1 << 20) {
    test::TempDir dir;
    const std::string shared = dir / kSharedExportName;
    WriteFile(shared, earlier);
    Program p({"-q", "-u", "-a", "-d", dir.path(), libs / "large.gds"}, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return SizeOf(shared) > earlier.size() + offset; })) << offset;
    p.Signal(SIGKILL);
    ASSERT_EQ(p.Wait(), 1000 + SIGKILL) << offset;
    std::string cut = ReadFile(shared);
    std::size_t lead = cut.size() - 1 - offset % 97;
    while (static_cast<unsigned char>(cut[lead]) < 0xE0) --lead;
    cut.resize(lead + 1 + offset % 2);
    ASSERT_EQ(truncate(shared.c_str(), static_cast<off_t>(cut.size())), 0);
    const std::uint64_t killedAt = cut.size();
    if (ClassifyText(cut, false, false) == TTextFound::kOther) ++cutInACharacter;
    test::Outcome o =
        RunTool(scratch, "-q -u -a -d " + Q(dir.path()) + " " + Q(libs / "small.gds"));
    EXPECT_EQ(o.exit, 0) << offset << o.err;
    EXPECT_EQ(o.err, HealedText(shared, killedAt - earlier.size())) << offset;
    EXPECT_TRUE(FileContentIs(shared, earlier + Lines(kSmall, "-u"))) << offset;
    EXPECT_EQ(JournalLeft(dir.path()), std::vector<std::string>{}) << offset;
  }
  EXPECT_EQ(cutInACharacter, 8);
}

// No false healing: a record never outlives the append that made it, so
// what another program adds after a successful append stays; and a file
// another program changed after an append was cut off (shorter than the
// record, or another file under the name that took the record along) is
// left as it is, with a message, and the record dropped.
TEST_F(RunsMeetTest, NoFalseHealing) {
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  WriteFile(libs / "small.gds", kSmall);
  const std::string earlier = "an earlier export\r\n";
  {
    test::TempDir dir;
    const std::string shared = dir / kSharedExportName;
    WriteFile(shared, earlier);
    test::Outcome o = RunTool(scratch, "-q -a -d " + Q(dir.path()) + " " + Q(libs / "small.gds"));
    ASSERT_EQ(o.exit, 0) << o.err;
    ASSERT_EQ(std::system(("echo another program >> " + Q(shared)).c_str()), 0);
    o = RunTool(scratch, "-q -a -d " + Q(dir.path()) + " " + Q(libs / "small.gds"));
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(FileContentIs(shared, earlier + kSmallLines + "another program\n" + kSmallLines));
    EXPECT_EQ(JournalLeft(dir.path()), std::vector<std::string>{});
  }
  struct Case {
    const char* name;
    // What another program does after the kill; returns what the file holds then.
    std::function<std::string(const std::string& shared)> change;
  } cases[] = {
      {"cut shorter than the record",
       [](const std::string& shared) {
         EXPECT_EQ(truncate(shared.c_str(), 3), 0);
         return ReadFile(shared).substr(0, 3);
       }},
      {"replaced by a copy that kept the record",
       [](const std::string& shared) {
         const std::string copy = shared + ".copy";
         EXPECT_EQ(std::system(("cp --preserve=xattr " + Q(shared) + " " + Q(copy)).c_str()), 0);
         fs::rename(copy, shared);
         return ReadFile(shared);
       }},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string shared = dir / kSharedExportName;
    WriteFile(shared, earlier);
    Program p({"-q", "-a", "-d", dir.path(), libs / "large.gds"}, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return SizeOf(shared) > earlier.size() + (1 << 20); })) << c.name;
    p.Signal(SIGKILL);
    ASSERT_EQ(p.Wait(), 1000 + SIGKILL) << c.name;
    const std::string changed = c.change(shared);
    test::Outcome o = RunTool(scratch, "-q -a -d " + Q(dir.path()) + " " + Q(libs / "small.gds"));
    EXPECT_EQ(o.exit, 0) << c.name << o.err;
    EXPECT_EQ(o.err, "gds2txt: " + shared +
                         ": an earlier conversion was cut off, but another program changed the "
                         "file since; left as it is\n")
        << c.name;
    EXPECT_TRUE(FileContentIs(shared, changed + kSmallLines)) << c.name;
    EXPECT_EQ(JournalLeft(dir.path()), std::vector<std::string>{}) << c.name;
  }
}

// What the next run says where the bytes after a cut-off append are not
// all that append's own.
std::string LeftText(const std::string& shared, std::uint64_t offset) {
  return "gds2txt: " + shared + ": an earlier conversion was cut off at byte " +
         GroupedDigits(offset) +
         ", but what follows is not all its own (another program wrote after it, or its library "
         "changed or is gone); the file was left as it is\n";
}

// Writes zeros over the last bytes of the file at path.
void ZeroTail(const std::string& path, std::uint64_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string zeros(static_cast<std::size_t>(bytes), '\0');
  EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(SizeOf(path) - bytes)),
            static_cast<ssize_t>(zeros.size()));
  close(fd);
}

// The heal takes back only bytes the cut-off append wrote: where another
// program added a line after them, or their library changed or went since
// (so that they cannot be told from another program's), nothing is
// removed, and the next run says where the cut-off part begins. With the
// record kept with the file (an extended attribute) and beside it (ramfs).
TEST_F(RunsMeetTest, HealTakesBackOnlyItsOwnBytes) {
  const std::string large = LargeLibrary(400000);
  WriteFile(libs / "small.gds", kSmall);
  const std::string earlier = "earlier\r\n";
  struct Case {
    const char* name;
    // What happens after the kill; returns what the shared file then holds.
    std::function<std::string(const std::string& shared, const std::string& library)> after;
    bool healed;
  } cases[] = {
      {"nothing else",
       [](const std::string& shared, const std::string&) { return ReadFile(shared); }, true},
      {"another program's line after it",
       [](const std::string& shared, const std::string&) {
         EXPECT_EQ(std::system(("printf \"OTHER PROGRAM'S LINE\\r\\n\" >> " + Q(shared)).c_str()),
                   0);
         return ReadFile(shared);
       },
       false},
      {"its library changed since",
       [](const std::string& shared, const std::string& library) {
         WriteFile(library, LargeLibrary(400000, "another meaning"));
         return ReadFile(shared);
       },
       false},
      {"its library gone",
       [](const std::string& shared, const std::string& library) {
         EXPECT_EQ(std::remove(library.c_str()), 0);
         return ReadFile(shared);
       },
       false},
      // What a power cut may leave where the length reached the disk before
      // the data of the last block: zeros, there and only there.
      {"zeros in its last block",
       [](const std::string& shared, const std::string&) {
         ZeroTail(shared, SizeOf(shared) % 4096 == 0 ? 4096 : SizeOf(shared) % 4096);
         return ReadFile(shared);
       },
       true},
      {"zeros over more than its last block",
       [](const std::string& shared, const std::string&) {
         ZeroTail(shared, SizeOf(shared) % 4096 + 4096 + 1);
         return ReadFile(shared);
       },
       false},
  };
  for (const char* mount : {"", "mount -t ramfs none "}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.name) + (*mount ? " (ramfs)" : "");
      test::TempDir top;
      const std::string dir = top / "mnt";
      mkdir(dir.c_str(), 0755);
      if (*mount && std::system((mount + Q(dir)).c_str()) != 0) {
        std::printf("ramfs cannot be mounted here\n");
        break;
      }
      const std::unique_ptr<void, std::function<void(void*)>> unmount(&top, [&](void*) {
        if (*mount) std::system(("umount " + Q(dir)).c_str());
      });
      const std::string shared = dir + "/" + std::string(kSharedExportName);
      const std::string library = libs / "large.gds";
      WriteFile(library, large);
      WriteFile(shared, earlier);
      Program p({"-q", "-a", "-d", dir, library}, scratch / "stderr");
      ASSERT_TRUE(p.PauseWhen([&] { return SizeOf(shared) > earlier.size() + (1 << 20); })) << what;
      p.Signal(SIGKILL);
      ASSERT_EQ(p.Wait(), 1000 + SIGKILL) << what;
      const std::uint64_t killedAt = SizeOf(shared);
      const std::string then = c.after(shared, library);
      test::Outcome o = RunTool(scratch, "-q -a -d " + Q(dir) + " " + Q(libs / "small.gds"));
      EXPECT_EQ(o.exit, 0) << what << o.err;
      EXPECT_EQ(o.err, c.healed ? HealedText(shared, killedAt - earlier.size())
                                : LeftText(shared, earlier.size()))
          << what;
      EXPECT_TRUE(FileContentIs(shared, (c.healed ? earlier : then) + kSmallLines)) << what;
      EXPECT_EQ(JournalLeft(dir), std::vector<std::string>{}) << what;
    }
  }
}

// On a stick (exFAT through FUSE, which keeps no extended attributes and
// numbers its files anew at each mount), the record is beside the file
// and names it by its length and the bytes before it: an append killed
// and the stick unmounted and mounted again (as after a power cut, or a
// stick pulled out) is healed by the next run; a file another program
// wrote under the same name meanwhile is never cut, whatever number the
// stick gives it.
TEST_F(RunsMeetTest, HealOnAStickMountedAgain) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available here";
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  WriteFile(libs / "small.gds", kSmall);
  const std::string earlier = "earlier\r\n";
  const std::string theirs(10000, 'x');
  for (bool replaced : {false, true}) {
    const std::string what =
        replaced ? "replaced by another program's file" : "as the kill left it";
    test::TempDir place;
    const std::string image = place / "stick.img", mnt = place / "mnt";
    mkdir(mnt.c_str(), 0755);
    if (std::system(("truncate -s 64M " + Q(image) + " && mkfs.exfat " + Q(image) +
                     " >/dev/null 2>&1 && losetup -f --show " + Q(image) + " > " +
                     Q(image + ".loop"))
                        .c_str()) != 0) {
      GTEST_SKIP() << "no exFAT stick can be made here";
    }
    std::string loop = ReadFile(image + ".loop");
    loop.erase(loop.find_last_not_of('\n') + 1);
    const std::string mountIt = "mount.exfat-fuse " + loop + " " + Q(mnt) + " >/dev/null 2>&1";
    const std::unique_ptr<void, std::function<void(void*)>> detach(&place, [&](void*) {
      std::system(("umount " + Q(mnt) + " 2>/dev/null; losetup -d " + loop).c_str());
    });
    if (std::system(mountIt.c_str()) != 0) GTEST_SKIP() << "exFAT cannot be mounted here";
    const std::string shared = mnt + "/" + std::string(kSharedExportName);
    WriteFile(shared, earlier);
    Program p({"-q", "-a", "-d", mnt, libs / "large.gds"}, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return SizeOf(shared) > earlier.size() + (1 << 20); })) << what;
    p.Signal(SIGKILL);
    ASSERT_EQ(p.Wait(), 1000 + SIGKILL) << what;
    const std::uint64_t killedAt = SizeOf(shared);
    if (replaced) {
      ASSERT_EQ(std::remove(shared.c_str()), 0);
      WriteFile(shared, theirs);
    }
    ASSERT_EQ(std::system(("umount " + Q(mnt)).c_str()), 0) << what;
    ASSERT_EQ(std::system(mountIt.c_str()), 0) << what;
    FolderEntries(mnt);  // looked at, as a file manager does
    test::Outcome o = RunTool(scratch, "-q -a -d " + Q(mnt) + " " + Q(libs / "small.gds"));
    EXPECT_EQ(o.exit, 0) << what << o.err;
    EXPECT_EQ(o.err, replaced ? "gds2txt: " + shared +
                                    ": an earlier conversion was cut off, but another program "
                                    "changed the file since; left as it is\n"
                              : HealedText(shared, killedAt - earlier.size()))
        << what;
    EXPECT_TRUE(FileContentIs(shared, (replaced ? theirs : earlier) + kSmallLines)) << what;
    EXPECT_EQ(FolderEntries(mnt), std::vector<std::string>{std::string(kSharedExportName)}) << what;
  }
}

// A shared file whose lines the file system would not let a run take out
// again (append-only, chattr +a) or take at all (immutable, chattr +i) is
// refused before the first byte, and the message says why; it keeps its
// bytes and gets no journal record.
TEST_F(RunsMeetTest, AppendOnlyOrImmutableSharedFileIsRefused) {
  if (std::system("chattr --help >/dev/null 2>&1; command -v chattr >/dev/null") != 0) {
    GTEST_SKIP() << "chattr is not installed";
  }
  struct Case {
    const char* flag;
    const char* says;
  } cases[] = {
      {"+a",
       "the file system marks it append-only (chattr +a), so the lines of a run that fails could "
       "not be taken out of it again; refused, nothing written; use -d another folder\n"},
      {"+i",
       "the file system marks it immutable (chattr +i); refused, nothing written; use -d "
       "another folder\n"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string shared = dir / kSharedExportName;
    WriteFile(shared, "earlier\r\n");
    if (std::system(("chattr " + std::string(c.flag) + " " + Q(shared) + " 2>/dev/null").c_str()) !=
        0) {
      GTEST_SKIP() << "chattr " << c.flag << " cannot be set here";
    }
    const std::unique_ptr<void, std::function<void(void*)>> unset(
        &dir, [&](void*) { std::system(("chattr -a -i " + Q(shared)).c_str()); });
    WriteFile(libs / "small.gds", kSmall);
    test::Outcome o = RunTool(scratch, "-q -a -d " + Q(dir.path()) + " " + Q(libs / "small.gds"));
    EXPECT_EQ(o.exit, 1) << c.flag;
    EXPECT_EQ(o.err,
              "gds2txt: " + libs / "small.gds" + ": cannot append to " + shared + ": " + c.says)
        << c.flag;
    EXPECT_TRUE(FileContentIs(shared, "earlier\r\n")) << c.flag;
    EXPECT_EQ(JournalLeft(dir.path()), std::vector<std::string>{}) << c.flag;
  }
}

// The journal's record reaches the disk before the first line does, and
// the lines before the record goes, in the order docs/durability.md says; as
// strace sees the program's calls. A batch does each once, however many
// libraries it appends. With the file (an extended attribute),
// and where the file system keeps none (ramfs: a hidden file beside it,
// whose folder is synced too). Killed midway, the next run heals from
// either.
TEST_F(RunsMeetTest, JournalIsOnDiskBeforeTheFirstLine) {
  if (std::system("strace -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "no strace here";
  WriteFile(libs / "large.gds", LargeLibrary(100000));
  WriteFile(libs / "small.gds", kSmall);
  const std::string earlier = "an earlier export\r\n";
  struct Place {
    const char* name;
    const char* mount;  // makes MNT a folder of that file system, or nothing
    std::vector<std::string> order;
  } places[] = {
      {"extended attribute",
       "",
       {"record", "record synced", "first line", "lines synced", "record removed"}},
      {"hidden file beside (ramfs)",
       "mount -t ramfs none MNT 2>/dev/null",
       {"record", "record synced", "folder synced", "first line", "lines synced",
        "record removed"}},
  };
  for (const Place& place : places) {
    test::TempDir top;
    const std::string dir = top / "mnt";
    mkdir(dir.c_str(), 0755);
    std::string mount = place.mount;
    if (!mount.empty()) {
      mount.replace(mount.find("MNT"), 3, Q(dir));
      if (std::system(mount.c_str()) != 0) {
        std::printf("%s: cannot be mounted here\n", place.name);
        continue;
      }
    }
    const std::string shared = dir + "/" + std::string(kSharedExportName);
    WriteFile(shared, earlier);
    const std::string trace = scratch / "trace";
    // A sanitized build's leak check cannot run under ptrace.
    ASSERT_EQ(
        std::system(("ASAN_OPTIONS=detect_leaks=0 strace -o " + Q(trace) +
                     " -e trace=openat,close,write,fsync,fdatasync,fsetxattr,fremovexattr,"
                     "unlinkat " +
                     Q(test::ToolPath()) + " -q -a -d " + Q(dir) + " " + Q(libs / "large.gds") +
                     " " + Q(libs / "small.gds") + " " + Q(libs / "large.gds") + " 2>/dev/null")
                        .c_str()),
        0)
        << place.name;
    // What each call did to the shared file (opened to append), the record
    // and the folder, in order, a run of the same counted once.
    std::map<int, std::string> roles;  // descriptor: "shared", "record", "folder"
    std::vector<std::string> seen;
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t paren = line.find('(');
      const std::size_t equals = line.rfind(" = ");
      if (paren == std::string::npos || equals == std::string::npos) continue;
      const std::string call = line.substr(0, paren);
      const int fd = std::atoi(line.c_str() + paren + 1);
      const int result = std::atoi(line.c_str() + equals + 3);
      const std::string role = roles.count(fd) ? roles[fd] : "";
      auto said = [&](const std::string& what) {
        if (seen.empty() || seen.back() != what) seen.push_back(what);
      };
      if (call == "openat" && result >= 0) {
        roles[result] = line.find("O_APPEND") != std::string::npos          ? "shared"
                        : line.find("gds2txt-journal") != std::string::npos ? "record"
                        : line.find("O_DIRECTORY") != std::string::npos     ? "folder"
                                                                            : "";
      } else if (call == "close") {
        roles.erase(fd);
      } else if ((call == "fsetxattr" && role == "shared" &&
                  line.find("gds2txt.journal") != std::string::npos) ||
                 (call == "write" && role == "record")) {
        said("record");
      } else if (call == "fsync" && (role == "shared" || role == "record")) {
        said("record synced");
      } else if (call == "fsync" && role == "folder") {
        said("folder synced");
      } else if (call == "write" && role == "shared") {
        said("first line");
      } else if (call == "fdatasync" && role == "shared") {
        said("lines synced");
      } else if ((call == "fremovexattr" && role == "shared") ||
                 (call == "unlinkat" && line.find("gds2txt-journal") != std::string::npos)) {
        said("record removed");
      }
    }
    EXPECT_EQ(seen, place.order) << place.name;
    EXPECT_EQ(JournalLeft(dir), std::vector<std::string>{}) << place.name;

    // Killed midway: the next run cuts the file back from the record.
    WriteFile(shared, earlier);
    Program p({"-q", "-a", "-d", dir, libs / "large.gds"}, scratch / "stderr");
    ASSERT_TRUE(p.PauseWhen([&] { return SizeOf(shared) > earlier.size() + (1 << 20); }))
        << place.name;
    const std::uint64_t killedAt = SizeOf(shared);
    p.Signal(SIGKILL);
    ASSERT_EQ(p.Wait(), 1000 + SIGKILL) << place.name;
    EXPECT_EQ(JournalLeft(dir).size(), 1u) << place.name;
    test::Outcome o = RunTool(scratch, "-q -a -d " + Q(dir) + " " + Q(libs / "small.gds"));
    EXPECT_EQ(o.exit, 0) << place.name << o.err;
    EXPECT_EQ(o.err, HealedText(shared, killedAt - earlier.size())) << place.name;
    EXPECT_TRUE(FileContentIs(shared, earlier + kSmallLines)) << place.name;
    EXPECT_EQ(JournalLeft(dir), std::vector<std::string>{}) << place.name;
    if (!mount.empty()) std::system(("umount " + Q(dir)).c_str());
  }
}

#else  // _WIN32

// A per-source run ended outright (Task Manager, a crash) leaves nothing
// behind: its new export is marked to go when its handle goes, which the
// system closes for the ended program.
TEST_F(RunsMeetTest, KilledRunLeavesNothing) {
  WriteFile(out / "large.txt", "earlier\r\n");
  const std::uint64_t line = Lines(LargeLibrary(1)).size();
  // Held still while the new export is on its way and not yet whole, then
  // ended; a machine fast enough to finish first gets a larger library.
  for (int records = 400000; records <= 1600000; records *= 2) {
    WriteFile(libs / "large.gds", LargeLibrary(records));
    std::string writing;
    const auto onItsWay = [&] {
      for (const std::string& name : FolderEntries(out.path())) {
        const std::uint64_t size = SizeOf(out / name);
        if (name != "large.txt" && size > 0 && size < records * line) return writing = name, true;
      }
      return false;
    };
    test::Program run("-q -d " + Q(out.path()) + " " + Q(libs / "large.gds"));
    ASSERT_TRUE(run.Started());
    if (!run.PauseWhen(onItsWay)) {
      ASSERT_TRUE(run.End());
      WriteFile(out / "large.txt", "earlier\r\n");  // it finished first
      continue;
    }
    ASSERT_TRUE(run.End());
    EXPECT_TRUE(WaitUntil([&] { return FolderEntries(out.path()).size() == 1; }))
        << writing << " is left, " << SizeOf(out / writing) << " bytes of " << records * line;
    EXPECT_TRUE(FileContentIs(out / "large.txt", "earlier\r\n"));
    return;
  }
  GTEST_SKIP() << "every run finished before it could be held midway";
}

// The journal's hidden record beside the shared file (where the file
// system keeps no streams: FAT, exFAT; and looked for on every append, as
// a stick carries it from such a system) is made anew by each append, never
// reused: a folder or another file's second name at its name is left as it
// is, the append refused at once with a message naming it, and no new
// shared file left behind.
TEST_F(RunsMeetTest, JournalNameTaken) {
  WriteFile(libs / "words.gds", kSmall);
  const std::string record = out / JournalFileName(kSharedExportName);
  const std::string shared = out / kSharedExportName;
  struct Case {
    const char* name;
    const char* is;  // what the message says stands there
    bool earlier;    // a shared file there before
  } cases[] = {
      {"a folder", "a pipe, socket, device or folder", false},
      {"another file's second name", "a file with another name too", false},
      {"another file's second name, beside an earlier shared file", "a file with another name too",
       true},
  };
  for (const Case& c : cases) {
    for (const std::string& name : FolderEntries(out.path())) {
      std::filesystem::remove_all(std::filesystem::path(WidePath(out / name)));
    }
    const std::string notes = out / "notes";
    WriteFile(notes, "original\n");
    if (std::string(c.name) == "a folder") {
      ASSERT_TRUE(CreateDirectoryW(WidePath(record).c_str(), nullptr)) << c.name;
    } else {
      ASSERT_TRUE(CreateHardLinkW(WidePath(record).c_str(), WidePath(notes).c_str(), nullptr))
          << c.name;
    }
    if (c.earlier) WriteFile(shared, "earlier\r\n");
    test::Outcome o = RunTool(scratch, "-q -a -d " + Q(out.path()) + " " + Q(libs / "words.gds"));
    EXPECT_EQ(o.exit, 1) << c.name;
    EXPECT_NE(
        o.err.find(record + ", where this program keeps the journal of an append, is " + c.is),
        std::string::npos)
        << c.name << ": " << o.err;
    EXPECT_NE(o.err.find("it is left alone; refused, nothing written"), std::string::npos)
        << c.name << ": " << o.err;
    std::vector<std::string> left = {JournalFileName(kSharedExportName), "notes"};
    if (c.earlier) left.push_back(std::string(kSharedExportName));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(FolderEntries(out.path()), left) << c.name;
    EXPECT_TRUE(FileContentIs(shared, c.earlier ? "earlier\r\n" : "none")) << c.name;
    EXPECT_TRUE(FileContentIs(notes, "original\n")) << c.name;
    if (std::string(c.name) == "a folder") {
      EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(WidePath(record)))) << c.name;
    } else {
      EXPECT_TRUE(FileContentIs(record, "original\n")) << c.name;
    }
  }
  // A record of the user's own there (an append cut off on a stick that a
  // system without streams carried) is read, and heals the file.
  for (const std::string& name : FolderEntries(out.path())) {
    std::filesystem::remove_all(std::filesystem::path(WidePath(out / name)));
  }
  const std::string earlier = "earlier\r\n", cutOff = "b\t//";
  WriteFile(shared, earlier + cutOff);
  std::string writer = "-1 1 0 - - " + (libs / "words.gds");
  std::replace(writer.begin(), writer.end(), '/', '\\');
  WriteFile(
      record, "gds2txt journal 2 " + std::to_string(earlier.size()) + " 0 0 " +
                  [](std::uint64_t print) {
                    char hex[17];
                    std::snprintf(hex, sizeof hex, "%016llx",
                                  static_cast<unsigned long long>(print));
                    return std::string(hex);
                  }(HashBytes(earlier)) +
                  " " + std::to_string(writer.size()) + "\n" + writer);
  test::Outcome o = RunTool(scratch, "-q -a -d " + Q(out.path()) + " " + Q(libs / "words.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, "gds2txt: " + shared + ": an earlier conversion was cut off; its " +
                       std::to_string(cutOff.size()) + " bytes were removed\n");
  EXPECT_TRUE(FileContentIs(shared, earlier + kSmallLines));
  EXPECT_EQ(FolderEntries(out.path()), std::vector<std::string>{std::string(kSharedExportName)});
}

// What ended runs left in a folder under hidden names of their own (a
// whole copy whose run was ended before it took its name; under Wine also
// a copy marked to go, which Wine keeps when its program is ended; a
// dictionary's folder on its way) is removed by the next export into that
// folder; a copy or folder that a living run has open, a file with another
// name too, and a folder holding a folder are left.
TEST_F(RunsMeetTest, AbandonedHiddenCopiesAreRemoved) {
  WriteFile(libs / "a.gds", kSmall);
  WriteFile(out / ".gds2txt-abandn", "a whole export\r\n");
  WriteFile(out / ".gds2txt-living", "on its way\r\n");
  WriteFile(out / "notes", "original\n");
  ASSERT_TRUE(CreateHardLinkW(WidePath(out / ".gds2txt-linked").c_str(),
                              WidePath(out / "notes").c_str(), nullptr));
  for (const char* folder : {".gds2txt-dictab", ".gds2txt-dictlv", ".gds2txt-nested"}) {
    fs::create_directory(test::SystemPath(out / folder));
    for (const char* file : {"a.ifo", "a.idx", "a.dict"}) {
      WriteFile(out / folder + "/" + file, "x");
    }
  }
  fs::create_directory(test::SystemPath(out / ".gds2txt-nested/inner"));
  // Open as a run has the file it writes, and the folder it fills.
  HANDLE living =
      CreateFileW(WidePath(out / ".gds2txt-living").c_str(), GENERIC_WRITE | DELETE,
                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(living, INVALID_HANDLE_VALUE);
  TFolderClaim claim;
  ASSERT_TRUE(claim.Claim(out / ".gds2txt-dictlv"));
  test::Outcome o = RunTool(scratch, "-q -d " + Q(out.path()) + " " + Q(libs / "a.gds"));
  CloseHandle(living);
  claim.Release();
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(FolderEntries(out.path()),
            (std::vector<std::string>{".gds2txt-dictlv", ".gds2txt-linked", ".gds2txt-living",
                                      ".gds2txt-nested", "a.txt", "notes"}));
  EXPECT_EQ(FolderEntries(out / ".gds2txt-dictlv"),
            (std::vector<std::string>{"a.dict", "a.idx", "a.ifo"}));
  EXPECT_TRUE(FileContentIs(out / "notes", "original\n"));
}

// An append ended outright (Task Manager's "End task", TerminateProcess)
// midway: the next run cuts the shared file back to where that append
// began, from the journal's record, says so, and leaves no record behind.
TEST_F(RunsMeetTest, EndedAppendIsHealedByTheNextRun) {
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  WriteFile(libs / "small.gds", kSmall);
  const std::string earlier = "an earlier export\r\n";
  const std::string shared = out / kSharedExportName;
  WriteFile(shared, earlier);
  test::Program run("-q -a -d " + Q(out.path()) + " " + Q(libs / "large.gds"));
  ASSERT_TRUE(run.Started());
  // Lines are on their way: the shared file has grown.
  ASSERT_TRUE(run.PauseWhen([&] { return SizeOf(shared) > earlier.size(); }))
      << "the append ended before it could be ended";
  ASSERT_TRUE(run.End());
  const std::uint64_t killedAt = SizeOf(shared);
  ASSERT_GT(killedAt, earlier.size());
  test::Outcome o = RunTool(scratch, "-q -a -d " + Q(out.path()) + " " + Q(libs / "small.gds"));
  EXPECT_EQ(o.exit, 0) << o.err;
  // Wine may let an ended program's last write land after the wait for its
  // end has returned: what was cut is at least what was seen, and the file
  // is back to where the append began.
  const std::string head = "gds2txt: " + shared + ": an earlier conversion was cut off; its ";
  const std::string tail = " bytes were removed\n";
  ASSERT_EQ(o.err.rfind(head, 0), 0u) << o.err;
  ASSERT_GT(o.err.size(), head.size() + tail.size()) << o.err;
  ASSERT_EQ(o.err.substr(o.err.size() - tail.size()), tail) << o.err;
  std::string digits = o.err.substr(head.size(), o.err.size() - head.size() - tail.size());
  ASSERT_TRUE(digits.find_first_not_of("0123456789,") == std::string::npos) << o.err;
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  EXPECT_GE(std::stoull(digits), killedAt - earlier.size()) << o.err;
  EXPECT_TRUE(FileContentIs(shared, earlier + kSmallLines));
  EXPECT_EQ(FolderEntries(out.path()), std::vector<std::string>{std::string(kSharedExportName)});
}

#endif

}  // namespace
}  // namespace gds
