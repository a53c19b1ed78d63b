// The few questions the conversion asks the operating system, and the file
// operations it needs done the system's own way. The logic is written once
// in system.cc; each system supplies facts and primitives behind
// system_primitives.h, in files named for their concern and their system:
// system-, resolve-, shared_file-, replace- and desktop-posix.cc (with the
// Linux-only calls and their POSIX fallbacks in system-linux.cc), and
// system-, shared_file-, replace- and desktop-win32.cc. The engine reaches
// the system's calls under them through its environment (env.h).
//
// Paths are byte strings taken as they are. On POSIX they are taken to be
// UTF-8, as desktops write names (SystemTextFromUtf8 passes bytes through,
// so a name in another encoding is still reached by its bytes); on Windows
// they are in the process code page. The reasons the system gives for a
// failure are in the same encoding.
#ifndef CONVERT_SYSTEM_H_
#define CONVERT_SYSTEM_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/failure.h"

namespace gds {

// What stands at a path.
enum class TFileKind {
  kMissing,
  kRegular,
  kFolder,
  kDevice,  // a character or block device; on Windows also a reserved device name
  kOther,   // a pipe, a socket (a link, in a folder's listing)
};

struct FileInfo {
  TFileKind kind = TFileKind::kMissing;
  bool IsRegular() const { return kind == TFileKind::kRegular; }
  // Identity: equal for two paths that reach the same file (links, other
  // spellings). Device and inode on POSIX; volume serial and file index on
  // Windows.
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  // Times of the last change of its bytes and of anything about it, as the
  // system keeps them: with the identity, what tells a file checked once
  // from the one found later.
  std::int64_t modified = 0;
  std::int64_t changed = 0;
};

// Looks at the file that path names, following links. Returns false, with
// the system's reason in *err, when there is none (info->kind is then
// kMissing) or it cannot be examined.
bool QueryFile(const std::string& path, FileInfo* info, std::string* err);

// Looks at what standard output is; false when it is closed.
bool QueryStandardOutput(FileInfo* info);

// Looks at the file a target path leads to, as a writer of this program
// will find it: a link is followed only where the system allows and, in a
// sticky folder that others may write (such as /tmp), only a link of this
// user or the folder's owner, as the kernel's fs.protected_symlinks rule
// has it whatever the system's setting (kTargetForeignLink otherwise).
// kCannotOpenTarget, with *err, where the system refuses to follow it.
// info->kind kMissing: nothing there yet (a link to nowhere included).
TFailureKind QueryTarget(const std::string& path, FileInfo* info, std::string* err);

// Whether a and b are the same file in the same state: a file checked
// once and found again unchanged.
inline bool SameState(const FileInfo& a, const FileInfo& b) {
  return a.kind == b.kind && a.volume == b.volume && a.index == b.index && a.size == b.size &&
         a.modified == b.modified && a.changed == b.changed;
}

inline bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.volume == b.volume && a.index == b.index;
}

// The names in a folder that are not folders themselves, sorted by their
// bytes. False, with the system's reason in *err, when it cannot be read.
bool ListFiles(const std::string& folder, std::vector<std::string>* names, std::string* err);

// What tells whether an open file changed: its length and the time of its
// last change, as the system keeps them.
struct TFileStamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  // When the file last changed in any way: a tool that writes and then
  // sets the modification time back cannot set this one.
  std::int64_t changed = 0;
  // The file's identity, as in FileInfo.
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const TFileStamp&) const = default;

  // The stamp of a file as a look at it found it, where the system's look
  // tells all of it (POSIX; Windows keeps the time of any change apart).
  static TFileStamp Of(const FileInfo& info) {
    return {.size = info.size,
            .modified = info.modified,
            .changed = info.changed,
            .volume = info.volume,
            .index = info.index};
  }
};

