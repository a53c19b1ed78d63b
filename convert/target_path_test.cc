/*
 * Checks the spelling MakeTargetPath gives an export's path, by tables of sources or folders with
 * the exact target expected. Each call passes its path rules instead of taking the running
 * system's, so the Windows cases run on POSIX too, and the other way round. The first two tests
 * keep the folder fixed and vary the source; the last keeps the source fixed and varies the
 * folder.
 */
#include "convert/target_path.h"

#include <gtest/gtest.h>

#include <string>

namespace gds {
namespace {

const std::string kShared(kSharedExportName);

TEST(MakeTargetPathTest, WindowsRules) {
  const std::string desk = "C:\\Users\\me\\Desktop";
  struct Case {
    const char* name;
    // Whether bytes are read in pairs: if so, 0x95 0x5C is one character and belongs to the name;
    // if not, the 0x5C ends a folder and the name starts after it.
    bool doubleByte;
    std::string source;
    bool append;
    std::string target;
  } cases[] = {
      {"append: shared file", false, "D:\\lib\\words.gds", true, desk + "\\" + kShared},
      {"append ignores the source", true, "x", true, desk + "\\" + kShared},
      {"own name", false, "D:\\lib\\words.gds", false, desk + "\\words.txt"},
      {"upper-case extension cut by bytes", false, "D:\\WORDS.GDS", false, desk + "\\WORDS.txt"},
      {"two-letter extension loses a name byte", false, "D:\\list.gd", false, desk + "\\listtxt"},
      {"three bytes leave nothing", false, "D:\\a.b", false, desk + "\\txt"},
      {"shorter than three bytes", false, "ab", false, desk + "\\txt"},
      {"no separator at all", false, "words.gds", false, desk + "\\words.txt"},
      {"drive colon separates", false, "D:words.gds", false, desk + "\\words.txt"},
      {"forward slash is no separator", false, "D:/lib/words.gds", false,
       desk + "\\/lib/words.txt"},
      {"trailing separator", false, "D:\\lib\\", false, desk + "\\txt"},
      // 0x95 0x5C is one GBK character whose second byte is a backslash.
      {"double-byte: trail 0x5C is no separator", true, "D:\\lib\\\x95\\x.gds", false,
       desk + "\\\x95\\x.txt"},
      {"single-byte: the same byte separates", false, "D:\\lib\\\x95\\x.gds", false,
       desk + "\\x.txt"},
      {"double-byte: separator after a character", true, "D:\\\xb0\xa1\\x.gds", false,
       desk + "\\x.txt"},
      {"double-byte: lead byte at the very end", true, "D:\\ab\\c.gds\xb0", false,
       desk + "\\c.gtxt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeTargetPath(desk, c.source, c.append, WindowsPathRules(c.doubleByte)), c.target)
        << c.name;
  }
}

TEST(MakeTargetPathTest, PosixRules) {
  const std::string desk = "/home/me/Desktop";
  struct Case {
    const char* name;
    std::string source;
    bool append;
    std::string target;
  } cases[] = {
      {"append: shared file", "/data/words.gds", true, desk + "/" + kShared},
      {"own name", "/data/words.gds", false, desk + "/words.txt"},
      {"backslash and colon are ordinary", "C:\\lib\\words.gds", false,
       desk + "/C:\\lib\\words.txt"},
      {"relative name", "words.gds", false, desk + "/words.txt"},
      {"two-letter extension", "/x/list.gd", false, desk + "/listtxt"},
      {"three bytes", "/x/a.b", false, desk + "/txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeTargetPath(desk, c.source, c.append, PosixPathRules()), c.target) << c.name;
  }
  // A dictionary's folder: no extension, and no dot before it.
  EXPECT_EQ(MakeTargetPath(desk, "/data/words.gds", false, PosixPathRules(), ""), desk + "/words");
  // Three bytes off words.gds leave a dot at the end, which goes too; three off list.gd take the
  // dot with them, so nothing more is cut.
  EXPECT_EQ(MakeTargetPath(desk, "/x/list.gd", false, PosixPathRules(), ""), desk + "/list");
}

// The folder and the name are joined by exactly one separator, and a bare
// drive means that drive's current folder.
TEST(MakeTargetPathTest, FolderJoin) {
  TPathRules typed = WindowsPathRules(true);
  // Only the separators change: the joiner stays a backslash, and 0x81..0xFE still lead a pair.
  typed.separators = "\\/:";  // as gds2txt takes typed paths on Windows
  struct Case {
    const char* name;
    TPathRules rules;
    std::string folder;
    std::string target;
  } cases[] = {
      {"drive root", typed, "Z:\\", "Z:\\words.txt"},
      {"drive alone: its current folder", typed, "Z:", "Z:words.txt"},
      {"forward slash at the end", typed, "../o/", "../o/words.txt"},
      {"plain folder", typed, "..\\o", "..\\o\\words.txt"},
      // 0x95 0x5C: a GBK character that ends in a backslash byte, no separator.
      {"double-byte character at the end", typed, "D:\\\x95\\", "D:\\\x95\\\\words.txt"},
      {"POSIX folder with a slash", PosixPathRules(), "out/", "out/words.txt"},
      {"POSIX root", PosixPathRules(), "/", "/words.txt"},
      {"POSIX plain", PosixPathRules(), "out", "out/words.txt"},
  };
  // The folder that ends in 0x95 0x5C ends in the second half of a pair, so it still gets a joiner
  // and two 0x5C bytes stand in a row.
  for (const Case& c : cases) {
    EXPECT_EQ(MakeTargetPath(c.folder, "words.gds", false, c.rules), c.target) << c.name;
  }
}

}  // namespace
}  // namespace gds
