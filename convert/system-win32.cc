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

#include "convert/journal.h"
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

void SetIdentity(const BY_HANDLE_FILE_INFORMATION& fi, FileInfo* info) {
  info->volume = fi.dwVolumeSerialNumber;
  info->index = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  info->size = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  info->modified = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32) |
      fi.ftLastWriteTime.dwLowDateTime);
  info->changed = info->modified;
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
  SetIdentity(fi, info);
  return true;
}

bool QueryStandardOutput(FileInfo* info) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || !h) return false;
  *info = FileInfo();
  BY_HANDLE_FILE_INFORMATION fi = {};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &fi)) {
    info->kind = TFileKind::kDevice;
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

bool ListFiles(const std::string& folder, std::vector<std::string>* names, std::string* err) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(EverythingIn(folder).c_str(), &found);
  names->clear();
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // an empty drive
    *err = LastErrorText();
    return false;
  }
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      names->push_back(TextFromWide(found.cFileName, CP_ACP));
    }
  } while (FindNextFileW(h, &found));
  FindClose(h);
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
  if (f && stamp && !StampOf(f, stamp)) *stamp = TFileStamp();
  return f;
}

// TSystemFile -------------------------------------------------------------

TSystemFile TSystemFile::StandardOutput() {
  TSystemFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
  return f;
}

bool TSystemFile::is_open() const { return AsHandle(handle_) != INVALID_HANDLE_VALUE && handle_; }

bool TSystemFile::Write(const char* data, std::size_t size, std::string* err, TWaitHooks* hooks) {
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle_), data, chunk, &written, nullptr) || written == 0) {
      // The console's Ctrl-C cancels a write that blocks (a full pipe).
      if (GetLastError() == ERROR_OPERATION_ABORTED && !(hooks && hooks->Stopped())) continue;
      *err = LastErrorText();
      return false;
    }
    data += written;
    size -= written;
    written_ += written;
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

bool TSystemFile::Close(std::string* err) {
  HANDLE h = AsHandle(std::exchange(handle_, -1));
  if (h == INVALID_HANDLE_VALUE || !std::exchange(owned_, false)) return true;
  if (!CloseHandle(h)) {
    *err = LastErrorText();
    return false;
  }
  return true;
}

// TSharedFile -------------------------------------------------------------

namespace {

// A short name of our own, whatever the length of the target's.
std::wstring TempName() {
  static unsigned counter = GetTickCount() ^ (GetCurrentProcessId() << 16);
  static const wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned n = (counter += 0x9E3779B9u);
  std::wstring name = L".gds2txt-";
  for (int i = 0; i < 6; ++i, n /= 36) name += kChars[n % 36];
  return name;
}

// The lock is one byte far past any data, so that it keeps other writers
// out without keeping readers from the text.
OVERLAPPED LockPlace() {
  OVERLAPPED at = {};
  at.Offset = 0xFFFFFFFE;
  at.OffsetHigh = 0x7FFFFFFF;
  return at;
}

// Waits for the lock, asking hooks between tries. 0, or the system's error
// (ERROR_CANCELLED: hooks said to stop).
DWORD LockExclusive(HANDLE h, const std::string& path, TWaitHooks* hooks) {
  bool said = false;
  for (;;) {
    OVERLAPPED at = LockPlace();
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
    const DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) return code;
    // Windows does not say who holds a lock.
    if (hooks && !std::exchange(said, true)) hooks->Waiting(path, TLockHolder());
    if (hooks && hooks->Stopped()) return ERROR_CANCELLED;
    // Polled rather than waited on, so that a window keeps answering and a
    // stop is seen at once.
    Sleep(50);
    if (hooks) hooks->StillWaiting();
  }
}

// Whether h is still the file that path names: not removed (or marked to
// be) meanwhile by the writer that held it before.
bool StillNamed(HANDLE h, const std::wstring& path) {
  FILE_STANDARD_INFO standard = {};
  if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
      standard.DeletePending) {
    return false;
  }
  HANDLE named =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

}  // namespace

