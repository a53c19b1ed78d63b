/*
 * Checks PrintableText against a table of inputs and exact outputs, covering control characters,
 * hidden Unicode characters and bytes that must pass through unchanged.
 */
#include "convert/printable.h"

#include <gtest/gtest.h>

namespace gds {
namespace {

TEST(PrintableTextTest, EscapesWhatCouldForgeOrReorderText) {
  // The expected text follows from the bytes: NEL is C2 85, in octal 302 and 205, while C2 A0 is
  // U+00A0, one past the C1 range. The characters shown beside the hidden ones are U+2010, U+202F
  // and U+2065, each just outside a hidden range, so a range widened by one fails here. The last
  // case ends in E2 80, a three-byte character cut short, which must neither be escaped nor read
  // past the end.
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } const cases[] = {
      {"plain and Chinese text stay", "words 词库.gds", "words 词库.gds"},
      {"a line break, a tab, a carriage return", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"a terminal's escape sequence and DEL", "\033[2J\x7f", "\\033[2J\\177"},
      {"a C1 control (NEL) as its two bytes", "a\xC2\x85z", "a\\302\\205z"},
      {"no-break space is shown, not escaped", "a\xC2\xA0z", "a\xC2\xA0z"},
      // "gpj.exe" behind a right-to-left override reads "exe.jpg".
      {"right-to-left override", "photo\xE2\x80\xAEgpj.exe", "photo\\u202Egpj.exe"},
      {"the other embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
       "\\u202A\\u202B\\u202C\\u202D"},
      {"isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       "\\u2066\\u2067\\u2068\\u2069"},
      {"left-to-right and right-to-left marks", "\xE2\x80\x8E\xE2\x80\x8F", "\\u200E\\u200F"},
      {"Arabic letter mark", "a\xD8\x9C", "a\\u061C"},
      {"zero-width space, joiners, word joiner", "\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0",
       "\\u200B\\u200C\\u200D\\u2060"},
      {"zero-width no-break space", "\xEF\xBB\xBFname", "\\uFEFFname"},
      {"line and paragraph separators", "a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
      {"the characters beside them are shown", "\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA5",
       "\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA5"},
      {"bytes that are not UTF-8 pass", "\xC6\xBB\xB9\xFB\xE2\x80", "\xC6\xBB\xB9\xFB\xE2\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrintableText(c.text), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace gds