// Opens a regular file for reading as raw bytes, without blocking on
// anything else (a pipe, a device). Returns null, with *kind set to what is
// there and the reason in *err, when it is not a readable regular file
// (kRegular or kMissing when the failure is of another sort). *stamp, if
// given: the file as it was opened (see TFileStamp).
std::FILE* OpenForReading(const std::string& path, TFileKind* kind, std::string* err,
                          TFileStamp* stamp = nullptr);

// The open file's stamp now.
bool StampOf(std::FILE* file, TFileStamp* stamp);

// Who holds a file's lock, where the system can tell: pid 0 when it
// cannot (Windows, or a holder in another namespace).
struct TLockHolder {
  std::int64_t pid = 0;
  std::string name;  // the program's name, as the system keeps it; may be empty
};

// What a call that may wait or block asks of its caller.
class TWaitHooks {
 public:
  virtual ~TWaitHooks() = default;
  // Whether to give up now: the user asked to stop.
  virtual bool Stopped() { return false; }
  // Another program holds the file at path; said once per wait.
  virtual void Waiting(const std::string& /*path*/, const TLockHolder& /*holder*/) {}
  // Called about every 50 ms while waiting.
  virtual void StillWaiting() {}
};

// A file open for writing through the system's own calls, so that every
// failure comes with the system's own reason. Closed when it goes, unless
// it is standard output.
class TSystemFile {
 public:
  TSystemFile() = default;
  // Takes over handle, the system's own (a descriptor, a HANDLE), to close.
  explicit TSystemFile(std::intptr_t handle) : handle_(handle), owned_(true) {}
  ~TSystemFile() {
    std::string ignored;
    Close(&ignored);
  }
  TSystemFile(TSystemFile&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)),
        owned_(std::exchange(other.owned_, false)),
        written_(std::exchange(other.written_, 0)) {}
  TSystemFile& operator=(TSystemFile&& other) noexcept {
    if (this != &other) {
      std::string ignored;
      Close(&ignored);
      handle_ = std::exchange(other.handle_, -1);
      owned_ = std::exchange(other.owned_, false);
      written_ = std::exchange(other.written_, 0);
    }
    return *this;
  }
  TSystemFile(const TSystemFile&) = delete;
  TSystemFile& operator=(const TSystemFile&) = delete;

  static TSystemFile StandardOutput();

  bool IsOpen() const;
  // The system's own handle, for the system layer's calls.
  std::intptr_t Handle() const { return handle_; }
  // Writes all of data. A write that a signal interrupts (Windows: that
  // the console's Ctrl-C cancels) fails when hooks say to stop, and is
  // taken up again otherwise.
  bool Write(const char* data, std::size_t size, std::string* err, TWaitHooks* hooks = nullptr);
  // Bytes written through this handle so far, a failed write's part too.
  std::uint64_t Written() const { return written_; }
  // Up to size bytes from offset, without moving where writes go; the
  // number read, 0 at the end or on any failure.
  std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size);
  // The same, read after read until size bytes are had or the file ends (a
  // read may give fewer than asked); the number read.
  std::size_t ReadFully(std::uint64_t offset, char* data, std::size_t size);
  // The file's length now; 0 when it cannot be told.
  std::uint64_t Size();
  // Brings what was written to the disk; false, with the system's reason,
  // when it cannot (what cannot be synced, such as a pipe, counts as done).
  bool Sync(std::string* err);
  bool Close(std::string* err);

 private:
  friend class TSharedFile;  // counts a file taken again as written
  std::intptr_t handle_ = -1;
  bool owned_ = false;
  std::uint64_t written_ = 0;
};

class TSharedPlace;
class TReplacePlace;
enum class TReplaceProblem;  // system_primitives.h
struct TJournalRecord;

// What stands at the name of the hidden file that holds an append's
// journal record, where it is no record of this program's: it is left
// alone, and the append refused.
enum class TStranger {
  kNone,
  kLink,        // a symbolic link
  kNotRegular,  // a pipe, socket, device or folder
  kOtherUser,   // a file of another user than this one or the shared file's owner
  kMoreNames,   // a file with another name too (a hard link)
  kOtherFile,   // a file made by another program after the run looked
};