TSharedFile::TOpen TSharedFile::Open(const std::string& path, TWaitHooks* hooks, TFileKind* kind,
                                     std::string* err, std::string* folder) {
  if (folder) {
    const std::size_t cut = path.find_last_of("\\/:");
    *folder = cut == std::string::npos ? "." : path.substr(0, cut + 1);
  }
  if (IsDeviceName(NameOf(path))) {
    *kind = TFileKind::kDevice;
    *err = SystemErrorText(ERROR_BAD_FILE_TYPE);
    return TOpen::kNotRegular;
  }
  const std::wstring wide = WidePath(path);
  // Others may read and write it meanwhile (a writer of ours waits for the
  // lock), and a writer that made it may move it aside again.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool created = false;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
      h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
      created = h != INVALID_HANDLE_VALUE;
    }
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      *kind = code == ERROR_PATH_NOT_FOUND ? TFileKind::kMissing : TFileKind::kRegular;
      *err = SystemErrorText(code);
      return TOpen::kFailed;
    }
    *kind = KindOf(h, 0);
    if (*kind != TFileKind::kRegular) {
      *err = SystemErrorText(ERROR_BAD_FILE_TYPE);
      CloseHandle(h);
      return TOpen::kNotRegular;
    }
    if (DWORD code = LockExclusive(h, path, hooks); code != 0) {
      // A file made for this run goes again, whatever stops it.
      if (created) MarkForDeletion(h, true);
      CloseHandle(h);
      *err = SystemErrorText(code);
      return code == ERROR_CANCELLED       ? TOpen::kStopped
             : code == ERROR_NOT_SUPPORTED ? TOpen::kNoLocks
                                           : TOpen::kFailed;
    }
    if (!StillNamed(h, wide)) {
      CloseHandle(h);  // the last writer removed it
      continue;
    }
    LARGE_INTEGER length = {}, zero = {};
    GetFileSizeEx(h, &length);
    BY_HANDLE_FILE_INFORMATION fi = {};
    if (GetFileInformationByHandle(h, &fi)) SetIdentity(fi, &held_);
    held_.kind = TFileKind::kRegular;
    SetFilePointerEx(h, zero, nullptr, FILE_END);
    path_ = path;
    file_.handle_ = reinterpret_cast<std::intptr_t>(h);
    file_.owned_ = true;
    created_ = created;
    Heal();
    size_ = file_.Size();
    held_.size = size_;
    SetFilePointerEx(h, zero, nullptr, FILE_END);
    if (!Record(err)) {
      Abandon();
      return TOpen::kFailed;
    }
    return TOpen::kOpen;
  }
  *kind = TFileKind::kRegular;
  *err = SystemErrorText(ERROR_SHARING_VIOLATION);
  return TOpen::kFailed;
}

bool TSharedFile::Sync(std::string* err) {
  if (FlushFileBuffers(AsHandle(file_.handle_))) return true;
  *err = SystemErrorText(GetLastError());
  return false;
}

bool TSharedFile::Named() const { return StillNamed(AsHandle(file_.handle_), WidePath(path_)); }

TSharedFile::TCommit TSharedFile::Commit(std::string* err) {
  // Another program may have saved a new file under the name, or removed
  // it: the lines went into a file that is not the shared one any more.
  if (!Named()) {
    Abandon();
    return TCommit::kReplaced;
  }
  if (!Unrecord()) {
    *err = SystemErrorText(GetLastError());
    Abandon();
    return TCommit::kFailed;
  }
  return file_.Close(err) ? TCommit::kKept : TCommit::kFailed;
}

namespace {

// Where the record of the shared file path is kept: a stream of the file,
// or a hidden file beside it.
std::wstring RecordPath(const std::string& path, bool beside) {
  const std::wstring wide = WidePath(path);
  if (!beside) return wide + WidePath(kJournalStream);
  const std::size_t cut = wide.find_last_of(L"\\/:");
  return (cut == std::wstring::npos ? L"" : wide.substr(0, cut + 1)) +
         WidePath(JournalFileName(NameOf(path)));
}

// The record's text at path; false when there is none.
bool ReadRecord(const std::wstring& path, std::string* text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char bytes[128];
  DWORD n = 0;
  const bool read = ReadFile(h, bytes, sizeof bytes, &n, nullptr);
  CloseHandle(h);
  text->assign(bytes, read ? n : 0);
  return true;
}

// Writes the record's text at path, on disk when this returns true.
bool WriteRecord(const std::wstring& path, const std::string& text, bool hidden, DWORD* code) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  CREATE_ALWAYS, hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr);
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

}  // namespace

void TSharedFile::Heal() {
  std::string text;
  recordBeside_ = false;
  if (!ReadRecord(RecordPath(path_, false), &text)) {
    recordBeside_ = true;
    if (!ReadRecord(RecordPath(path_, true), &text)) return;
  }
  recorded_ = true;
  TJournalRecord r;
  const std::uint64_t now = file_.Size();
  if (DecodeJournalRecord(text, &r)) {
    HANDLE h = AsHandle(file_.handle_);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(r.length);
    if (r.volume != held_.volume || r.index != held_.index || now < r.length) {
      earlier_ = TEarlier::kChangedSince;
    } else if (now > r.length && SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h)) {
      FlushFileBuffers(h);  // cut back on disk before the record goes
      earlier_ = TEarlier::kHealed;
      earlierBytes_ = now - r.length;
    }
  }
  // A record cut short was being written when the append was cut off:
  // before its first byte.
  Unrecord();
}

