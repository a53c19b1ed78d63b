/*
 * Works out the desktop folder from the environment and the user-dirs.dirs file, and creates a
 * folder on request. DesktopFolder needs HOME, picks the config directory, asks the parser for a
 * setting and otherwise falls back to Desktop under HOME. It does not check that the result
 * exists; EnsureFolder does that, so it comes second.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ui/desktop_folder.h"

namespace gds {

namespace {

// Unset and empty variables look the same to callers, who test only empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value of XDG_DESKTOP_DIR in a user-dirs.dirs file, as written there:
// XDG_DESKTOP_DIR="$HOME/Desktop" or an absolute path. Empty if none.
std::string DesktopDirFromUserDirs(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string line, found;
  const std::string key = "XDG_DESKTOP_DIR=";
  while (std::getline(in, line)) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    // Trailing blanks or a CR would hide the closing quote from the test below.
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.pop_back();
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // With home /home/u, $HOME/Desk becomes /home/u/Desk.
    if (value.compare(0, 5, "$HOME") == 0) {
      value = home + value.substr(5);
    } else if (value.empty() || value.front() != '/') {
      continue;  // the format allows only these two forms
    }
    found = value;  // the last assignment wins, as in the shell
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found;
}

}  // namespace

bool DesktopFolder(std::string* folder, std::string* err, bool) {
  std::string home = Env("HOME");
  if (home.empty()) {
    *err = "no home folder (HOME is not set)";
    return false;
  }
  std::string config = Env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as if unset.
  if (config.empty() || config.front() != '/') config = home + "/.config";
  std::string desktop = DesktopDirFromUserDirs(config + "/user-dirs.dirs", home);
  *folder = desktop.empty() ? home + "/Desktop" : desktop;
  return true;
}

bool EnsureFolder(const std::string& folder, std::string* err) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    // Only a missing path leads to mkdir; errno is then from whichever call failed last.
    if (errno != ENOENT || mkdir(folder.c_str(), 0755) != 0) {
      *err = std::strerror(errno);
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    *err = "not a folder";
    return false;
  }
  return true;
}

}  // namespace gds