// What an append tells the journal of itself, so that a later run can
// tell the bytes it wrote from another program's (see journal.h).
struct TAppendJournal {
  // This append's writer, described for the record, where the file is
  // length bytes long when the append begins. Opaque to the system layer.
  std::function<std::string(std::uint64_t length)> describe;
  // Of the bytes of file from offset from to its end, left by an earlier
  // append that was cut off, described as writer: true when they are all
  // that append's own, *keep then where the whole libraries it wrote end
  // (what comes after is the beginning of the one it was cut off in);
  // false where they are not, or cannot be told for its own, *keep then
  // where the part that cannot be told begins.
  std::function<bool(const std::string& writer, TSystemFile& file, std::uint64_t from,
                     std::uint64_t* keep)>
      wrote;
};

// The shared export file, held by one writer at a time: other programs
// that open it the same way wait until it is let go. Writes go to its end.
class TSharedFile {
 public:
  TSharedFile();
  ~TSharedFile();
  TSharedFile(const TSharedFile&) = delete;
  TSharedFile& operator=(const TSharedFile&) = delete;

  // Opens path (a symbolic link: the file it leads to, as the system
  // resolves it, made there if missing, as the shell's >> does), creating
  // it when it is missing, and waits for the lock; then it is the same
  // file that path names. Size() is its length once held. A file made
  // here is removed again when this fails. *folder: the folder the file
  // is in.
  // journal: what this append tells its journal (none: a later run cannot
  // tell its bytes, and leaves them).
  //
  // kNone, or why not:
  // - kInterrupted: hooks said to stop while waiting;
  // - kTargetNotRegular: *kind says what is there;
  // - kTargetForeignLink: path is a link that is not followed (see
  //   QueryTarget);
  // - kTargetForeignFile: another user's file in a sticky folder that
  //   others may write, whose owner is not the folder's: not opened for
  //   writing, as the kernel's fs.protected_regular rule has it, whatever
  //   the system's setting;
  // - kTargetLinkedFile: a file with other names too (hard links) in such
  //   a folder: another user may have linked one of the user's own files
  //   there, which the user could not tell from the shared file;
  // - kNoFileLocks: the file system takes no locks (*err);
  // - kJournalInTheWay: something that is no record of this program's
  //   stands where the journal's hidden file goes: Stranger() says what,
  //   StrangerPath() where; left alone, and nothing written;
  // - kTargetAppendOnly, kTargetImmutable: the file system's flags (chattr
  //   +a, +i) forbid cutting the file back, so the lines of a run that
  //   fails could not be taken out again;
  // - kCannotKeepJournal: the file system keeps no journal record with the
  //   file, and the hidden file beside it cannot be made (*err);
  // - kCannotOpenTarget: *err says why.
  TFailureKind Open(const std::string& path, TWaitHooks* hooks, TFileKind* kind, std::string* err,
                    std::string* folder = nullptr, const TAppendJournal* journal = nullptr);

  TSystemFile& File() { return file_; }
  // The file held, as it was when taken.
  const FileInfo& Held() const { return held_; }
  std::uint64_t Size() const { return size_; }

  // What Open found of an earlier append that was cut off (a kill, a
  // crash, a power cut) by the journal record it left: kHealed, the file
  // was cut back to where that append's last whole library ends (to where
  // it began, for one library; EarlierBytes() removed), as every byte after
  // it was that append's own; kChangedSince, another program changed the
  // file after the record was made (shorter than it, other bytes before
  // it, or another file now), so it is left as it is; kNotOwn, the bytes
  // from EarlierOffset() on (that append's whole libraries before it) are
  // not all that append's own, or cannot be told for its own (another
  // program wrote after them, its library is gone or changed), so the file
  // is left as it is. The record is gone either way.
  enum class TEarlier { kNone, kHealed, kChangedSince, kNotOwn };
  TEarlier Earlier() const { return earlier_; }
  std::uint64_t EarlierBytes() const { return earlierBytes_; }
  std::uint64_t EarlierOffset() const { return earlierOffset_; }

