/*
 * Checks field trimming on its own first, then the whole export line built from trimmed fields,
 * each through a table of cases run in one loop.
 */
#include "convert/export_line.h"

#include <gtest/gtest.h>

namespace {

TEST(FieldTextTest, TrimsLowBytesAtBothEndsOnly) {
  struct Case {
    const char* name;
    // A std::string with an explicit length where a case holds a NUL, as a plain literal would end
    // there.
    std::string field;
    std::string text;
  } cases[] = {
      {"empty", "", ""},
      {"plain", "apple", "apple"},
      {"spaces around, inner kept", "  make up ", "make up"},
      {"only spaces and control bytes", std::string(" \t\r\n\x01\x1f\x1a ", 8), ""},
      {"control bytes around", "\x01\tword\r\n", "word"},
      {"inner tab and LF kept", " a\tb\nc ", "a\tb\nc"},
      {"cut at the first NUL", std::string("ab\0cd", 5), "ab"},
      {"spaces before a NUL", std::string("ab  \0cd", 7), "ab"},
      {"NUL first", std::string("\0ab", 3), ""},
      {"0x21 is kept", "!x!", "!x!"},
      {"high bytes at both ends kept", "\xb0\xa1 \xb0\xa1", "\xb0\xa1 \xb0\xa1"},
      {"0x7f and 0xff kept", "\x7f\xff", "\x7f\xff"},
  };
  // The cut at the NUL must come before the trim: "ab  \0cd" becomes "ab  ", then "ab"; trimmed
  // first, it would keep its spaces. Bytes compare as unsigned, or 0xb0 could count as negative
  // and be trimmed.
  for (const Case& c : cases) EXPECT_EQ(FieldText(c.field), c.text) << c.name;
}

TEST(FormatExportLineTest, Pieces) {
  struct Case {
    const char* name;
    TGdsRecord record;
    bool phonetic;
    // Ends in a bare LF, since the CR is added only on the way to disk.
    std::string line;
  } cases[] = {
      {"all empty, phonetic off", {"", "", ""}, false, "\t\n"},
      {"all empty, phonetic on", {"", "", ""}, true, "\t//\n"},
      {"empty phonetic keeps its slashes", {"apple", "", "n. apple"}, true, "apple\t//n. apple\n"},
      {"phonetic on", {"apple", "'aepl", "n. apple"}, true, "apple\t/'aepl/n. apple\n"},
      {"phonetic off", {"apple", "'aepl", "n. apple"}, false, "apple\tn. apple\n"},
      {"fields trimmed", {" make up ", "\tx\t", "  v. invent "}, true, "make up\t/x/v. invent\n"},
      {"inner tab unchanged", {"a\tb", "", "c"}, false, "a\tb\tc\n"},
      {"GBK bytes unchanged",
       {"\xc6\xbb\xb9\xfb", "", "\xc6\xbb\xb9\xfb"},
       false,
       "\xc6\xbb\xb9\xfb\t\xc6\xbb\xb9\xfb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatExportLine(c.record, c.phonetic), c.line) << c.name;
}

}  // namespace
