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
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "convert/batch.h"
#include "convert/system.h"
#include "convert/test_util.h"

namespace {

std::atomic<int> failingClose{-1};
// What another program does once the failing close has let the file go.
std::function<void()> afterFailedClose;

}  // namespace

extern "C" int close(int fd) {
  const long closed = syscall(SYS_close, fd);
  int failing = fd;
  if (closed == 0 && failingClose.compare_exchange_strong(failing, -1)) {
    if (afterFailedClose) std::exchange(afterFailedClose, nullptr)();
    errno = EIO;
    return -1;
  }
  return static_cast<int>(closed);
}

namespace gds {
namespace {

// The lines of an append whose close failed are taken out again, and no
// record is left; unless another program wrote after them, when they stay
// and the commit says so.
TEST(SharedFileTest, FailedCloseTakesTheLinesOut) {
  struct Case {
    const char* name;
    bool existed;         // the shared file was there before the append
    bool otherWrote;      // another program appends once the close let it go
    TTargetFate fate;     // what the commit says became of the lines
    const char* content;  // "none": no file
  } cases[] = {
      {"an earlier file", true, false, TTargetFate::kUnchanged, "earlier\r\n"},
      {"a new file", false, false, TTargetFate::kUnchanged, "none"},
      {"another program wrote after", true, true, TTargetFate::kOthersWrote,
       "earlier\r\nA\r\nB\r\n"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string path = dir / "shared.txt";
    if (c.existed) test::WriteFile(path, "earlier\r\n");
    TSharedFile shared;
    TFileKind kind;
    std::string err;
    ASSERT_EQ(shared.Open(path, nullptr, &kind, &err), TFailureKind::kNone) << c.name << err;
    ASSERT_TRUE(shared.File().Write("A\r\n", 3, &err)) << c.name;
    if (c.otherWrote) afterFailedClose = [&] { std::ofstream(path, std::ios::app) << "B\r\n"; };
    failingClose = static_cast<int>(shared.File().Handle());
    TTargetFate fate = TTargetFate::kAppended;
    EXPECT_EQ(shared.Commit(&err, &fate), TFailureKind::kWriteFailed) << c.name;
    EXPECT_EQ(fate, c.fate) << c.name;
    EXPECT_EQ(failingClose, -1) << c.name << ": the close was not the one that failed";
    EXPECT_NE(err, "") << c.name;
    EXPECT_EQ(test::FileExists(path) ? test::ReadFile(path) : "none", c.content) << c.name;
    EXPECT_EQ(test::FolderEntries(dir.path()),
              c.existed ? std::vector<std::string>{"shared.txt"} : std::vector<std::string>{})
        << c.name;
  }
}

// An appended batch keeps its lines at its end, all at once: where that
// fails, none of its libraries' lines stay, the shared file is as it was
// before the batch, and the report says so.
TEST(SharedFileTest, BatchWhoseCloseFailsKeepsNothing) {
  test::TempDir libs, out;
  std::vector<std::string> sources;
  for (const char* word : {"one", "two"}) {
    sources.push_back(libs / (std::string(word) + ".gds"));
    test::WriteFile(sources.back(), test::MakeLibrary({test::MakeRecord(word, "", "m")}));
  }
  const std::string shared = out / std::string(kSharedExportName);
  test::WriteFile(shared, "earlier\r\n");
  // Once the last library is done, the batch's descriptor of the shared
  // file is the one whose close fails.
  class TObserver : public test::TQuietObserver {
   public:
    explicit TObserver(std::string shared) : shared_(std::move(shared)) {}
    void ItemFinished(const TItemReport&) override {
      if (++finished_ < 2) return;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec) == shared_) {
          failingClose = std::stoi(fd.path().filename().string());
        }
      }
    }

   private:
    std::string shared_;
    int finished_ = 0;
  } observer(shared);
  TBatchOptions options;
  options.convert.AppendMode = true;
  options.folder = out.path();
  const TBatchReport report = RunBatch(sources, options, &observer);
  EXPECT_EQ(failingClose, -1) << "the close was not the one that failed";
  EXPECT_EQ(report.kept.failure.kind, TFailureKind::kWriteFailed);
  EXPECT_EQ(report.kept.failure.target, shared);
  EXPECT_EQ(report.kept.fate, TTargetFate::kUnchanged);
  EXPECT_EQ(report.converted, 0u);
  EXPECT_EQ(report.failed, 2u);
  EXPECT_EQ(test::ReadFile(shared), "earlier\r\n");
  EXPECT_EQ(test::FolderEntries(out.path()),
            std::vector<std::string>{std::string(kSharedExportName)});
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
    ASSERT_EQ(file.Begin(path, &folder, &err, unnamed), TFailureKind::kNone) << what;
    ASSERT_TRUE(file.File().Write("A\r\n", 3, &err)) << what;
    failingClose = static_cast<int>(file.File().Handle());
    EXPECT_NE(file.Commit(&err), TFailureKind::kNone) << what;
    EXPECT_EQ(failingClose, -1) << what << ": the close was not the one that failed";
    file.Abandon(nullptr);
    EXPECT_EQ(test::FolderEntries(dir.path()), std::vector<std::string>{}) << what;
  }
}

}  // namespace
}  // namespace gds
