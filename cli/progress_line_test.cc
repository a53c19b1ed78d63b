/*
 * Checks ElideMiddle by itself against a table of texts, column limits and expected results, so no
 * terminal is needed.
 */
#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace gds2txt {
namespace {

TEST(ProgressLineTest, ElidedToTheColumnsInItsMiddle) {
  const std::string line = "gds2txt: f...3/120, 42%";  // 24 columns
  // At 20 columns the dots leave 17, split 8 for the head and 9 for the tail: "gds2txt:" and "543,
  // 100%".
  const std::string longLine = "gds2txt: file 1234567/9876543, 100%";
  struct Case {
    const char* name;
    std::string text;
    // One less than the terminal's width, as Columns() gives it, so 0 is a one-column terminal.
    std::size_t columns;
    std::string shown;
  } cases[] = {
      {"a wide terminal", line, 80, line},
      {"no width told", line, std::string::npos, line},
      {"exactly as wide", line, 24, line},
      {"one column short: the middle goes", line, 23, "gds2txt: f...3/120, 42%"},
      {"an even share for the head, the rest for the tail", line, 12, "gds2..., 42%"},
      {"a long count, both ends kept", longLine, 20, "gds2txt:...543, 100%"},
      {"room for the dots and one", line, 4, "...%"},
      {"room for the dots only", line, 3, "..."},
      {"a very narrow terminal", line, 2, ".."},
      {"a terminal of one column: nothing", line, 0, ""},
      {"an empty line", "", 10, ""},
  };
  for (const Case& c : cases) {
    const std::string shown = ElideMiddle(c.text, c.columns);
    EXPECT_EQ(shown, c.shown) << c.name;
    // Catches a row whose own expected text is too long; npos would pass with any length.
    if (c.columns != std::string::npos) {
      EXPECT_LE(shown.size(), c.columns) << c.name;
    }
  }
}

}  // namespace
}  // namespace gds2txt
