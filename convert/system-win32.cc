// The Windows half of the system layer: looking at files, the open file
// (TSystemFile), folders' listings, and the helpers of system-win32.h. The
// rest of the half is in files named for their concern (shared_file-,
// replace-, desktop-win32.cc), sharing system_layer-win32.h.
#include <windows.h>
// clang-format off
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/system-win32.h"
#include "convert/system.h"
#include "convert/system_layer-win32.h"
#include "convert/system_primitives.h"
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

// A pipe is kOther, as on POSIX; a character device (the console, NUL) is
// kDevice.
TFileKind KindOfType(DWORD type) {
  return type == FILE_TYPE_CHAR ? TFileKind::kDevice : TFileKind::kOther;
}

// Whether a file name is one Windows keeps for a device (CON, NUL, COM1...,
// with any extension and in any case): a device whatever the folder, and
// whether or not a file has the name.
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

}  // namespace

std::string LastErrorText() { return SystemErrorText(GetLastError()); }

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

TFileKind KindOf(HANDLE h, DWORD attributes) {
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) return KindOfType(type);
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TFileKind::kFolder : TFileKind::kRegular;
}

void SetIdentity(const BY_HANDLE_FILE_INFORMATION& fi, FileInfo* info) {
  info->volume = fi.dwVolumeSerialNumber;
  info->index = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  info->size = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  info->modified = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32) |
      fi.ftLastWriteTime.dwLowDateTime);
  info->changed = info->modified;
}

// The file name part of a path.
std::string_view NameOf(std::string_view path) {
  return FileNamePart(path, WindowsPathRules(IsDoubleByteCodePage()));
}

// Whether path names a device by its file name (see IsDeviceName).
bool NamesDevice(std::string_view path) { return IsDeviceName(NameOf(path)); }

// The folder part of a wide path, with its separator; empty for none.
std::wstring FolderOf(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"\\/:");
  return cut == std::wstring::npos ? L"" : path.substr(0, cut + 1);
}

HANDLE OpenToLook(const std::wstring& path) {
  // Backup semantics let a directory be opened too, to be told apart.
  return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool QueryFile(const std::string& path, FileInfo* info, std::string* err) {
  if (NamesDevice(path)) {
    *info = FileInfo();
    info->kind = TFileKind::kDevice;
    return true;
  }
  info->kind = TFileKind::kMissing;
  HANDLE h = OpenToLook(WidePath(path));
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
  SetIdentity(fi, info);
  return true;
}

bool QueryStandardOutput(FileInfo* info) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || !h) return false;
  *info = FileInfo();
  BY_HANDLE_FILE_INFORMATION fi = {};
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &fi)) {
    info->kind = type == FILE_TYPE_DISK ? TFileKind::kDevice : KindOfType(type);
    return true;
  }
  info->kind = KindOf(h, fi.dwFileAttributes);
  SetIdentity(fi, info);
  return true;
}

namespace {

// The pattern that finds everything in a folder, with one separator
// between, whatever the folder ends in ("Z:" is that drive's current folder).
std::wstring EverythingIn(const std::string& folder) {
  std::wstring pattern = WidePath(folder);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' &&
      pattern.back() != L':') {
    pattern += L'\\';
  }
  return pattern + L'*';
}

}  // namespace

// Gives each entry that pattern finds, but "." and "..", to each; false,
// GetLastError's code kept, when it cannot be listed (an empty drive, with
// no entry at all, is listed).
bool ListFolder(const std::wstring& pattern,
                const std::function<void(const WIN32_FIND_DATAW&)>& each) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") each(found);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return true;
}

bool ListFiles(const std::string& folder, std::vector<std::string>* names, std::string* err) {
  names->clear();
  if (!ListFolder(EverythingIn(folder), [&](const WIN32_FIND_DATAW& found) {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
          names->push_back(TextFromWide(found.cFileName, CP_ACP));
        }
      })) {
    *err = LastErrorText();
    return false;
  }
  std::sort(names->begin(), names->end());
  return true;
}

