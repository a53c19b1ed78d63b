#include <shlobj.h>
#include <windows.h>

#include "ui/desktop_folder.h"

namespace gds {

bool DesktopFolder(std::string* folder, std::string* err) {
  IMalloc* malloc = nullptr;
  if (FAILED(SHGetMalloc(&malloc))) {
    *err = "the shell's allocator is not available";
    return false;
  }
  LPITEMIDLIST items = nullptr;
  bool found = false;
  char path[MAX_PATH] = {};
  if (SUCCEEDED(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOPDIRECTORY, &items))) {
    found = SHGetPathFromIDListA(items, path) != 0;
    malloc->Free(items);
  }
  malloc->Release();
  if (!found) {
    *err = "the shell has no desktop folder";
    return false;
  }
  *folder = path;
  return true;
}

bool EnsureFolder(const std::string& folder, std::string* err) {
  DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    *err = folder + ": not a folder";
    return false;
  }
  // A fresh profile may not have made it yet.
  if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *err = folder + ": cannot be created (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  return true;
}

}  // namespace gds
