#include <windows.h>
// clang-format off
#include <shlobj.h>  // needs windows.h first
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "convert/system-win32.h"
#include "convert/system.h"
#include "convert/target_path.h"

namespace gds {

std::wstring WideFromText(std::string_view text, unsigned codePage) {
  if (text.empty()) return {};
  int size = static_cast<int>(text.size());
  int n = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), n);
  return wide;
}

std::string TextFromWide(std::wstring_view wide, unsigned codePage) {
  if (wide.empty()) return {};
  int size = static_cast<int>(wide.size());
  int n = WideCharToMultiByte(codePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(n, '\0');
  WideCharToMultiByte(codePage, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
  return text;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring s = n ? std::wstring(text, n) : L"error " + std::to_wstring(code);
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L'.' ||
                        s.back() == L' ' || s.back() == L'\x3002')) {
    s.pop_back();
  }
  return TextFromWide(s, CP_ACP);
}

namespace {

std::string LastErrorText() { return SystemErrorText(GetLastError()); }

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

TFileKind KindOf(HANDLE h, DWORD attributes) {
  if (GetFileType(h) != FILE_TYPE_DISK) return TFileKind::kDevice;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TFileKind::kFolder : TFileKind::kRegular;
}

// The file name part of a path, for the device-name question.
std::string_view NameOf(std::string_view path) {
  return FileNamePart(path, WindowsPathRules(IsDoubleByteCodePage()));
}

}  // namespace

bool QueryFile(const std::string& path, FileInfo* info, std::string* err) {
  // A device whatever the folder, and whether or not a file has the name.
  if (IsDeviceName(NameOf(path))) {
    *info = FileInfo();
    info->kind = TFileKind::kDevice;
    return true;
  }
  info->kind = TFileKind::kMissing;
  // Backup semantics let a directory be opened too, to be told apart.
  HANDLE h =
      CreateFileW(WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = LastErrorText();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION fi = {};
  bool disk = GetFileType(h) == FILE_TYPE_DISK;
  bool ok = !disk || GetFileInformationByHandle(h, &fi) != 0;
  DWORD code = GetLastError();
  info->kind = KindOf(h, fi.dwFileAttributes);
  CloseHandle(h);
  if (!ok) {
    *err = SystemErrorText(code);
    return false;
  }
  info->volume = fi.dwVolumeSerialNumber;
  info->index = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return true;
}

std::FILE* OpenForReading(const std::string& path, TFileKind* kind, std::string* err) {
  if (IsDeviceName(NameOf(path))) {
    *kind = TFileKind::kDevice;
    *err = SystemErrorText(ERROR_BAD_FILE_TYPE);
    return nullptr;
  }
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    *kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? TFileKind::kMissing
                                                                         : TFileKind::kRegular;
    *err = SystemErrorText(code);
    return nullptr;
  }
  *kind = KindOf(h, 0);
  if (*kind != TFileKind::kRegular) {
    *err = SystemErrorText(ERROR_BAD_FILE_TYPE);
    CloseHandle(h);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDONLY | _O_BINARY);
  std::FILE* f = fd < 0 ? nullptr : _fdopen(fd, "rb");
  if (!f) {
    *err = std::strerror(errno);
    if (fd >= 0) {
      _close(fd);
    } else {
      CloseHandle(h);
    }
  }
  return f;
}

// TSystemFile -------------------------------------------------------------

TSystemFile TSystemFile::StandardOutput() {
  TSystemFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
  return f;
}

bool TSystemFile::is_open() const { return AsHandle(handle_) != INVALID_HANDLE_VALUE && handle_; }

bool TSystemFile::OpenAppend(const std::string& path, bool* created, std::uint64_t* size,
                             TFileKind* kind, std::string* err) {
  *created = false;
  if (IsDeviceName(NameOf(path))) {
    *kind = TFileKind::kDevice;
    *err = SystemErrorText(ERROR_BAD_FILE_TYPE);
    return false;
  }
  std::wstring wide = WidePath(path);
  // Others may read it meanwhile, but not write or remove it.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    *created = h != INVALID_HANDLE_VALUE;
  }
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    *kind = code == ERROR_PATH_NOT_FOUND ? TFileKind::kMissing : TFileKind::kRegular;
    *err = SystemErrorText(code);
    return false;
  }
  *kind = KindOf(h, 0);
  LARGE_INTEGER length = {};
  if (*kind != TFileKind::kRegular || !GetFileSizeEx(h, &length)) {
    *err = SystemErrorText(*kind != TFileKind::kRegular ? ERROR_BAD_FILE_TYPE : GetLastError());
    CloseHandle(h);
    return false;
  }
  *size = static_cast<std::uint64_t>(length.QuadPart);
  LARGE_INTEGER zero = {};
  SetFilePointerEx(h, zero, nullptr, FILE_END);
  handle_ = reinterpret_cast<std::intptr_t>(h);
  owned_ = true;
  return true;
}

