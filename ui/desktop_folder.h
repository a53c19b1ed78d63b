// The user's desktop folder, where exports land. No Qt: gds2txt uses it too.
#ifndef UI_DESKTOP_FOLDER_H_
#define UI_DESKTOP_FOLDER_H_

#include <string>

namespace gds {

// Sets *folder to the user's desktop directory, which need not exist yet.
// Returns false, with the reason in *err, when there is none to be had.
// Looks only; creates nothing.
//
// POSIX: XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config), with $HOME expanded; $HOME/Desktop when none is set.
// Windows: the shell's desktop directory; which the shell may not give
// while the folder is missing, unless evenIfMissing (then the folder where
// it belongs, for EnsureFolder to make).
bool DesktopFolder(std::string* folder, std::string* err, bool evenIfMissing = false);

// Makes sure folder exists, creating it (one level, as a desktop session
// would) when it does not. Returns false, with the reason in *err (the
// caller names the folder), when it cannot be made or is something other
// than a folder.
bool EnsureFolder(const std::string& folder, std::string* err);

}  // namespace gds

#endif  // UI_DESKTOP_FOLDER_H_
