// The engine's one status: why a run, or a call of the system layer under
// it, did not happen or did not complete (TFailureKind), and what became of
// its target (TTargetFate). Every call that can fail reports a kind, from
// the system's calls up; the paths concerned and the system's own reason
// go with it (TFailure, conversion.h). The faces word each kind from a
// table of their own: the engine composes no sentence.
#ifndef CONVERT_FAILURE_H_
#define CONVERT_FAILURE_H_

namespace gds {

// Why a run did not happen or did not complete: one situation each. Each
// face words these for its own reader; the fields named after a kind are
// filled in for it.
enum class TFailureKind {
  kNone,
  kSourceUnreadable,     // cannot be examined, opened or listed: reason
  kSourceNotRegular,     // a device or pipe: fileKind
  kNoLibraryInFolder,    // a folder given as a source holds no .gds file
  kSourceChanged,        // another program changed the library while it was read
  kTargetIsSource,       // the target is the library itself
  kTargetHoldsSource,    // the target, a dictionary folder, holds the library itself
  kTargetIsOtherSource,  // the target is another library of the batch: other
  kOutputIsSource,       // standard output is the library itself
  kOutputIsOtherSource,  // standard output is another library of the batch: other
  kTargetsCollide,       // the same target as an earlier library of the batch: other
  kTargetNotRegular,     // a folder, device, pipe or device name at the target path: fileKind
  kTargetReadOnly,       // the user may not write the export it would replace
  kTargetOtherOwner,     // the export it would replace is another user's
  kFolderReadOnly,       // the folder takes no new file, and there is no export: folder, reason
  kFolderReadOnlyOverExport,  // the same, where there is an export to replace
  kFolderSticky,       // a sticky folder where only the export's owner may replace it: folder
  kTargetForeignLink,  // the target is a link of another user in a shared (sticky, world-writable)
                       // folder, which is not followed
  kTargetForeignFile,  // the shared file is another user's, in a shared folder: not appended to
  kTargetLinkedFile,   // the shared file has other names too (hard links), in a shared folder:
                       // not appended to
  kTargetAppendOnly,   // the shared file is append-only (chattr +a): its lines could not be
                       // taken back, so it is not appended to
  kTargetImmutable,    // the shared file is immutable (chattr +i): not appended to
  kJournalInTheWay,    // something that is no journal record of this program's (stranger) stands
                       // where the append's hidden record goes (other): left alone, not appended
  kTargetChanged,      // the export was made, replaced or moved by another program after it was
                       // checked (or its name taken by another spelling): nothing replaced
  kNoFileLocks,        // the shared file's folder takes no locks: folder, reason
  kNoFileLocksAgain,   // the same, found by an earlier library of the batch, whose failure
                       // said it: folder
  kCannotKeepJournal,  // the append's journal record cannot be kept beside the shared file,
                       // where its file system keeps none with the file: reason
  kOtherEncoding,      // the shared file holds text in the other encoding: encoding
  kOtherLayout,        // the shared file's lines are of another shape: held, written
  kTargetReplaced,     // another program replaced or removed the shared file during the run
  kNoHomeFolder,       // no desktop folder: there is no home folder to look in
  kNoDesktop,          // no desktop folder: reason
  kFolderMissing,      // the target folder is not there: folder
  kFolderNotAFolder,   // something else stands at the target folder's path: folder
  kFolderUnusable,     // the target folder cannot be made or examined: folder, reason
  kFolderForeignLink,  // a link on the way to the target folder is another user's, in a shared
                       // folder, and is not followed: folder, other (the link)
  kDictionaryRefused,  // the dictionary folder at the target is not replaced: folder, dictionary
                       // (why), other (what in it is at fault)
  kDictionaryTooBig,   // the definitions take more than a StarDict index can address
  kFolderUnlisted,     // the dictionary folder at the target cannot be listed: folder, reason
  kPartUnopened,       // a file of the dictionary folder at the target cannot be opened: folder,
                       // other (its name), reason
  kNoFreeName,         // no free name for a new hidden folder beside the target
  kNoCodePage,         // the system lacks the library's code page: reason, where it gives one
  kCannotOpenTarget,   // reason
  kWriteFailed,        // reason
  kReadFailed,         // reason, after entries
  kInterrupted,
  kCount,  // not a kind: how many there are
};

// What became of a run's target.
enum class TTargetFate {
  kUntouched,    // nothing was written to it: the run was refused, or failed, before
  kUnchanged,    // as it was: what was written is gone again, or the export was not replaced
  kOthersWrote,  // another program wrote to the shared file meanwhile (or, after a failed
                 // close, it could not be had again), so this run's lines stay in it
  kLeftover,     // as it was, but the unfinished new export could not be removed: leftover
  kStreamed,     // standard output, which keeps what went to it
  kMade,
  kReplaced,
  kAppended,
};

}  // namespace gds

#endif  // CONVERT_FAILURE_H_