bool TSharedFile::Record(std::string* err) {
  const std::string text = EncodeJournalRecord({size_, held_.volume, held_.index});
  DWORD code = 0;
  // A stream of the file (NTFS); a hidden file beside it where there are
  // none (FAT, exFAT).
  recordBeside_ = !WriteRecord(RecordPath(path_, false), text, false, &code);
  if (recordBeside_ && !WriteRecord(RecordPath(path_, true), text, true, &code)) {
    *err = "cannot keep the journal of the append beside it: " + SystemErrorText(code);
    return false;
  }
  recorded_ = true;
  return true;
}

bool TSharedFile::Unrecord() {
  if (!std::exchange(recorded_, false)) return true;
  return DeleteFileW(RecordPath(path_, recordBeside_).c_str()) ||
         GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool TSharedFile::Abandon() {
  if (!file_.is_open()) return true;
  HANDLE h = AsHandle(file_.handle_);
  std::string ignored;
  const std::uint64_t now = file_.Size();
  if (now != size_ + file_.written()) {
    // Not this writer's alone: what is whose cannot be told.
    Unrecord();
    file_.Close(&ignored);
    return false;
  }
  // Nothing came before this writer's lines: the file is its own. It is
  // moved aside while the lock is held, so that a writer waiting for it
  // finds its name free and makes the file anew.
  if (created_ && size_ == 0 && Named()) {
    Unrecord();
    const std::wstring wide = WidePath(path_);
    const std::size_t cut = wide.find_last_of(L"\\/:");
    const std::wstring aside =
        (cut == std::wstring::npos ? L"" : wide.substr(0, cut + 1)) + TempName();
    if (MoveFileExW(wide.c_str(), aside.c_str(), 0)) {
      file_.Close(&ignored);
      DeleteFileW(aside.c_str());
      return true;
    }
  }
  bool restored = true;
  if (now != size_) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size_);
    restored = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    if (restored) FlushFileBuffers(h);  // cut back on disk before the record goes
  }
  Unrecord();
  file_.Close(&ignored);
  return restored;
}

// TReplacement ------------------------------------------------------------

namespace {

TReplacement::TProblem FolderProblem(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT
             ? TReplacement::TProblem::kFolderReadOnly
             : TReplacement::TProblem::kOther;
}

}  // namespace

namespace {

// What a path names now, by its identity and state; kind kMissing for
// nothing.
FileInfo Named(const std::wstring& path) {
  FileInfo info;
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

}  // namespace

TReplacement::TProblem TReplacement::Begin(const std::string& path, std::string* folder,
                                           std::string* err, bool unnamed,
                                           const FileInfo* expected) {
  const std::wstring wide = WidePath(path);
  const std::size_t cut = wide.find_last_of(L"\\/:");
  const std::wstring wideFolder = cut == std::wstring::npos ? L"" : wide.substr(0, cut + 1);
  folderPath_ = TextFromWide(wideFolder, CP_ACP);
  name_ = TextFromWide(cut == std::wstring::npos ? wide : wide.substr(cut + 1), CP_ACP);
  *folder = folderPath_.empty() ? "." : folderPath_;

  const DWORD attributes = GetFileAttributesW(wide.c_str());
  exists_ = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists_) replaced_ = Named(wide);
  if (exists_ && replaced_.kind != TFileKind::kRegular && replaced_.kind != TFileKind::kMissing) {
    return TProblem::kNotRegular;
  }
  // What was checked must be what is there.
  if (expected &&
      (expected->kind == TFileKind::kMissing ? exists_
                                             : !exists_ || !SameState(*expected, replaced_))) {
    return TProblem::kChanged;
  }
  if (exists_ && (attributes & FILE_ATTRIBUTE_READONLY)) return TProblem::kTargetReadOnly;
  // A target that another program holds open cannot be replaced: say so
  // now, before anything is written.
  if (exists_) {
    HANDLE old =
        CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (old == INVALID_HANDLE_VALUE) {
      *err = LastErrorText();
      return TProblem::kOther;
    }
    CloseHandle(old);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring temp = TempName();
    HANDLE h = CreateFileW((wideFolder + temp).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      *err = SystemErrorText(code);
      return FolderProblem(code);
    }
    temp_ = TextFromWide(temp, CP_ACP);
    // Gone when closed, whatever ends the program, until it is complete.
    unnamed_ = unnamed && MarkForDeletion(h, true);
    file_.handle_ = reinterpret_cast<std::intptr_t>(h);
    file_.owned_ = true;
    return TProblem::kNone;
  }
  *err = SystemErrorText(ERROR_FILE_EXISTS);
  return TProblem::kOther;
}

