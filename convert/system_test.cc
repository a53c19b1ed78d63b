// What depends on the system's code page: run under each one that matters
// (on Windows: UTF-8 through the manifest, and GBK where it is ignored).
#include "convert/system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "convert/conversion.h"
#include "convert/test_util.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace gds {
namespace {

// The test runner says which code page it set up; make sure it took.
TEST(SystemTest, CodePageIsTheExpectedOne) {
  const char* expected = std::getenv("LEXIWEN_EXPECT_ACP");
  if (!expected) GTEST_SKIP() << "LEXIWEN_EXPECT_ACP not set";
#ifdef _WIN32
  EXPECT_EQ(std::to_string(GetACP()), expected);
  EXPECT_EQ(IsDoubleByteCodePage(), std::string(expected) == "936");
#else
  GTEST_SKIP() << "a Windows code page";
#endif
}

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
  const std::string name = std::string(FileNamePart(source, SystemPathRules()));
  if (IsDoubleByteCodePage()) {
    EXPECT_EQ(name, "\x95\\x.gds");
  } else {
    EXPECT_EQ(name, SystemPathRules().joiner == '\\' ? "x.gds" : source);
  }
}

}  // namespace
}  // namespace gds
