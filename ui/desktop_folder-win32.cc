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
  // A fresh profile may not have made it yet.
  if (!CreateDirectoryA(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *err = std::string(path) + ": cannot be created";
    return false;
  }
  *folder = path;
  return true;
}

}  // namespace gds
