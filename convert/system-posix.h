// What the POSIX files of the system layer share: the system's facts in
// the engine's terms, who owns what, and a target path followed link by
// link. Nothing outside the POSIX half of the system layer includes this
// header.
#ifndef CONVERT_SYSTEM_POSIX_H_
#define CONVERT_SYSTEM_POSIX_H_

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "convert/system.h"
#include "convert/system_primitives.h"

namespace gds {

// Looking at files (system-posix.cc) ------------------------------------------

// The system's words for errno code.
std::string Reason(int err);
TFileKind KindOf(mode_t mode);
FileInfo InfoOf(const struct stat& st);
bool SameInode(const struct stat& a, const struct stat& b);
// Closes *fd when it is open, and marks it closed.
void CloseIfOpen(int* fd);

// Calls each with the name of every entry of the folder open at dir but
// "." and "..", and its type as the listing gives it (a dirent's d_type:
// DT_UNKNOWN where the file system does not say). dir stays open, and the
// caller's. False, with errno, when the folder cannot be read.
bool ListFolder(int dir,
                const std::function<void(const std::string& name, unsigned char type)>& each);

// Who owns the file st and the folder it is in.
TOwners OwnersOf(const struct stat& file, const struct stat& folder);
// Whether the file st may be trusted in the folder dir (see Trusted).
bool TrustedIn(const struct stat& file, int dir);
// Whether the symbolic link st may be followed in the folder dir (see
// TrustedLink).
bool TrustedLinkIn(const struct stat& link, int dir);
// Whether the regular file st has other names too in a sticky folder dir
// that others may write: anyone may link another user's file there (the
// kernel's fs.protected_hardlinks, where it is off), and its owner could
// not tell it from the shared file.
bool LinkedInSharedFolder(const struct stat& file, int dir);

// Where a target path leads (resolve-posix.cc) --------------------------------

void SplitPath(const std::string& path, std::string* folder, std::string* name);

// The folder at path (relative to start; spelled: how start is spelt,
// with its separator), opened as OpenFolderPlace opens it, but with every
// symbolic link on the way followed by this walk, and only where
// TrustedLink allows, as one at the export's own name is. -1 with errno
// (EACCES, the link's path in *foreign, for one that is not followed).
int OpenFolderWalked(int start, const std::string& spelled, const std::string& path,
                     std::string* foreign);

// Removes a file this program made, while it is still the one made and
// still empty.
void RemoveMadeFile(int dir, const std::string& name, const struct stat& made);

// Where a target path leads, found by the kernel: what is there, and the
// folder it is in (or is to be made in), open. Owns its descriptors.
struct TResolved {
  TResolved() = default;
  TResolved(const TResolved&) = delete;
  TResolved& operator=(const TResolved&) = delete;
  ~TResolved() {
    for (int* fd : {&dir, &file, &linkDir}) CloseIfOpen(fd);
  }
  int dir = -1;        // the folder (see OpenFolderPlace)
  std::string folder;  // its path, with its separator ("": the current one)
  std::string name;    // the file's name in it
  bool found = false;  // st is what is there
  struct stat st = {};
  bool made = false;  // an empty file made here, where a link led to nowhere
  int file = -1;      // the file (see OpenPlace), when it was opened
  // A link at the path's own name that was followed: its folder and its
  // own identity.
  int linkDir = -1;
  std::string linkName;
  struct stat link = {};
};

// What ResolveSettled gives for a link that is not followed (see
// TrustedLink).
constexpr int kForeignLinkCode = -1;

// Resolves path for a writer: the kernel follows a link at its name, once
// TrustedLink allows, and the opened file says where it is. make: a link
// to nowhere gets an empty file where it leads. open: the file found is
// opened ((*r)->file). Looked at again while the folder changes under it.
// 0, kForeignLinkCode, or errno.
int ResolveSettled(const std::string& path, bool make, bool open, std::unique_ptr<TResolved>* r);

}  // namespace gds

#endif  // CONVERT_SYSTEM_POSIX_H_
