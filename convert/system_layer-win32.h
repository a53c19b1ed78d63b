// What the Windows files of the system layer share: the system's facts in
// the engine's terms, a file looked at by its handle, a folder's listing,
// and what the shared file's record and the sweep of what runs leave both
// need. Nothing outside the Windows half of the system layer includes this
// header; the other Windows halves have system-win32.h.
#ifndef CONVERT_SYSTEM_LAYER_WIN32_H_
#define CONVERT_SYSTEM_LAYER_WIN32_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "convert/system.h"

namespace gds {

// Looking at files (system-win32.cc) ------------------------------------------

std::string LastErrorText();
HANDLE AsHandle(std::intptr_t h);
TFileKind KindOf(HANDLE h, DWORD attributes);
void SetIdentity(const BY_HANDLE_FILE_INFORMATION& fi, FileInfo* info);
// The file name part of a path.
std::string_view NameOf(std::string_view path);
// Whether path names a device by its file name (CON, NUL, COM1...).
bool NamesDevice(std::string_view path);
// The folder part of a wide path, with its separator; empty for none.
std::wstring FolderOf(const std::wstring& path);
HANDLE OpenToLook(const std::wstring& path);

// Gives each entry that pattern finds, but "." and "..", to each; false,
// GetLastError's code kept, when it cannot be listed (an empty drive, with
// no entry at all, is listed).
bool ListFolder(const std::wstring& pattern,
                const std::function<void(const WIN32_FIND_DATAW&)>& each);

// The shared file's record (shared_file-win32.cc) -----------------------------

bool MarkForDeletion(HANDLE h, bool remove);
// What h, opened at the hidden record's name, is where it may not be a
// record of this program's: only a plain file with one name may be.
// *fi: its identity.
TStranger RecordStranger(HANDLE h, BY_HANDLE_FILE_INFORMATION* fi);

}  // namespace gds

#endif  // CONVERT_SYSTEM_LAYER_WIN32_H_