bool StampOf(std::FILE* file, TFileStamp* stamp) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  BY_HANDLE_FILE_INFORMATION fi = {};
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &fi)) return false;
  stamp->size = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  stamp->modified = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32) |
      fi.ftLastWriteTime.dwLowDateTime);
  FILE_BASIC_INFO basic = {};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    stamp->changed = basic.ChangeTime.QuadPart;
  }
  stamp->volume = fi.dwVolumeSerialNumber;
  stamp->index = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return true;
}

std::FILE* OpenForReading(const std::string& path, TFileKind* kind, std::string* err,
                          TFileStamp* stamp) {
  if (NamesDevice(path)) {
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
  if (f && stamp && !StampOf(f, stamp)) *stamp = TFileStamp();
  return f;
}

// TSystemFile -------------------------------------------------------------

TSystemFile TSystemFile::StandardOutput() {
  TSystemFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
  return f;
}

bool TSystemFile::IsOpen() const { return AsHandle(handle_) != INVALID_HANDLE_VALUE && handle_; }

bool WriteHandle(std::intptr_t handle, const char* data, std::size_t size, std::uint64_t* written,
                 std::string* err, TWaitHooks* hooks) {
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(AsHandle(handle), data, chunk, &wrote, nullptr) || wrote == 0) {
      // The console's Ctrl-C cancels a write that blocks (a full pipe).
      if (GetLastError() == ERROR_OPERATION_ABORTED && !(hooks && hooks->Stopped())) continue;
      *err = LastErrorText();
      return false;
    }
    data += wrote;
    size -= wrote;
    *written += wrote;
  }
  return true;
}

std::size_t ReadHandleAt(std::intptr_t handle, std::uint64_t offset, char* data, std::size_t size) {
  // Through a handle of its own, whose position is its own: where this
  // one writes is not moved.
  HANDLE h = ReOpenFile(AsHandle(handle), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) return 0;
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(h, data, static_cast<DWORD>(size), &got, &at)) got = 0;
  CloseHandle(h);
  return got;
}

std::uint64_t HandleSize(std::intptr_t handle) {
  LARGE_INTEGER length = {};
  return GetFileSizeEx(AsHandle(handle), &length) ? static_cast<std::uint64_t>(length.QuadPart) : 0;
}

bool SyncHandle(std::intptr_t handle, std::string* err) {
  if (FlushFileBuffers(AsHandle(handle))) return true;
  *err = LastErrorText();
  return false;
}

bool CloseSystemHandle(std::intptr_t handle, std::string* err) {
  if (CloseHandle(AsHandle(handle))) return true;
  *err = LastErrorText();
  return false;
}

bool ListEntries(const std::string& folder, std::vector<TFolderEntry>* entries, std::string* err) {
  entries->clear();
  const std::string base = JoinPath(folder, "", SystemPathRules());
  if (!ListFolder(EverythingIn(folder), [&](const WIN32_FIND_DATAW& found) {
        TFolderEntry e;
        e.name = TextFromWide(found.cFileName, CP_ACP);
        std::string ignored;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          e.info.kind = TFileKind::kOther;
        } else if (!QueryFile(base + e.name, &e.info, &ignored)) {
          e.info.kind = TFileKind::kOther;
        }
        entries->push_back(std::move(e));
      })) {
    *err = LastErrorText();
    return false;
  }
  std::sort(entries->begin(), entries->end(),
            [](const TFolderEntry& a, const TFolderEntry& b) { return a.name < b.name; });
  return true;
}

bool IsLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Windows has no sticky folders for a planted link to hide in: a link is
// followed as the system follows it.
TFailureKind QueryTarget(const std::string& path, FileInfo* info, std::string* err) {
  std::string ignored;
  if (!QueryFile(path, info, &ignored)) *info = FileInfo();
  (void)err;
  return TFailureKind::kNone;
}

// A link is replaced, not followed, by a new file: the path is the place.
std::string PlaceKey(const std::string& path) {
  std::wstring wide = WidePath(path);
  // Windows drops trailing dots and spaces from a name it creates.
  while (!wide.empty() && (wide.back() == L'.' || wide.back() == L' ')) wide.pop_back();
  if (!wide.empty()) CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return TextFromWide(wide, CP_UTF8);
}

}  // namespace gds
