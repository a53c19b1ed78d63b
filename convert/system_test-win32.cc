// What only Windows has: the process code page that the test runner set up.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "convert/system.h"

namespace gds {
namespace {

// The runner says which code page it set up (tools/windows-tests, with
// and without the manifest); make sure it took.
TEST(SystemTest, CodePageIsTheExpectedOne) {
  const char* expected = std::getenv("LEXIWEN_EXPECT_ACP");
  ASSERT_NE(expected, nullptr) << "LEXIWEN_EXPECT_ACP not set by the test runner";
  EXPECT_EQ(std::to_string(GetACP()), expected);
  EXPECT_EQ(IsDoubleByteCodePage(), std::string(expected) == "936");
}

}  // namespace
}  // namespace gds
