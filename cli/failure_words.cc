/*
 * Builds the English wording for failures and notices out of the structured values a run reports.
 * A failure's text is three fragments joined in a fixed order: the cause, the fate of the target,
 * and advice on what to do instead. The last two bring their own leading "; ", so an empty one
 * leaves no trace in the sentence. Names of files go through Printable and system error text
 * through Utf8FromSystemText before they are joined in. Nothing is kept between calls, and the
 * results carry neither the program's name nor a line end, which the caller adds.
 */
#include "cli/failure_words.h"

#include "convert/printable.h"
#include "convert/system.h"

namespace gds2txt {

using gds::Printable;

namespace {

// The results complete "is ..., not a library" and "it is ..., not a file", so each must read well
// after "is". A device at the target gives "it is a device, not a file".
const char* KindText(gds::TFileKind kind) {
  switch (kind) {
    case gds::TFileKind::kFolder:
      return "a folder";
    case gds::TFileKind::kDevice:
      return "a device";
    case gds::TFileKind::kOther:
      return "a pipe or socket";
    case gds::TFileKind::kMissing:  // not said of a missing file
      return "not a regular file";
    case gds::TFileKind::kRegular:
      return "not a regular file";
  }
  // The switch has no default, so a compiler that checks enum switches can point out a kind added
  // later without words. This return serves a value outside the list.
  return "not a regular file";
}

// What stands where the journal's hidden record goes.
const char* StrangerText(gds::TStranger stranger) {
  // The result stands between "is" and ", not a journal of its own" in the words of
  // kJournalInTheWay, so it must stay a noun phrase.
  switch (stranger) {
    case gds::TStranger::kLink:
      return "a symbolic link";
    case gds::TStranger::kNotRegular:
      return "a pipe, socket, device or folder";
    case gds::TStranger::kOtherUser:
      return "a file of another user";
    case gds::TStranger::kMoreNames:
      return "a file with another name too (a hard link)";
    // Both leave the switch for the general words below, which claim nothing about what the file
    // is.
    case gds::TStranger::kOtherFile:
    case gds::TStranger::kNone:
      break;
  }
  return "a file this program did not make";
}

// The lines a shared file holds (written: those this run writes).
std::string LayoutText(const gds::TLayout& layout, bool written) {
  // The trailing space lets the count join straight onto what follows: three columns give
  // "3-column " and then "3-column CSV".
  const std::string columns = std::to_string(layout.columns) + "-column ";
  switch (layout.lines) {
    case gds::TLineLayout::kAnki:
      return "Anki notes";
    case gds::TLineLayout::kCsv:
      return columns + "CSV";
    case gds::TLineLayout::kTabs:
      break;
  }
  // The format is looked at only for the lines this run writes. With three columns and tabs, a
  // Mnemosyne run writes "3-column Mnemosyne lines", while a file that already holds such lines is
  // described by its shape alone, as "3-column tab-separated lines".
  if (written && layout.format == gds::TFormatKind::kMnemosyne) return columns + "Mnemosyne lines";
  if (written) return "export lines (the word, a TAB, the rest)";
  return columns + "tab-separated lines";
}

// The names a failure's words use, printable.
struct TNames {
  // Converts every name once, before the kind is looked at, so that each case can be a plain
  // string expression. An empty target stands for standard output. The reason is the system's own
  // text, not a name, and so takes another conversion.
  explicit TNames(const gds::TFailure& f)
      : target(f.target.empty() ? kStandardOutputName : Printable(f.target)),
        folder(Printable(f.folder)),
        other(Printable(f.other)),
        reason(gds::Utf8FromSystemText(f.reason)) {}
  // Each kind may use only the names that its failure fills in; a new kind that words a field must
  // have that field set where the failure is made.
  std::string target, folder, other, reason;
};

// Why a dictionary folder at the target is not replaced.
std::string DictionaryText(const gds::TFailure& f, const TNames& n) {
  using R = gds::TDictionaryRefusal;
  // The result follows "cannot write into FOLDER: ", so "it" in these words is the dictionary
  // folder, and other names an entry, or the types for kOtherTypes.
  switch (f.dictionary) {
    case R::kLink:
      return "it is a symbolic link; refused, so that the link stays (use -d the folder it leads "
             "to)";
    case R::kPartUnreadable:
      return "cannot read " + n.other;
    case R::kNotWhole:
      return "its dictionary is not whole (.ifo, .idx and .dict); not replaced";
    case R::kForeignFile:
      return "it holds " + n.other + ", which is no part of a dictionary; not replaced";
    case R::kForeignEntry:
      return "it holds " + n.other + ", which is not a file of a dictionary; not replaced";
    case R::kIndexCut:
      return "its index is cut short; not replaced";
    case R::kIndexPastDefinitions:
      return "its index points past its definitions; not replaced";
    case R::kOtherDefinitions:
      return "it holds definitions of a kind other than phonetic and meaning; not replaced";
    case R::kOtherTypes:
      return "it holds definitions of the types " + n.other +
             ", not phonetic and meaning; not replaced";
    case R::kNone:
    case R::kCount:
      break;
  }
  // Also reached for kNone and kCount, which name no reason.
  return "not replaced";
}

// f.encoding is what the target already holds, and the lines of this run are the opposite. With
// kUtf8 and GBK the text says that the target holds UTF-8 and these lines are GBK; any other value
// gives the reverse, with the advice turned round from adding -u to leaving it out.
std::string EncodingText(const gds::TFailure& f, const TNames& n, std::string_view codePage) {
  // A string_view cannot be joined to a std::string with + in C++20, hence the copy.
  const std::string page(codePage);
  if (f.encoding == gds::TTextEncoding::kUtf8) {
    return n.target + " holds UTF-8 text and these lines are " + page +
           "; refused, so that it keeps one encoding (add -u, or write elsewhere with -d or "
           "without -a)";
  }
  return n.target + " holds text that is not UTF-8 (" + page +
         ") and these lines are UTF-8; refused, so that it keeps one encoding (leave out -u, or "
         "write elsewhere with -d or without -a)";
}

// What went wrong: one situation per kind. A flat table, long as the list of kinds.
// NOLINTNEXTLINE(readability-function-size)
std::string KindWords(const gds::TFailure& f, std::uint64_t entries, std::string_view codePage) {
  using K = gds::TFailureKind;
  const TNames n(f);
  // The caller puts the library's name and a colon before these words, so some cases take that
  // name as their subject: "a.gds: changed while it was being converted". Others are whole clauses
  // about the target or the folder.
  switch (f.kind) {
    case K::kSourceUnreadable:
      return "cannot read: " + n.reason;
    case K::kSourceNotRegular:
      // One operand must be a std::string: "is " and KindText's result are both char pointers,
      // which + cannot join.
      return std::string("is ") + KindText(f.fileKind) + ", not a library";
    case K::kNoLibraryInFolder:
      return "is a folder with no library (.gds) in it";
    case K::kSourceChanged:
      return "changed while it was being converted";
    case K::kTargetIsSource:
      return "its target is the file itself; refused, not overwritten";
    case K::kTargetHoldsSource:
      return "its target " + n.target + " holds the file itself; refused, not replaced";
    case K::kTargetIsOtherSource:
      return "its target " + n.target + " is " + n.other +
             ", a FILE of this command; refused, not overwritten";
    case K::kOutputIsSource:
      return "it is standard output too (input file is output file); refused";
    case K::kOutputIsOtherSource:
      return "standard output is " + n.other + ", a FILE of this command; refused, nothing written";
    case K::kTargetsCollide:
      return "its target " + n.target + " is the target of " + n.other +
             " too; refused, so that the first export stays";
    case K::kTargetNotRegular:
      return "cannot write " + n.target + ": it is " + KindText(f.fileKind) + ", not a file";
    case K::kTargetReadOnly:
      return "cannot replace " + n.target + ": it is read-only";
    case K::kTargetOtherOwner:
      return "cannot replace " + n.target +
             ": it belongs to another user, and replacing it would make it yours";
    case K::kFolderReadOnly:
      return "cannot write " + n.target + ": the folder " + n.folder + " takes no new file (" +
             n.reason + ")";
    case K::kFolderReadOnlyOverExport:
      // Differs from the case above only in its verb: here an export already stands at the target,
      // so it is a replacement that fails.
      return "cannot replace " + n.target + ": the folder " + n.folder + " takes no new file (" +
             n.reason + ")";
    case K::kFolderSticky:
      return "cannot replace " + n.target + ": in the folder " + n.folder +
             " only its owner may replace it";
    case K::kTargetForeignLink:
      return n.target + " is a link that belongs to another user, in a shared folder; refused, " +
             "not followed, nothing written";
    case K::kTargetForeignFile:
      return "cannot append to " + n.target +
             ": it belongs to another user, in a shared folder; refused, nothing written";
    case K::kTargetLinkedFile:
      return "cannot append to " + n.target +
             ": it has other names too (hard links), in a shared folder, where another user may "
             "have linked one of your own files there; refused, nothing written";
    case K::kTargetAppendOnly:
      return "cannot append to " + n.target +
             ": the file system marks it append-only (chattr +a), so the lines of a run that "
             "fails could not be taken out of it again; refused, nothing written";
    case K::kTargetImmutable:
      return "cannot append to " + n.target +
             ": the file system marks it immutable (chattr +i); refused, nothing written";
    case K::kJournalInTheWay:
      return "cannot append to " + n.target + ": " + n.other + ", where this program keeps the " +
             "journal of an append, is " + StrangerText(f.stranger) +
             ", not a journal of its own; it is left alone; refused, nothing written";
    case K::kTargetChanged:
      return "cannot put the export in place: " + n.target +
             " was made, replaced or moved by another program after it was checked; it is left " +
             "as that program made it";
    case K::kNoFileLocks:
      return n.folder + " does not support file locks";
    case K::kNoFileLocksAgain:
      return "not converted, as " + n.folder + " does not support file locks";
    case K::kCannotKeepJournal:
      return "cannot write " + n.target +
             ": cannot keep the journal of the append beside it: " + n.reason;
    case K::kTargetReplaced:
      return n.target + " was replaced or removed by another program while these lines were " +
             "written; they were not added, and " + n.target + " is left as that program made it";
    case K::kOtherEncoding:
      // The only kind besides kNoCodePage that needs the code page, which is why the name is
      // passed all the way down.
      return EncodingText(f, n, codePage);
    case K::kOtherLayout:
      // The two layouts are described from different sides, false for what the file holds and true
      // for what the run would add, so that the reader can compare them.
      return n.target + " holds " + LayoutText(f.held, false) + "; this run writes " +
             LayoutText(f.written, true) + "; refused, so that it keeps one kind of line " +
             "(write elsewhere with -d or without -a)";
    case K::kNoHomeFolder:
      return "no desktop folder: there is no home folder (HOME is not set)";
    case K::kNoDesktop:
      return "no desktop folder: " + n.reason;
    case K::kFolderMissing:
      return "cannot write into " + n.folder + ": no such folder";
    case K::kFolderNotAFolder:
      return "cannot write into " + n.folder + ": not a folder";
    case K::kFolderUnusable:
    case K::kFolderUnlisted:
    case K::kPartUnopened:
      // The three kinds share their words, and the system's reason tells them apart.
      return "cannot write into " + n.folder + ": " + n.reason;
    case K::kFolderForeignLink:
      return "cannot write into " + n.folder + ": " + n.other +
             " is a link that belongs to another user, in a shared folder; refused, not followed, "
             "nothing written";
    case K::kDictionaryRefused:
      return "cannot write into " + n.folder + ": " + DictionaryText(f, n);
    case K::kDictionaryTooBig:
      return "cannot write " + n.target +
             ": the definitions take more than 4 GiB, which a StarDict index cannot address";
    case K::kNoFreeName:
      return "cannot write " + n.target + ": no free name for a new folder";
    case K::kNoCodePage:
      // The code page leads the sentence. The system's reason is preferred, with fixed words when
      // there is none, so the text never ends in a bare colon.
      return std::string(codePage) + ": " +
             (f.reason.empty() ? std::string("the system has no such code page") : n.reason);
    case K::kCannotOpenTarget:
    case K::kWriteFailed:
      return "cannot write " + n.target + ": " + n.reason;
    case K::kReadFailed:
      // The only use of entries: how far the run had come when the read failed.
      return "read error after " + std::to_string(entries) + " entries: " + n.reason;
    case K::kInterrupted:
      return "interrupted";
    case K::kNone:
    case K::kCount:
      break;
  }
  return "failed";
}

// What became of the target, the same for every kind.
std::string FateWords(const gds::TRunResult& run) {
  // An empty target is not renamed to standard output here, unlike in TNames; the fate of a
  // streamed run adds no words.
  const std::string target = Printable(run.failure.target);
  // Only three fates add words. The others return an empty string, either because the cause
  // already says enough or because they belong to a success.
  switch (run.fate) {
    case gds::TTargetFate::kUnchanged:
      return "; " + target + " is as it was";
    case gds::TTargetFate::kOthersWrote:
      return "; another program wrote to " + target +
             " meanwhile, so this run's lines could not be taken out of it";
    case gds::TTargetFate::kLeftover:
      // Names two files: the target, still in its former state, and the unfinished one that was
      // left and that the user may want to delete.
      return "; " + target + " is as it was; the unfinished export is left at " +
             Printable(run.leftover);
    case gds::TTargetFate::kUntouched:  // the words of the kind say enough
      return "";
    case gds::TTargetFate::kStreamed:  // what reached standard output is the reader's
      return "";
    case gds::TTargetFate::kMade:  // a success, which the summary line says
      return "";
    case gds::TTargetFate::kReplaced:
      return "";
    case gds::TTargetFate::kAppended:
      return "";
  }
  return "";
}

// What to do instead, where the kind leaves a way.
std::string_view Advice(gds::TFailureKind kind) {
  using K = gds::TFailureKind;
  // Unlike the switches above this one has a default, so a new kind gets no advice until it is
  // listed here, without any warning.
  switch (kind) {
    case K::kTargetOtherOwner:
    case K::kFolderReadOnly:
    case K::kFolderReadOnlyOverExport:
    case K::kFolderSticky:
      // -a is offered here because these kinds refuse to make or replace an export. The next group
      // refuses an append or a link, so it offers only another folder.
      return "; use -a, or -d another folder";
    case K::kTargetForeignLink:
    case K::kTargetForeignFile:
    case K::kTargetLinkedFile:
    case K::kFolderForeignLink:
    case K::kTargetAppendOnly:
    case K::kTargetImmutable:
    case K::kJournalInTheWay:
      return "; use -d another folder";
    case K::kNoFileLocks:
      return "; use -d with another folder";
    case K::kNoHomeFolder:
    case K::kNoDesktop:
      return "; use -d";
    default:
      return "";
  }
}

}  // namespace

// With kWriteFailed and kUnchanged on a.txt this gives "cannot write a.txt: REASON; a.txt is as it
// was". Advice comes last, after the reader knows what state the target is in.
std::string DescribeFailure(const gds::TRunResult& run, std::string_view codePage) {
  return KindWords(run.failure, run.entries, codePage) + FateWords(run) +
         std::string(Advice(run.failure.kind));
}

// A flat table, long as the list of notices.
// NOLINTNEXTLINE(readability-function-size)
std::string DescribeNotice(const gds::TNotice& notice, std::string_view codePage) {
  using K = gds::TNoticeKind;
  // Notices on an interrupted append begin with the target, as that is the file affected; the
  // others begin with the source.
  const std::string source = Printable(notice.source);
  const std::string target = notice.target.empty() ? kStandardOutputName : Printable(notice.target);
  // The meaning of count depends on the kind: bytes removed, a byte position, invalid bytes, or
  // the bytes present in a cut record.
  const std::string count = std::to_string(notice.count);
  switch (notice.kind) {
    case K::kEarlierHealed:
      return target + ": an earlier conversion was cut off; its " +
             gds::GroupedDigits(notice.count) + " bytes were removed";
    case K::kEarlierChangedSince:
      return target +
             ": an earlier conversion was cut off, but another program changed the file since; "
             "left as it is";
    case K::kEarlierNotOwn:
      // Here the count is a position in the target, not an amount, and nothing was removed.
      return target + ": an earlier conversion was cut off at byte " +
             gds::GroupedDigits(notice.count) +
             ", but what follows is not all its own (another program wrote after it, or its "
             "library changed or is gone); the file was left as it is";
    case K::kBytesReplaced:
      return source + ": " + count + " invalid " + std::string(codePage) +
             " bytes written as U+FFFD";
    case K::kOldDictionaryLeft:
      return source + ": warning: the old dictionary could not be removed; it is left at " +
             Printable(notice.other);
    case K::kHeaderShort:
      return source + ": warning: shorter than the " + std::to_string(gds::kHeaderSize) +
             "-byte header of a library; no entries";
    case K::kRecordCut:
      // A last record with 50 bytes present reads "(50 of N bytes)", where N is kRecordSize. The
      // record is still converted, so this is a warning and not a failure.
      return source + ": warning: the last record is cut short (" + count + " of " +
             std::to_string(gds::kRecordSize) + " bytes); converted as far as it goes";
    case K::kSameAsEarlier:
      return source + ": the same library as " + Printable(notice.other) + "; converted once";
    case K::kCount:
      break;
  }
  // A kind without words still names the file it is about.
  return source;
}

}  // namespace gds2txt
