// What each system gives the portable half of the system layer
// (system.cc): facts about files and folders, and the primitives the
// shared file and the replacement are built from. The POSIX and Windows
// files (*-posix.cc, *-win32.cc) supply them; system.cc holds the logic
// written once (temporary names, retries, the lock's polling, the journal,
// who may replace what), reaching them through the environment (env.h),
// which a test may replace. Nothing outside the system layer includes this header.
#ifndef CONVERT_SYSTEM_PRIMITIVES_H_
#define CONVERT_SYSTEM_PRIMITIVES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "convert/system.h"

namespace gds {

// The open file -------------------------------------------------------------

// The calls behind TSystemFile, by the system's own handle, for the
// system's environment (env.cc). WriteHandle adds what it wrote to
// *written, a failed write's part too.
bool WriteHandle(std::intptr_t handle, const char* data, std::size_t size, std::uint64_t* written,
                 std::string* err, TWaitHooks* hooks);
std::size_t ReadHandleAt(std::intptr_t handle, std::uint64_t offset, char* data, std::size_t size);
std::uint64_t HandleSize(std::intptr_t handle);
bool SyncHandle(std::intptr_t handle, std::string* err);
bool CloseSystemHandle(std::intptr_t handle, std::string* err);

// Retries ----------------------------------------------------------------

// What one try of a step that may have to be taken again came to.
enum class TTry { kDone, kAgain };

// Runs attempt until it is done, at most 100 times: enough for any race
// with other programs that still ends. False when it never was.
bool Retried(const std::function<TTry()>& attempt);

// Gives make one temporary name after another (see TemporaryName) until
// it is done with one (it took it, or failed for another reason than that
// the name is taken); false when 100 names were all taken.
bool WithFreeName(const std::function<TTry(const std::string& name)>& make);

// What the system says of replacing a file, as its calls find it; the
// system layer makes a TFailureKind of it (TReplacement).
enum class TReplaceProblem {
  kNone,
  kTargetReadOnly,    // the user may not write the file it replaces
  kTargetOtherOwner,  // it is another user's: replacing it would make it ours
  kFolderReadOnly,    // the folder takes no new file: *err
  kFolderSticky,      // a sticky folder: only the file's owner may replace it
  kForeignLink,       // a link that is not followed (see QueryTarget)
  kNotRegular,        // a folder, device or pipe: Replaced() says which
  // Not the file that was checked (expected), or at commit no longer the
  // one checked at Begin; or a new file's name was taken meanwhile
  // (another program, or another spelling of it in a folder that does
  // not tell case apart). Nothing is replaced.
  kChanged,
  kOther,  // *err
};

// Who may write what ---------------------------------------------------------

// Who owns a file and the folder it is in, where the system has owners
// that keep other users out (POSIX). Windows has none such: its ACLs are
// inherited, and every file there counts as the user's own.
struct TOwners {
  bool userOwnsFile = true;
  bool folderOwnerOwnsFile = false;
  bool userOwnsFolder = true;
  bool rootOwnsFolder = false;
  bool userGivesOwners = false;  // the user may give a file to anyone (root)
  bool folderSticky = false;     // only a file's owner may remove or rename it there
  // Users other than its owner may write the folder: anyone, or its group.
  bool othersWriteFolder = false;
};

// The kernel's fs.protected_regular rule, kept whatever the system's
// setting and at its strictest (2): in a sticky folder that others may
// write (such as /tmp, or a group's shared folder), a file is trusted only
// when it is the user's own or the folder owner's. Anyone else may have
// planted it there.
bool Trusted(const TOwners& owners);

// The same for a symbolic link, which is stricter than the kernel's
// fs.protected_symlinks: followed only when it is the user's own, or
// root's in a folder of root's (as /tmp is). A folder's owner other than
// root may have planted it there to lead another user's run into that
// user's own files.
bool TrustedLink(const TOwners& owners);

// What the system says about replacing a file (or a folder) whole.
struct TReplaceFacts {
  // The system's own refusal (kFolderReadOnly or kOther), with its reason.
  TReplaceProblem refused = TReplaceProblem::kNone;
  bool readOnly = false;  // the user may not write the file itself
  std::string reason;     // why, for refused or readOnly
  TOwners owners;
};

// Who may replace what: not a file the user may not write, nor another
// user's (replacing it would make it the user's), which in a sticky folder
// only its owner may. kNone, or the problem with its reason in *err.
TReplaceProblem MayReplace(const TReplaceFacts& facts, std::string* err);

// The shared file --------------------------------------------------------------

enum class TLockTry { kTaken, kBusy, kNoLocks, kFailed };

// Where a journal record is kept: with the file (Linux: an extended
// attribute; Windows: a stream of the file), or in a hidden file beside it
// where the file system keeps neither (see JournalFileName).
enum class TRecordPlace { kWithFile, kBeside };
// kStranger: something that is not a record of this program's stands at
// the hidden record's name (see TSharedPlace::Stranger); it is left alone.
enum class TRecordRead { kNone, kFound, kStranger };
enum class TRecordWrite { kWritten, kNotKeptThere, kFailed, kStranger };

// The system's hold on the shared file: its folder and name as the system
// reached them. file is the TSharedFile's own, open while it is held.
class TSharedPlace {
 public:
  explicit TSharedPlace(TSystemFile* file) : file_(file) {}
  virtual ~TSharedPlace() = default;
  TSharedPlace(const TSharedPlace&) = delete;
  TSharedPlace& operator=(const TSharedPlace&) = delete;