  // After kRecordInTheWay: what stands at the journal's name, and its path.
  TStranger Stranger() const { return stranger_; }
  const std::string& StrangerPath() const { return strangerPath_; }

  // Brings what was written to the disk; false, with the system's reason,
  // when it cannot. Called before Commit: a power cut after the record is
  // gone then keeps the lines, and one before finds the record.
  bool Sync(std::string* err);
  // Keeps what was written and lets the file go: kNone. Unless another
  // program replaced or removed the file meanwhile (where onlyNamed):
  // kTargetReplaced, and nothing is kept. Or the close fails (a network
  // file system's late write error): kWriteFailed, with *err, and what was
  // written is taken out again (*fate kUnchanged), or stays where it
  // cannot be (another program wrote after it, or the file could not be
  // had again: *fate kOthersWrote).
  TFailureKind Commit(std::string* err, TTargetFate* fate, bool onlyNamed = true);
  // Whether the file held is still the one its path names.
  bool StillNamed() const;
  // Takes out what this writer wrote, removing the file when this writer
  // made it, and lets it go. False when another program wrote to the file
  // meanwhile: it is then left as it is.
  bool Abandon();
  // Takes out what this writer wrote after length (a library of a batch
  // that failed), and keeps the file. False when another program wrote to
  // it meanwhile: it is then left as it is.
  bool TakeBackTo(std::uint64_t length);

 private:
  // One look at path: true when it is done (*result), false when the file
  // changed under the look (look again).
  bool TryOpen(const std::string& path, TWaitHooks* hooks, TFileKind* kind, std::string* err,
               std::string* folder, TFailureKind* result);
  TFailureKind WaitForLock(const std::string& path, TWaitHooks* hooks, std::string* err);
  // False when something else stands where the journal's record goes.
  bool Hold(const std::string& path, bool created);
  // Removes the file when this writer made it and nothing came before its
  // lines; false when it did not.
  bool RemoveOwnFile();
  // Takes out what a writer whose close failed wrote, end the length it
  // left, when the file is still as it left it; false when it is not, and
  // the lines stay.
  bool TakeOut(std::uint64_t end);
  // The journal: a record of the length the file had when taken, on disk
  // before the first byte of the append is (see journal.h). Heal reads a
  // record left by an append that was cut off and acts on it (earlier_).
  // False (and Record: kRecordInTheWay) when something else stands where
  // the record goes.
  bool Heal();
  // What a whole record found says of the file now, length now long.
  void Judge(const TJournalRecord& r, std::uint64_t now);
  std::uint64_t Fingerprint(std::uint64_t length);
  TFailureKind Record(std::string* err);
  void NoteStranger();
  bool Unrecord(std::string* err);
  TSystemFile file_;
  std::unique_ptr<TSharedPlace> place_;  // while the file is held
  std::string path_;                     // as named
  FileInfo held_;
  bool created_ = false;
  std::uint64_t size_ = 0;
  bool recorded_ = false;
  bool recordBeside_ = false;  // the record is in the hidden file
  TEarlier earlier_ = TEarlier::kNone;
  std::uint64_t earlierBytes_ = 0;
  std::uint64_t earlierOffset_ = 0;
  const TAppendJournal* journal_ = nullptr;  // while Open runs
  TStranger stranger_ = TStranger::kNone;
  std::string strangerPath_;
};

// A new file written beside the one it is to replace and put in its place
// only when complete. Until then it has no name where the system allows
// (Linux: O_TMPFILE; Windows: deleted when closed), so that nothing is left
// behind by a crash; elsewhere it is a short hidden name of its own.
class TReplacement {
 public:
  TReplacement();
  ~TReplacement();
  TReplacement(const TReplacement&) = delete;
  TReplacement& operator=(const TReplacement&) = delete;

