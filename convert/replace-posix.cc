// The replacement's place on POSIX systems: the new file beside the one
// replaced and its commit, what the system says about replacing a file or
// a folder, and what runs leave under hidden names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convert/system-linux.h"
#include "convert/system-posix.h"
#include "convert/system.h"
#include "convert/system_primitives.h"

namespace gds {

namespace {

TReplaceProblem FolderProblem(int code) {
  return code == EACCES || code == EPERM || code == EROFS ? TReplaceProblem::kFolderReadOnly
                                                          : TReplaceProblem::kOther;
}

// What the system's refusal to let the user write a file (or folder) says.
void NoteRefusal(int code, TReplaceFacts* facts) {
  facts->reason = Reason(code);
  if (code == EACCES) {
    facts->readOnly = true;
  } else {
    facts->refused = FolderProblem(code);
  }
}

// Gives make one free temporary name after another until it takes one (0)
// or fails (errno). kNone, with the name in *taken, or the problem.
TReplaceProblem TakeFreeName(const std::function<int(const std::string&)>& make, std::string* taken,
                             std::string* err) {
  int code = EEXIST;
  WithFreeName([&](const std::string& name) {
    code = make(name);
    if (code == 0) *taken = name;
    return code == EEXIST ? TTry::kAgain : TTry::kDone;
  });
  if (code == 0) return TReplaceProblem::kNone;
  *err = Reason(code);
  return code == EEXIST ? TReplaceProblem::kOther : FolderProblem(code);
}

// The new file is unnamed (O_TMPFILE) where the file system allows, and
// else a temporary name of its own; a followed link's folder and identity
// are kept, as the link must still be there at commit.
class TPosixReplacePlace : public TReplacePlace {
 public:
  ~TPosixReplacePlace() override {
    CloseIfOpen(&dir_);
    CloseIfOpen(&linkDir_);
    CloseIfOpen(&held_);
  }
  TReplaceFacts Facts() override;
  TReplaceProblem Create(bool unnamed, TSystemFile* file, std::string* err) override;
  TReplaceProblem Commit(TSystemFile* file, std::string* err) override;
  bool Abandon(TSystemFile* file, std::string* leftover) override;

  int dir_ = -1;         // the folder (see OpenFolderPlace)
  struct stat st_ = {};  // the file replaced, as found
  int linkDir_ = -1;
  std::string linkName_;
  std::uint64_t linkIndex_ = 0;

