// The POSIX half of the system layer: looking at files, the open file
// (TSystemFile), and folders' listings. The rest of the half is in files
// named for their concern (resolve-, shared_file-, replace-, desktop-posix.cc),
// through the calls of system-linux.h where only Linux has them.
#include "convert/system-posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "convert/system.h"
#include "convert/system_primitives.h"

namespace gds {

namespace {

// One number per time, so that times compare directly: 2 s and 5 ns give 2000000005. The cast
// comes before the multiplication, which would overflow a 32-bit time_t.
std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

std::string Reason(int err) { return std::strerror(err); }

// Pipes, sockets and links themselves fall through to kOther. A link shows up here only if the
// mode came from a call that does not follow links.
TFileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return TFileKind::kRegular;
  if (S_ISDIR(mode)) return TFileKind::kFolder;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return TFileKind::kDevice;
  return TFileKind::kOther;
}

// Volume and index together identify the file, as in SameInode; neither does alone.
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.kind = KindOf(st.st_mode);
  info.volume = static_cast<std::uint64_t>(st.st_dev);
  info.index = static_cast<std::uint64_t>(st.st_ino);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = Nanoseconds(st.st_mtim);
  info.changed = Nanoseconds(st.st_ctim);
  return info;
}

// Inode numbers are unique only within one device, so both must match. Two hard links to one file
// compare equal.
bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Only gathers the facts; Trusted and TrustedLink judge them. For a file of user 1000 in a
// root-owned folder of mode 1777, with user 1000 running, userOwnsFile, rootOwnsFolder,
// folderSticky and othersWriteFolder are true and the rest false.
TOwners OwnersOf(const struct stat& file, const struct stat& folder) {
  // Read once for the whole run, so a later change of the effective user would not be seen.
  static const uid_t me = geteuid();
  TOwners owners;
  owners.userOwnsFile = file.st_uid == me;
  owners.folderOwnerOwnsFile = file.st_uid == folder.st_uid;
  owners.userOwnsFolder = folder.st_uid == me;
  owners.rootOwnsFolder = folder.st_uid == 0;
  owners.userGivesOwners = me == 0;
  owners.folderSticky = (folder.st_mode & S_ISVTX) != 0;
  // A group's shared folder too, as the kernel's fs.protected_regular=2 has it.
  owners.othersWriteFolder = (folder.st_mode & (S_IWOTH | S_IWGRP)) != 0;
  return owners;
}

// The folder is looked at through its descriptor, so the answer concerns the folder held open,
// whatever its path leads to by now. If it cannot be looked at, the answer is false.
bool TrustedIn(const struct stat& file, int dir) {
  struct stat folder;
  return fstat(dir, &folder) == 0 && Trusted(OwnersOf(file, folder));
}

bool TrustedLinkIn(const struct stat& link, int dir) {
  struct stat folder;
  return fstat(dir, &folder) == 0 && TrustedLink(OwnersOf(link, folder));
}

// True only for a file with more than one name in a folder that is both sticky and writable by its
// group or others: mode 1777 qualifies, 0775 does not.
bool LinkedInSharedFolder(const struct stat& file, int dir) {
  struct stat folder;
  if (file.st_nlink <= 1 || fstat(dir, &folder) != 0) return false;
  const TOwners owners = OwnersOf(file, folder);
  return owners.folderSticky && owners.othersWriteFolder;
}

// Sets *fd to -1, so a second call does nothing. Closing the same number twice could close an
// unrelated file that was given it in between.
void CloseIfOpen(int* fd) {
  if (*fd >= 0) close(std::exchange(*fd, -1));
}

// Follows links. Any failure gives kMissing, a denied permission too; *err tells them apart, and
// the other fields of *info are left as they were.
bool QueryFile(const std::string& path, FileInfo* info, std::string* err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    info->kind = TFileKind::kMissing;
    *err = Reason(errno);
    return false;
  }
  *info = InfoOf(st);
  return true;
}

bool QueryStandardOutput(FileInfo* info) {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return false;
  *info = InfoOf(st);
  return true;
}
// dir stays open and remains the caller's. False comes only before the first call of each, with
// errno telling why.
bool ListFolder(int dir,
                const std::function<void(const std::string& name, unsigned char type)>& each) {
  // Opened anew because dir may be an O_PATH descriptor, which cannot be listed, and so that the
  // listing has a read position of its own.
  const int listed = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listed >= 0 ? fdopendir(listed) : nullptr;
  if (!d) {
    // close may change errno, which the caller reads for the reason.
    const int code = errno;
    if (listed >= 0) close(listed);
    errno = code;
    return false;
  }
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") each(name, entry->d_type);
  }
  // Closes listed too, which fdopendir took over.
  closedir(d);
  return true;
}

namespace {

// Lists the folder at path with ListFolder; false, with the system's
// reason in *err, when it cannot be read.
bool ListFolderAt(
    const std::string& path,
    const std::function<void(int dir, const std::string& name, unsigned char type)>& each,
    std::string* err) {
  int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool listed = dir >= 0 && ListFolder(dir, [&](const std::string& name, unsigned char type) {
                        each(dir, name, type);
                      });
  // Taken before CloseIfOpen, whose close could overwrite errno.
  if (!listed) *err = Reason(errno);
  CloseIfOpen(&dir);
  return listed;
}

}  // namespace

