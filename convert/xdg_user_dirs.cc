#include "convert/xdg_user_dirs.h"

#include <string>
#include <string_view>

namespace gds {

namespace {

// The value with the escapes xdg-user-dirs-update writes inside the
// quotes undone, as the shell that reads the file undoes them.
std::string Unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() &&
        std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos) {
      ++i;
    }
    out += value[i];
  }
  return out;
}

}  // namespace

std::string DesktopDirFromUserDirs(std::string_view text, const std::string& home) {
  std::string found;
  const std::string key = "XDG_DESKTOP_DIR=";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(at, end - at));
    at = end + 1;
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.pop_back();
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // $HOME alone or before a slash, as the shell reads it; an escaped $
    // is no variable.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
      value = home + Unescaped(std::string_view(value).substr(5));
    } else if (value.empty() || value.front() != '/') {
      continue;  // the format allows only these two forms
    } else {
      value = Unescaped(value);
    }
    found = value;  // the last assignment wins, as in the shell
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found;
}

}  // namespace gds
