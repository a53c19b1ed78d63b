// The shared file's place on Windows: its lock (LockFileEx), its journal
// record (a stream of the file, or a hidden file beside it), and cutting it
// back.
#include <windows.h>
// clang-format off
#include <aclapi.h>  // needs windows.h first
// clang-format on

#include <memory>
#include <string>
#include <utility>

#include "convert/journal.h"
#include "convert/system-win32.h"
#include "convert/system.h"
#include "convert/system_layer-win32.h"
#include "convert/system_primitives.h"

namespace gds {

bool MarkForDeletion(HANDLE h, bool remove) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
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
}  // namespace gds
