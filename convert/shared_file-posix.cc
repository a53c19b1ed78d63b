// The shared file's place on POSIX systems: its lock (flock), its journal
// record (an extended attribute, or a hidden file beside it), and cutting
// it back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "convert/journal.h"
#include "convert/system-linux.h"
#include "convert/system-posix.h"
#include "convert/system.h"
#include "convert/system_primitives.h"

namespace gds {

namespace {

// The ways a file system says it keeps no locks.
bool NoLocks(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS; }

// Makes what changed in the folder dir reach the disk.
void SyncFolder(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The shared file in its folder, open (dir, see OpenFolderPlace), under
// its name there; locked with flock.
class TPosixSharedPlace : public TSharedPlace {
 public:
  TPosixSharedPlace(TSystemFile* file, int dir, std::string name, std::string folder)
      : TSharedPlace(file), dir_(dir), name_(std::move(name)), folder_(std::move(folder)) {}
  ~TPosixSharedPlace() override { close(dir_); }

  TLockTry TryLock(std::string* err) override {
    if (flock(Fd(), LOCK_EX | LOCK_NB) == 0) return TLockTry::kTaken;
    const int code = errno;
    if (code == EWOULDBLOCK || code == EINTR) return TLockTry::kBusy;
    *err = Reason(code);
    return NoLocks(code) ? TLockTry::kNoLocks : TLockTry::kFailed;
  }
  TLockHolder Holder() override {
    struct stat st;
    return fstat(Fd(), &st) == 0 ? FlockHolder(st) : TLockHolder();
  }
  bool StillNamed() override {
    struct stat held, named;
    return fstat(Fd(), &held) == 0 && held.st_nlink > 0 &&
           fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(held, named);
  }
  FileInfo Held() override {
    struct stat st;
    return fstat(Fd(), &st) == 0 ? InfoOf(st) : FileInfo{.kind = TFileKind::kRegular};
  }
  bool CutBack(std::uint64_t length) override {
    if (ftruncate(Fd(), static_cast<off_t>(length)) != 0) return false;
    fsync(Fd());  // cut back on disk before the record that says where to goes
    return true;
  }
  bool RemoveMade(bool locked) override {
    struct stat held;
    if (fstat(Fd(), &held) != 0) return false;
    if (locked) return unlinkat(dir_, name_.c_str(), 0) == 0;
    RemoveMadeFile(dir_, name_, held);
    return true;
  }
  TRecordRead ReadRecord(TRecordPlace where, std::string* text) override {
    if (where == TRecordPlace::kBeside) return ReadBeside(text);
    return ReadRecordAttribute(Fd(), text) ? TRecordRead::kFound : TRecordRead::kNone;
  }
  TRecordWrite WriteRecord(TRecordPlace where, const std::string& text, std::string* err) override {
    return where == TRecordPlace::kWithFile ? WriteAttribute(text, err) : WriteBeside(text, err);
  }
  bool RemoveRecord(TRecordPlace where, std::string* err) override {
    const int code =
        where == TRecordPlace::kWithFile ? RemoveRecordAttribute(Fd()) : RemoveBeside();
    if (code != 0) *err = Reason(code);
    return code == 0;
  }
  std::string BesidePath() const override { return folder_ + JournalFileName(name_); }

 private:
  int Fd() const { return static_cast<int>(file_->Handle()); }
  // Whether st, at the hidden record's name or opened there, may be a
  // record of this program's; else says what it is (stranger_).
  bool OwnRecord(const struct stat& st);
  TRecordRead ReadBeside(std::string* text);
  int RemoveBeside();
  TRecordWrite WriteAttribute(const std::string& text, std::string* err);
  TRecordWrite WriteBeside(const std::string& text, std::string* err);

  int dir_;
  std::string name_;
  std::string folder_;  // with its separator; empty: the current folder
  // The hidden record read or made, by identity: only that one is removed.
  struct stat beside_ = {};
  bool besideKnown_ = false;
};

bool TPosixSharedPlace::OwnRecord(const struct stat& st) {
  // Only a record of this user's, or of the file's owner, with no other
  // name: another user could plant one in a shared folder, or link
  // someone's file at its name.
  struct stat file;
  if (S_ISLNK(st.st_mode)) {
    stranger_ = TStranger::kLink;
  } else if (!S_ISREG(st.st_mode)) {
    stranger_ = TStranger::kNotRegular;
  } else if (fstat(Fd(), &file) != 0 || (st.st_uid != geteuid() && st.st_uid != file.st_uid)) {
    stranger_ = TStranger::kOtherUser;
  } else if (st.st_nlink != 1) {
    stranger_ = TStranger::kMoreNames;
  } else {
    return true;
  }
  return false;
}

TRecordRead TPosixSharedPlace::ReadBeside(std::string* text) {
  const std::string beside = JournalFileName(name_);
  struct stat named, st;
  if (fstatat(dir_, beside.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return TRecordRead::kNone;
  if (!OwnRecord(named)) return TRecordRead::kStranger;
  // Looked at again on what was opened: the name may have changed hands.
  const int record = openat(dir_, beside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (record < 0) {
    if (errno == ENOENT) return TRecordRead::kNone;
    stranger_ = errno == ELOOP ? TStranger::kLink : TStranger::kOtherUser;
    return TRecordRead::kStranger;
  }
  text->clear();
  if (fstat(record, &st) == 0 && OwnRecord(st)) {
    // A batch's record names each of its libraries: as long as it is.
    char block[65536];
    ssize_t n;
    while (text->size() < kJournalRecordMax && (n = read(record, block, sizeof block)) > 0) {
      text->append(block, static_cast<std::size_t>(n));
    }
  }
  close(record);
  if (stranger_ != TStranger::kNone) return TRecordRead::kStranger;
  beside_ = st;
  besideKnown_ = true;
  return TRecordRead::kFound;
}

int TPosixSharedPlace::RemoveBeside() {
  if (!std::exchange(besideKnown_, false)) return 0;
  // Whatever stands at the name now is removed only if it is the one
  // read or made.
  struct stat named;
  if (fstatat(dir_, JournalFileName(name_).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameInode(named, beside_)) {
    return 0;
  }
  return unlinkat(dir_, JournalFileName(name_).c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

TRecordWrite TPosixSharedPlace::WriteAttribute(const std::string& text, std::string* err) {
  // No extended attributes here (FAT, some tmpfs): kept beside instead.
  if (WriteRecordAttribute(Fd(), text) != 0) return TRecordWrite::kNotKeptThere;
  if (fsync(Fd()) == 0) return TRecordWrite::kWritten;
  *err = Reason(errno);
  RemoveRecordAttribute(Fd());
  return TRecordWrite::kFailed;
}

TRecordWrite TPosixSharedPlace::WriteBeside(const std::string& text, std::string* err) {
  // Made anew, never reused: whatever stands at the name (a link, a pipe,
  // someone's file linked there) is left alone, and the append refused.
  const std::string beside = JournalFileName(name_);
  const int record =
      openat(dir_, beside.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (record < 0) {
    struct stat st;
    if (errno == EEXIST && fstatat(dir_, beside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Even a file of this user's: this run did not make it.
      if (OwnRecord(st)) stranger_ = TStranger::kOtherFile;
      return TRecordWrite::kStranger;
    }
    *err = Reason(errno);
    return TRecordWrite::kFailed;
  }
  besideKnown_ = fstat(record, &beside_) == 0;
  std::size_t done = 0;
  for (ssize_t n;
       done < text.size() && (n = write(record, text.data() + done, text.size() - done)) > 0;) {
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == text.size();
  const int code = written ? (fsync(record) == 0 ? 0 : errno) : errno ? errno : EIO;
  close(record);
  if (code != 0) {
    *err = Reason(code);
    RemoveBeside();
    return TRecordWrite::kFailed;
  }
  SyncFolder(dir_);
  return TRecordWrite::kWritten;
}

// The regular file look (see OpenPlace) opened anew with flags, for
// writing only now that it is known for what it is; -1 with errno. Lines
// that could not be taken out again are not written: where the file
// system's own flags forbid it, read from what was opened (or, where it
// may not even be opened for writing, from what is opened to read them),
// -1 with *refused kAppendOnly or kImmutable.
int ReopenToAppend(int look, int flags, TFailureKind* refused) {
  const int fd = Reopen(look, flags);
  const int code = errno;
  const int read = fd >= 0 ? fd : code == EPERM ? Reopen(look, O_RDONLY | O_NONBLOCK) : -1;
  const TCutBackBar bar = read >= 0 ? CutBackBarOf(read) : TCutBackBar::kNone;
  if (read >= 0 && read != fd) close(read);
  if (bar == TCutBackBar::kNone) {
    errno = code;
    return fd;
  }
  if (fd >= 0) close(fd);
  *refused = bar == TCutBackBar::kAppendOnly ? TFailureKind::kTargetAppendOnly
                                             : TFailureKind::kTargetImmutable;
  return -1;
}

}  // namespace

std::unique_ptr<TSharedPlace> OpenSharedPlace(const std::string& path, TSystemFile* file,
                                              TSharedOpen* opened, std::string* err) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  std::unique_ptr<TResolved> r;
  const int code = ResolveSettled(path, /*make=*/true, /*open=*/true, &r);
  opened->folder = r->folder.empty() ? "." : r->folder;
  if (code == kForeignLinkCode) {
    opened->failure = TFailureKind::kTargetForeignLink;
    return nullptr;
  }
  if (code != 0) {
    opened->kind = TFileKind::kMissing;
    *err = Reason(code);
    return nullptr;
  }
  opened->made = r->made;
  int fd;
  if (!r->found) {
    fd = openat(r->dir, r->name.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) opened->again = true;  // made meanwhile
    opened->made = fd >= 0;
  } else if (!S_ISREG(r->st.st_mode)) {
    opened->kind = KindOf(r->st.st_mode);
    opened->failure = TFailureKind::kTargetNotRegular;
    *err = Reason(EINVAL);
    return nullptr;
  } else if (!TrustedIn(r->st, r->dir)) {
    opened->failure = TFailureKind::kTargetForeignFile;
    return nullptr;
  } else if (LinkedInSharedFolder(r->st, r->dir)) {
    opened->failure = TFailureKind::kTargetLinkedFile;
    return nullptr;
  } else {
    fd = ReopenToAppend(r->file, kFlags, &opened->failure);
    if (opened->failure != TFailureKind::kCannotOpenTarget) return nullptr;  // a flag forbids it
  }
  if (fd < 0) {
    if (!opened->again) *err = Reason(errno);
    if (r->made) RemoveMadeFile(r->dir, r->name, r->st);
    return nullptr;
  }
  *file = TSystemFile(fd);
  return std::make_unique<TPosixSharedPlace>(file, std::exchange(r->dir, -1), r->name, r->folder);
}

std::string SharedFileKeptChanging() { return Reason(EAGAIN); }
}  // namespace gds