TReplacement::TProblem TReplacement::Commit(std::string* err) {
  HANDLE h = AsHandle(file_.handle_);
  if (unnamed_ && !MarkForDeletion(h, false)) {
    *err = LastErrorText();
    return TProblem::kOther;
  }
  unnamed_ = false;
  if (!file_.Close(err)) return TProblem::kOther;
  const std::wstring folder = WidePath(folderPath_);
  const std::wstring target = folder + WidePath(name_);
  // A new name only while it is free; an old file replaced only while the
  // name still names the one checked.
  if (exists_ && !SameState(Named(target), replaced_)) return TProblem::kChanged;
  if (!MoveFileExW((folder + WidePath(temp_)).c_str(), target.c_str(),
                   (exists_ ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    *err = SystemErrorText(code);
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? TProblem::kChanged
                                                                     : TProblem::kOther;
  }
  temp_.clear();
  return TProblem::kNone;
}

bool TReplacement::Abandon(std::string* leftover) {
  std::string ignored;
  file_.Close(&ignored);  // a file marked for deletion goes with it
  bool removed = true;
  if (!temp_.empty() && !unnamed_ &&
      !DeleteFileW((WidePath(folderPath_) + WidePath(temp_)).c_str()) &&
      GetLastError() != ERROR_FILE_NOT_FOUND) {
    removed = false;
    if (leftover) *leftover = folderPath_ + temp_;
  }
  temp_.clear();
  unnamed_ = false;
  return removed;
}

void RemoveFile(const std::string& path) { DeleteFileW(WidePath(path).c_str()); }

bool ListEntries(const std::string& folder, std::vector<TFolderEntry>* entries, std::string* err) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(EverythingIn(folder).c_str(), &found);
  entries->clear();
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    *err = LastErrorText();
    return false;
  }
  const std::string base = JoinPath(folder, "", SystemPathRules());
  do {
    TFolderEntry e;
    e.name = TextFromWide(found.cFileName, CP_ACP);
    if (e.name == "." || e.name == "..") continue;
    std::string ignored;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      e.info.kind = TFileKind::kOther;
    } else if (!QueryFile(base + e.name, &e.info, &ignored)) {
      e.info.kind = TFileKind::kOther;
    }
    entries->push_back(std::move(e));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  std::sort(entries->begin(), entries->end(),
            [](const TFolderEntry& a, const TFolderEntry& b) { return a.name < b.name; });
  return true;
}

bool IsLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Windows keeps no owner the user could be kept from: ACLs are inherited.
TReplacement::TProblem FolderReplaceable(const std::string&, const std::string&, std::string*) {
  return TReplacement::TProblem::kNone;
}

void TakeModeOf(const std::string&, const std::string&) {}

TExchange ExchangeNames(const std::string&, const std::string&, std::string*) {
  return TExchange::kUnsupported;
}

// A link is replaced, not followed, by a new file: the path is the place.
bool NewFilePlace(const std::string&, FileInfo*, std::string*) { return false; }

// Windows has no sticky folders for a planted link to hide in: a link is
// followed as the system follows it.
TTargetRefusal QueryTarget(const std::string& path, FileInfo* info, std::string* err) {
  std::string ignored;
  if (!QueryFile(path, info, &ignored)) *info = FileInfo();
  (void)err;
  return TTargetRefusal::kNone;
}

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
TFolderProblem DesktopFolder(std::string* folder, std::string* err, bool evenIfMissing) {
  IMalloc* malloc = nullptr;
  HRESULT hr = SHGetMalloc(&malloc);
  if (FAILED(hr)) {
    *err = SystemErrorText(static_cast<unsigned long>(hr));
    return TFolderProblem::kSystem;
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
    return TFolderProblem::kNone;
  }
  // The shell knows where the folder belongs even when it is not there.
  wchar_t wide[MAX_PATH] = {};
  if (evenIfMissing &&
      SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_DONT_VERIFY, nullptr,
                                 SHGFP_TYPE_CURRENT, wide))) {
    *folder = TextFromWide(wide, CP_ACP);
    return TFolderProblem::kNone;
  }
  *err = SystemErrorText(static_cast<unsigned long>(FAILED(hr) ? hr : E_FAIL));
  return TFolderProblem::kSystem;
}

TFolderProblem EnsureFolder(const std::string& folder, std::string* err, bool make) {
  std::wstring wide = WidePath(folder);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TFolderProblem::kNone
                                                   : TFolderProblem::kNotAFolder;
  }
  const DWORD code = GetLastError();
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  if (missing && !make) return TFolderProblem::kMissing;
  // A fresh profile may not have made it yet.
  if (!missing ||
      (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)) {
    *err = SystemErrorText(missing ? GetLastError() : code);
    return TFolderProblem::kSystem;
  }
  return TFolderProblem::kNone;
}

}  // namespace gds
