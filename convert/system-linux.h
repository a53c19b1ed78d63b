// The calls the POSIX files (*-posix.cc) make that only Linux has
// (O_PATH, O_TMPFILE, /proc, statx, renameat2, extended attributes), each
// with the POSIX fallback beside it where there is one. Another POSIX
// system would replace this half alone.
#ifndef CONVERT_SYSTEM_LINUX_H_
#define CONVERT_SYSTEM_LINUX_H_

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "convert/system.h"

namespace gds {

// A descriptor that only names a folder (name, relative to dir: AT_FDCWD
// or a descriptor), or -1 with errno.
int OpenFolderPlace(int dir, const std::string& name);
// The same for one name in dir that is a folder itself, no link at name
// followed: -1 with errno (ENOTDIR for a link).
int OpenFolderStep(int dir, const std::string& name);
// A descriptor that only names what is at name in dir; follow: through a
// link at name. -1 with errno.
int OpenPlace(int dir, const std::string& name, bool follow);
// The file fd names (see OpenPlace) opened anew with flags, or -1 with
// errno.
int Reopen(int fd, int flags);
// The absolute path the file fd names now: 0, EAGAIN where it has none
// (removed meanwhile), or errno.
int PlaceOf(int fd, std::string* path);

// What is at name in dir now (no link followed), asking the file system
// itself where it may keep a stale copy (FUSE, network file systems): a
// file that another name of the same file changed (another spelling in a
// folder that does not tell case apart) is seen as it is. 0, or -1 with
// errno.
int LookNow(int dir, const std::string& name, struct stat* st);

// A new file without a name in the folder dir, open for writing, or -1
// with errno (see NoUnnamedFiles).
int OpenUnnamed(int dir);
// Whether errno after OpenUnnamed says the file system makes no unnamed
// files, which it says in several ways.
bool NoUnnamedFiles(int code);
// Gives the unnamed file fd the name in dir, only while the name is free.
// 0, or errno (EEXIST: taken).
int NameUnnamed(int fd, int dir, const std::string& name);
// Renames from to to in dir, only while to is free. 0, or errno (EEXIST:
// taken).
int RenameNoReplace(int dir, const std::string& from, const std::string& to);

// The shared file's journal record in its extended attribute (where the
// file system keeps none, the caller keeps it in a hidden file beside).
// Read: false when there is none. Write and remove: 0, or errno; a record
// that is not there is removed.
bool ReadRecordAttribute(int fd, std::string* text);
int WriteRecordAttribute(int fd, const std::string& text);
int RemoveRecordAttribute(int fd);

// What the file system's own flags (chattr's) forbid of cutting the file
// open at fd back, read from what was opened: kNone where it has no such
// flags.
enum class TCutBackBar { kNone, kAppendOnly, kImmutable };
TCutBackBar CutBackBarOf(int fd);

// Who holds a flock lock on the file st, where the system can tell.
TLockHolder FlockHolder(const struct stat& st);

}  // namespace gds

#endif  // CONVERT_SYSTEM_LINUX_H_
