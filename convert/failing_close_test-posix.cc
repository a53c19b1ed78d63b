// A close that fails, as a network file system's late write error makes it
// fail: the C library's close is replaced in this test program alone, and
// fails (after closing, as the kernel does) for the one descriptor a test
// names. Windows has no such failure to make: its CloseHandle fails only
// for a handle that no other call would take either. The code that answers
// the failure is the same on both systems (system.cc).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "convert/system.h"
#include "convert/test_util.h"

namespace {

std::atomic<int> failingClose{-1};

}  // namespace

extern "C" int close(int fd) {
  const long closed = syscall(SYS_close, fd);
  int failing = fd;
  if (closed == 0 && failingClose.compare_exchange_strong(failing, -1)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(closed);
}

namespace gds {
namespace {

// The lines of an append whose close failed are taken out again, and no
// record is left.
TEST(SharedFileTest, FailedCloseTakesTheLinesOut) {
  for (bool existed : {true, false}) {
    const char* what = existed ? "an earlier file" : "a new file";
    test::TempDir dir;
    const std::string path = dir / "shared.txt";
    if (existed) test::WriteFile(path, "earlier\r\n");
    TSharedFile shared;
    TFileKind kind;
    std::string err;
    ASSERT_EQ(shared.Open(path, nullptr, &kind, &err), TSharedFile::TOpen::kOpen) << what << err;
    ASSERT_TRUE(shared.File().Write("A\r\n", 3, &err)) << what;
    failingClose = static_cast<int>(shared.File().Handle());
    EXPECT_EQ(shared.Commit(&err), TSharedFile::TCommit::kFailed) << what;
    EXPECT_EQ(failingClose, -1) << what << ": the close was not the one that failed";
    EXPECT_NE(err, "") << what;
    EXPECT_EQ(test::FileExists(path) ? test::ReadFile(path) : "none",
              existed ? "earlier\r\n" : "none")
        << what;
    EXPECT_EQ(test::FolderEntries(dir.path()),
              existed ? std::vector<std::string>{"shared.txt"} : std::vector<std::string>{})
        << what;
  }
}

// A new export whose close fails once it has its name is not left under
// it: the run fails, and the folder is as it was.
TEST(ReplacementTest, FailedCloseOfANewExportLeavesNothing) {
  for (bool unnamed : {true, false}) {
    const char* what = unnamed ? "unnamed until the commit" : "a temporary name first";
    test::TempDir dir;
    const std::string path = dir / "new.txt";
    TReplacement file;
    std::string folder, err;
    ASSERT_EQ(file.Begin(path, &folder, &err, unnamed), TReplacement::TProblem::kNone) << what;
    ASSERT_TRUE(file.File().Write("A\r\n", 3, &err)) << what;
    failingClose = static_cast<int>(file.File().Handle());
    EXPECT_NE(file.Commit(&err), TReplacement::TProblem::kNone) << what;
    EXPECT_EQ(failingClose, -1) << what << ": the close was not the one that failed";
    file.Abandon(nullptr);
    EXPECT_EQ(test::FolderEntries(dir.path()), std::vector<std::string>{}) << what;
  }
}

}  // namespace
}  // namespace gds