  // The lock, tried once without waiting; *err on kNoLocks and kFailed.
  virtual TLockTry TryLock(std::string* err) = 0;
  // Who holds the lock, where the system can tell.
  virtual TLockHolder Holder() = 0;
  // Whether the path still names the file held.
  virtual bool StillNamed() = 0;
  // The file as it is once locked; writes go to its end from then on.
  virtual FileInfo Held() = 0;
  // Cuts the file back to length, on disk when this returns true.
  virtual bool CutBack(std::uint64_t length) = 0;
  // Removes the file this writer made: while it holds the lock, as it is;
  // before, only while it is still empty. False when it cannot.
  virtual bool RemoveMade(bool locked) = 0;
  // The record kept at where: kFound, with its text; kNone; kStranger
  // when something at the hidden record's name is no record of this
  // user's (a link, a pipe, another user's file, a file with another name
  // too), which is then not read.
  virtual TRecordRead ReadRecord(TRecordPlace where, std::string* text) = 0;
  // Writes the record at where, on disk when this returns kWritten;
  // kNotKeptThere where the file system keeps no record there; kStranger
  // when something already stands at the hidden record's name (it is
  // made anew each time, never reused). Nothing of it is left when it
  // fails.
  virtual TRecordWrite WriteRecord(TRecordPlace where, const std::string& text,
                                   std::string* err) = 0;
  // Removes the record at where, the one read or written (not whatever
  // has its name now); true when there is none.
  virtual bool RemoveRecord(TRecordPlace where, std::string* err) = 0;
  // What stood at the hidden record's name, after kStranger.
  TStranger Stranger() const { return stranger_; }
  // The hidden record's path, for messages.
  virtual std::string BesidePath() const = 0;

 protected:
  TSystemFile* file_;
  TStranger stranger_ = TStranger::kNone;
};

// What opening the shared file came to, besides the place.
struct TSharedOpen {
  // Without a place: why (kTargetNotRegular, kTargetForeignLink,
  // kTargetForeignFile, kTargetLinkedFile, kTargetAppendOnly,
  // kTargetImmutable, kCannotOpenTarget with the system's reason), unless
  // the name changed under the look (again): look again.
  TFailureKind failure = TFailureKind::kCannotOpenTarget;
  bool again = false;
  bool made = false;  // the file was made for this open
  TFileKind kind = TFileKind::kRegular;
  std::string folder;  // the folder the file is in
};

// Opens path for the shared file into *file (see TSharedFile::Open), made
// when missing; null when it cannot (see TSharedOpen).
std::unique_ptr<TSharedPlace> OpenSharedPlace(const std::string& path, TSystemFile* file,
                                              TSharedOpen* opened, std::string* err);

// The reason given when the shared file kept changing under every look.
std::string SharedFileKeptChanging();

// The replacement --------------------------------------------------------------

// The system's hold on the place of a file to be replaced: its folder and
// name (through a link that is followed), and what is there.
class TReplacePlace {
 public:
  virtual ~TReplacePlace() = default;

  std::string folder;  // with its separator; empty: the current folder
  std::string name;
  bool exists = false;       // a file to replace
  bool placeholder = false;  // an empty file made where a link led, to be replaced
  FileInfo replaced;

  // What the system says about replacing the file that exists.
  virtual TReplaceFacts Facts() = 0;
  // Creates the new file beside it, unnamed where the system allows and
  // unnamed asks for it (see TReplacement): kNone, or kFolderReadOnly or
  // kOther with the system's reason.
  virtual TReplaceProblem Create(bool unnamed, TSystemFile* file, std::string* err) = 0;
  // Puts the new file in place (see TReplacement::Commit); file is closed.
  virtual TReplaceProblem Commit(TSystemFile* file, std::string* err) = 0;
  // Closes and removes the new file, and an empty file made where a link
  // led; false, with where it is in *leftover, when it cannot be removed.
  virtual bool Abandon(TSystemFile* file, std::string* leftover) = 0;
};

// Finds where a new file for path goes (see TReplacement::Begin). Never
// null: *problem kNone, or kForeignLink, or kOther with the reason in *err.
std::unique_ptr<TReplacePlace> FindReplacePlace(const std::string& path, TReplaceProblem* problem,
                                                std::string* err);

// What the system says about replacing the folder at path whole, in the
// folder parent; false, with the reason in *err, when it cannot look.
bool FolderFacts(const std::string& path, const std::string& parent, TReplaceFacts* facts,
                 std::string* err);

}  // namespace gds

#endif  // CONVERT_SYSTEM_PRIMITIVES_H_
