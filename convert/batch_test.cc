#include "convert/batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "convert/test_util.h"

namespace gds {
namespace {

using test::MakeLibrary;
using test::MakeRecord;
using test::WriteFile;

const std::string kLibrary = MakeLibrary({MakeRecord("w", "p", "m")});

// What the plan says of one FILE: converted, or refused with this kind and
// naming this other FILE.
struct Expect {
  TFailureKind kind;
  std::string other;  // a name in the folder, or empty
};

TEST(PlanBatchTest, NoFileHarmsAnotherOfTheBatch) {
  const Expect kOk{TFailureKind::kNone, ""};
  struct Case {
    const char* name;
    bool append;
    std::vector<std::string> files;  // in the folder, which is also the target folder
    std::vector<Expect> expect;
  } cases[] = {
      {"a library ending in .txt is another's target",
       false,
       {"foo.gds", "foo.txt"},
       {{TFailureKind::kTargetIsSource, "foo.txt"}, {TFailureKind::kTargetIsSource, "foo.txt"}}},
      {"the same, in the other order",
       false,
       {"foo.txt", "foo.gds"},
       {{TFailureKind::kTargetIsSource, "foo.txt"}, {TFailureKind::kTargetIsSource, "foo.txt"}}},
      {"the shared file named as a FILE",
       true,
       {"a.gds", std::string(kSharedExportName)},
       {{TFailureKind::kTargetIsSource, std::string(kSharedExportName)},
        {TFailureKind::kTargetIsSource, std::string(kSharedExportName)}}},
      {"two names cut to the same target",
       false,
       {"a.b", "ab"},
       {kOk, {TFailureKind::kTargetsCollide, "a.b"}}},
      {"the same FILE twice, own names",
       false,
       {"w.gds", "w.gds"},
       {kOk, {TFailureKind::kTargetsCollide, "w.gds"}}},
      {"the same FILE twice, appended: both, in order", true, {"w.gds", "w.gds"}, {kOk, kOk}},
      // "gone.gd2" has the target "gone.txt" that "gone.gds" would have had.
      {"a missing FILE takes no target",
       false,
       {"gone.gds", "gone.gd2"},
       {{TFailureKind::kSourceUnreadable, ""}, kOk}},
      {"unrelated FILEs", false, {"a.gds", "b.gds", "c.gds"}, {kOk, kOk, kOk}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    std::vector<std::string> paths;
    for (const std::string& f : c.files) {
      if (f != "gone.gds") WriteFile(dir / f, kLibrary);
      paths.push_back(dir / f);
    }
    std::vector<TBatchItem> plan = PlanBatch(paths, dir.path(), c.append);
    ASSERT_EQ(plan.size(), c.files.size()) << c.name;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].source, paths[i]) << c.name << " #" << i;
      EXPECT_EQ(plan[i].target, MakeTargetPath(dir.path(), paths[i], c.append)) << c.name;
      EXPECT_EQ(plan[i].refused.kind, c.expect[i].kind) << c.name << " #" << i;
      if (!c.expect[i].other.empty()) {
        EXPECT_EQ(plan[i].refused.other, dir / c.expect[i].other) << c.name << " #" << i;
      }
    }
  }
}

// Targets that exist already and are one file under two names collide too.
TEST(PlanBatchTest, TargetsThatAreOneFileCollide) {
  test::TempDir libs, out;
  WriteFile(libs / "x.gds", kLibrary);
  WriteFile(libs / "y.gds", kLibrary);
  WriteFile(out / "x.txt", "export");
  std::filesystem::create_hard_link(test::SystemPath(out / "x.txt"),
                                    test::SystemPath(out / "y.txt"));
  std::vector<TBatchItem> plan = PlanBatch({libs / "x.gds", libs / "y.gds"}, out.path(), false);
  EXPECT_EQ(plan[0].refused.kind, TFailureKind::kNone);
  EXPECT_EQ(plan[1].refused.kind, TFailureKind::kTargetsCollide);
  EXPECT_EQ(plan[1].refused.other, libs / "x.gds");
}

// Names that differ only in case are one file on Windows, two elsewhere.
TEST(PlanBatchTest, CaseOfNames) {
  test::TempDir libs, other, out;
  WriteFile(libs / "A.gds", kLibrary);
  WriteFile(other / "a.gds", kLibrary);
  std::vector<TBatchItem> plan = PlanBatch({libs / "A.gds", other / "a.gds"}, out.path(), false);
  EXPECT_EQ(plan[0].refused.kind, TFailureKind::kNone);
#ifdef _WIN32
  EXPECT_EQ(plan[1].refused.kind, TFailureKind::kTargetsCollide);
  EXPECT_EQ(plan[1].refused.other, libs / "A.gds");
#else
  EXPECT_EQ(plan[1].refused.kind, TFailureKind::kNone);
#endif
}

}  // namespace
}  // namespace gds