 private:
  TReplaceProblem CommitNew(TSystemFile* file, std::string* err);
  void GiveOwnerAndMode(int fd);
  bool StillAsChecked();
  // The new file held (flock) while it has a hidden name (see
  // RemoveAbandoned); fd's lock kept through a descriptor of its own while
  // the file's own is closed before the rename.
  static void Hold(int fd) { flock(fd, LOCK_EX | LOCK_NB); }
  void KeepHold(int fd) {
    CloseIfOpen(&held_);
    if (!temp_.empty()) held_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
  std::string temp_;  // the new file's name in the folder, once it has one
  bool unnamed_ = false;
  int held_ = -1;
};

TReplaceFacts TPosixReplacePlace::Facts() {
  TReplaceFacts facts;
  if (faccessat(dir_, name.c_str(), W_OK, AT_EACCESS) != 0) {
    NoteRefusal(errno, &facts);
    return facts;
  }
  struct stat folder = {};
  fstat(dir_, &folder);
  facts.owners = OwnersOf(st_, folder);
  return facts;
}

TReplaceProblem TPosixReplacePlace::Create(bool unnamed, TSystemFile* file, std::string* err) {
  if (unnamed) {
    const int fd = OpenUnnamed(dir_);
    if (fd >= 0) {
      unnamed_ = true;
      *file = TSystemFile(fd);
      return TReplaceProblem::kNone;
    }
    if (!NoUnnamedFiles(errno)) {
      *err = Reason(errno);
      return FolderProblem(errno);
    }
  }
  return TakeFreeName(
      [&](const std::string& name) {
        const int fd = openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        Hold(fd);
        *file = TSystemFile(fd);
        return 0;
      },
      &temp_, err);
}

TReplaceProblem TPosixReplacePlace::Commit(TSystemFile* file, std::string* err) {
  using P = TReplaceProblem;
  if (!exists) return CommitNew(file, err);
  const int fd = static_cast<int>(file->Handle());
  if (!placeholder) GiveOwnerAndMode(fd);
  if (unnamed_) {
    // A name of its own first: an unnamed file cannot replace another.
    // Held from before it has one, so that no other run takes it for
    // abandoned.
    Hold(fd);
    const P named = TakeFreeName(
        [&](const std::string& name) { return NameUnnamed(fd, dir_, name); }, &temp_, err);
    if (named != P::kNone) return named;
  }
  KeepHold(fd);
  if (!file->Close(err)) return P::kOther;
  if (!StillAsChecked()) return P::kChanged;
  if (renameat(dir_, temp_.c_str(), dir_, name.c_str()) != 0) {
    *err = Reason(errno);
    return FolderProblem(errno);
  }
  CloseIfOpen(&held_);
  temp_.clear();
  unnamed_ = false;
  placeholder = false;
  return P::kNone;
}

// A new name: taken only while it is free, so that nothing another program
// (or another spelling, where case is not told apart) put there meanwhile
// is lost.
TReplaceProblem TPosixReplacePlace::CommitNew(TSystemFile* file, std::string* err) {
  using P = TReplaceProblem;
  const int fd = static_cast<int>(file->Handle());
  if (!unnamed_) KeepHold(fd);
  if (!unnamed_ && !file->Close(err)) return P::kOther;
  const int code = unnamed_ ? NameUnnamed(fd, dir_, name) : RenameNoReplace(dir_, temp_, name);
  CloseIfOpen(&held_);
  if (code != 0) {
    *err = Reason(code);
    return code == EEXIST ? P::kChanged : FolderProblem(code);
  }
  temp_.clear();
  if (!std::exchange(unnamed_, false)) return P::kNone;
  struct stat made;
  const bool known = fstat(fd, &made) == 0;
  if (file->Close(err)) return P::kNone;
  // Not whole: not to be taken for the export. It holds what was written,
  // so it is known by its identity alone.
  struct stat now;
  if (known && fstatat(dir_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameInode(now, made)) {
    unlinkat(dir_, name.c_str(), 0);
  }
  return P::kOther;
}

void TPosixReplacePlace::GiveOwnerAndMode(int fd) {
  // Owner and group where the user may give them (root may), then the
  // permission bits, which a change of owner may have cleared.
  struct stat made;
  if (fstat(fd, &made) == 0 && (made.st_uid != st_.st_uid || made.st_gid != st_.st_gid)) {
    if (fchown(fd, st_.st_uid, st_.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), st_.st_gid) != 0) {
      // Not the user's to give: the file stays the user's own.
    }
  }
  const mode_t mode = st_.st_mode & 07777;
  if (fstat(fd, &made) != 0 || (made.st_mode & 07777) != mode) fchmod(fd, mode);
}

// Whether the name still names the file checked, and the link that led to
// it is still the one followed.
bool TPosixReplacePlace::StillAsChecked() {
  struct stat named, link;
  if (LookNow(dir_, name, &named) != 0 || !SameState(InfoOf(named), replaced)) return false;
  return linkDir_ < 0 ||
         (fstatat(linkDir_, linkName_.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode) && static_cast<std::uint64_t>(link.st_ino) == linkIndex_);
}

bool TPosixReplacePlace::Abandon(TSystemFile* file, std::string* leftover) {
  std::string ignored;
  file->Close(&ignored);  // an unnamed file goes with it
  bool removed = true;
  if (!temp_.empty() && unlinkat(dir_, temp_.c_str(), 0) != 0 && errno != ENOENT) {
    removed = false;
    if (leftover) *leftover = folder + temp_;
  }
  CloseIfOpen(&held_);
  temp_.clear();
  // The empty file made where a link led goes too.
  if (std::exchange(placeholder, false) && dir_ >= 0) RemoveMadeFile(dir_, name, st_);
  return removed;
}

}  // namespace

std::unique_ptr<TReplacePlace> FindReplacePlace(const std::string& path, TReplaceProblem* problem,
                                                std::string* err) {
  auto place = std::make_unique<TPosixReplacePlace>();
  std::unique_ptr<TResolved> r;
  const int code = ResolveSettled(path, /*make=*/true, /*open=*/false, &r);
  place->folder = r->folder;
  place->name = r->name;
  if (code != 0) {
    if (code != kForeignLinkCode) *err = Reason(code);
    *problem = code == kForeignLinkCode ? TReplaceProblem::kForeignLink : TReplaceProblem::kOther;
    return place;
  }
  place->exists = r->found;
  place->placeholder = r->made;
  if (r->found) place->replaced = InfoOf(r->st);
  place->st_ = r->st;
  place->dir_ = std::exchange(r->dir, -1);
  if (r->linkDir >= 0) {
    place->linkDir_ = std::exchange(r->linkDir, -1);
    place->linkName_ = r->linkName;
    place->linkIndex_ = static_cast<std::uint64_t>(r->link.st_ino);
  }
  return place;
}

bool FolderFacts(const std::string& path, const std::string& parent, TReplaceFacts* facts,
                 std::string* err) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *err = Reason(errno);
    return false;
  }
  const std::string folder = parent.empty() ? "." : parent;
  // Its files are removed and a new folder made beside it.
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    facts->reason = Reason(errno);
    facts->refused = FolderProblem(errno);
    return true;
  }
  if (faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    NoteRefusal(errno, facts);
    return true;
  }
  struct stat folderStat = {};
  stat(folder.c_str(), &folderStat);
  facts->owners = OwnersOf(st, folderStat);
  return true;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

