// The desktop folder as a user-dirs.dirs file names it (xdg-user-dirs):
// lines such as XDG_DESKTOP_DIR="$HOME/Desktop". Read on every system, so
// that its rules are tested everywhere; only POSIX desktops have the file.
#ifndef CONVERT_XDG_USER_DIRS_H_
#define CONVERT_XDG_USER_DIRS_H_

#include <string>
#include <string_view>

namespace gds {

// The folder the last valid XDG_DESKTOP_DIR line of text (a user-dirs.dirs
// file's contents) names, "$HOME" taken to be home: a path under "$HOME",
// or an absolute one, in double quotes or not, trailing slashes dropped.
// Empty when no line names one.
std::string DesktopDirFromUserDirs(std::string_view text, const std::string& home);

}  // namespace gds

#endif  // CONVERT_XDG_USER_DIRS_H_
