// What the window tests convert in every export format, on X11 and on
// Wayland alike: one library with awkward text, what each format's shared
// export holds after it, and what the program the export is for reads.
#ifndef APP_WINDOW_FORMATS_TEST_UTIL_H_
#define APP_WINDOW_FORMATS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gds::test {

struct WindowFormat {
  const char* name;
  std::string target;  // on the desktop
  std::string bytes;   // the file's; empty: a dictionary folder
  const char* reader;  // read_export.py's kind; null: the bytes are what a reader takes
  std::vector<std::vector<std::string>> read;
};

// The library converted: markup-like text, a GBK meaning, a record with no
// word.
std::string FormatsLibrary();

// Every format in the window's list, in its order: the written export,
// where the list starts, first.
const std::vector<WindowFormat>& WindowFormats();

// Whether f's export came to the desktop folder holding what it should
// (waited for: the program writes it in its own time), and what its program
// reads of it is the library's text.
::testing::AssertionResult ExportMade(const WindowFormat& f, const std::string& desktop);

// What the program an export is for reads of it (see cli/read_export.py):
// each record's fields, each followed by 0x1F, each record by 0x1E.
std::string ReadBack(const std::string& kind, const std::string& path);

// Records as ReadBack gives them.
std::string Records(const std::vector<std::vector<std::string>>& rows);

}  // namespace gds::test

#endif  // APP_WINDOW_FORMATS_TEST_UTIL_H_
