// The replacement's place on Windows: the new file beside the one replaced
// and its commit, what the system says about replacing a file or a folder,
// and what runs leave under hidden names.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convert/system-win32.h"
#include "convert/system.h"
#include "convert/system_layer-win32.h"
#include "convert/system_primitives.h"

namespace gds {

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

void TakeModeOf(const std::string&, const std::string&) {}

TExchange ExchangeNames(const std::string&, const std::string&, std::string*) {
  return TExchange::kUnsupported;
}

}  // namespace gds
