// What depends on the system's code page: run under each one that matters
// (on Windows: UTF-8 through the manifest, and GBK where it is ignored).
#include "convert/system.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "convert/conversion.h"
#include "convert/system_primitives.h"
#include "convert/test_util.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace gds {
namespace {

TEST(SystemTest, SharedExportFileHasItsChineseName) {
  test::TempDir dir;
  test::WriteFile(dir / "words.gds", test::MakeLibrary({test::MakeRecord("w", "p", "m")}));
  const std::string target = MakeTargetPath(dir.path(), dir / "words.gds", true);
  TRunResult r = ConvertGdsFile(dir / "words.gds", target, {}, {});
  if (Utf8FromSystemText(SystemTextFromUtf8(kSharedExportName)) != kSharedExportName) {
    // A code page without these characters (a Western Windows that ignores
    // the manifest) cannot name the file: the run must fail, not misname it.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure.kind, TFailureKind::kCannotOpenTarget);
    EXPECT_NE(r.failure.reason, "");
    return;
  }
  ASSERT_TRUE(r.ok) << r.failure.reason;
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(test::SystemPath(dir.path()))) {
    auto name = entry.path().filename().u8string();
    found |= std::string(name.begin(), name.end()) == kSharedExportName;
  }
  EXPECT_TRUE(found) << "no file named " << kSharedExportName;
}

// A GBK character whose second byte is '\': one file name, not a folder.
TEST(SystemTest, TrailByteIsNoSeparatorInDoubleByteCodePage) {
  const std::string source = "D:\\lib\\\x95\\x.gds";
#ifdef _WIN32
  // The code page as the system has it (see CodePageIsTheExpectedOne).
  const std::string expected = GetACP() == 936 ? "\x95\\x.gds" : "x.gds";
#else
  const std::string expected = source;  // only '/' separates
#endif
  EXPECT_EQ(FileNamePart(source, SystemPathRules()), expected);
}