bool TSystemFile::CreateBeside(const std::string& path, std::string* tempPath,
                               std::string* replaces, std::string* err) {
  *replaces = path;
  std::wstring wide = WidePath(path);
  // A target that another program holds open cannot be replaced: say so
  // now, before anything is written.
  HANDLE old =
      CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (old == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) {
    *err = LastErrorText();
    return false;
  }
  if (old != INVALID_HANDLE_VALUE) CloseHandle(old);

  std::size_t cut = wide.find_last_of(L"\\/:");
  std::wstring folder = cut == std::wstring::npos ? L"" : wide.substr(0, cut + 1);
  std::wstring name = cut == std::wstring::npos ? wide : wide.substr(cut + 1);
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring temp = folder + L"." + name + L"." + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(counter++) + L".tmp";
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
    if (h == INVALID_HANDLE_VALUE) {
      *err = LastErrorText();
      return false;
    }
    *tempPath = TextFromWide(temp, CP_ACP);
    handle_ = reinterpret_cast<std::intptr_t>(h);
    owned_ = true;
    return true;
  }
  *err = SystemErrorText(ERROR_FILE_EXISTS);
  return false;
}

bool TSystemFile::Write(const char* data, std::size_t size, std::string* err) {
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle_), data, chunk, &written, nullptr) || written == 0) {
      *err = LastErrorText();
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

std::size_t TSystemFile::ReadAt(std::uint64_t offset, char* data, std::size_t size) {
  HANDLE h = AsHandle(handle_);
  LARGE_INTEGER at, was = {}, zero = {};
  at.QuadPart = static_cast<LONGLONG>(offset);
  SetFilePointerEx(h, zero, &was, FILE_CURRENT);
  DWORD got = 0;
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) ||
      !ReadFile(h, data, static_cast<DWORD>(size), &got, nullptr)) {
    got = 0;
  }
  SetFilePointerEx(h, was, nullptr, FILE_BEGIN);
  return got;
}

std::uint64_t TSystemFile::Size() {
  LARGE_INTEGER length = {};
  return GetFileSizeEx(AsHandle(handle_), &length) ? static_cast<std::uint64_t>(length.QuadPart)
                                                   : 0;
}

bool TSystemFile::Truncate(std::uint64_t size, std::string* err) {
  HANDLE h = AsHandle(handle_);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    *err = LastErrorText();
    return false;
  }
  return true;
}

bool TSystemFile::Close(std::string* err) {
  HANDLE h = AsHandle(std::exchange(handle_, -1));
  if (h == INVALID_HANDLE_VALUE || !std::exchange(owned_, false)) return true;
  if (!CloseHandle(h)) {
    *err = LastErrorText();
    return false;
  }
  return true;
}

bool RenameOver(const std::string& from, const std::string& to, std::string* err) {
  if (!MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *err = LastErrorText();
    return false;
  }
  return true;
}

void RemoveFile(const std::string& path) { DeleteFileW(WidePath(path).c_str()); }

std::string PathKey(const std::string& path) {
  std::wstring wide = WidePath(path);
  // Windows drops trailing dots and spaces from a name it creates.
  while (!wide.empty() && (wide.back() == L'.' || wide.back() == L' ')) wide.pop_back();
  if (!wide.empty()) CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return TextFromWide(wide, CP_UTF8);
}

bool IsDeviceName(std::string_view fileName) {
  std::string base(fileName.substr(0, fileName.find('.')));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == name) return true;
  }
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

bool IsDoubleByteCodePage() {
  CPINFO cp;
  return GetCPInfo(CP_ACP, &cp) && cp.MaxCharSize == 2;
}

bool IsLeadByte(unsigned char c) { return IsDBCSLeadByte(c) != 0; }

namespace {
std::string Recode(std::string_view text, UINT from, UINT to) {
  if (from == to || text.empty()) return std::string(text);
  return TextFromWide(WideFromText(text, from), to);
}
}  // namespace

std::string SystemTextFromUtf8(std::string_view utf8) { return Recode(utf8, CP_UTF8, GetACP()); }

std::string Utf8FromSystemText(std::string_view text) { return Recode(text, GetACP(), CP_UTF8); }

TPathRules SystemPathRules() {
  TPathRules rules = WindowsPathRules(false);
  if (IsDoubleByteCodePage()) rules.isLeadByte = &IsLeadByte;
  return rules;
}

// The desktop folder ----------------------------------------------------------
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
    malloc->Free(items);
  }
  malloc->Release();
  if (found) {
    *folder = path;
    return true;
  }
  // The shell knows where the folder belongs even when it is not there.
  wchar_t wide[MAX_PATH] = {};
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