  // Checks that path (through a symbolic link that is followed, the file
  // it leads to, so that the link stays; made there if it is missing) may
  // be replaced, and creates the new file. *folder: the folder it is in.
  // expected, when given: what a plan found there (kind kMissing:
  // nothing), which must still be there. unnamed false: a named file even
  // where an unnamed one could be had. kNone, or why not:
  // kTargetReadOnly, kTargetOtherOwner (replacing it would make it the
  // user's), kFolderReadOnly or kFolderReadOnlyOverExport (the folder takes
  // no new file: *err), kFolderSticky (only the file's owner may replace it
  // there), kTargetForeignLink, kTargetNotRegular (Replaced() says what is
  // there), kTargetChanged (not what was expected), kCannotOpenTarget (*err).
  TFailureKind Begin(const std::string& path, std::string* folder, std::string* err,
                     bool unnamed = true, const FileInfo* expected = nullptr);
  // Whether there is a file to replace, or the new one will be the first.
  bool Replacing() const;
  // What the new file will replace (kind kMissing: nothing).
  const FileInfo& Replaced() const;

  TSystemFile& File() { return file_; }

  // Puts the new file in place of the old one, with the old one's
  // permission bits (and owner and group, where the user may give them):
  // only while the name still names the file checked, or, for a new file,
  // while the name is free: kTargetChanged otherwise (another program, or
  // another spelling of the name in a folder that does not tell case
  // apart), and nothing is replaced. kWriteFailed, with *err, where the
  // system fails it; kFolderReadOnly(OverExport) where the folder refuses.
  TFailureKind Commit(std::string* err);
  // Removes the new file. False, with where it is in *leftover, when it
  // cannot be removed.
  bool Abandon(std::string* leftover);

 private:
  // Whether what Begin found may be replaced (see Begin).
  TReplaceProblem Check(const FileInfo* expected, std::string* err);
  // Whether what Begin found is what a plan found (see Begin).
  bool AsPlanned(const FileInfo& expected) const;
  TSystemFile file_;
  std::unique_ptr<TReplacePlace> place_;  // from Begin on
};

// A name in a folder and what it names, no link followed (a link is
// kOther).
struct TFolderEntry {
  std::string name;
  FileInfo info;
};

// Every name in a folder but "." and "..", sorted by their bytes. False,
// with the system's reason in *err, when it cannot be read.
bool ListEntries(const std::string& folder, std::vector<TFolderEntry>* entries, std::string* err);

// Whether path is a symbolic link (or, on Windows, another reparse point).
bool IsLink(const std::string& path);

// What replacing the folder at path whole, in the folder parent, allows,
// by the rules TReplacement::Begin has for a file: kNone,
// kTargetReadOnly, kTargetOtherOwner, kFolderSticky,
// kFolderReadOnlyOverExport (*err), kCannotOpenTarget (*err).
TFailureKind FolderReplaceable(const std::string& path, const std::string& parent,
                               std::string* err);

// Gives made the permission bits of model, and its owner and group where
// the user may give them.
void TakeModeOf(const std::string& model, const std::string& made);

// Swaps what two names in one folder name, in one step. kUnsupported where
// the file system (or the system) cannot.
enum class TExchange { kDone, kUnsupported, kFailed };
TExchange ExchangeNames(const std::string& a, const std::string& b, std::string* err);

// Removes a file; for clean-up, so failures are ignored.
void RemoveFile(const std::string& path);
// Gives what from names the name to (the same folder), in one step; and
// removes a folder that is empty. False, with the system's reason in *err.
bool MoveName(const std::string& from, const std::string& to, std::string* err);
bool RemoveEmptyFolder(const std::string& path, std::string* err);
// The path of a file from anywhere, joined to the current folder where it
// is relative: a later run may start elsewhere. path itself where that
// cannot be told.
std::string AbsolutePath(const std::string& path);
// Makes a new empty folder in parent (JoinPath's folder part, or empty)
// under a TemporaryName and suffix, *path; false, with the system's reason
// in *err (empty: no name was free), when it cannot.
bool MakeHiddenFolder(const std::string& parent, std::string_view suffix, std::string* path,
                      std::string* err);