// Standard output as each system has it: a pipe is kOther and a device
// kDevice on every system.
#ifdef _WIN32
FileInfo WithStandardOutput(HANDLE h) {
  HANDLE was = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, h);
  FileInfo info;
  if (!QueryStandardOutput(&info)) info.kind = TFileKind::kMissing;
  SetStdHandle(STD_OUTPUT_HANDLE, was);
  CloseHandle(h);
  return info;
}
FileInfo OutputToPipe(const std::string&) {
  HANDLE read, write;
  if (!CreatePipe(&read, &write, nullptr, 0)) return FileInfo();
  const FileInfo info = WithStandardOutput(write);
  CloseHandle(read);
  return info;
}
FileInfo OutputToNullDevice(const std::string&) {
  return WithStandardOutput(
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
}
FileInfo OutputToFile(const std::string& path) {
  return WithStandardOutput(CreateFileW(test::SystemPath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, 0, nullptr));
}
#else
FileInfo WithStandardOutput(int fd) {
  std::fflush(stdout);
  const int was = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  FileInfo info;
  if (!QueryStandardOutput(&info)) info.kind = TFileKind::kMissing;
  dup2(was, STDOUT_FILENO);
  close(was);
  return info;
}
FileInfo OutputToPipe(const std::string&) {
  int ends[2];
  if (pipe(ends) != 0) return FileInfo();
  const FileInfo info = WithStandardOutput(ends[1]);
  close(ends[0]);
  return info;
}
FileInfo OutputToNullDevice(const std::string&) {
  return WithStandardOutput(open("/dev/null", O_WRONLY | O_CLOEXEC));
}
FileInfo OutputToFile(const std::string& path) {
  return WithStandardOutput(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}
#endif

TEST(SystemTest, StandardOutputKind) {
  struct Case {
    const char* name;
    FileInfo (*output)(const std::string& file);
    TFileKind kind;
  } cases[] = {
      {"a pipe", OutputToPipe, TFileKind::kOther},
      {"the null device", OutputToNullDevice, TFileKind::kDevice},
      {"a file", OutputToFile, TFileKind::kRegular},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(c.output(dir / "out.txt").kind, c.kind) << c.name;
  }
}

// Runs what the test gives it while a second writer waits for the shared
// file, and says whether to stop waiting.
class WhileWaiting : public TWaitHooks {
 public:
  std::function<void()> then;
  bool stop = false;
  int waits = 0;
  bool Stopped() override { return stop; }
  void Waiting(const std::string&, const TLockHolder&) override { ++waits; }
  void StillWaiting() override {
    if (then) std::exchange(then, nullptr)();
  }
};

// Who may write what, by the owners of a file and its folder, as each user
// meets them: the rules alone, for any user on any system (the tests of
// what the kernel does with them run as several users, in RunsMeetTest).
TEST(WhoMayWriteTest, TrustAndReplacement) {
  using P = TReplaceProblem;
  // A folder as /tmp is: root's, sticky, anyone may write.
  const TOwners kTmp = {.userOwnsFolder = false,
                        .rootOwnsFolder = true,
                        .folderSticky = true,
                        .othersWriteFolder = true};
  struct Case {
    const char* name;
    TOwners owners;
    bool trusted, linkTrusted;
    P replace;
  } cases[] = {
      {"the user's own file in /tmp", kTmp, true, true, P::kNone},
      {"another user's file in /tmp",
       [&] {
         TOwners o = kTmp;
         o.userOwnsFile = false;
         return o;
       }(),
       false, false, P::kFolderSticky},
      {"root's file in /tmp (the folder's owner's)",
       [&] {
         TOwners o = kTmp;
         o.userOwnsFile = false;
         o.folderOwnerOwnsFile = true;
         return o;
       }(),
       true, true, P::kFolderSticky},
      {"the owner's file in a group's sticky folder of another user's",
       {.userOwnsFile = false,
        .folderOwnerOwnsFile = true,
        .userOwnsFolder = false,
        .folderSticky = true,
        .othersWriteFolder = true},
       true,
       false,
       P::kFolderSticky},
      {"root, over another user's file in its own sticky folder",
       {.userOwnsFile = false,
        .userOwnsFolder = true,
        .rootOwnsFolder = true,
        .userGivesOwners = true,
        .folderSticky = true,
        .othersWriteFolder = true},
       false,
       false,
       P::kNone},
      {"another user's file in the user's own folder",
       {.userOwnsFile = false},
       true,
       true,
       P::kTargetOtherOwner},
      {"another user's file in a sticky folder no one else writes",
       {.userOwnsFile = false, .userOwnsFolder = false, .folderSticky = true},
       true,
       true,
       P::kFolderSticky},
      {"another user's file in a folder anyone writes, not sticky",
       {.userOwnsFile = false, .userOwnsFolder = false, .othersWriteFolder = true},
       true,
       true,
       P::kTargetOtherOwner},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trusted(c.owners), c.trusted) << c.name;
    EXPECT_EQ(TrustedLink(c.owners), c.linkTrusted) << c.name;
    TReplaceFacts facts;
    facts.owners = c.owners;
    std::string err;
    EXPECT_EQ(MayReplace(facts, &err), c.replace) << c.name;
  }
  // What the system refuses, or a file the user may not write, comes first,
  // with its reason, whoever owns what.
  TReplaceFacts readOnly;
  readOnly.readOnly = true;
  readOnly.reason = "read-only";
  std::string err;
  EXPECT_EQ(MayReplace(readOnly, &err), P::kTargetReadOnly);
  EXPECT_EQ(err, "read-only");
  TReplaceFacts refused;
  refused.refused = P::kFolderReadOnly;
  refused.reason = "no";
  refused.owners = kTmp;
  EXPECT_EQ(MayReplace(refused, &err), P::kFolderReadOnly);
  EXPECT_EQ(err, "no");
}

// One writer at a time: a second waits for the first, then appends after
// whatever the first left; a rollback cuts only its own writer's lines, and
// removes the file only when its writer made it and nothing else is in it.
TEST(SharedFileTest, OneWriterAtATime) {
  struct Case {
    const char* name;
    bool existed;
    bool firstKeeps;   // the first commits; else it rolls back
    bool secondStops;  // the second gives up waiting
    std::string expected;
  } cases[] = {
      {"first keeps its lines, second appends after them", true, true, false,
       "earlier\r\nA\r\nB\r\n"},
      {"first rolls back: only the second's lines", true, false, false, "earlier\r\nB\r\n"},
      {"new file, first keeps", false, true, false, "A\r\nB\r\n"},
      {"new file, first rolls back and removes it: the second makes it again", false, false, false,
       "B\r\n"},
      {"second stops waiting", true, true, true, "earlier\r\nA\r\n"},
      {"new file, second stops waiting, first rolls back", false, false, true, "none"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string path = dir / "shared.txt";
    if (c.existed) test::WriteFile(path, "earlier\r\n");
    TFileKind kind;
    std::string err;
    TSharedFile first, second;
    ASSERT_EQ(first.Open(path, nullptr, &kind, &err), TFailureKind::kNone) << c.name << err;
    ASSERT_TRUE(first.File().Write("A\r", 2, &err)) << c.name;
    WhileWaiting hooks;
    hooks.stop = c.secondStops;
    hooks.then = [&] {
      EXPECT_TRUE(first.File().Write("\n", 1, &err)) << c.name;
      if (c.firstKeeps) {
        EXPECT_EQ(first.Commit(&err, nullptr), TFailureKind::kNone) << c.name;
      } else {
        first.Abandon();
      }
    };
    const TFailureKind opened = second.Open(path, &hooks, &kind, &err);
    EXPECT_EQ(hooks.waits, 1) << c.name << ": said once";
    if (c.secondStops) {
      EXPECT_EQ(opened, TFailureKind::kInterrupted) << c.name;
      hooks.then();
    } else {
      ASSERT_EQ(opened, TFailureKind::kNone) << c.name << err;
      EXPECT_TRUE(second.File().Write("B\r\n", 3, &err)) << c.name;
      EXPECT_EQ(second.Commit(&err, nullptr), TFailureKind::kNone) << c.name;
    }
    EXPECT_EQ(test::FileExists(path) ? test::ReadFile(path) : "none", c.expected) << c.name;
  }
}

// The new file of a per-source export: in place only when complete, gone
// without a trace when abandoned, unnamed or not.
TEST(ReplacementTest, CommitOrNothing) {
  for (bool unnamed : {true, false}) {
    for (bool existed : {true, false}) {
      const std::string what =
          std::string(unnamed ? "unnamed" : "named") + (existed ? ", replacing" : ", new");
      test::TempDir dir;
      const std::string path = dir / "words.txt";
      if (existed) test::WriteFile(path, "earlier\r\n");
      for (bool commit : {false, true}) {
        TReplacement replacement;
        std::string folder, err, leftover;
        ASSERT_EQ(replacement.Begin(path, &folder, &err, unnamed), TFailureKind::kNone)
            << what << err;
        ASSERT_TRUE(replacement.File().Write("new\r\n", 5, &err)) << what;
        if (commit) {
          ASSERT_EQ(replacement.Commit(&err), TFailureKind::kNone) << what << err;
          EXPECT_EQ(test::ReadFile(path), "new\r\n") << what;
        } else {
          EXPECT_TRUE(replacement.Abandon(&leftover)) << what;
          EXPECT_EQ(leftover, "") << what;
          EXPECT_EQ(test::FileExists(path) ? test::ReadFile(path) : "none",
                    existed ? "earlier\r\n" : "none")
              << what;
        }
        const std::vector<std::string> left = test::FolderEntries(dir.path());
        EXPECT_EQ(left.size(), commit || existed ? 1u : 0u) << what << ": " << left.size();
      }
    }
  }
}

// The commit puts the new file in place only while the name is as Begin
// found it: a new export's name still free, an old export's name still
// naming the file checked. Anything another program (or another spelling
// of the name, in a folder that does not tell case apart) put there
// meanwhile stays, and nothing of ours is left.
TEST(ReplacementTest, CommitOnlyOverWhatWasChecked) {
  struct Case {
    const char* name;
    bool existed;                                // an export there at Begin
    void (*meanwhile)(const std::string& path);  // what another program does
  } cases[] = {
      {"new export, name taken meanwhile", false,
       [](const std::string& path) { test::WriteFile(path, "theirs\r\n"); }},
      {"old export replaced by another file meanwhile", true,
       [](const std::string& path) {
         test::WriteFile(path + ".new", "theirs\r\n");
         std::filesystem::rename(test::SystemPath(path + ".new"), test::SystemPath(path));
       }},
      {"old export removed, then its name taken", true,
       [](const std::string& path) {
         std::filesystem::remove(test::SystemPath(path));
         test::WriteFile(path, "theirs\r\n");
       }},
  };
  for (const Case& c : cases) {
    for (bool unnamed : {true, false}) {
      const std::string what = std::string(c.name) + (unnamed ? ", unnamed" : ", named");
      test::TempDir dir;
      const std::string path = dir / "words.txt";
      if (c.existed) test::WriteFile(path, "earlier\r\n");
      TReplacement replacement;
      std::string folder, err;
      ASSERT_EQ(replacement.Begin(path, &folder, &err, unnamed), TFailureKind::kNone)
          << what << err;
      ASSERT_TRUE(replacement.File().Write("new\r\n", 5, &err)) << what;
      c.meanwhile(path);
      EXPECT_EQ(replacement.Commit(&err), TFailureKind::kTargetChanged) << what;
      replacement.Abandon(nullptr);
      EXPECT_EQ(test::ReadFile(path), "theirs\r\n") << what;
      EXPECT_EQ(test::FolderEntries(dir.path()), std::vector<std::string>{"words.txt"}) << what;
    }
  }
}

// Begin is given what a plan found: anything else there is not replaced.
TEST(ReplacementTest, BeginFindsWhatThePlanFound) {
  test::TempDir dir;
  const std::string path = dir / "words.txt";
  test::WriteFile(path, "earlier\r\n");
  FileInfo planned, missing;
  std::string folder, err;
  ASSERT_TRUE(QueryFile(path, &planned, &err)) << err;
  {
    TReplacement replacement;  // as planned
    EXPECT_EQ(replacement.Begin(path, &folder, &err, true, &planned), TFailureKind::kNone);
  }
  {
    TReplacement replacement;  // planned as missing: someone made it since
    EXPECT_EQ(replacement.Begin(path, &folder, &err, true, &missing), TFailureKind::kTargetChanged);
  }
  test::WriteFile(path, "rewritten, longer\r\n");
  {
    TReplacement replacement;
    EXPECT_EQ(replacement.Begin(path, &folder, &err, true, &planned), TFailureKind::kTargetChanged);
  }
  EXPECT_EQ(test::ReadFile(path), "rewritten, longer\r\n");
  EXPECT_EQ(test::FolderEntries(dir.path()), std::vector<std::string>{"words.txt"});
}

#ifndef _WIN32
// A new file that cannot be removed again (its folder was made immutable
// meanwhile) is said, with where it is.
TEST(ReplacementTest, WhatCannotBeRemovedIsSaid) {
  test::TempDir dir;
  TReplacement replacement;
  std::string folder, err, leftover;
  ASSERT_EQ(replacement.Begin(dir / "words.txt", &folder, &err, /*unnamed=*/false),
            TFailureKind::kNone)
      << err;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)) {
    close(fd);
    replacement.Abandon(nullptr);
    GTEST_SKIP() << "no immutable folders here";
  }
  EXPECT_FALSE(replacement.Abandon(&leftover));
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  const std::vector<std::string> left = test::FolderEntries(dir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(leftover, dir.path() + "/" + left[0]);
}

// A link followed at Begin that leads elsewhere by the commit (another
// program swapped it): neither file is replaced.
TEST(ReplacementTest, LinkSwappedBeforeCommit) {
  test::TempDir dir;
  test::WriteFile(dir / "first.txt", "first\r\n");
  test::WriteFile(dir / "second.txt", "second\r\n");
  ASSERT_EQ(symlink("first.txt", (dir / "words.txt").c_str()), 0);
  TReplacement replacement;
  std::string folder, err;
  ASSERT_EQ(replacement.Begin(dir / "words.txt", &folder, &err), TFailureKind::kNone) << err;
  ASSERT_TRUE(replacement.File().Write("new\r\n", 5, &err));
  ASSERT_EQ(symlink("second.txt", (dir / "swap").c_str()), 0);
  ASSERT_EQ(rename((dir / "swap").c_str(), (dir / "words.txt").c_str()), 0);
  EXPECT_EQ(replacement.Commit(&err), TFailureKind::kTargetChanged);
  replacement.Abandon(nullptr);
  EXPECT_EQ(test::ReadFile(dir / "first.txt"), "first\r\n");
  EXPECT_EQ(test::ReadFile(dir / "second.txt"), "second\r\n");
  EXPECT_EQ(test::FolderEntries(dir.path()),
            (std::vector<std::string>{"first.txt", "second.txt", "words.txt"}));
}
#endif

}  // namespace
}  // namespace gds
