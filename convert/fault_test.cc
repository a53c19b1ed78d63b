// What a run makes of each fault the system can bring, through an
// environment that brings it (faulty_env.h): the failure it reports, with
// the system's reason, and the files as they were. Fast, on every system,
// and for any user; the end-to-end tests of gds2txt meet the real faults.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "convert/batch.h"
#include "convert/env.h"
#include "convert/faulty_env.h"
#include "convert/target_path.h"
#include "convert/test_util.h"

namespace gds {
namespace {

using test::TFault;
using test::TFaultyEnv;

// Every file of a folder, hidden ones too, with its bytes.
std::map<std::string, std::string> Contents(const test::TempDir& folder) {
  std::map<std::string, std::string> files;
  for (const std::string& name : test::FolderEntries(folder.path())) {
    files[name] = test::ReadFile(folder / name);
  }
  return files;
}

class TSeen : public TBatchObserver {
 public:
  explicit TSeen(bool stopWhenWaiting) : stopWhenWaiting_(stopWhenWaiting) {}
  bool Stopped() override { return stopWhenWaiting_ && waited; }
  void Waiting(const std::string& /*path*/, const TLockHolder& holder) override {
    waited = true;
    holderPid = holder.pid;
  }
  void Finished(const TItemReport& item) override { runs.push_back(item.run); }

  bool waited = false;
  std::int64_t holderPid = 0;
  std::vector<TRunResult> runs;

 private:
  bool stopWhenWaiting_;
};

struct TFaultCase {
  const char* what;
  TFault fault;
  std::uint64_t after;  // see TFault
  bool append;
  bool earlier;  // an export, or the shared file, is there before the run
  // What the library's run comes to, and what the batch's keeping of an
  // appended batch's lines comes to.
  TFailureKind run;
  TFailureKind kept = TFailureKind::kNone;
  TDurability durability = {};
};

using K = TFailureKind;
constexpr TDurability kSyncExports = {.syncExports = true};

const TFaultCase kFaultCases[] = {
    {"a full disk, over an export", TFault::kDiskFull, 100, false, true, K::kWriteFailed},
    {"a full disk, a new export", TFault::kDiskFull, 0, false, false, K::kWriteFailed},
    {"a full disk, appending", TFault::kDiskFull, 100, true, true, K::kWriteFailed},
    {"a full disk, a new shared file", TFault::kDiskFull, 100, true, false, K::kWriteFailed},
    {"a sync that fails, appending", TFault::kSyncFails, 0, true, true, K::kNone, K::kWriteFailed},
    {"a sync that fails, an export synced", TFault::kSyncFails, 0, false, true, K::kWriteFailed,
     K::kNone, kSyncExports},
    {"a close that fails, over an export", TFault::kCloseFails, 0, false, true, K::kWriteFailed},
    {"a close that fails, appending", TFault::kCloseFails, 0, true, true, K::kNone,
     K::kWriteFailed},
    {"a read error, over an export", TFault::kReadFails, 1000, false, true, K::kReadFailed},
    {"a read error, appending", TFault::kReadFails, 1000, true, true, K::kReadFailed},
    {"another user's export", TFault::kOtherUsersExport, 0, false, true, K::kTargetOtherOwner},
    {"another user's shared file", TFault::kOtherUsersSharedFile, 0, true, true,
     K::kTargetForeignFile},
    {"a lock held while the user stops", TFault::kLockHeld, 0, true, true, K::kInterrupted},
};

TEST(FaultTest, EachFaultIsReportedAndLeavesEveryFileAsItWas) {
  std::vector<std::string> records;
  for (int i = 0; i < 300; ++i) records.push_back(test::MakeRecord("word", "fon", "meaning"));
  const std::string library = test::MakeLibrary(records);
  for (const TFaultCase& c : kFaultCases) {
    SCOPED_TRACE(c.what);
    test::TempDir libs, out;
    const std::string source = libs / "lib.gds";
    test::WriteFile(source, library);
    const std::string export_ = c.append ? out / std::string(kSharedExportName) : out / "lib.txt";
    if (c.earlier) test::WriteFile(export_, "earlier\r\n");
    const auto before = Contents(out);

    TBatchOptions options;
    options.convert.AppendMode = c.append;
    options.folder = out.path();
    TSeen seen(/*stopWhenWaiting=*/true);
    TBatchReport report;
    {
      SetDurability(c.durability);
      TFaultyEnv env(c.fault, c.after);
      report = RunBatch({source}, options, &seen);
      SetDurability({});
      EXPECT_GT(env.met(), 0) << "the fault never came";
    }
    ASSERT_EQ(seen.runs.size(), 1u);
    const TRunResult& run = seen.runs[0];
    EXPECT_EQ(run.failure.kind, c.run);
    EXPECT_EQ(report.kept.failure.kind, c.kept);
    const TFailure& failure = c.kept != K::kNone ? report.kept.failure : run.failure;
    // The system's own reason, where the system gives one.
    if (c.fault != TFault::kOtherUsersExport && c.fault != TFault::kOtherUsersSharedFile &&
        c.fault != TFault::kLockHeld) {
      EXPECT_EQ(failure.reason, TFaultyEnv::kReason);
    }
    EXPECT_EQ(failure.source.empty() && failure.target.empty(), false);
    EXPECT_EQ(report.converted, 0u);
    EXPECT_EQ(Contents(out), before);
    EXPECT_EQ(test::ReadFile(source), library);
  }
}

// A lock another program lets go of after a while: the run waits for it,
// says whose it is once, and then appends.
TEST(FaultTest, LockLetGoAfterAWait) {
  test::TempDir libs, out;
  const std::string source = libs / "lib.gds";
  test::WriteFile(source, test::MakeLibrary({test::MakeRecord("w", "p", "m")}));
  const std::string shared = out / std::string(kSharedExportName);
  test::WriteFile(shared, "earlier\r\n");
  TBatchOptions options;
  options.convert.AppendMode = true;
  options.folder = out.path();
  TSeen seen(/*stopWhenWaiting=*/false);
  TFaultyEnv env(TFault::kLockHeld, 3);
  const TBatchReport report = RunBatch({source}, options, &seen);
  EXPECT_EQ(report.converted, 1u);
  EXPECT_TRUE(seen.waited);
  EXPECT_EQ(seen.holderPid, 4242);
  EXPECT_EQ(env.pauses(), 3);
  EXPECT_EQ(test::ReadFile(shared), "earlier\r\nw\t/p/m\r\n");
}

}  // namespace
}  // namespace gds
