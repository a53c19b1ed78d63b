// The Windows half of the system layer: facts and primitives for
// system.cc, and the helpers of system-win32.h.
#include <windows.h>
// clang-format off
#include <aclapi.h>  // needs windows.h first
#include <shlobj.h>
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/journal.h"
#include "convert/system-win32.h"
#include "convert/system.h"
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

std::string LastErrorText() { return SystemErrorText(GetLastError()); }

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A pipe is kOther, as on POSIX; a character device (the console, NUL) is
// kDevice.
TFileKind KindOfType(DWORD type) {
  return type == FILE_TYPE_CHAR ? TFileKind::kDevice : TFileKind::kOther;
}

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

}  // namespace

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

}  // namespace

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

// The shared file ---------------------------------------------------------------
namespace {

// The lock is one byte far past any data, so that it keeps other writers
// out without keeping readers from the text.
OVERLAPPED LockPlace() {
  OVERLAPPED at = {};
  at.Offset = 0xFFFFFFFE;
  at.OffsetHigh = 0x7FFFFFFF;
  return at;
}

// Whether h is still the file that path names: not removed (or marked to
// be) meanwhile by the writer that held it before.
bool StillNamed(HANDLE h, const std::wstring& path) {
  FILE_STANDARD_INFO standard = {};
  if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
      standard.DeletePending) {
    return false;
  }
  HANDLE named = OpenToLook(path);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a = {}, b = {};
  const bool same = GetFileInformationByHandle(h, &a) && GetFileInformationByHandle(named, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(named);
  return same;
}

bool MarkForDeletion(HANDLE h, bool remove) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

// Reads what is left of the file open at h into *text, as much as a record
// may take; false when a read fails.
bool ReadRecordText(HANDLE h, std::string* text) {
  text->clear();
  char block[65536];
  DWORD n = 0;
  while (text->size() < kJournalRecordMax) {
    if (!ReadFile(h, block, sizeof block, &n, nullptr)) return false;
    if (n == 0) break;
    text->append(block, n);
  }
  return true;
}

// The record's text in the stream at path; kNone when there is none.
TRecordRead ReadRecordAt(const std::wstring& path, std::string* text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return TRecordRead::kNone;
  if (!ReadRecordText(h, text)) text->clear();
  CloseHandle(h);
  return TRecordRead::kFound;
}

// Writes the record's text in the stream at path, on disk when this
// returns true. The stream is the held file's own: no one else's.
bool WriteRecordAt(const std::wstring& path, const std::string& text, DWORD* code) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *code = GetLastError();
    return false;
  }
  DWORD n = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) &&
                  n == text.size() && FlushFileBuffers(h);
  *code = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) DeleteFileW(path.c_str());
  return ok;
}

