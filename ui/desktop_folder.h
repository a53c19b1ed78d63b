// The user's desktop folder, where exports land. No Qt: gds2txt uses it too.
#ifndef UI_DESKTOP_FOLDER_H_
#define UI_DESKTOP_FOLDER_H_

#include <string>

namespace gds {

// Sets *folder to the user's desktop directory, creating it (one level) when
// the desktop session names one that does not exist yet. Returns false, with
// the reason in *err, when there is no desktop folder to be had.
//
// POSIX: XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config), with $HOME expanded; $HOME/Desktop when none is set.
// Windows: the shell's desktop directory.
bool DesktopFolder(std::string* folder, std::string* err);

}  // namespace gds

#endif  // UI_DESKTOP_FOLDER_H_
