// The system layer's logic, written once for every system: temporary
// names, retries, the lock's polling, the journal of an append, and who may
// replace what. The systems supply facts and primitives
// (system_primitives.h).
#include "convert/system.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <utility>

#include "convert/env.h"
#include "convert/journal.h"
#include "convert/system_primitives.h"

namespace gds {

namespace {

constexpr int kAttempts = 100;
// The lock is polled rather than waited on, so that a window keeps
// answering and a stop is seen at once.
constexpr std::chrono::milliseconds kLockPoll(50);

}  // namespace

bool Retried(const std::function<TTry()>& attempt) {
  for (int i = 0; i < kAttempts; ++i) {
    if (attempt() == TTry::kDone) return true;
  }
  return false;
}

std::string TemporaryName() {
  // Letters of one case: a folder that does not tell case apart takes
  // every name as it is.
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 generator(
      std::random_device{}() ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string name = std::string(".") + kDiskTag + "-";
  for (int i = 0; i < 6; ++i) name += kChars[generator() % (sizeof kChars - 1)];
  return name;
}

bool IsTemporaryName(std::string_view name) {
  const std::string head = std::string(".") + kDiskTag + "-";
  if (name.size() != head.size() + 6 || !name.starts_with(head)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head.size()), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool WithFreeName(const std::function<TTry(const std::string& name)>& make) {
  return Retried([&] { return make(TemporaryName()); });
}

// Folders by name ------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// A path in the system's bytes for std::filesystem, which takes the
// system's bytes as they are on POSIX and wide text on Windows.
fs::path FsPath(const std::string& path) {
#ifdef _WIN32
  return fs::u8path(Utf8FromSystemText(path));
#else
  return path;
#endif
}

// True when ec is no error; else false, with its reason in *err.
bool Done(const std::error_code& ec, std::string* err) {
  if (ec) *err = ec.message();
  return !ec;
}

}  // namespace

bool MoveName(const std::string& from, const std::string& to, std::string* err) {
  std::error_code ec;
  fs::rename(FsPath(from), FsPath(to), ec);
  return Done(ec, err);
}

bool RemoveEmptyFolder(const std::string& path, std::string* err) {
  std::error_code ec;
  fs::remove(FsPath(path), ec);
  return Done(ec, err);
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(FsPath(path), ec);
  if (ec) return path;
#ifdef _WIN32
  const std::u8string utf8 = absolute.u8string();
  return SystemTextFromUtf8(std::string(utf8.begin(), utf8.end()));
#else
  return absolute.string();
#endif
}

bool MakeHiddenFolder(const std::string& parent, std::string_view suffix, std::string* path,
                      std::string* err) {
  std::error_code ec;
  const bool done = WithFreeName([&](const std::string& name) {
    *path = parent + name + std::string(suffix);
    // Neither made nor failed: the name is taken.
    return fs::create_directory(FsPath(*path), ec) || ec ? TTry::kDone : TTry::kAgain;
  });
  if (!done) {
    err->clear();
    return false;
  }
  return Done(ec, err);
}

// Who may write what -------------------------------------------------------------

bool Trusted(const TOwners& owners) {
  if (!owners.folderSticky || !owners.othersWriteFolder) return true;
  return owners.userOwnsFile || owners.folderOwnerOwnsFile;
}

bool TrustedLink(const TOwners& owners) {
  if (!owners.folderSticky || !owners.othersWriteFolder) return true;
  return owners.userOwnsFile || (owners.folderOwnerOwnsFile && owners.rootOwnsFolder);
}

TReplaceProblem MayReplace(const TReplaceFacts& facts, std::string* err) {
  using P = TReplaceProblem;
  if (facts.refused != P::kNone || facts.readOnly) {
    *err = facts.reason;
    return facts.refused != P::kNone ? facts.refused : P::kTargetReadOnly;
  }
  const TOwners& o = facts.owners;
  if (o.userOwnsFile || o.userGivesOwners) return P::kNone;
  return o.folderSticky && !o.userOwnsFolder ? P::kFolderSticky : P::kTargetOtherOwner;
}

namespace {

// The failure a problem of replacing a file is, where there is
// (exportThere) or is not a file to replace; otherwise where the system
// gave its own reason.
TFailureKind KindOf(TReplaceProblem problem, TFailureKind otherwise, bool exportThere) {
  using P = TReplaceProblem;
  switch (problem) {
    case P::kNone:
      return TFailureKind::kNone;
    case P::kTargetReadOnly:
      return TFailureKind::kTargetReadOnly;
    case P::kTargetOtherOwner:
      return TFailureKind::kTargetOtherOwner;
    case P::kFolderReadOnly:
      return exportThere ? TFailureKind::kFolderReadOnlyOverExport : TFailureKind::kFolderReadOnly;
    case P::kFolderSticky:
      return TFailureKind::kFolderSticky;
    case P::kForeignLink:
      return TFailureKind::kTargetForeignLink;
    case P::kNotRegular:
      return TFailureKind::kTargetNotRegular;
    case P::kChanged:
      return TFailureKind::kTargetChanged;
    case P::kOther:
      return otherwise;
  }
  return otherwise;
}

}  // namespace

TFailureKind FolderReplaceable(const std::string& path, const std::string& parent,
                               std::string* err) {
  TReplaceFacts facts;
  const TReplaceProblem problem =
      FolderFacts(path, parent, &facts, err) ? MayReplace(facts, err) : TReplaceProblem::kOther;
  return KindOf(problem, TFailureKind::kCannotOpenTarget, /*exportThere=*/true);
}

// TSystemFile ----------------------------------------------------------------------

bool TSystemFile::Write(const char* data, std::size_t size, std::string* err, TWaitHooks* hooks) {
  return Env().Write(handle_, data, size, &written_, err, hooks);
}

std::size_t TSystemFile::ReadAt(std::uint64_t offset, char* data, std::size_t size) {
  return Env().ReadAt(handle_, offset, data, size);
}

std::uint64_t TSystemFile::Size() { return Env().Size(handle_); }

bool TSystemFile::Sync(std::string* err) { return Env().Sync(handle_, err); }

bool TSystemFile::Close(std::string* err) {
  if (!IsOpen()) return true;
  const std::intptr_t handle = std::exchange(handle_, -1);
  return !std::exchange(owned_, false) || Env().Close(handle, err);
}

std::size_t TSystemFile::ReadFully(std::uint64_t offset, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = ReadAt(offset + got, data + got, size - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// TSharedFile ----------------------------------------------------------------------

TSharedFile::TSharedFile() = default;
TSharedFile::~TSharedFile() { Abandon(); }

TFailureKind TSharedFile::Open(const std::string& path, TWaitHooks* hooks, TFileKind* kind,
                               std::string* err, std::string* folder,
                               const TAppendJournal* journal) {
  *kind = TFileKind::kRegular;
  TFailureKind result = TFailureKind::kCannotOpenTarget;
  journal_ = journal;
  // Another writer may remove or replace the file while this one waits:
  // then it is opened again.
  const bool settled = Retried([&] {
    return TryOpen(path, hooks, kind, err, folder, &result) ? TTry::kDone : TTry::kAgain;
  });
  journal_ = nullptr;
  if (settled) return result;
  *err = SharedFileKeptChanging();
  return TFailureKind::kCannotOpenTarget;
}

bool TSharedFile::TryOpen(const std::string& path, TWaitHooks* hooks, TFileKind* kind,
                          std::string* err, std::string* folder, TFailureKind* result) {
  TSharedOpen opened;
  place_ = Env().OpenSharedPlace(path, &file_, &opened, err);
  *kind = opened.kind;
  if (folder) *folder = opened.folder;
  if (!place_) {
    *result = opened.failure;
    return !opened.again;
  }
  const bool made = opened.made;
  *result = WaitForLock(path, hooks, err);
  std::string ignored;
  if (*result != TFailureKind::kNone) {
    // A file made for this run goes again, whatever stops it.
    if (made) place_->RemoveMade(/*locked=*/false);
    file_.Close(&ignored);
    place_.reset();
    return true;
  }
  if (!place_->StillNamed()) {
    file_.Close(&ignored);  // the last writer removed or replaced it
    place_.reset();
    return false;
  }
  *result = Hold(path, made) ? Record(err) : TFailureKind::kJournalInTheWay;
  if (*result != TFailureKind::kNone) {
    if (*result == TFailureKind::kJournalInTheWay) NoteStranger();
    Abandon();  // a file made for this run goes again
  }
  return true;
}

void TSharedFile::NoteStranger() {
  stranger_ = place_->Stranger();
  strangerPath_ = place_->BesidePath();
}

TFailureKind TSharedFile::WaitForLock(const std::string& path, TWaitHooks* hooks,
                                      std::string* err) {
  for (bool said = false;;) {
    switch (place_->TryLock(err)) {
      case TLockTry::kTaken:
        return TFailureKind::kNone;
      case TLockTry::kNoLocks:
        return TFailureKind::kNoFileLocks;
      case TLockTry::kFailed:
        return TFailureKind::kCannotOpenTarget;
      case TLockTry::kBusy:
        break;
    }
    if (hooks && !std::exchange(said, true)) hooks->Waiting(path, place_->Holder());
    if (hooks && hooks->Stopped()) return TFailureKind::kInterrupted;
    Env().Pause(kLockPoll);
    if (hooks) hooks->StillWaiting();
  }
}

bool TSharedFile::Hold(const std::string& path, bool created) {
  path_ = path;
  held_ = place_->Held();
  created_ = created;
  earlier_ = TEarlier::kNone;
  earlierBytes_ = 0;
  earlierOffset_ = 0;
  const bool healed = Heal();
  size_ = file_.Size();
  held_.size = size_;
  return healed;
}

bool TSharedFile::Sync(std::string* err) { return !Durability().syncAtCommit || file_.Sync(err); }

bool TSharedFile::StillNamed() const { return place_ && place_->StillNamed(); }

TFailureKind TSharedFile::Commit(std::string* err, TTargetFate* fate, bool onlyNamed) {
  // Another program may have saved a new file under the name, or removed
  // it: the lines went into a file that is not the shared one any more.
  if (onlyNamed && !place_->StillNamed()) {
    Abandon();
    return TFailureKind::kTargetReplaced;
  }
  bool takenOut = true;
  if (!Unrecord(err)) {
    takenOut = Abandon();
  } else {
    const std::uint64_t end = file_.Size();
    const bool closed = file_.Close(err);
    place_.reset();
    if (closed) return TFailureKind::kNone;
    takenOut = TakeOut(end);
  }
  if (fate) *fate = takenOut ? TTargetFate::kUnchanged : TTargetFate::kOthersWrote;
  return TFailureKind::kWriteFailed;
}

bool TSharedFile::TakeOut(std::uint64_t end) {
  // The failed close let the file go: it is taken again to take this
  // writer's lines out, unless another writer came in between.
  TFileKind kind;
  std::string ignored;
  TSharedFile again;
  if (again.Open(path_, nullptr, &kind, &ignored) != TFailureKind::kNone || again.Size() != end ||
      !SameFile(again.held_, held_)) {
    return false;
  }
  again.created_ = created_;
  again.size_ = size_;
  again.file_.written_ = end - size_;
  return again.Abandon();
}

bool TSharedFile::Abandon() {
  if (!place_) return true;
  const std::uint64_t now = file_.Size();
  // Not this writer's alone: what is whose cannot be told.
  bool restored = now == size_ + file_.Written();
  if (restored && !RemoveOwnFile() && now != size_) restored = place_->CutBack(size_);
  std::string ignored;
  Unrecord(&ignored);
  file_.Close(&ignored);
  place_.reset();
  return restored;
}

bool TSharedFile::TakeBackTo(std::uint64_t length) {
  const std::uint64_t now = file_.Size();
  // Not this writer's alone: what is whose cannot be told.
  if (now != size_ + file_.Written() || length < size_) return false;
  if (now != length && !place_->CutBack(length)) return false;
  file_.written_ = length - size_;
  return true;
}

bool TSharedFile::RemoveOwnFile() {
  // Nothing came before this writer's lines: the file is its own. Removed
  // while the lock is held, so that a writer waiting for it finds its name
  // free and makes the file anew.
  if (!created_ || size_ != 0 || !place_->StillNamed()) return false;
  std::string ignored;
  Unrecord(&ignored);
  return place_->RemoveMade(/*locked=*/true);
}

// The journal ---------------------------------------------------------------------

bool TSharedFile::Heal() {
  if (!Durability().journal) return true;
  std::string text;
  TRecordRead read = place_->ReadRecord(TRecordPlace::kWithFile, &text);
  recordBeside_ = read != TRecordRead::kFound;
  if (recordBeside_) read = place_->ReadRecord(TRecordPlace::kBeside, &text);
  if (read == TRecordRead::kStranger) return false;
  if (read == TRecordRead::kNone) return true;
  recorded_ = true;
  TJournalRecord r;
  const std::uint64_t now = file_.Size();
  switch (DecodeJournalRecord(text, &r)) {
    case TRecordFound::kWhole:
      Judge(r, now);
      break;
    case TRecordFound::kOlder:
      // An older version's record, which cannot tell its bytes from another
      // program's.
      if (SameFile(held_, {.volume = r.volume, .index = r.index}) && now > r.length) {
        earlier_ = TEarlier::kNotOwn;
        earlierOffset_ = r.length;
      }
      break;
    case TRecordFound::kNone:
      break;
  }
  // A record cut short was being written when the append was cut off:
  // before its first byte.
  std::string ignored;
  Unrecord(&ignored);
  return true;
}

void TSharedFile::Judge(const TJournalRecord& r, std::uint64_t now) {
  // A record kept with the file went with it wherever it went (a copy
  // that kept it is another file); one kept beside it names it by its
  // bytes alone, as a stick mounted again may number its files anew.
  const bool sameFile = recordBeside_ || SameFile(held_, {.volume = r.volume, .index = r.index});
  if (!sameFile || now < r.length || Fingerprint(r.length) != r.print) {
    earlier_ = TEarlier::kChangedSince;
    return;
  }
  if (now == r.length) return;  // cut off before its first byte
  // Only bytes that append wrote are taken back: every one of them must
  // be what its writer writes. Its whole libraries stay.
  std::uint64_t keep = r.length;
  if (journal_ && journal_->wrote && journal_->wrote(r.writer, file_, r.length, &keep)) {
    if (keep == now) return;  // cut off between two libraries: nothing torn
    if (place_->CutBack(keep)) {
      earlier_ = TEarlier::kHealed;
      earlierBytes_ = now - keep;
      return;
    }
  }
  earlier_ = TEarlier::kNotOwn;
  earlierOffset_ = keep;
}

std::uint64_t TSharedFile::Fingerprint(std::uint64_t length) {
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(length, kFingerprintSpan)),
                    '\0');
  bytes.resize(file_.ReadFully(length - bytes.size(), bytes.data(), bytes.size()));
  return HashBytes(bytes);
}

TFailureKind TSharedFile::Record(std::string* err) {
  if (!Durability().journal) return TFailureKind::kNone;
  const std::string text = EncodeJournalRecord(
      {.length = size_,
       .volume = held_.volume,
       .index = held_.index,
       .print = Fingerprint(size_),
       .writer = journal_ && journal_->describe ? journal_->describe(size_) : std::string()});
  for (TRecordPlace where : {TRecordPlace::kWithFile, TRecordPlace::kBeside}) {
    recordBeside_ = where == TRecordPlace::kBeside;
    switch (place_->WriteRecord(where, text, err)) {
      case TRecordWrite::kWritten:
        recorded_ = true;
        return TFailureKind::kNone;
      case TRecordWrite::kStranger:
        return TFailureKind::kJournalInTheWay;
      case TRecordWrite::kFailed:
        return recordBeside_ ? TFailureKind::kCannotKeepJournal : TFailureKind::kCannotOpenTarget;
      case TRecordWrite::kNotKeptThere:
        break;
    }
  }
  return TFailureKind::kCannotOpenTarget;
}

bool TSharedFile::Unrecord(std::string* err) {
  if (!std::exchange(recorded_, false)) return true;
  return place_->RemoveRecord(recordBeside_ ? TRecordPlace::kBeside : TRecordPlace::kWithFile, err);
}

// TReplacement ---------------------------------------------------------------------

TReplacement::TReplacement() = default;
TReplacement::~TReplacement() { Abandon(nullptr); }

TFailureKind TReplacement::Begin(const std::string& path, std::string* folder, std::string* err,
                                 bool unnamed, const FileInfo* expected) {
  TReplaceProblem problem = TReplaceProblem::kNone;
  place_ = Env().FindReplacePlace(path, &problem, err);
  *folder = place_->folder.empty() ? "." : place_->folder;
  if (problem == TReplaceProblem::kNone) problem = Check(expected, err);
  if (problem == TReplaceProblem::kNone) problem = place_->Create(unnamed, &file_, err);
  return KindOf(problem, TFailureKind::kCannotOpenTarget, Replacing());
}

TReplaceProblem TReplacement::Check(const FileInfo* expected, std::string* err) {
  if (place_->exists && !place_->replaced.IsRegular()) return TReplaceProblem::kNotRegular;
  if (expected && !AsPlanned(*expected)) return TReplaceProblem::kChanged;
  // What writing the file in place would allow, replacing allows.
  if (place_->exists && !place_->placeholder) return MayReplace(place_->Facts(), err);
  return TReplaceProblem::kNone;
}

bool TReplacement::AsPlanned(const FileInfo& expected) const {
  const bool found = place_->exists && !place_->placeholder;
  if (expected.kind == TFileKind::kMissing) return !found;
  return found && SameState(expected, place_->replaced);
}

bool TReplacement::Replacing() const { return place_ && place_->exists && !place_->placeholder; }

const FileInfo& TReplacement::Replaced() const {
  static const FileInfo kNothing;
  return place_ ? place_->replaced : kNothing;
}

TFailureKind TReplacement::Commit(std::string* err) {
  const TReplaceProblem problem = Durability().syncExports && !file_.Sync(err)
                                      ? TReplaceProblem::kOther
                                      : place_->Commit(&file_, err);
  return KindOf(problem, TFailureKind::kWriteFailed, Replacing());
}

bool TReplacement::Abandon(std::string* leftover) {
  if (!place_) return true;
  const bool removed = place_->Abandon(&file_, leftover);
  place_.reset();
  return removed;
}

}  // namespace gds