// Whatever stands at the hidden record's name, opened as it is: a link
// (symbolic link, junction) is not followed, a folder is opened as one.
HANDLE OpenAtRecordName(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What h, opened at the hidden record's name, is where it may not be a
// record of this program's: only a plain file with one name may be.
// *fi: its identity.
TStranger RecordStranger(HANDLE h, BY_HANDLE_FILE_INFORMATION* fi) {
  if (!GetFileInformationByHandle(h, fi)) return TStranger::kNotRegular;
  if (fi->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return TStranger::kLink;
  if (fi->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return TStranger::kNotRegular;
  if (fi->nNumberOfLinks != 1) return TStranger::kMoreNames;
  return TStranger::kNone;
}

// Whether the file open at h is owned by this user (as the process's
// token names it, or as it owns what it makes: an elevated run's files are
// the Administrators') or by the owner of the file open at other: another
// user could plant a record in a folder both may write. False where a
// file's owner cannot be told.
bool OwnedByUserOr(HANDLE h, HANDLE other) {
  PSID owner = nullptr, otherOwner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr, otherSd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool own = GetSecurityInfo(other, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &otherOwner,
                             nullptr, nullptr, nullptr, &otherSd) == ERROR_SUCCESS &&
             EqualSid(owner, otherOwner);
  HANDLE token = nullptr;
  if (!own && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
      alignas(8) char buffer[512];
      DWORD size = 0;
      if (!GetTokenInformation(token, which, buffer, sizeof buffer, &size)) continue;
      // TOKEN_USER and TOKEN_OWNER both begin with the SID's address.
      const PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid
                                          : reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner;
      own = own || EqualSid(owner, sid);
    }
    CloseHandle(token);
  }
  LocalFree(sd);
  if (otherSd) LocalFree(otherSd);
  return own;
}

bool SameIdentity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The shared file by its path, locked with LockFileEx. Windows does not
// say who holds a lock.
class TWin32SharedPlace : public TSharedPlace {
 public:
  TWin32SharedPlace(TSystemFile* file, const std::string& path)
      : TSharedPlace(file), path_(path), wide_(WidePath(path)) {}

  TLockTry TryLock(std::string* err) override {
    OVERLAPPED at = LockPlace();
    if (LockFileEx(H(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return TLockTry::kTaken;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return TLockTry::kBusy;
    *err = SystemErrorText(code);
    return code == ERROR_NOT_SUPPORTED ? TLockTry::kNoLocks : TLockTry::kFailed;
  }
  TLockHolder Holder() override { return TLockHolder(); }
  bool StillNamed() override { return gds::StillNamed(H(), wide_); }
  FileInfo Held() override {
    FileInfo info;
    BY_HANDLE_FILE_INFORMATION fi = {};
    if (GetFileInformationByHandle(H(), &fi)) SetIdentity(fi, &info);
    info.kind = TFileKind::kRegular;
    LARGE_INTEGER zero = {};
    SetFilePointerEx(H(), zero, nullptr, FILE_END);
    return info;
  }
  bool CutBack(std::uint64_t length) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(H(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(H())) return false;
    FlushFileBuffers(H());  // cut back on disk before the record that says where to goes
    return true;
  }
  bool RemoveMade(bool locked) override;
  TRecordRead ReadRecord(TRecordPlace where, std::string* text) override {
    if (where == TRecordPlace::kBeside) return ReadBeside(text);
    return ReadRecordAt(RecordPath(where), text);
  }
  TRecordWrite WriteRecord(TRecordPlace where, const std::string& text, std::string* err) override {
    if (where == TRecordPlace::kBeside) return WriteBeside(text, err);
    DWORD code = 0;
    // No streams here (FAT, exFAT): kept beside instead.
    return WriteRecordAt(RecordPath(where), text, &code) ? TRecordWrite::kWritten
                                                         : TRecordWrite::kNotKeptThere;
  }
  bool RemoveRecord(TRecordPlace where, std::string* err) override {
    if (where == TRecordPlace::kBeside) return RemoveBeside(err);
    if (DeleteFileW(RecordPath(where).c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) {
      return true;
    }
    *err = LastErrorText();
    return false;
  }
  std::string BesidePath() const override {
    return TextFromWide(RecordPath(TRecordPlace::kBeside), 0 /* CP_ACP */);
  }

 private:
  HANDLE H() const { return AsHandle(file_->Handle()); }
  // Where the record is kept: a stream of the file, or a hidden file beside it.
  std::wstring RecordPath(TRecordPlace where) const {
    if (where == TRecordPlace::kWithFile) return wide_ + WidePath(kJournalStream);
    return FolderOf(wide_) + WidePath(JournalFileName(NameOf(path_)));
  }

  TRecordRead ReadBeside(std::string* text);
  TRecordWrite WriteBeside(const std::string& text, std::string* err);
  bool RemoveBeside(std::string* err);

  std::string path_;
  std::wstring wide_;
  // The hidden record read or made, by identity: only that one is removed.
  BY_HANDLE_FILE_INFORMATION beside_ = {};
  bool besideKnown_ = false;
};

TRecordRead TWin32SharedPlace::ReadBeside(std::string* text) {
  HANDLE h = OpenAtRecordName(RecordPath(TRecordPlace::kBeside), GENERIC_READ);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return TRecordRead::kNone;
    stranger_ = TStranger::kOtherUser;  // there, and not for this user to read
    return TRecordRead::kStranger;
  }
  BY_HANDLE_FILE_INFORMATION fi = {};
  stranger_ = RecordStranger(h, &fi);
  if (stranger_ == TStranger::kNone && !OwnedByUserOr(h, H())) stranger_ = TStranger::kOtherUser;
  const bool read = stranger_ == TStranger::kNone && ReadRecordText(h, text);
  CloseHandle(h);
  if (stranger_ != TStranger::kNone) return TRecordRead::kStranger;
  beside_ = fi;
  besideKnown_ = true;
  if (!read) text->clear();
  return TRecordRead::kFound;
}

TRecordWrite TWin32SharedPlace::WriteBeside(const std::string& text, std::string* err) {
  // Made anew, never reused: whatever stands at the name (a link, a
  // folder, someone's file linked there) is left alone, and the append
  // refused.
  const std::wstring path = RecordPath(TRecordPlace::kBeside);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    HANDLE there = OpenAtRecordName(path, FILE_READ_ATTRIBUTES | READ_CONTROL);
    if (there != INVALID_HANDLE_VALUE) {
      BY_HANDLE_FILE_INFORMATION fi = {};
      stranger_ = RecordStranger(there, &fi);
      // Even a plain file of this user's: this run did not make it.
      if (stranger_ == TStranger::kNone) {
        stranger_ = OwnedByUserOr(there, H()) ? TStranger::kOtherFile : TStranger::kOtherUser;
      }
      CloseHandle(there);
      return TRecordWrite::kStranger;
    }
    *err = SystemErrorText(code);
    return TRecordWrite::kFailed;
  }
  DWORD n = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) &&
                  n == text.size() && FlushFileBuffers(h);
  if (!ok) {
    *err = LastErrorText();
    MarkForDeletion(h, true);  // what was made goes, by what was opened
    CloseHandle(h);
    return TRecordWrite::kFailed;
  }
  besideKnown_ = GetFileInformationByHandle(h, &beside_);
  CloseHandle(h);
  return TRecordWrite::kWritten;
}

bool TWin32SharedPlace::RemoveBeside(std::string* err) {
  if (!std::exchange(besideKnown_, false)) return true;
  // Whatever stands at the name now is removed only if it is the one read
  // or made, by what was opened.
  HANDLE h = OpenAtRecordName(RecordPath(TRecordPlace::kBeside), DELETE | FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
    *err = SystemErrorText(code);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION fi = {};
  bool removed = true;
  if (RecordStranger(h, &fi) == TStranger::kNone && SameIdentity(fi, beside_)) {
    removed = MarkForDeletion(h, true);
    if (!removed) *err = LastErrorText();
  }
  CloseHandle(h);
  return removed;
}

bool TWin32SharedPlace::RemoveMade(bool locked) {
  // Before the lock: gone when closed.
  if (!locked) return MarkForDeletion(H(), true);
  // Moved aside while the lock is held, so that a writer waiting for it
  // finds its name free and makes the file anew.
  const std::wstring aside = FolderOf(wide_) + WidePath(TemporaryName());
  if (!MoveFileExW(wide_.c_str(), aside.c_str(), 0)) return false;
  std::string ignored;
  file_->Close(&ignored);
  DeleteFileW(aside.c_str());
  return true;
}

}  // namespace

std::unique_ptr<TSharedPlace> OpenSharedPlace(const std::string& path, TSystemFile* file,
                                              TSharedOpen* opened, std::string* err) {
  const std::size_t cut = path.find_last_of("\\/:");
  opened->folder = cut == std::string::npos ? "." : path.substr(0, cut + 1);
  if (NamesDevice(path)) {
    opened->kind = TFileKind::kDevice;
    opened->failure = TFailureKind::kTargetNotRegular;
    *err = SystemErrorText(ERROR_BAD_FILE_TYPE);
    return nullptr;
  }
  // Others may read and write it meanwhile (a writer of ours waits for the
  // lock), and a writer that made it may move it aside again.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const std::wstring wide = WidePath(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    opened->made = h != INVALID_HANDLE_VALUE;
  }
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Made meanwhile by another writer: looked at again.
    if (code == ERROR_FILE_EXISTS) opened->again = true;
    if (code == ERROR_PATH_NOT_FOUND) opened->kind = TFileKind::kMissing;
    *err = SystemErrorText(code);
    return nullptr;
  }
  opened->kind = KindOf(h, 0);
  if (opened->kind != TFileKind::kRegular) {
    opened->failure = TFailureKind::kTargetNotRegular;
    *err = SystemErrorText(ERROR_BAD_FILE_TYPE);
    CloseHandle(h);
    return nullptr;
  }
  *file = TSystemFile(reinterpret_cast<std::intptr_t>(h));
  return std::make_unique<TWin32SharedPlace>(file, path);
}

std::string SharedFileKeptChanging() { return SystemErrorText(ERROR_SHARING_VIOLATION); }

// The replacement -----------------------------------------------------------------
namespace {

TReplaceProblem FolderProblem(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT
             ? TReplaceProblem::kFolderReadOnly
             : TReplaceProblem::kOther;
}

// What a path names now, by its identity and state; kind kMissing for
// nothing.
FileInfo Named(const std::wstring& path) {
  FileInfo info;
  HANDLE h = OpenToLook(path);
  if (h == INVALID_HANDLE_VALUE) return info;
  BY_HANDLE_FILE_INFORMATION fi = {};
  if (GetFileInformationByHandle(h, &fi)) {
    info.kind = KindOf(h, fi.dwFileAttributes);
    SetIdentity(fi, &info);
  } else {
    info.kind = TFileKind::kOther;
  }
  CloseHandle(h);
  return info;
}

// The new file has a temporary name of its own, and unnamed, it is marked
// to be deleted when closed until the commit.
class TWin32ReplacePlace : public TReplacePlace {
 public:
  TReplaceFacts Facts() override;
  TReplaceProblem Create(bool unnamed, TSystemFile* file, std::string* err) override;
  TReplaceProblem Commit(TSystemFile* file, std::string* err) override;
  bool Abandon(TSystemFile* file, std::string* leftover) override;

  std::wstring wide_;  // the target's path
  DWORD attributes_ = INVALID_FILE_ATTRIBUTES;

 private:
  std::wstring TempPath() const { return FolderOf(wide_) + WidePath(temp_); }
  // Lets the new file go: closes the guard (a file marked to go goes with
  // its last handle).
  void LetGo() {
    if (guard_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(guard_, INVALID_HANDLE_VALUE));
  }

  std::string temp_;  // the new file's name in the folder, once it has one
  bool unnamed_ = false;
  // A second handle on the new file, for its whole life, the time between
  // its close and its new name included: a later run that sweeps what ended
  // runs left (RemoveAbandoned) cannot have it while it is open.
  HANDLE guard_ = INVALID_HANDLE_VALUE;

 public:
  ~TWin32ReplacePlace() override { LetGo(); }
};

// Windows keeps no owner the user could be kept from: ACLs are inherited.
TReplaceFacts TWin32ReplacePlace::Facts() {
  TReplaceFacts facts;
  if (attributes_ & FILE_ATTRIBUTE_READONLY) {
    facts.readOnly = true;
    return facts;
  }
  // A target that another program holds open cannot be replaced: said
  // now, before anything is written.
  HANDLE old =
      CreateFileW(wide_.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (old == INVALID_HANDLE_VALUE) {
    facts.refused = TReplaceProblem::kOther;
    facts.reason = LastErrorText();
    return facts;
  }
  CloseHandle(old);
  return facts;
}

TReplaceProblem TWin32ReplacePlace::Create(bool unnamed, TSystemFile* file, std::string* err) {
  DWORD code = ERROR_FILE_EXISTS;
  WithFreeName([&](const std::string& name) {
    const std::wstring path = FolderOf(wide_) + WidePath(name);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    code = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (code != 0) return code == ERROR_FILE_EXISTS ? TTry::kAgain : TTry::kDone;
    temp_ = name;
    guard_ = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Gone when closed, whatever ends the program, until it is complete.
    unnamed_ = unnamed && MarkForDeletion(h, true);
    *file = TSystemFile(reinterpret_cast<std::intptr_t>(h));
    return TTry::kDone;
  });
  if (code == 0) return TReplaceProblem::kNone;
  *err = SystemErrorText(code);
  return code == ERROR_FILE_EXISTS ? TReplaceProblem::kOther : FolderProblem(code);
}

TReplaceProblem TWin32ReplacePlace::Commit(TSystemFile* file, std::string* err) {
  using P = TReplaceProblem;
  if (unnamed_ && !MarkForDeletion(AsHandle(file->Handle()), false)) {
    *err = LastErrorText();
    return P::kOther;
  }
  unnamed_ = false;
  if (!file->Close(err)) return P::kOther;
  // A new name only while it is free; an old file replaced only while the
  // name still names the one checked.
  if (exists && !SameState(Named(wide_), replaced)) return P::kChanged;
  if (!MoveFileExW(TempPath().c_str(), wide_.c_str(),
                   (exists ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    *err = SystemErrorText(code);
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? P::kChanged : P::kOther;
  }
  LetGo();
  temp_.clear();
  return P::kNone;
}

bool TWin32ReplacePlace::Abandon(TSystemFile* file, std::string* leftover) {
  std::string ignored;
  file->Close(&ignored);  // a file marked for deletion goes with it
  LetGo();
  bool removed = true;
  if (!temp_.empty() && !unnamed_ && !DeleteFileW(TempPath().c_str()) &&
      GetLastError() != ERROR_FILE_NOT_FOUND) {
    removed = false;
    if (leftover) *leftover = folder + temp_;
  }
  temp_.clear();
  unnamed_ = false;
  return removed;
}

}  // namespace

std::unique_ptr<TReplacePlace> FindReplacePlace(const std::string& path, TReplaceProblem* problem,
                                                std::string*) {
  auto place = std::make_unique<TWin32ReplacePlace>();
  place->wide_ = WidePath(path);
  const std::wstring folder = FolderOf(place->wide_);
  place->folder = TextFromWide(folder, CP_ACP);
  place->name = TextFromWide(place->wide_.substr(folder.size()), CP_ACP);
  place->attributes_ = GetFileAttributesW(place->wide_.c_str());
  place->exists = place->attributes_ != INVALID_FILE_ATTRIBUTES;
  if (place->exists) place->replaced = Named(place->wide_);
  *problem = TReplaceProblem::kNone;
  return place;
}

// Windows keeps no owner the user could be kept from, and a folder's
// read-only attribute keeps nothing out.
bool FolderFacts(const std::string&, const std::string&, TReplaceFacts*, std::string*) {
  return true;
}

void RemoveFile(const std::string& path) { DeleteFileW(WidePath(path).c_str()); }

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

// A run's new file is marked to go with its handle until it is named in
// place; hidden folders are neither claimed nor swept here.
// What runs leave under hidden names: a run keeps each file it makes under
// one open until the file has its own name (see TWin32ReplacePlace), and
// each folder (see TFolderClaim), so what no program has open was abandoned
// by a run that was ended outright, or by one under Wine, which leaves a
// file marked to go when its program is ended.

bool TFolderClaim::Claim(const std::string& path) {
  Release();
  // Shared for everything, the folder's own swap included: only a run
  // that asks to have it alone, as the sweep does, is kept out.
  HANDLE h =
      CreateFileW(WidePath(path).c_str(), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

void TFolderClaim::Release() {
  const std::intptr_t h = std::exchange(handle_, -1);
  if (h != -1) CloseHandle(reinterpret_cast<HANDLE>(h));
}

namespace {

// The names in the folder at dir (with its separator), and their
// attributes; false when it cannot be listed.
bool ListNames(const std::wstring& dir, std::vector<std::wstring>* names,
               std::vector<DWORD>* attributes) {
  return ListFolder(dir + L"*", [&](const WIN32_FIND_DATAW& found) {
    names->push_back(found.cFileName);
    attributes->push_back(found.dwFileAttributes);
  });
}

// Removes the abandoned folder open at h, path, whose names were listed
// before it was opened (a folder opened by no one else cannot be listed):
// its files, then it; nothing when it holds anything but plain files, and
// not itself when more came meanwhile.
void RemoveAbandonedFolder(HANDLE h, const std::wstring& path,
                           const std::vector<std::wstring>& names,
                           const std::vector<DWORD>& attributes) {
  for (DWORD a : attributes) {
    if (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return;
  }
  for (const std::wstring& name : names) {
    HANDLE file = CreateFileW((path + L"\\" + name).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION fi = {};
    const bool plain = RecordStranger(file, &fi) == TStranger::kNone;
    if (plain) MarkForDeletion(file, true);
    CloseHandle(file);
    if (!plain) return;
  }
  MarkForDeletion(h, true);  // goes as the handle closes, if empty
}

}  // namespace

void RemoveAbandoned(const std::string& folder) {
  const std::wstring dir = folder.empty() ? std::wstring() : WidePath(folder) + L"\\";
  std::vector<std::wstring> names;
  std::vector<DWORD> kinds;
  if (!ListNames(dir, &names, &kinds)) return;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::wstring& name = names[i];
    if (!std::all_of(name.begin(), name.end(), [](wchar_t c) { return c < 128; }) ||
        !IsTemporaryName(std::string(name.begin(), name.end()))) {
      continue;
    }
    std::vector<std::wstring> inside;
    std::vector<DWORD> insideKinds;
    const bool folderListed = (kinds[i] & FILE_ATTRIBUTE_DIRECTORY) &&
                              ListNames(dir + name + L"\\", &inside, &insideKinds);
    // Shared with no one: not had while any program has it open.
    HANDLE h =
        CreateFileW((dir + name).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    BY_HANDLE_FILE_INFORMATION fi = {};
    const TStranger what = RecordStranger(h, &fi);
    if (what == TStranger::kNone) {
      MarkForDeletion(h, true);
    } else if (folderListed && what == TStranger::kNotRegular &&
               (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      RemoveAbandonedFolder(h, dir + name, inside, insideKinds);
    }
    CloseHandle(h);
  }
}
bool SyncFolderAt(const std::string&, std::string*) { return true; }

bool IsLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void TakeModeOf(const std::string&, const std::string&) {}

TExchange ExchangeNames(const std::string&, const std::string&, std::string*) {
  return TExchange::kUnsupported;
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
  const DWORD code = GetLastError();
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
