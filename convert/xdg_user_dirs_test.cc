/*
 * Checks DesktopDirFromUserDirs with a table of file contents and the folder each must give. Text
 * and home are passed in as strings, so the test reads no file or environment variable. One loop
 * parses each row with a call of its own, so rows can be added or moved freely.
 */
#include "convert/xdg_user_dirs.h"

#include <gtest/gtest.h>

#include <string>

namespace gds {
namespace {

TEST(XdgUserDirsTest, DesktopLine) {
  // No trailing slash: the parser puts what follows $HOME straight after this, so /home/u and
  // /Desktop give /home/u/Desktop.
  const std::string home = "/home/u";
  struct Case {
    const char* name;
    // The compiler undoes one layer of escapes first: \\\" in a literal reaches the parser as \"
    // and comes out as a bare quote.
    std::string text;     // the user-dirs.dirs file's contents
    // Compared exactly, so slashes count: $HOME/ becomes /home/u/ and then loses its last slash,
    // while / is one character long and keeps it.
    std::string desktop;  // empty: no desktop named
  } cases[] = {
      {"empty file", "", ""},
      {"under home", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/u/Desktop"},
      {"absolute path", "XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
      {"unquoted", "XDG_DESKTOP_DIR=$HOME/Desk\n", "/home/u/Desk"},
      {"a name in Chinese", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", "/home/u/桌面"},
      {"blanks before the key, after the value, CRLF", " \tXDG_DESKTOP_DIR=\"$HOME/d\" \t\r\n",
       "/home/u/d"},
      {"no newline at the end", "XDG_DESKTOP_DIR=\"$HOME/d\"", "/home/u/d"},
      {"comments and blank lines",
       "# XDG_DESKTOP_DIR=\"$HOME/commented\"\n\n   \nXDG_DESKTOP_DIR=\"$HOME/d\"\n\n",
       "/home/u/d"},
      {"a commented line alone", "#XDG_DESKTOP_DIR=\"$HOME/commented\"\n", ""},
      {"other keys", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIRS=\"$HOME/x\"\n", ""},
      {"the last of two lines wins, as in the shell",
       "XDG_DESKTOP_DIR=\"$HOME/first\"\nXDG_DESKTOP_DIR=\"$HOME/last\"\n", "/home/u/last"},
      {"a malformed later line leaves the earlier one",
       "XDG_DESKTOP_DIR=\"$HOME/first\"\nXDG_DESKTOP_DIR=\"later\"\n", "/home/u/first"},
      // The format allows only "$HOME/..." and absolute paths.
      {"relative path", "XDG_DESKTOP_DIR=\"Desk\"\n", ""},
      {"empty value", "XDG_DESKTOP_DIR=\"\"\n", ""},
      {"nothing after the sign", "XDG_DESKTOP_DIR=\n", ""},
      {"blanks around the sign: no assignment", "XDG_DESKTOP_DIR = \"$HOME/x\"\n", ""},
      {"unterminated quote", "XDG_DESKTOP_DIR=\"$HOME/x\n", ""},
      {"home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u"},
      {"home itself, with its slash", "XDG_DESKTOP_DIR=\"$HOME/\"\n", "/home/u"},
      {"trailing slashes dropped", "XDG_DESKTOP_DIR=\"/srv/desk//\"\n", "/srv/desk"},
      {"the root stays", "XDG_DESKTOP_DIR=\"/\"\n", "/"},
      // What xdg-user-dirs-update escapes inside the quotes, and the shell
      // takes back.
      {"escaped quote, backslash, dollar and backquote",
       "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\" \\\\ \\$x \\`y\\`\"\n",
       "/home/u/My \"Desk\" \\ $x `y`"},
      {"escapes in an absolute path", "XDG_DESKTOP_DIR=\"/srv/a\\\"b\"\n", "/srv/a\"b"},
      {"an escaped $HOME is no variable", "XDG_DESKTOP_DIR=\"\\$HOME/d\"\n", ""},
      {"$HOME only as a whole name", "XDG_DESKTOP_DIR=\"$HOMEx/d\"\n", ""},
  };
  for (const Case& c : cases) {
    // EXPECT, not ASSERT, so the rows after a failed one still run.
    EXPECT_EQ(DesktopDirFromUserDirs(c.text, home), c.desktop) << c.name;
  }
}

}  // namespace
}  // namespace gds