// A short hidden name of the engine's own, for a file or folder made
// beside another whatever the length of that one's name: a dot, kDiskTag
// (journal.h), a hyphen and six random letters or digits.
std::string TemporaryName();
// Whether name is one TemporaryName gives.
bool IsTemporaryName(std::string_view name);

// A hold on a hidden folder a run made (a dictionary on its way): while it
// is held, no other run takes the folder for abandoned. Let go when it
// goes, or when the run ends however it ends.
class TFolderClaim {
 public:
  TFolderClaim() = default;
  ~TFolderClaim() { Release(); }
  TFolderClaim(const TFolderClaim&) = delete;
  TFolderClaim& operator=(const TFolderClaim&) = delete;
  // Claims the folder at path; false where it cannot be (it is then not
  // taken for abandoned either, as no run can claim it).
  bool Claim(const std::string& path);
  void Release();

 private:
  std::intptr_t handle_ = -1;
};

// Removes what runs of this user that were ended outright (a kill, a
// crash) left in folder under the engine's hidden names: files, and
// folders holding only files, that no living run holds (see TFolderClaim
// and TReplacement). Anything else is left alone: another user's, another
// name, a link, or what a run still holds.
void RemoveAbandoned(const std::string& folder);

// Brings a folder's names to the disk (a dictionary's folder, before it
// takes its name); false, with the system's reason, when it cannot.
bool SyncFolderAt(const std::string& folder, std::string* err);

// A key equal for two target paths that name, or will name once it is
// made, the same file. POSIX: the path; for a new file, the folder it will
// be made in (by identity: a symbolic link to nowhere leads on) and its
// name there. Windows: the path without case and without the trailing dots
// and spaces the system drops.
std::string PlaceKey(const std::string& path);

// Whether the system's text code page (on POSIX, the locale's character
// set) is a double-byte one such as GBK or Big5, whose lead bytes
// 0x81..0xFE may be followed by a trail byte equal to '\\'.
bool IsDoubleByteCodePage();

// Whether byte c starts a double-byte character in the system's code page.
bool IsLeadByte(unsigned char c);

// UTF-8 text (our string constants) in the system's path encoding, and
// back (for paths shown in a window or on a console).
std::string SystemTextFromUtf8(std::string_view utf8);
std::string Utf8FromSystemText(std::string_view text);

// Sets *folder to where the user's desktop folder belongs, whether or not
// it is there (EnsureFolder says). Returns kNone, or why there is none:
// kNoHomeFolder (POSIX: HOME is not set), kNoDesktop (the system's reason
// in *err). Looks only; creates nothing.
//
// POSIX: XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config), with $HOME expanded; $HOME/Desktop when none is set.
// Windows: the shell's desktop folder, as the shell names it unverified.
TFailureKind DesktopFolder(std::string* folder, std::string* err);

// Makes sure folder exists, creating it (one level, as a desktop session
// would) when it does not; with make false, only looks. Returns kNone, or
// why it cannot be written into: kFolderMissing (nothing there, with make
// false), kFolderNotAFolder, kFolderUnusable (the system's reason in
// *err), kFolderForeignLink (*err is the link's path); the caller names
// the folder. Every symbolic link on the way is followed as a link at the
// export's own name is: not at all, in a sticky folder that others may
// write (anyone, or its group), unless it is the user's own or root's in a
// folder of root's.
TFailureKind EnsureFolder(const std::string& folder, std::string* err, bool make = true);

}  // namespace gds

#endif  // CONVERT_SYSTEM_H_
