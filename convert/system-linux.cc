/*
 * Wraps the Linux calls by which files are held, looked at and named through descriptors rather
 * than paths. A place opened with O_PATH can be neither read nor written, so Reopen turns it into
 * a usable descriptor through its entry in /proc/self/fd, and PlaceOf reads the same entry for the
 * path. A new file goes through OpenUnnamed, is filled by the caller, and gets its name from
 * NameUnnamed. The journal record, the cut-back flags and the lock holder are likewise read from
 * the opened file or its status. Nothing is kept between calls.
 */
#include "convert/system-linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "convert/journal.h"

namespace gds {

namespace {

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// An empty name stands for dir itself, since openat would fail with ENOENT on an empty path.
// O_PATH needs no read permission on the folder.
int OpenFolderPlace(int dir, const std::string& name) {
  return openat(dir, name.empty() ? "." : name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int OpenFolderStep(int dir, const std::string& name) {
  return openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// With O_PATH, O_NOFOLLOW does not fail on a link: the descriptor then names the link itself.
int OpenPlace(int dir, const std::string& name, bool follow) {
  return openat(dir, name.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

// The /proc entry leads to the very file fd names, even if its path was renamed or replaced since.
// Permissions are checked anew for flags, and the caller must include O_CLOEXEC where it wants it.
int Reopen(int fd, int flags) { return open(DescriptorPath(fd).c_str(), flags); }

int PlaceOf(int fd, std::string* path) {
  char where[PATH_MAX + 1];
  const ssize_t n = readlink(DescriptorPath(fd).c_str(), where, PATH_MAX);
  if (n < 0) return errno;
  // Something without a path reads as text like "pipe:[4242]", which has no leading slash.
  if (n == 0 || where[0] != '/') return EAGAIN;
  // readlink writes no terminating zero, so the length comes from n.
  path->assign(where, static_cast<std::size_t>(n));
  return 0;
}

int LookNow(int dir, const std::string& name, struct stat* st) {
  struct statx x;
  if (statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &x) !=
      0) {
    return -1;
  }
  *st = {};
  // statx gives the device in two parts; makedev joins them so that st_dev compares equal to what
  // fstat gives. Fields not set here, such as st_atim and st_blocks, stay zero.
  st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st->st_ino = x.stx_ino;
  st->st_mode = x.stx_mode;
  st->st_nlink = x.stx_nlink;
  st->st_uid = x.stx_uid;
  st->st_gid = x.stx_gid;
  st->st_size = static_cast<off_t>(x.stx_size);
  st->st_mtim = {static_cast<time_t>(x.stx_mtime.tv_sec), x.stx_mtime.tv_nsec};
  st->st_ctim = {static_cast<time_t>(x.stx_ctime.tv_sec), x.stx_ctime.tv_nsec};
  return 0;
}

// O_EXCL is left out on purpose: with it the file could never be given a name. The umask still
// narrows 0666.
int OpenUnnamed(int dir) { return openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); }

// EISDIR comes from kernels that do not know O_TMPFILE and see a folder opened for writing. Other
// codes, such as ENOSPC or EACCES, are real failures.
bool NoUnnamedFiles(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

// linkat never replaces an existing name, so a taken name gives EEXIST on either way.
// AT_SYMLINK_FOLLOW is needed on the second, or the link in /proc itself would be what is linked.
int NameUnnamed(int fd, int dir, const std::string& name) {
  if (linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // Without the right to link a descriptor: through its name in /proc.
  if (linkat(AT_FDCWD, DescriptorPath(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  return errno;
}

int RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot promise it: looked at just before.
  struct stat st;
  // LookNow follows no link, so even a dangling link at to counts as taken.
  if (LookNow(dir, to, &st) == 0) return EEXIST;
  return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// Both names must exist, and they change places in one step. *err is set for kUnsupported as well
// as for kFailed.
TExchange ExchangeNames(const std::string& a, const std::string& b, std::string* err) {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
    return TExchange::kDone;
  }
  *err = std::strerror(errno);
  return errno == EINVAL || errno == ENOSYS ? TExchange::kUnsupported : TExchange::kFailed;
}

// An attribute that is there but empty gives true with an empty text; only a failed call gives
// false.
bool ReadRecordAttribute(int fd, std::string* text) {
  // Its size first: another run cannot change it meanwhile, as the file is
  // held.
  const ssize_t size = fgetxattr(fd, kJournalAttribute, nullptr, 0);
  if (size < 0) return false;
  text->assign(static_cast<std::size_t>(size), '\0');
  const ssize_t n = fgetxattr(fd, kJournalAttribute, text->data(), text->size());
  text->resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return n >= 0;
}

// Flags of 0 create the attribute or replace the one there.
int WriteRecordAttribute(int fd, const std::string& text) {
  return fsetxattr(fd, kJournalAttribute, text.data(), text.size(), 0) == 0 ? 0 : errno;
}

int RemoveRecordAttribute(int fd) {
  return fremovexattr(fd, kJournalAttribute) == 0 || errno == ENODATA ? 0 : errno;
}

TCutBackBar CutBackBarOf(int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return TCutBackBar::kNone;
  // Tested first, so a file with both flags set reports kImmutable.
  if (flags & FS_IMMUTABLE_FL) return TCutBackBar::kImmutable;
  return flags & FS_APPEND_FL ? TCutBackBar::kAppendOnly : TCutBackBar::kNone;
}

namespace {

// Whether process pid has the file st open. /proc/locks names the process
// that took a lock, which may have ended since, its descriptor kept by
// another (or its number taken by an unrelated program). Where its
// descriptors may not be looked at (another user's), the kernel's word is
// taken.
bool StillHolds(long pid, const struct stat& st) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  // A process that has ended gives ENOENT here, and so false.
  if (!dir) return errno == EACCES;
  bool holds = false;
  while (const struct dirent* entry = readdir(dir)) {
    struct stat open;
    // stat follows the entry to the open file itself, so a file renamed since still matches by
    // device and inode.
    if (entry->d_name[0] != '.' && stat((fds + "/" + entry->d_name).c_str(), &open) == 0 &&
        open.st_dev == st.st_dev && open.st_ino == st.st_ino) {
      holds = true;
      break;
    }
  }
  closedir(dir);
  return holds;
}

}  // namespace

// From /proc/locks; the holder's name from /proc/PID/comm.
TLockHolder FlockHolder(const struct stat& st) {
  TLockHolder holder;
  char place[64];
  // Written as /proc/locks writes it, device in hexadecimal and inode in decimal: device 259:2
  // with inode 131074 gives "103:02:131074".
  std::snprintf(place, sizeof place, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, type, advisory, mode, pid, where;
    fields >> number >> type >> advisory >> mode >> pid >> where;
    // "->" marks one that waits, as this program does.
    if (type != "FLOCK" || where != place) continue;
    holder.pid = std::atoll(pid.c_str());
    if (holder.pid <= 0 || holder.pid == getpid() || !StillHolds(holder.pid, st)) {
      // Reset before going on, because this may be the last matching line and a pid of 0 tells the
      // caller that no holder was found.
      holder.pid = 0;
      continue;
    }
    std::ifstream comm("/proc/" + pid + "/comm");
    std::getline(comm, holder.name);
    break;
  }
  return holder;
}

}  // namespace gds
