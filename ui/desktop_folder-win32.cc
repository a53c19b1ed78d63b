/*
 * Asks the Windows shell for the desktop directory, and creates a folder on request. DesktopFolder
 * first tries the lookup that yields an item list; only if that gives no path, and the caller
 * allows a missing folder, does it ask again without verification.
 */
#include <shlobj.h>
#include <windows.h>

#include "convert/system-win32.h"
#include "ui/desktop_folder.h"

namespace gds {

bool DesktopFolder(std::string* folder, std::string* err, bool evenIfMissing) {
  IMalloc* malloc = nullptr;
  HRESULT hr = SHGetMalloc(&malloc);
  if (FAILED(hr)) {
    *err = SystemErrorText(static_cast<unsigned long>(hr));
    return false;
  }
  LPITEMIDLIST items = nullptr;
  bool found = false;
  char path[MAX_PATH] = {};
  hr = SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOPDIRECTORY, &items);
  if (SUCCEEDED(hr)) {
    found = SHGetPathFromIDListA(items, path) != 0;
    // The shell allocated the list, so its own allocator frees it, even when the path conversion
    // failed.
    malloc->Free(items);
  }
  malloc->Release();
  if (found) {
    *folder = path;
    return true;
  }
  // The shell knows where the folder belongs even when it is not there.
  wchar_t wide[MAX_PATH] = {};
  // hr keeps the first lookup's result for the error below; E_FAIL stands in when only the
  // conversion failed.
  if (evenIfMissing &&
      SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_DONT_VERIFY, nullptr,
                                 SHGFP_TYPE_CURRENT, wide))) {
    *folder = TextFromWide(wide, CP_ACP);
    return true;
  }
  *err = SystemErrorText(static_cast<unsigned long>(FAILED(hr) ? hr : E_FAIL));
  return false;
}

bool EnsureFolder(const std::string& folder, std::string* err) {
  std::wstring wide = WidePath(folder);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  // A failed query, whatever its cause, goes on to creation, whose error is reported.
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    *err = SystemErrorText(ERROR_DIRECTORY);
    return false;
  }
  // A fresh profile may not have made it yet.
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *err = SystemErrorText(GetLastError());
    return false;
  }
  return true;
}

}  // namespace gds
