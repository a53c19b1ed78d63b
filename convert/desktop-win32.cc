// The code page, the path rules and the user's desktop folder on Windows.
#include <windows.h>
// clang-format off
#include <shlobj.h>
// clang-format on

#include <string>
#include <string_view>

#include "convert/system-win32.h"
#include "convert/system.h"
#include "convert/target_path.h"

namespace gds {

// True only for code pages whose longest character is two bytes. A code page with longer
// characters, such as UTF-8 with a maximum of 4, gives false here, as does a failed GetCPInfo
// call.
bool IsDoubleByteCodePage() {
  CPINFO cp;
  return GetCPInfo(CP_ACP, &cp) && cp.MaxCharSize == 2;
}

bool IsLeadByte(unsigned char c) { return IsDBCSLeadByte(c) != 0; }

namespace {
// Converts by way of UTF-16: bytes are widened with the source code page, then narrowed with the
// target one. When both pages are the same the bytes come back untouched, so nothing is lost even
// if they are not valid text.
std::string Recode(std::string_view text, UINT from, UINT to) {
  if (from == to || text.empty()) return std::string(text);
  return TextFromWide(WideFromText(text, from), to);
}
}  // namespace

std::string SystemTextFromUtf8(std::string_view utf8) { return Recode(utf8, CP_UTF8, GetACP()); }

std::string Utf8FromSystemText(std::string_view text) { return Recode(text, GetACP(), CP_UTF8); }

TPathRules SystemPathRules() {
  TPathRules rules = WindowsPathRules(false);
  // In double-byte pages such as 932 or 936 the second byte of a character can be 0x5C, the same
  // value as a backslash. The rules need the lead-byte test to tell the two apart.
  if (IsDoubleByteCodePage()) rules.isLeadByte = &IsLeadByte;
  return rules;
}

// The desktop folder ----------------------------------------------------------
TFailureKind DesktopFolder(std::string* folder, std::string* err) {
  // Where the folder belongs, even when it is not there.
  wchar_t wide[MAX_PATH] = {};
  const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_DONT_VERIFY,
                                      nullptr, SHGFP_TYPE_CURRENT, wide);
  if (FAILED(hr)) {
    *err = SystemErrorText(static_cast<unsigned long>(hr));
    return TFailureKind::kNoDesktop;
  }
  *folder = TextFromWide(wide, CP_ACP);
  return TFailureKind::kNone;
}

TFailureKind EnsureFolder(const std::string& folder, std::string* err, bool make) {
  std::wstring wide = WidePath(folder);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TFailureKind::kNone
                                                   : TFailureKind::kFolderNotAFolder;
  }
  // Read straight after the failed call, since a later system call may overwrite the thread's last
  // error.
  const DWORD code = GetLastError();
  // Only these two codes mean that nothing is there. Any other, such as access denied, ends as
  // kFolderUnusable without an attempt to create the folder. CreateDirectoryW makes just the last
  // level, so a missing parent fails too, while a name that appeared in the meantime counts as
  // success.
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  if (missing && !make) return TFailureKind::kFolderMissing;
  // A fresh profile may not have made it yet.
  if (!missing ||
      (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)) {
    *err = SystemErrorText(missing ? GetLastError() : code);
    return TFailureKind::kFolderUnusable;
  }
  return TFailureKind::kNone;
}

}  // namespace gds
