/*
 * Holds one small GBK library and what it should become in each export format, and checks an
 * export against that. ExportMade waits for the file or folder on the desktop, then, where the
 * format names a reader, compares ReadBack's text with Records of the expected rows. Both sides
 * use the same separators, so one string comparison covers every record.
 */
#include "app/window_formats_test_util.h"

#include <unistd.h>

#include <cstdlib>

#include "convert/test_util.h"

namespace gds::test {

std::string FormatsLibrary() {
  return MakeLibrary({MakeRecord("apple", "'aepl", "\xC6\xBB\xB9\xFB"),
                      MakeRecord("a<b", "", "x&y"), MakeRecord("", "", "orphan")});
}

const std::vector<WindowFormat>& WindowFormats() {
  // The order is relied on: the keyboard tests press Down once more for each entry. The record
  // with no word stays in the text, UTF-8 and CSV exports and is absent from the other three. Only
  // the first entry keeps the meaning's GBK bytes.
  static const std::vector<WindowFormat> formats = {
      {"text",
       "导出的单词库.txt",
       "apple\t/'aepl/\xC6\xBB\xB9\xFB\r\na<b\t//x&y\r\n\t//orphan\r\n",
       nullptr,
       {}},
      {"UTF-8",
       "导出的单词库-UTF-8.txt",
       "apple\t/'aepl/苹果\r\na<b\t//x&y\r\n\t//orphan\r\n",
       nullptr,
       {}},
      {"Anki",
       "导出的单词库-Anki.txt",
       "#separator:tab\r\n#html:false\r\napple\t/'aepl/苹果\r\na<b\t//x&y\r\n",
       "anki",
       {{"apple", "/'aepl/苹果"}, {"a<b", "//x&y"}}},
      {"CSV",
       "导出的单词库.csv",
       "\xEF\xBB\xBFword,phonetic,meaning\r\napple,'aepl,苹果\r\na<b,,x&y\r\n,,orphan\r\n",
       "csv",
       {{"word", "phonetic", "meaning"},
        {"apple", "'aepl", "苹果"},
        {"a<b", "", "x&y"},
        {"", "", "orphan"}}},
      {"Mnemosyne",
       "导出的单词库-Mnemosyne.txt",
       "apple\t'aepl\t苹果\r\na&lt;b\t\tx&amp;y\r\n",
       "mnemosyne",
       {{"apple", "'aepl", "苹果"}, {"a<b", "", "x&y"}}},
      {"StarDict",
       "导出的单词库",
       "",
       "stardict",
       {{"a<b", "\nx&y"}, {"apple", "\n['aepl]\n苹果"}}},
  };
  return formats;
}

::testing::AssertionResult ExportMade(const WindowFormat& f, const std::string& desktop) {
  const std::string target = desktop + "/" + f.target;
  if (f.bytes.empty()) {
    if (!WaitUntil([&] { return FileExists(target + "/" + f.target + ".ifo"); }))
      return ::testing::AssertionFailure() << f.name << ": no dictionary at " << target;
  } else if (!WaitUntil([&] { return FileExists(target) && ReadFile(target) == f.bytes; })) {
    // The whole content is compared, so a half-written file just prolongs the wait.
    return ::testing::AssertionFailure()
           << f.name << ": " << (FileExists(target) ? ReadFile(target) : "no " + target);
  }
  if (f.reader) {
    const std::string read = ReadBack(f.reader, target);
    if (read != Records(f.read))
      return ::testing::AssertionFailure() << f.name << ": its program read " << read;
  }
  return ::testing::AssertionSuccess();
}

std::string ReadBack(const std::string& kind, const std::string& path) {
  const std::string out = path + ".read";
  const std::string command = std::string(SYSTEM_PYTHON) + " '" + READ_EXPORT_PY + "' " + kind +
                              " '" + path + "' >'" + out + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  std::string records;
  if (status == 0) records = ReadFile(out);
  // Removed on failure too: it lies beside the export, and a test compares the desktop's entries
  // with the exports alone.
  unlink(out.c_str());
  // The failure text has no 0x1E, so it cannot equal any expected records, and ExportMade prints
  // it.
  return status == 0 ? records : "read_export.py failed: " + command;
}

std::string Records(const std::vector<std::vector<std::string>>& rows) {
  std::string all;
  for (const auto& row : rows) {
    // Ending each field, not joining them, keeps empty ones: "", "", "orphan" gives 1F 1F orphan
    // 1F, then 1E.
    for (const std::string& field : row) all += field + "\x1f";
    all += "\x1e";
  }
  return all;
}

}  // namespace gds::test
