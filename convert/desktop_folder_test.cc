/*
 * Checks where the desktop folder is looked up and how a missing folder is made, using real files
 * in a temporary directory. The lookup tests steer DesktopFolder through HOME and XDG_CONFIG_HOME,
 * which a scoped helper sets and later puts back, so that the tester's own settings neither leak
 * in nor get lost. Looking up must not create anything; only EnsureFolder may, and then a single
 * level. The cases are tables run in a loop, with the case name in the failure messages.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "convert/system.h"
#include "convert/test_util.h"

namespace gds {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // No value removes the variable, while an empty string sets it to empty; the tests need both
  // states. The old value is copied first, because the pointer from getenv may not survive the
  // setenv or unsetenv that follows.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was not set before is removed again instead of being left empty. Scopes nested
  // on the same name unwind correctly because destructors run in reverse order.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Each case writes a user-dirs file, or none, and compares the resulting path as text. In the
// fourth case two desktop lines compete: "$HOME/old" comes first and "$HOME/桌面" last, so the
// latter is expected, despite its leading spaces and CRLF ending.
TEST(DesktopFolderTest, FollowsTheUserDirsFile) {
  test::TempDir tmp;
  const std::string home = tmp / "home";
  const std::string elsewhere = tmp / "elsewhere";
  struct Case {
    const char* name;
    std::string userDirs;  // empty: no file
    bool otherConfigHome;  // the file sits in $XDG_CONFIG_HOME, not ~/.config
    std::string desktop;
  } cases[] = {
      {"no user-dirs file", "", false, home + "/Desktop"},
      {"desktop under home", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", false,
       home + "/Schreibtisch"},
      {"absolute path", "XDG_DESKTOP_DIR=\"" + elsewhere + "\"\n", false, elsewhere},
      {"comments, other keys, last one wins",
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n"
       "XDG_DESKTOP_DIR=\"$HOME/old\"\n  XDG_DESKTOP_DIR=\"$HOME/桌面\"\r\n",
       false, home + "/桌面"},
      {"home itself", "XDG_DESKTOP_DIR=\"$HOME/\"\n", false, home},
      {"relative value is not valid", "XDG_DESKTOP_DIR=\"Desk\"\n", false, home + "/Desktop"},
      {"XDG_CONFIG_HOME is honoured", "XDG_DESKTOP_DIR=\"$HOME/cfg-desk\"\n", true,
       home + "/cfg-desk"},
  };
  for (const Case& c : cases) {
    // Every case starts from an empty home, so that a folder left by one case cannot hide or cause
    // a failure in the next.
    fs::remove_all(home);
    fs::remove_all(elsewhere);
    fs::create_directories(home + "/.config");
    const std::string configHome = c.otherConfigHome ? tmp / "config" : home + "/.config";
    fs::create_directories(configHome);
    // The other config folder lies outside home and survives the removal above, so its file is
    // deleted separately. Without this, a case with no text of its own could read an earlier
    // one's.
    fs::remove(configHome + "/user-dirs.dirs");
    if (!c.userDirs.empty()) test::WriteFile(configHome + "/user-dirs.dirs", c.userDirs);
    ScopedEnv h("HOME", home);
    // When the case uses ~/.config the variable is removed, since a value from the tester's
    // session would send the lookup elsewhere.
    ScopedEnv x("XDG_CONFIG_HOME", c.otherConfigHome ? std::optional(configHome) : std::nullopt);

    std::string folder, err;
    ASSERT_EQ(DesktopFolder(&folder, &err), TFailureKind::kNone) << c.name << ": " << err;
    EXPECT_EQ(folder, c.desktop) << c.name;
    // Home was created above and so exists in any case; for the other cases the expected folder
    // must still be absent after the lookup.
    if (c.desktop != home) {
      EXPECT_FALSE(fs::exists(c.desktop)) << c.name << ": looking created it";
    }
  }
}

// HOME unset and HOME empty must give the same failure, as neither can serve as the start of a
// path.
TEST(DesktopFolderTest, NoDesktopToBeHad) {
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv h("HOME", home);
    ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    std::string folder, err;
    // Our own reason, as a kind for each face to word.
    EXPECT_EQ(DesktopFolder(&folder, &err), TFailureKind::kNoHomeFolder) << "gave " << folder;
  }
}

// The cases share one directory and each uses its own name in it, so their order does not matter.
// The error text is examined only for kFolderUnusable.
TEST(DesktopFolderTest, EnsureFolderMakesOneLevel) {
  test::TempDir tmp;
  test::WriteFile(tmp / "file", "x");
  fs::create_directory(tmp / "there");
  struct Case {
    const char* name;
    std::string folder;
    bool make;
    TFailureKind problem;
  } cases[] = {
      {"missing: made", tmp / "Desktop", true, TFailureKind::kNone},
      {"missing, only looked at", tmp / "Looked", false, TFailureKind::kFolderMissing},
      {"there already", tmp / "there", true, TFailureKind::kNone},
      {"a file in the way", tmp / "file", true, TFailureKind::kFolderNotAFolder},
      {"two levels missing", tmp / "a/b", true, TFailureKind::kFolderUnusable},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(EnsureFolder(c.folder, &err, c.make), c.problem) << c.name << ": " << err;
    if (c.problem == TFailureKind::kNone) {
      EXPECT_TRUE(fs::is_directory(c.folder)) << c.name;
    } else if (c.problem == TFailureKind::kFolderUnusable) {
      // Why, in the system's words; the caller names the folder.
      EXPECT_NE(err, "") << c.name;
      // The message must not repeat the path, or a caller that adds the folder would show it
      // twice.
      EXPECT_EQ(err.find(c.folder), std::string::npos) << c.name << ": " << err;
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "Looked")) << "made a folder it was only to look at";
  // For "a/b" the parent "a" is missing, so creating "b" fails; "a" must not have been made as a
  // side effect.
  EXPECT_FALSE(fs::exists(tmp / "a")) << "made a folder on the way";
  EXPECT_EQ(test::ReadFile(tmp / "file"), "x");
}

}  // namespace
}  // namespace gds
