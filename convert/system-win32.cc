#include <windows.h>

#include <cerrno>
#include <cstring>

#include "convert/system.h"
#include "convert/target_path.h"

namespace gds {

namespace {

std::string LastErrorText(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string s = n ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s;
}

std::wstring ToWide(std::string_view text, UINT codePage) {
  int size = static_cast<int>(text.size());
  int n = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), n);
  return wide;
}

// A path in the process's code page as Windows' own UTF-16.
std::wstring WidePath(const std::string& path) { return ToWide(path, CP_ACP); }

}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode) {
  std::wstring wmode(mode, mode + std::strlen(mode));
  return _wfopen(WidePath(path).c_str(), wmode.c_str());
}

bool QueryFile(const std::string& path, FileInfo* info, std::string* err) {
  // Backup semantics let a directory be opened too, to be told apart.
  HANDLE h =
      CreateFileW(WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = LastErrorText(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION fi;
  bool ok = GetFileInformationByHandle(h, &fi) != 0;
  DWORD code = GetLastError();
  bool disk = GetFileType(h) == FILE_TYPE_DISK;
  CloseHandle(h);
  if (!ok) {
    *err = LastErrorText(code);
    return false;
  }
  info->regular = disk && !(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  info->volume = fi.dwVolumeSerialNumber;
  info->index = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return true;
}

bool IsDoubleByteCodePage() {
  CPINFO cp;
  return GetCPInfo(CP_ACP, &cp) && cp.MaxCharSize == 2;
}

bool IsLeadByte(unsigned char c) { return IsDBCSLeadByte(c) != 0; }

namespace {
std::string Recode(std::string_view text, UINT from, UINT to) {
  if (from == to || text.empty()) return std::string(text);
  std::wstring wide = ToWide(text, from);
  int n = static_cast<int>(wide.size());
  int m = WideCharToMultiByte(to, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(m, '\0');
  WideCharToMultiByte(to, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}
}  // namespace

std::string SystemTextFromUtf8(std::string_view utf8) { return Recode(utf8, CP_UTF8, GetACP()); }

std::string Utf8FromSystemText(std::string_view text) { return Recode(text, GetACP(), CP_UTF8); }

TPathRules SystemPathRules() {
  TPathRules rules = WindowsPathRules(false);
  if (IsDoubleByteCodePage()) rules.isLeadByte = &IsLeadByte;
  return rules;
}

}  // namespace gds