// What runs leave under hidden names ---------------------------------------------
//
// A run holds a flock lock on each file or folder it makes under a hidden
// name, from before the name is given until the name goes: a kill lets it
// go with the run's descriptors, so what no run holds was abandoned.

bool TFolderClaim::Claim(const std::string& path) {
  Release();
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

void TFolderClaim::Release() {
  int fd = static_cast<int>(std::exchange(handle_, -1));
  CloseIfOpen(&fd);
}

namespace {

// Removes the abandoned folder name in dir (open at fd): its files, then
// it; nothing when it holds anything but this user's files.
void RemoveAbandonedFolder(int dir, const std::string& name, int fd) {
  std::vector<std::string> files;
  bool onlyFiles = true;
  const bool listed = ListFolder(fd, [&](const std::string& file, unsigned char) {
    struct stat st;
    onlyFiles = onlyFiles && fstatat(fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && st.st_uid == geteuid();
    files.push_back(file);
  });
  if (!listed || !onlyFiles) return;
  for (const std::string& file : files) unlinkat(fd, file.c_str(), 0);
  unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// Removes the file or folder name in dir when it is abandoned: the user's
// own, held by no run, and still at the name.
void RemoveIfAbandoned(int dir, const std::string& name) {
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st, named;
  const bool abandoned =
      fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
      (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(named, st);
  if (abandoned && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    unlinkat(dir, name.c_str(), 0);
  } else if (abandoned && S_ISDIR(st.st_mode)) {
    RemoveAbandonedFolder(dir, name, fd);
  }
  close(fd);
}

}  // namespace

void RemoveAbandoned(const std::string& folder) {
  int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  if (dir < 0 || !ListFolder(dir, [&](const std::string& name, unsigned char) {
        if (IsTemporaryName(name)) names.push_back(name);
      })) {
    CloseIfOpen(&dir);
    return;
  }
  for (const std::string& name : names) RemoveIfAbandoned(dir, name);
  close(dir);
}

bool SyncFolderAt(const std::string& folder, std::string* err) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (!synced) *err = Reason(errno);
  if (fd >= 0) close(fd);
  return synced;
}

void TakeModeOf(const std::string& model, const std::string& made) {
  struct stat st;
  if (lstat(model.c_str(), &st) != 0) return;
  if (geteuid() == 0 && lchown(made.c_str(), st.st_uid, st.st_gid) != 0) {
    (void)!lchown(made.c_str(), static_cast<uid_t>(-1), st.st_gid);
  }
  (void)!chmod(made.c_str(), st.st_mode & 07777);
}

}  // namespace gds