bool ListFiles(const std::string& folder, std::vector<std::string>* names, std::string* err) {
  names->clear();
  const bool listed = ListFolderAt(
      folder,
      [&](int dir, const std::string& name, unsigned char type) {
        struct stat st;
        // The listing's type saves a stat for most entries. A link is followed: one to a folder is
        // left out, while a dangling one is kept, as fstatat fails on it.
        const bool isFolder =
            type == DT_DIR || ((type == DT_UNKNOWN || type == DT_LNK) &&
                               fstatat(dir, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode));
        if (!isFolder) names->push_back(name);
      },
      err);
  std::sort(names->begin(), names->end());
  return listed;
}

// Asks through the stream's descriptor, so the stamp is that of the opened file even if its path
// now leads elsewhere.
bool StampOf(std::FILE* file, TFileStamp* stamp) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return false;
  *stamp = TFileStamp::Of(InfoOf(st));
  return true;
}

std::FILE* OpenForReading(const std::string& path, TFileKind* kind, std::string* err,
                          TFileStamp* stamp) {
  // O_NONBLOCK, so that a pipe or device cannot hold the open up; it means
  // nothing to a regular file.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  // The file may exist and still not open, for want of permission, so its kind is asked by path.
  // The reason is stored first, since that stat may change errno.
  if (fd < 0) {
    *err = Reason(errno);
    *kind = stat(path.c_str(), &st) == 0 ? KindOf(st.st_mode) : TFileKind::kMissing;
    return nullptr;
  }
  // Judged from the descriptor, not the path, so what is checked is what will be read.
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    *kind = known ? KindOf(st.st_mode) : TFileKind::kOther;
    *err = Reason(*kind == TFileKind::kFolder ? EISDIR : EINVAL);
    close(fd);
    return nullptr;
  }
  *kind = TFileKind::kRegular;
  // Taken before any byte is read, so that a change during reading can show against a later stamp.
  // stamp may be null.
  if (stamp) *stamp = TFileStamp::Of(InfoOf(st));
  // On success the stream owns fd and fclose closes it; on failure fd is still ours to close.
  std::FILE* f = fdopen(fd, "rb");
  if (!f) {
    *err = Reason(errno);
    close(fd);
    return nullptr;
  }
  // The reader reads whole blocks of its own; stdio's buffer would only be
  // another copy.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// TSystemFile -------------------------------------------------------------

TSystemFile TSystemFile::StandardOutput() {
  TSystemFile f;
  f.handle_ = STDOUT_FILENO;
  return f;
}

bool TSystemFile::IsOpen() const { return handle_ >= 0; }

// Goes on until all of data is out: if write takes 4 of 10 bytes, *written grows by 4 and the next
// round offers the other 6. *written is added to, never reset, so after a failure it still counts
// what went out.
bool WriteHandle(std::intptr_t handle, const char* data, std::size_t size, std::uint64_t* written,
                 std::string* err, TWaitHooks* hooks) {
  while (size > 0) {
    const ssize_t n = write(static_cast<int>(handle), data, size);
    const int code = n < 0 ? errno : 0;
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      *written += static_cast<std::uint64_t>(n);
    }
    if (size == 0) break;
    // A signal cuts a blocked write short (a stalled pipe): with what it
    // wrote so far, or with EINTR. A full disk fails the write after.
    if (n > 0 || code == EINTR) {
      // A stop is asked about only after a short or interrupted write. Without hooks, writing
      // simply goes on.
      if (!(hooks && hooks->Stopped())) continue;
      *err = Reason(EINTR);
      return false;
    }
    *err = Reason(n < 0 ? code : EIO);
    // Reached on an error other than EINTR, or when write took nothing and gave no error, which is
    // reported as EIO.
    return false;
  }
  return true;
}

// pread leaves the file position alone. It may give fewer bytes than asked, and 0 stands for the
// end of the file as well as for an error.
std::size_t ReadHandleAt(std::intptr_t handle, std::uint64_t offset, char* data, std::size_t size) {
  ssize_t n = pread(static_cast<int>(handle), data, size, static_cast<off_t>(offset));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::uint64_t HandleSize(std::intptr_t handle) {
  struct stat st;
  return fstat(static_cast<int>(handle), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool SyncHandle(std::intptr_t handle, std::string* err) {
  // EINVAL means the descriptor is of a kind that cannot be synced, such as a pipe, and counts as
  // success.
  if (fdatasync(static_cast<int>(handle)) == 0 || errno == EINVAL) return true;
  *err = Reason(errno);
  return false;
}

bool CloseSystemHandle(std::intptr_t handle, std::string* err) {
  // On Linux the descriptor is already released when close gives EINTR; trying again could close
  // another file that got its number.
  if (close(static_cast<int>(handle)) == 0 || errno == EINTR) return true;
  *err = Reason(errno);
  return false;
}

// Unlike ListFiles, keeps folders and does not follow links: a link to a folder is listed as
// kOther. An entry whose status cannot be read is still listed by name.
bool ListEntries(const std::string& folder, std::vector<TFolderEntry>* entries, std::string* err) {
  entries->clear();
  const bool listed = ListFolderAt(
      folder,
      [&](int dir, const std::string& name, unsigned char) {
        TFolderEntry e;
        e.name = name;
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          e.info = InfoOf(st);
          if (S_ISLNK(st.st_mode)) e.info.kind = TFileKind::kOther;
        } else {
          e.info.kind = TFileKind::kOther;  // gone or hidden: not ours to judge
        }
        entries->push_back(std::move(e));
      },
      err);
  // readdir gives no useful order, so names are sorted by bytes: "B" comes before "a".
  std::sort(entries->begin(), entries->end(),
            [](const TFolderEntry& a, const TFolderEntry& b) { return a.name < b.name; });
  return listed;
}

// False also when nothing is at path or it cannot be looked at.
bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace gds
