// Runs that meet each other or the system around them: two conversions on
// one shared file, standard output that is a library, a stalled pipe, a
// run killed or its folder moved, a user who is not root. Each starts the
// built gds2txt as a user would and looks at every file it may touch.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/test_util.h"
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

// Whether the file's bytes are these, saying only the sizes when not: the
// files here are megabytes long.
::testing::AssertionResult Holds(const std::string& path, const std::string& expected) {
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
  EXPECT_TRUE(Holds(out / "a.txt", kSmallLines));
  EXPECT_EQ(FolderEntries(out.path()), std::vector<std::string>{"a.txt"});
  EXPECT_NE(o.err.find("gds2txt: " + again + ": the same library as " + libs / "a.gds" +
                       "; converted once\n"),
            std::string::npos)
      << o.err;
  // Appended, it goes in as often as it is named.
  o = RunTool(scratch, "-q -a -d " + Q(out.path()) + " " + Q(libs / "a.gds") + " " + Q(again));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_TRUE(Holds(out / kSharedExportName, kSmallLines + kSmallLines));
}

// Standard output that is a library of the command is refused, as cat
// refuses "input file is output file", and so is every other library of the
// command, whose lines would go into it: the library is left as it was.
TEST_F(RunsMeetTest, StandardOutputThatIsALibrary) {
  WriteFile(libs / "b.gds", kSmall);
  struct Case {
    const char* name;
    std::string command;  // after the program, in a shell
    std::string stream;   // the library that is standard output
    std::string kept;     // its bytes afterwards
  };
  const std::string a = Q(libs / "a.gds"), b = Q(libs / "b.gds");
  std::vector<Case> cases = {
      {"appended to the library (>>)", "-c " + a + " >>" + a, libs / "a.gds", kSmall},
      {"another library appended to it", "-c " + b + " " + a + " >>" + a, libs / "a.gds", kSmall},
#ifndef _WIN32
      {"opened onto the library (1<>)", "-c " + b + " " + a + " 1<>" + a, libs / "a.gds", kSmall},
#endif
      // The shell empties all.txt before the program starts.
      {"an old output among the FILEs (> all.txt)",
       "-c " + a + " " + Q(libs / "all.txt") + " " + b + " >" + Q(libs / "all.txt"),
       libs / "all.txt", ""},
  };
  for (const Case& c : cases) {
    WriteFile(libs / "a.gds", kSmall);
    WriteFile(libs / "all.txt", "an old output\r\n");
    const std::string err = scratch / "err";
    const std::string line = Q(test::ToolPath()) + " " + c.command + " 2>" + Q(err);
#ifdef _WIN32
    const int exit = std::system(("\"" + line + "\"").c_str());
#else
    const int rc = std::system(line.c_str());
    const int exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
    std::string said = ReadFile(err);
    said.erase(std::remove(said.begin(), said.end(), '\r'), said.end());
    EXPECT_EQ(exit, 1) << c.name << ": " << said;
    EXPECT_NE(said.find("gds2txt: " + Utf8FromSystemText(c.stream) +
                        ": it is standard output too (input file is output file); refused\n"),
              std::string::npos)
        << c.name << ": " << said;
    EXPECT_EQ(said.find(" -> "), std::string::npos) << c.name << ": " << said;
    EXPECT_TRUE(Holds(c.stream, c.kept)) << c.name;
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
    EXPECT_TRUE(Holds(target, earlier)) << c.name;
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
    if (c.existed) WriteFile(shared, earlier);
    Program first({"-a", "-d", dir.path(), libs / "large.gds"}, scratch / "first");
    // Paused midway, holding the file.
    ASSERT_TRUE(first.PauseWhen([&] { return SizeOf(shared) > (c.existed ? earlier.size() : 0); }))
        << c.name;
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
    EXPECT_TRUE(Holds(shared, c.expected)) << c.name;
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
  EXPECT_TRUE(Holds(shared, Lines(gbkLibrary)));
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
    EXPECT_TRUE(Holds(shared, c.left)) << c.name;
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
    EXPECT_TRUE(Holds(dir / "large.txt", earlier));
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
    EXPECT_TRUE(Holds(moved + "/large.txt", Lines(LargeLibrary(400000))));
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
      EXPECT_TRUE(Holds(real, kSmallLines)) << c.name;
      EXPECT_EQ(st.st_uid, c.exportOwner) << c.name;
      continue;
    }
    EXPECT_EQ(exit, 1) << c.name;
    EXPECT_EQ(said.rfind("gds2txt: " + libs / "words.gds" + ": " + says, 0), 0u)
        << c.name << ": " << said;
    EXPECT_TRUE(Holds(real, "earlier\r\n")) << c.name;
    EXPECT_EQ(st.st_uid, c.exportOwner) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.exportMode) << c.name;
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"words.txt"}) << c.name;
  }
}

// A folder made read-only while the run writes: the export cannot be put in
// place, the message names the folder, and nothing is left in it.
TEST_F(RunsMeetTest, FolderMadeReadOnlyMidRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  chmod(libs.path().c_str(), 0755);
  test::TempDir dir;
  chmod(dir.path().c_str(), 0777);
  WriteFile(dir / "large.txt", "earlier\r\n");
  chown((dir / "large.txt").c_str(), 65534, 65534);
  Program p({"-d", dir.path(), libs / "large.gds"}, scratch / "stderr", -1, AsNobody());
  ASSERT_TRUE(p.PauseWhen([&] { return WritingInto(p.pid(), dir.path()); }));
  chmod(dir.path().c_str(), 0755);
  p.Signal(SIGCONT);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(
      ReadFile(scratch / "stderr")
          .find("cannot replace " + dir / "large.txt" + ": the folder " + dir.path() +
                "/ takes no new file (Permission denied); " + dir / "large.txt" + " is as it was"),
      std::string::npos)
      << ReadFile(scratch / "stderr");
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"large.txt"});
  EXPECT_TRUE(Holds(dir / "large.txt", "earlier\r\n"));
}

#else  // _WIN32

// A per-source run ended outright (Task Manager, a crash) leaves nothing
// behind: the new export is deleted when its handle goes.
TEST_F(RunsMeetTest, KilledRunLeavesNothing) {
  WriteFile(libs / "large.gds", LargeLibrary(400000));
  WriteFile(out / "large.txt", "earlier\r\n");
  std::wstring command = L"\"" + WidePath(test::ToolPath()) + L"\" -q -d \"" +
                         WidePath(out.path()) + L"\" \"" + WidePath(libs / "large.gds") + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi));
  // The new export is on its way: a file of its own beside the old one.
  const bool writing = WaitUntil([&] {
    for (const std::string& name : FolderEntries(out.path())) {
      if (name != "large.txt" && SizeOf(out / name) > 0) return true;
    }
    return WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
  });
  EXPECT_TRUE(writing);
  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(WaitUntil([&] { return FolderEntries(out.path()).size() == 1; }))
      << FolderEntries(out.path()).size();
  EXPECT_TRUE(Holds(out / "large.txt", "earlier\r\n"));
}

#endif

}  // namespace
}  // namespace gds
