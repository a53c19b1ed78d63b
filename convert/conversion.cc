#include "convert/conversion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "convert/export_line.h"

namespace gds {

namespace {

// Output is gathered into blocks of about this size before it is written.
constexpr std::size_t kFlushSize = 1 << 20;
// How much of the shared file's start and end is looked at for its encoding.
constexpr std::size_t kEncodingWindow = 64 * 1024;

// Output gathered into large blocks before it goes to the target's file.
// The bytes come as they go to disk (every LF already CR LF). Write errors
// are kept, not thrown: the first one ends the run.
class TTextTarget {
 public:
  TTextTarget(TSystemFile* file, TWaitHooks* hooks)
      : file_(file), hooks_(hooks), buffer_(new char[kCapacity]) {}
  // What is gathered goes to sink instead, which says false (with the
  // reason) to end the copy.
  using TSink = std::function<bool(const char* data, std::size_t size, std::string* err)>;
  explicit TTextTarget(TSink sink)
      : file_(nullptr), hooks_(nullptr), buffer_(new char[kCapacity]), sink_(std::move(sink)) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Room for at least kSlack bytes at the returned place; write there, then
  // Commit the end of what was written.
  char* Reserve() {
    if (used_ >= kFlushSize) Flush();
    return buffer_.get() + used_;
  }
  void Commit(char* end) { used_ = end - buffer_.get(); }

  // Appends bytes as they are.
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t n = std::min(bytes.size(), kSlack);
      std::memcpy(Reserve(), bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
    }
  }

  // Writes what is gathered; false on any failure, now or before.
  bool Flush() {
    if (used_ > 0 && !failed()) {
      if (sink_) {
        sink_(buffer_.get(), used_, &error_);
      } else {
        file_->Write(buffer_.get(), used_, &error_, hooks_);
      }
    }
    used_ = 0;
    return !failed();
  }

  static constexpr std::size_t kSlack = 4096;

 private:
  static constexpr std::size_t kCapacity = kFlushSize + kSlack;
  TSystemFile* file_;
  TWaitHooks* hooks_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::string error_;
  TSink sink_;
};

// The failure a problem is (any other problem: otherwise), where there is
// (exportThere) or is not an export to replace; kNone for none.
TFailureKind KindOf(TReplacement::TProblem problem, TFailureKind otherwise, bool exportThere) {
  using P = TReplacement::TProblem;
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

// Whether a failure is a refusal to replace the export that is there,
// which then stays as it was.
bool RefusedToReplace(TFailureKind kind) {
  return kind == TFailureKind::kTargetReadOnly || kind == TFailureKind::kTargetOtherOwner ||
         kind == TFailureKind::kFolderReadOnlyOverExport || kind == TFailureKind::kFolderSticky;
}

// Where a run's lines go, and how the run is made final or undone.
class TTarget {
 public:
  virtual ~TTarget() = default;
  virtual TSystemFile* file() = 0;
  // Whether the target held nothing before the run.
  virtual bool empty() const = 0;
  // Makes the written lines the target's; false, with r->failure and
  // r->fate filled in, when that fails (the target is then as it was).
  virtual bool Commit(TRunResult* r) = 0;
  // Leaves the target as it was before the run; says in r->fate (and
  // r->leftover) what could not be undone.
  virtual void RollBack(TRunResult* r) = 0;
  // What a commit made of the target.
  virtual TTargetFate Committed() const = 0;
  // Whether the file written or replaced is the source (by any route: a
  // link, a hard link, another spelling, a swap since the plan).
  virtual bool Reaches(const TFileStamp& /*source*/) const { return false; }
  // Brings the written lines to the disk, where the target asks for it;
  // false, with the system's reason in *err, when that fails.
  virtual bool Sync(std::string* /*err*/) { return true; }
  // Where something old that was to go is left, after a commit.
  virtual const std::string& left() const {
    static const std::string kNothing;
    return kNothing;
  }
};

// Standard output: taken as it is, and not to be undone.
class TStreamTarget : public TTarget {
 public:
  explicit TStreamTarget(TSystemFile* stream) : stream_(stream) {}
  TSystemFile* file() override { return stream_; }
  bool empty() const override { return true; }
  bool Commit(TRunResult*) override { return true; }
  void RollBack(TRunResult* r) override { r->fate = TTargetFate::kStreamed; }
  TTargetFate Committed() const override { return TTargetFate::kStreamed; }

 private:
  TSystemFile* stream_;
};

// The shared file: held by this run alone, appended to, and cut back to
// its old length on failure.
class TAppendTarget : public TTarget {
 public:
  bool Open(const std::string& path, TWaitHooks* hooks, const TAppendJournal& journal,
            TFailure* f) {
    switch (shared_.Open(path, hooks, &f->fileKind, &f->reason, &f->folder, &journal)) {
      case TSharedFile::TOpen::kOpen:
        return true;
      case TSharedFile::TOpen::kForeignLink:
        f->kind = TFailureKind::kTargetForeignLink;
        return false;
      case TSharedFile::TOpen::kRecordInTheWay:
        f->kind = TFailureKind::kJournalInTheWay;
        f->stranger = shared_.Stranger();
        f->other = shared_.StrangerPath();
        return false;
      case TSharedFile::TOpen::kForeignFile:
        f->kind = TFailureKind::kTargetForeignFile;
        return false;
      case TSharedFile::TOpen::kLinkedFile:
        f->kind = TFailureKind::kTargetLinkedFile;
        return false;
      case TSharedFile::TOpen::kAppendOnly:
        f->kind = TFailureKind::kTargetAppendOnly;
        return false;
      case TSharedFile::TOpen::kImmutable:
        f->kind = TFailureKind::kTargetImmutable;
        return false;
      case TSharedFile::TOpen::kNoLocks:
        f->kind = TFailureKind::kNoFileLocks;
        return false;
      case TSharedFile::TOpen::kStopped:
        f->kind = TFailureKind::kInterrupted;
        f->reason.clear();
        return false;
      case TSharedFile::TOpen::kNotRegular:
        f->kind = TFailureKind::kTargetNotRegular;
        return false;
      case TSharedFile::TOpen::kJournalNotKept:
        f->kind = TFailureKind::kCannotKeepJournal;
        return false;
      case TSharedFile::TOpen::kFailed:
        f->kind = TFailureKind::kCannotOpenTarget;
        return false;
    }
    return false;
  }

  // What the file holds already, from its first and last bytes.
  TTextFound TextFound() {
    const std::uint64_t size = shared_.Size();
    std::string head(std::min<std::uint64_t>(size, kEncodingWindow), '\0');
    head.resize(shared_.File().ReadFully(0, head.data(), head.size()));
    TTextFound found = ClassifyText(head, false, size > head.size());
    if (found != TTextFound::kOther && size > head.size()) {
      std::uint64_t at = size - std::min<std::uint64_t>(size - head.size(), kEncodingWindow);
      std::string tail(size - at, '\0');
      tail.resize(shared_.File().ReadFully(at, tail.data(), tail.size()));
      TTextFound end = ClassifyText(tail, true, false);
      if (end != TTextFound::kAscii) found = end;
    }
    return found;
  }

  const TSharedFile& shared() const { return shared_; }
  // The shape of its lines, from its first.
  TLayout Layout() {
    std::string head(std::min<std::uint64_t>(shared_.Size(), kEncodingWindow), '\0');
    head.resize(shared_.File().ReadFully(0, head.data(), head.size()));
    std::string_view line(head);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    TLayout layout;
    const bool marked = line.starts_with("\xEF\xBB\xBF");
    if (marked) line.remove_prefix(3);
    if (line.starts_with("#separator:")) {
      layout.lines = TLineLayout::kAnki;
    } else if (marked && line.starts_with("word,")) {
      layout.lines = TLineLayout::kCsv;
      layout.columns = static_cast<int>(std::count(line.begin(), line.end(), ',')) + 1;
    } else {
      layout.columns = static_cast<int>(std::count(line.begin(), line.end(), '\t')) + 1;
      const std::size_t tab = line.find('\t');
      phonetic_ = tab != std::string_view::npos && line.substr(tab + 1).starts_with("/");
    }
    return layout;
  }
  // Whether its first line was export-line-shaped with the phonetic
  // between slashes (a TAB in its meaning adds columns).
  bool phonetic() const { return phonetic_; }

  TSystemFile* file() override { return &shared_.File(); }
  bool empty() const override { return shared_.Size() == 0; }
  bool Reaches(const TFileStamp& source) const override {
    return shared_.Held().volume == source.volume && shared_.Held().index == source.index;
  }
  bool Commit(TRunResult* r) override {
    switch (shared_.Commit(&r->failure.reason)) {
      case TSharedFile::TCommit::kKept:
        return true;
      case TSharedFile::TCommit::kReplaced:
        // The file at the name now is another program's, and has nothing of this run.
        r->failure.kind = TFailureKind::kTargetReplaced;
        return false;
      case TSharedFile::TCommit::kFailed:
        r->failure.kind = TFailureKind::kWriteFailed;
        r->fate = TTargetFate::kUnchanged;
        RollBack(r);
        return false;
      case TSharedFile::TCommit::kFailedLinesStay:
        r->failure.kind = TFailureKind::kWriteFailed;
        r->fate = TTargetFate::kOthersWrote;
        return false;
    }
    return false;
  }
  bool Sync(std::string* err) override { return shared_.Sync(err); }
  void RollBack(TRunResult* r) override {
    if (!shared_.Abandon()) r->fate = TTargetFate::kOthersWrote;
  }
  TTargetFate Committed() const override { return TTargetFate::kAppended; }
  // Takes out what was written after length, and keeps the file.
  bool TakeBackTo(std::uint64_t length) { return shared_.TakeBackTo(length); }
  bool StillNamed() const { return shared_.StillNamed(); }
  // Keeps what was written in the file held, named or not, and lets it go.
  void LetGo() {
    std::string ignored;
    shared_.Sync(&ignored);
    shared_.Commit(&ignored, /*onlyNamed=*/false);
  }

 private:
  TSharedFile shared_;
  bool phonetic_ = false;
};

// One library's lines in the shared file its batch holds: taken out again
// when its run fails; kept as they are when it succeeds, unsynced, as the
// batch brings them to the disk at its end.
class TBatchSegment : public TTarget {
 public:
  explicit TBatchSegment(TSharedBatch* batch);
  TSystemFile* file() override { return shared_->file(); }
  bool empty() const override { return start_ == 0; }
  bool Reaches(const TFileStamp& source) const override { return shared_->Reaches(source); }
  bool Commit(TRunResult* r) override;
  void RollBack(TRunResult* r) override {
    if (!shared_->TakeBackTo(start_)) r->fate = TTargetFate::kOthersWrote;
  }
  TTargetFate Committed() const override { return TTargetFate::kAppended; }

 private:
  TSharedBatch* batch_;
  TAppendTarget* shared_;
  std::uint64_t start_;  // where the library's lines begin
};

// A per-source export: written beside the target and put in its place
// once complete.
class TReplaceTarget : public TTarget {
 public:
  // False, with r->failure filled in, when the export cannot be begun; an
  // export that is there is then left as it was.
  bool Open(const std::string& path, const FileInfo* expected, TRunResult* r) {
    TFailure* f = &r->failure;
    const TReplacement::TProblem problem =
        replacement_.Begin(path, &f->folder, &f->reason, true, expected);
    f->kind = KindOf(problem, TFailureKind::kCannotOpenTarget, replacement_.Replacing());
    if (f->kind == TFailureKind::kNone) return true;
    if (problem == TReplacement::TProblem::kNotRegular) f->fileKind = replacement_.Replaced().kind;
    if (RefusedToReplace(f->kind)) r->fate = TTargetFate::kUnchanged;
    return false;
  }
  bool Reaches(const TFileStamp& source) const override {
    const FileInfo& replaced = replacement_.Replaced();
    return replaced.kind != TFileKind::kMissing && replaced.volume == source.volume &&
           replaced.index == source.index;
  }
  TSystemFile* file() override { return &replacement_.File(); }
  bool empty() const override { return true; }
  bool Commit(TRunResult* r) override {
    r->failure.kind = KindOf(replacement_.Commit(&r->failure.reason), TFailureKind::kWriteFailed,
                             replacement_.Replacing());
    if (r->failure.kind == TFailureKind::kNone) return true;
    // Another program's doing: what stands there is as it made it.
    r->fate = r->failure.kind == TFailureKind::kTargetChanged ? TTargetFate::kUntouched
                                                              : TTargetFate::kUnchanged;
    RollBack(r);
    return false;
  }
  void RollBack(TRunResult* r) override {
    if (!replacement_.Abandon(&r->leftover)) r->fate = TTargetFate::kLeftover;
  }
  TTargetFate Committed() const override {
    return replacement_.Replacing() ? TTargetFate::kReplaced : TTargetFate::kMade;
  }

 private:
  TReplacement replacement_;
};

namespace fs = std::filesystem;

// A path in the system's bytes for std::filesystem, which takes the
// system's bytes as they are on POSIX and wide text on Windows.
#ifdef _WIN32
fs::path FsPath(const std::string& path) { return fs::u8path(Utf8FromSystemText(path)); }
#else
fs::path FsPath(const std::string& path) { return path; }
#endif

// Whether name is one that a StarDict dictionary called base has in its
// folder: its files, compressed or not, and the caches readers leave.
bool DictionaryFileName(const std::string& name, const std::string& base) {
  if (name.compare(0, base.size(), base) != 0) return false;
  const std::string_view rest = std::string_view(name).substr(base.size());
  for (std::string_view suffix : {".ifo", ".idx", ".idx.gz", ".dict", ".dict.dz", ".syn",
                                  ".idx.oft", ".syn.oft", ".idx.clt", ".syn.clt"}) {
    if (rest == suffix) return true;
  }
  return false;
}

// A StarDict dictionary, a folder of its own. Its files are written into a
// new folder beside it under a short hidden name, which then swaps names
// with the folder in one step; the old dictionary's files are removed
// after, and its folder with them once empty. A folder that holds anything
// but a dictionary's own files, or the library itself, is not replaced.
class TDictionaryTarget : public TTarget {
 public:
  // merge: the dictionary there keeps its entries, and the library's words
  // are merged into them (the shared dictionary of append mode).
  TDictionaryTarget(TExportFormat* format, TWaitHooks* hooks, bool merge)
      : format_(format), hooks_(hooks), merge_(merge) {}

  bool Open(const std::string& path, TRunResult* r) {
    TFailure* f = &r->failure;
    format_->DropDictionary();
    path_ = path;
    name_ = std::string(FileNamePart(path, SystemPathRules()));
    parent_ = path.substr(0, path.size() - name_.size());
    // Replacing a link with a folder would cut it; following it would
    // replace a folder elsewhere under this one's name.
    if (IsLink(path)) return Refuse(TDictionaryRefusal::kLink, path, f);
    std::string ignored;
    exists_ = QueryFile(path, &folder_, &ignored);
    if (!exists_) return true;
    f->kind =
        KindOf(FolderReplaceable(path, parent_, &f->reason), TFailureKind::kCannotOpenTarget, true);
    if (f->kind != TFailureKind::kNone) {
      f->folder = parent_.empty() ? "." : parent_;
      if (RefusedToReplace(f->kind)) r->fate = TTargetFate::kUnchanged;
      return false;
    }
    if (!Scan(path, &entries_, f)) return false;
    return !merge_ || LoadEntries(f);
  }

  TSystemFile* file() override { return &unused_; }  // nothing goes through it
  bool empty() const override { return true; }
  bool Reaches(const TFileStamp& source) const override {
    for (const TFolderEntry& e : entries_) {
      if (e.info.volume == source.volume && e.info.index == source.index) return true;
    }
    return false;
  }
  const std::string& left() const override { return left_; }

  bool Commit(TRunResult* r) override {
    TFailure* f = &r->failure;
    r->fate = TTargetFate::kUnchanged;
    std::string fresh;
    // The new folder is held until its work is done, so that no other run
    // takes it for abandoned (see RemoveAbandoned).
    TFolderClaim claim;
    if (!WriteFresh(&fresh, &claim, f)) return false;
    if (exists_ && !StillReplaceable(fresh, &r->failure)) {
      r->fate = TTargetFate::kUntouched;  // as another program left it, which the kind says
      RemoveDictionary(fresh);
      return false;
    }
    std::string old;
    if (!PutInPlace(fresh, &old, f)) {
      RemoveDictionary(fresh);
      return false;
    }
    if (!old.empty() && !RemoveDictionary(old)) left_ = old;
    return true;
  }

  void RollBack(TRunResult*) override { format_->DropDictionary(); }
  TTargetFate Committed() const override {
    return exists_ ? TTargetFate::kReplaced : TTargetFate::kMade;
  }
  void Source(const TFileStamp* source) { source_ = source; }

 private:
  // Writes the dictionary's files into a new hidden folder, *fresh, held
  // by claim; on disk, names and all, before it takes the dictionary's
  // place.
  bool WriteFresh(std::string* fresh, TFolderClaim* claim, TFailure* f) {
    TDictionaryFiles files;
    if (!format_->TakeDictionary(Utf8FromSystemText(name_), &files)) {
      f->kind = TFailureKind::kDictionaryTooBig;
      return false;
    }
    if (!MakeHiddenFolder(fresh, f)) return false;
    claim->Claim(*fresh);
    f->kind = TFailureKind::kWriteFailed;
    const std::string inside = JoinPath(*fresh, "", SystemPathRules());
    if (!WriteFile(inside + name_ + ".ifo", files.ifo, &f->reason) ||
        !WriteFile(inside + name_ + ".idx", files.idx, &f->reason) ||
        !WriteFile(inside + name_ + ".dict", files.dict, &f->reason) ||
        !SyncFolderAt(*fresh, &f->reason)) {
      RemoveDictionary(*fresh);
      return false;
    }
    f->kind = TFailureKind::kNone;
    return true;
  }

  // Gathers the entries of the dictionary there, if any, for the library's
  // to be merged with.
  bool LoadEntries(TFailure* f) {
    const std::string inside = JoinPath(path_, "", SystemPathRules());
    TDictionaryFiles files;
    std::string* parts[] = {&files.ifo, &files.idx, &files.dict};
    const char* suffixes[] = {".ifo", ".idx", ".dict"};
    int found = 0;
    for (int i = 0; i < 3; ++i) {
      TFileKind kind;
      std::FILE* file = OpenForReading(inside + name_ + suffixes[i], &kind, &f->reason);
      if (!file) {
        if (kind == TFileKind::kMissing) continue;
        f->kind = TFailureKind::kFolderUnusable;
        f->folder = path_;
        return false;
      }
      ++found;
      char block[65536];
      for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) {
        parts[i]->append(block, n);
      }
      const bool failed = std::ferror(file) != 0;
      std::fclose(file);
      if (failed) {
        f->other = name_ + suffixes[i];
        return Refuse(TDictionaryRefusal::kPartUnreadable, path_, f);
      }
    }
    if (found == 0) return true;  // an empty folder: a new dictionary
    f->reason.clear();
    if (found < 3) return Refuse(TDictionaryRefusal::kNotWhole, path_, f);
    TDictionaryRefusal why = TDictionaryRefusal::kNone;
    std::string types;
    if (format_->LoadDictionary(files, &why, &types)) return true;
    f->other = std::move(types);
    return Refuse(why, path_, f);
  }

  // Refuses the dictionary folder at folder, for why; false.
  static bool Refuse(TDictionaryRefusal why, const std::string& folder, TFailure* f) {
    f->kind = TFailureKind::kDictionaryRefused;
    f->dictionary = why;
    f->folder = folder;
    f->reason.clear();
    return false;
  }

  // Gives fresh the old folder's modes, and looks at the old one again
  // just before it goes: what came since is not lost.
  bool StillReplaceable(const std::string& fresh, TFailure* f) {
    const std::string inside = JoinPath(fresh, "", SystemPathRules());
    const std::string there = JoinPath(path_, "", SystemPathRules());
    // The old folder's modes (and, for root, owners) go to the new one.
    TakeModeOf(path_, fresh);
    for (const char* suffix : {".ifo", ".idx", ".dict"}) {
      TakeModeOf(there + name_ + suffix, inside + name_ + suffix);
    }
    std::vector<TFolderEntry> now;
    FileInfo folder;
    std::string ignored;
    if (!QueryFile(path_, &folder, &ignored) || !SameFile(folder, folder_) || IsLink(path_)) {
      f->kind = TFailureKind::kTargetChanged;
      return false;
    }
    if (!Scan(path_, &now, f)) return false;
    entries_ = std::move(now);
    if (source_ && Reaches(*source_)) {
      f->kind = TFailureKind::kTargetHoldsSource;
      return false;
    }
    return true;
  }

  // Puts the folder fresh in the dictionary's place; *old: where the old
  // one went, to be removed. False, with *f saying why, when it cannot (the
  // old one is then in place).
  bool PutInPlace(const std::string& fresh, std::string* old, TFailure* f) {
    std::error_code ec;
    if (!exists_) {
      fs::rename(FsPath(fresh), FsPath(path_), ec);
    } else {
      switch (ExchangeNames(fresh, path_, &f->reason)) {
        case TExchange::kDone:
          *old = fresh;
          return true;
        case TExchange::kFailed:
          f->kind = TFailureKind::kWriteFailed;
          return false;
        case TExchange::kUnsupported:
          return SwapAside(fresh, old, f);
      }
    }
    return Done(ec, f);
  }

  // True when ec is no error; else false, with *f a write failure for it.
  static bool Done(const std::error_code& ec, TFailure* f) {
    if (!ec) return true;
    f->kind = TFailureKind::kWriteFailed;
    f->reason = ec.message();
    return false;
  }

  // Where the file system cannot swap names: the old folder aside first,
  // put back when the new one cannot take its place.
  bool SwapAside(const std::string& fresh, std::string* old, TFailure* f) {
    // Aside under a name no run sweeps: killed before the new one takes its
    // place, it is the only dictionary there is.
    if (!MakeHiddenFolder(old, f, ".old")) return false;
    std::error_code ec;
    fs::remove(FsPath(*old), ec);
    if (!ec) fs::rename(FsPath(path_), FsPath(*old), ec);
    if (!ec) {
      fs::rename(FsPath(fresh), FsPath(path_), ec);
      if (ec) {
        std::error_code ignored;
        fs::rename(FsPath(*old), FsPath(path_), ignored);
      }
    }
    return Done(ec, f);
  }

  // Lists folder's entries into *entries: only regular files with the
  // dictionary's own names may be there.
  bool Scan(const std::string& folder, std::vector<TFolderEntry>* entries, TFailure* f) {
    if (!ListEntries(folder, entries, &f->reason)) {
      f->kind = TFailureKind::kFolderUnusable;
      f->folder = folder;
      return false;
    }
    for (const TFolderEntry& e : *entries) {
      if (e.info.IsRegular() && DictionaryFileName(e.name, name_)) continue;
      f->other = e.name;
      return Refuse(
          e.info.IsRegular() ? TDictionaryRefusal::kForeignFile : TDictionaryRefusal::kForeignEntry,
          folder, f);
    }
    return true;
  }

  // Removes a dictionary's own files from folder, then the folder if that
  // leaves it empty; never anything else. False when the folder stays.
  bool RemoveDictionary(const std::string& folder) {
    std::vector<TFolderEntry> entries;
    std::string ignored;
    const std::string inside = JoinPath(folder, "", SystemPathRules());
    if (ListEntries(folder, &entries, &ignored)) {
      for (const TFolderEntry& e : entries) {
        if (e.info.IsRegular() && DictionaryFileName(e.name, name_)) RemoveFile(inside + e.name);
      }
    }
    std::error_code ec;
    fs::remove(FsPath(folder), ec);
    return !ec;
  }

  // Makes a new empty folder beside the dictionary's, under a short hidden
  // name of its own (and suffix). False, with *f saying why, when it cannot.
  bool MakeHiddenFolder(std::string* path, TFailure* f, const char* suffix = "") {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = TemporaryName() + suffix;
      std::error_code ec;
      if (fs::create_directory(FsPath(parent_ + name), ec)) {
        *path = parent_ + name;
        return true;
      }
      if (ec) return Done(ec, f);
    }
    f->kind = TFailureKind::kNoFreeName;
    return false;
  }

  bool WriteFile(const std::string& path, std::string_view bytes, std::string* err) {
    TReplacement file;
    std::string folder;
    if (file.Begin(path, &folder, err) != TReplacement::TProblem::kNone) return false;
    if (!file.File().Write(bytes.data(), bytes.size(), err, hooks_)) return false;
    // Whole on disk before its folder may take the dictionary's place.
    if (!file.File().Sync(err)) return false;
    return file.Commit(err) == TReplacement::TProblem::kNone;
  }

  TExportFormat* format_;
  TWaitHooks* hooks_;
  bool merge_;
  std::string path_, name_, parent_;
  bool exists_ = false;
  FileInfo folder_;                    // the folder replaced, as found at Open
  std::vector<TFolderEntry> entries_;  // its files
  const TFileStamp* source_ = nullptr;
  std::string left_;
  TSystemFile unused_;
};

bool Stopped(TProgressMeter* observer) { return observer && observer->Stopped(); }

// Writes every record of reader into out; stops at the first write error or
// stop request. The number of records written.
std::uint64_t CopyRecords(TGdsReader& reader, TTextTarget& out, const TConvertOptions& options,
                          TExportFormat* format, TProgressMeter* observer) {
  std::uint64_t entries = 0;
  const char* records;
  std::string line;
  const bool libraryBytes = !format || format->encoding() == TTextEncoding::kLibrary;
  while (std::size_t n = out.failed() || Stopped(observer) ? 0 : reader.nextBatch(&records)) {
    const char* end = records + n * kRecordSize;
    if (libraryBytes) {
      // The common case, in one pass from the read buffer to the write one.
      static_assert(kMaxDiskLine <= TTextTarget::kSlack);
      for (const char* r = records; r != end; r += kRecordSize) {
        out.Commit(AppendDiskLine(r, options.IncludePhonetic, out.Reserve()));
      }
    } else {
      for (const char* r = records; r != end; r += kRecordSize) {
        line.clear();
        format->AppendLine(RecordView(r), options.IncludePhonetic, &line);
        out.Write(line);
      }
    }
    entries += n;
    if (observer) observer->Read(reader.bytesRead());
  }
  return entries;
}

// The shape of the lines a run of format kind writes.
TLayout WrittenLayout(TFormatKind kind, bool includePhonetic) {
  TLayout written;
  written.format = kind;
  written.lines = kind == TFormatKind::kAnki  ? TLineLayout::kAnki
                  : kind == TFormatKind::kCsv ? TLineLayout::kCsv
                                              : TLineLayout::kTabs;
  const bool columnsOwn = kind == TFormatKind::kCsv || kind == TFormatKind::kMnemosyne;
  written.columns = columnsOwn && includePhonetic ? 3 : 2;
  return written;
}

// One encoding per shared file: no program reads a mixture right. kNone,
// or why the lines may not join it (*f filled in).
TFailureKind EncodingRefusal(TAppendTarget& shared, bool writesUtf8, TFailure* f) {
  const TTextFound found = shared.TextFound();
  if ((found == TTextFound::kUtf8 && !writesUtf8) || (found == TTextFound::kOther && writesUtf8)) {
    f->encoding = writesUtf8 ? TTextEncoding::kLibrary : TTextEncoding::kUtf8;
    return TFailureKind::kOtherEncoding;
  }
  return TFailureKind::kNone;
}

// One shape of line too: Mnemosyne refuses a file whose lines differ, a
// spreadsheet puts the meanings under another column's header.
TFailureKind LayoutRefusal(TAppendTarget& shared, TFormatKind kind, bool includePhonetic,
                           TFailure* f) {
  if (shared.empty()) return TFailureKind::kNone;
  const TLayout written = WrittenLayout(kind, includePhonetic);
  const TLayout held = shared.Layout();
  const bool exportLine = kind == TFormatKind::kLibrary || kind == TFormatKind::kUtf8;
  // The export line is free text; only another program's layout is kept
  // from it.
  const bool same = held.lines == written.lines &&
                    (held.columns == written.columns || written.lines == TLineLayout::kAnki ||
                     (exportLine && (held.columns < 2 || (includePhonetic && shared.phonetic()))));
  if (same) return TFailureKind::kNone;
  f->held = held;
  f->written = written;
  return TFailureKind::kOtherLayout;
}

// The path of a file from anywhere: a later run may start elsewhere.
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

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex.empty() ? "-" : hex;
}

std::string Unhex(std::string_view hex) {
  std::string bytes;
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
  }
  return bytes;
}

// An append's writer, for its journal: "KIND PHONETIC PREAMBLE CODEPAGE
// DECK SOURCES", the format's kind (-1: the library's own bytes), whether
// the phonetic field and the format's preamble are written, what the
// format is made from (the deck in hex, "-" for none) and the libraries'
// absolute paths, in order, each but the last ended by a NUL, to the end.
// A library whose run begins in an empty file writes the preamble first.
std::string DescribeAppend(std::string_view sources, const TConvertOptions& options,
                           const TRunContext& context, bool emptyTarget) {
  const TExportFormat* format = context.format;
  const bool preamble = emptyTarget && context.preamble && format;
  if (!sources.empty() && sources.back() == '\0') sources.remove_suffix(1);
  return std::to_string(format ? static_cast<int>(format->kind()) : -1) + " " +
         (options.IncludePhonetic ? "1 " : "0 ") + (preamble ? "1 " : "0 ") +
         (context.codePage.empty() ? "-" : context.codePage) + " " + Hex(context.deck) + " " +
         std::string(sources);
}

// The next word of text, up to a space, taken off it.
std::string_view NextWord(std::string_view* text) {
  const std::size_t space = text->find(' ');
  const std::string_view word = text->substr(0, space);
  text->remove_prefix(space == std::string_view::npos ? text->size() : space + 1);
  return word;
}

// Whether every byte of file from offset from to end is zero, and in the
// block that holds the last: what a power cut may leave where the file's
// length reached the disk before its last block's data did.
bool ZerosOfTheLastBlock(TSystemFile& file, std::uint64_t from, std::uint64_t end) {
  constexpr std::uint64_t kBlock = 4096;
  if (from >= end || from / kBlock != (end - 1) / kBlock) return false;
  std::string bytes(static_cast<std::size_t>(end - from), '\0');
  if (file.ReadFully(from, bytes.data(), bytes.size()) != bytes.size()) return false;
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// How a library's export, written from offset at, agrees with a file
// that is end bytes long.
enum class TMatch {
  kWhole,  // all of it is there
  kCut,    // a beginning of it is there, and the file ends there
  kOther,  // the file holds something else (or the library is gone)
};

TMatch CompareExport(const std::string& source, TExportFormat* format, bool withPhonetic,
                     TSystemFile& file, std::uint64_t at, std::uint64_t end, std::uint64_t* next) {
  TGdsReader reader;
  std::string err;
  if (!reader.open(source, &err)) return TMatch::kOther;
  TMatch match = TMatch::kWhole;
  std::string theirs;
  TTextTarget out([&](const char* data, std::size_t size, std::string* stop) {
    theirs.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, end - at)));
    const std::size_t got = file.ReadFully(at, theirs.data(), theirs.size());
    const std::size_t same = static_cast<std::size_t>(
        std::mismatch(theirs.begin(), theirs.begin() + static_cast<std::ptrdiff_t>(got), data)
            .first -
        theirs.begin());
    at += same;
    if (same == size) return true;
    match = at == end || ZerosOfTheLastBlock(file, at, end) ? TMatch::kCut : TMatch::kOther;
    *stop = "compared";  // ends the copy: nothing more to compare
    return false;
  });
  if (at == 0 && format) out.Write(format->Preamble(withPhonetic));
  CopyRecords(reader, out, {.AppendMode = true, .IncludePhonetic = withPhonetic}, format, nullptr);
  out.Flush();
  // A library that cannot be read through made nothing its run kept.
  if (match == TMatch::kWhole && !reader.error().empty()) return TMatch::kOther;
  *next = at;
  return match;
}

// Of the bytes of file from offset from on, left by an append that was cut
// off and that writer describes (DescribeAppend): whether they are all its
// own, *keep then where its whole libraries end (see TAppendJournal). Its
// libraries are converted again, as they are now, and compared in turn; one
// whose lines are not there is one whose run failed, and took them out.
bool WroteThat(const std::string& writer, TSystemFile& file, std::uint64_t from,
               std::uint64_t* keep) {
  *keep = from;
  std::string_view text = writer;
  const std::string kind(NextWord(&text)), phonetic(NextWord(&text));
  NextWord(&text);  // the preamble goes where a library begins in an empty file
  const std::string codePage(NextWord(&text)), deck(NextWord(&text));
  if (text.empty() || kind.empty()) return false;
  std::string err;
  std::unique_ptr<TExportFormat> format;
  if (kind != "-1") {
    format = MakeExportFormat(static_cast<TFormatKind>(std::atoi(kind.c_str())), codePage,
                              deck == "-" ? std::string() : Unhex(deck), &err);
    if (!format || format->dictionary()) return false;
  }
  const std::uint64_t end = file.Size();
  std::uint64_t at = from;
  while (at < end && !text.empty()) {
    const std::size_t nul = text.find('\0');
    const std::string source(text.substr(0, nul));
    text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
    std::uint64_t next = at;
    switch (CompareExport(source, format.get(), phonetic == "1", file, at, end, &next)) {
      case TMatch::kWhole:
        at = next;
        break;
      case TMatch::kOther:
        break;
      case TMatch::kCut:
        *keep = at;
        return true;
    }
  }
  *keep = at;
  return at == end;
}

// Takes the shared file at path into *shared for an append of sources
// (DescribeAppend's), healing what an earlier append cut off left; false,
// with *r filled in, when it cannot be had.
bool TakeShared(TAppendTarget* shared, const std::string& path, std::string_view sources,
                const TConvertOptions& options, const TRunContext& context,
                TProgressMeter* observer, TRunResult* r) {
  const TAppendJournal journal = {
      .describe =
          [&](std::uint64_t length) {
            return DescribeAppend(sources, options, context, length == 0);
          },
      .wrote = WroteThat,
  };
  if (!shared->Open(path, observer, journal, &r->failure)) return false;
  r->cutOff = shared->shared().Earlier();
  r->cutOffBytes = shared->shared().EarlierBytes();
  r->cutOffOffset = shared->shared().EarlierOffset();
  return true;
}

// Whether the shared file may take this run's lines; false, with *r filled
// in, when it may not.
bool FitForTheLines(TAppendTarget& shared, const TConvertOptions& options,
                    const TRunContext& context, TRunResult* r) {
  const TExportFormat* format = context.format;
  const bool writesUtf8 = format && format->encoding() == TTextEncoding::kUtf8;
  const TFormatKind kind = format ? format->kind() : TFormatKind::kLibrary;
  r->failure.kind = EncodingRefusal(shared, writesUtf8, &r->failure);
  if (r->failure.kind == TFailureKind::kNone) {
    r->failure.kind = LayoutRefusal(shared, kind, options.IncludePhonetic, &r->failure);
  }
  return r->failure.kind == TFailureKind::kNone;
}

}  // namespace

struct TSharedBatch::THold {
  TAppendTarget shared;
  // Whether the file may take the batch's lines, as found when it was
  // taken: the same for each library, as all write the same lines and no
  // other writer comes between them.
  TFailure unfit;
};

namespace {

TBatchSegment::TBatchSegment(TSharedBatch* batch)
    : batch_(batch), shared_(&batch->hold()->shared), start_(shared_->file()->Size()) {}

bool TBatchSegment::Commit(TRunResult* r) {
  if (shared_->StillNamed()) return true;
  // Another program saved a new file under the name, or removed it: this
  // library's lines are not added, and the batch's earlier ones stay where
  // they went. The next library takes the file named then.
  r->failure.kind = TFailureKind::kTargetReplaced;
  RollBack(r);
  batch_->hold()->shared.LetGo();
  batch_->hold().reset();
  return false;
}

// The shared file its batch holds, taken by the batch's first run and
// found fit for the batch's lines then; null, with *r filled in, when it
// cannot be had or is not fit.
std::unique_ptr<TTarget> OpenInBatch(TSharedBatch* batch, const std::string& path,
                                     const TConvertOptions& options, const TRunContext& context,
                                     TProgressMeter* observer, TRunResult* r) {
  if (!batch->hold()) {
    auto hold = std::make_unique<TSharedBatch::THold>();
    if (!TakeShared(&hold->shared, path, batch->sources(), options, context, observer, r)) {
      return nullptr;
    }
    if (!FitForTheLines(hold->shared, options, context, r)) hold->unfit = r->failure;
    batch->hold() = std::move(hold);
  }
  const TFailure& unfit = batch->hold()->unfit;
  if (unfit.kind == TFailureKind::kNone) return std::make_unique<TBatchSegment>(batch);
  r->failure.kind = unfit.kind;
  r->failure.encoding = unfit.encoding;
  r->failure.held = unfit.held;
  r->failure.written = unfit.written;
  return nullptr;
}

// The shared file, opened and found fit for this run's lines; null, with
// *r filled in, when it is not.
std::unique_ptr<TTarget> OpenShared(const std::string& path, const TConvertOptions& options,
                                    const TRunContext& context, TProgressMeter* observer,
                                    TRunResult* r) {
  if (context.batch) return OpenInBatch(context.batch, path, options, context, observer, r);
  auto shared = std::make_unique<TAppendTarget>();
  if (!TakeShared(shared.get(), path, AbsolutePath(r->failure.source), options, context, observer,
                  r)) {
    return nullptr;
  }
  if (FitForTheLines(*shared, options, context, r)) return shared;
  shared->RollBack(r);
  return nullptr;
}

// The target of a run, open for writing; null, with *r filled in, when it
// cannot be.
std::unique_ptr<TTarget> OpenTarget(const std::string& path, const TConvertOptions& options,
                                    TProgressMeter* observer, const TRunContext& context,
                                    const TGdsReader& reader, TRunResult* r) {
  if (context.format && context.format->dictionary()) {
    auto dictionary =
        std::make_unique<TDictionaryTarget>(context.format, observer, options.AppendMode);
    if (!dictionary->Open(path, r)) return nullptr;
    dictionary->Source(&reader.opened());
    return dictionary;
  }
  if (context.stream) return std::make_unique<TStreamTarget>(context.stream);
  if (options.AppendMode) return OpenShared(path, options, context, observer, r);
  auto replace = std::make_unique<TReplaceTarget>();
  if (!replace->Open(path, context.expectedTarget, r)) return nullptr;
  return replace;
}

// Whatever the plan saw, the file written is never the source: kNone, or
// the kind of refusal.
TFailureKind SourceReached(const TTarget& target, const TGdsReader& reader,
                           const TRunContext& context, TFailure* f) {
  if (!target.Reaches(reader.opened())) return TFailureKind::kNone;
  f->other = f->source;
  return context.format && context.format->dictionary() ? TFailureKind::kTargetHoldsSource
                                                        : TFailureKind::kTargetIsSource;
}

// How the copy ended, once every record is read: kNone when every line is
// on its way to the disk and the source is as it was when opened. An
// interrupted run is undone: what it gathered is not written first.
TFailureKind CopyOutcome(TGdsReader& reader, TTextTarget& out, TTarget& target,
                         TProgressMeter* observer, TFailure* f) {
  TFileStamp after;
  if (Stopped(observer)) return TFailureKind::kInterrupted;
  if (!out.Flush()) {
    f->reason = out.error();
    return TFailureKind::kWriteFailed;
  }
  if (!reader.error().empty()) {
    f->reason = reader.error();
    return TFailureKind::kReadFailed;
  }
  // Another program shortened, extended or rewrote it meanwhile: what was
  // read is neither the old library nor the new one.
  if (!reader.Stamp(&after) || !(after == reader.opened())) return TFailureKind::kSourceChanged;
  if (!target.Sync(&f->reason)) return TFailureKind::kWriteFailed;
  // Asked while the lines went to the disk.
  if (Stopped(observer)) return TFailureKind::kInterrupted;
  return TFailureKind::kNone;
}

// The format's counts so far, in a result's fields.
TRunResult CountsNow(const TExportFormat* format) {
  TRunResult counts;
  if (!format) return counts;
  counts.replaced = format->replaced();
  counts.leftOut = format->leftOut();
  counts.merged = format->merged();
  return counts;
}

// What the format counted of this run, from its counts before it.
void TakeCounts(const TExportFormat* format, const TRunResult& before, TRunResult* r) {
  if (!format) return;
  r->replaced = format->replaced() - before.replaced;
  r->leftOut = format->leftOut() - before.leftOut;
  r->merged = format->merged() - before.merged;
  r->entries -= r->leftOut + r->merged;
}

// Opens the source for reading; false, with *f filled in, when it cannot.
bool OpenSource(TGdsReader& reader, const std::string& path, TFailure* f) {
  if (reader.open(path, &f->reason, &f->fileKind)) return true;
  f->kind = f->fileKind == TFileKind::kRegular || f->fileKind == TFileKind::kMissing
                ? TFailureKind::kSourceUnreadable
                : TFailureKind::kSourceNotRegular;
  return false;
}

// The checks a run makes before it opens anything, unless a plan made them.
bool Checked(const std::string& sourcePath, const std::string& targetPath,
             const TRunContext& context, TFailure* f) {
  if (context.checked) return true;
  FileInfo source, target;
  if (!CheckSource(sourcePath, &source, f)) return false;
  return context.stream || CheckTarget(source, targetPath, &target, f,
                                       context.format && context.format->dictionary());
}

// Writes every line into target and makes them its own; false, with *r
// filled in, when that fails (the target is then as it was).
bool CopyAndCommit(TGdsReader& reader, TTarget& target, const TConvertOptions& options,
                   TProgressMeter* observer, const TRunContext& context, TRunResult* r) {
  TTextTarget out(target.file(), observer);
  if (target.empty() && context.preamble && context.format) {
    out.Write(context.format->Preamble(options.IncludePhonetic));
  }
  const TRunResult before = CountsNow(context.format);
  r->entries = CopyRecords(reader, out, options, context.format, observer);
  r->headerShort = reader.headerShort();
  r->cutRecordBytes = reader.cutRecordBytes();
  r->failure.kind = CopyOutcome(reader, out, target, observer, &r->failure);
  // Checked again at the moment of commit, on what is committed.
  if (r->failure.kind == TFailureKind::kNone) {
    r->failure.kind = SourceReached(target, reader, context, &r->failure);
  }
  if (r->failure.kind != TFailureKind::kNone) {
    r->fate = TTargetFate::kUnchanged;
    target.RollBack(r);
    return false;
  }
  reader.close();
  if (!target.Commit(r)) return false;
  r->fate = target.Committed();
  r->left = target.left();
  TakeCounts(context.format, before, r);
  return true;
}

}  // namespace

bool CheckSource(const std::string& sourcePath, FileInfo* source, TFailure* f) {
  if (!QueryFile(sourcePath, source, &f->reason)) {
    f->kind = TFailureKind::kSourceUnreadable;
    return false;
  }
  if (!source->IsRegular()) {
    f->kind = TFailureKind::kSourceNotRegular;
    f->fileKind = source->kind;
    return false;
  }
  return true;
}

bool CheckTarget(const FileInfo& source, const std::string& targetPath, FileInfo* target,
                 TFailure* f, bool folderTarget) {
  switch (QueryTarget(targetPath, target, &f->reason)) {
    case TTargetRefusal::kNone:
      break;
    case TTargetRefusal::kForeignLink:
      f->kind = TFailureKind::kTargetForeignLink;
      return false;
    case TTargetRefusal::kUnreachable:
      f->kind = TFailureKind::kCannotOpenTarget;
      return false;
  }
  if (target->kind == TFileKind::kMissing) return true;  // nothing there yet
  if (folderTarget) {
    if (target->kind == TFileKind::kFolder) return true;
    f->kind = TFailureKind::kFolderNotAFolder;
    f->folder = targetPath;
    return false;
  }
  if (!target->IsRegular()) {
    f->kind = TFailureKind::kTargetNotRegular;
    f->fileKind = target->kind;
    return false;
  }
  if (SameFile(source, *target)) {
    f->kind = TFailureKind::kTargetIsSource;
    f->other = f->source;
    return false;
  }
  return true;
}

TSharedBatch::TSharedBatch() {
#ifndef _WIN32
  // Asked once, not once a library.
  std::error_code ec;
  current_ = fs::current_path(ec).string();
#endif
}

void TSharedBatch::AddSource(const std::string& source) {
  if (!current_.empty() && !source.starts_with('/')) {
    sources_ += (fs::path(current_) / source).string();
  } else {
    sources_ += AbsolutePath(source);
  }
  sources_ += '\0';
}

TSharedBatch::~TSharedBatch() = default;

bool TSharedBatch::Finish(TRunResult* r) {
  const std::unique_ptr<THold> hold = std::move(hold_);
  if (!hold) return true;
  TAppendTarget& shared = hold->shared;
  // Nothing of the batch's: a file made for it goes again.
  if (shared.file()->Written() == 0) {
    shared.RollBack(r);
    return true;
  }
  if (!shared.Sync(&r->failure.reason)) {
    r->failure.kind = TFailureKind::kWriteFailed;
    r->fate = TTargetFate::kUnchanged;
    shared.RollBack(r);
    return false;
  }
  if (!shared.Commit(r)) return false;
  r->fate = TTargetFate::kAppended;
  return true;
}

TTextFound ClassifyText(std::string_view bytes, bool cutStart, bool cutEnd) {
  std::size_t i = 0;
  // A window may begin inside a character: skip its continuation bytes.
  if (cutStart) {
    while (i < bytes.size() && i < 3 && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
  }
  bool wide = false;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    wide = true;
    std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
    if (length == 0) return TTextFound::kOther;
    if (i + length > bytes.size()) return cutEnd ? TTextFound::kUtf8 : TTextFound::kOther;
    unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
    // The ranges that rule out overlong forms and surrogates.
    unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return TTextFound::kOther;
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return TTextFound::kOther;
    }
    i += length;
  }
  return wide ? TTextFound::kUtf8 : TTextFound::kAscii;
}

}  // namespace gds

gds::TRunResult ConvertGdsFile(const std::string& sourcePath, const std::string& targetPath,
                               const TConvertOptions& options, gds::TProgressMeter* observer,
                               const gds::TRunContext& context) {
  gds::TRunResult result;
  gds::TFailure& f = result.failure;
  f.source = sourcePath;
  f.target = context.stream ? "" : targetPath;
  if (!gds::Checked(sourcePath, targetPath, context, &f)) return result;
  TGdsReader reader;
  std::unique_ptr<gds::TTarget> target;
  // The shared file is had before the library is opened: its look at the
  // folder takes a descriptor more for a moment, and a run holds no more
  // than one beside the shared file's, as a per-source run does.
  const bool sharedFirst =
      options.AppendMode && !context.stream && !(context.format && context.format->dictionary());
  if (sharedFirst) {
    target = gds::OpenTarget(targetPath, options, observer, context, reader, &result);
    if (!target) return result;
  }
  if (!gds::OpenSource(reader, sourcePath, &f)) {
    if (target) target->RollBack(&result);
    return result;
  }
  if (!target) target = gds::OpenTarget(targetPath, options, observer, context, reader, &result);
  if (!target) return result;
  f.kind = gds::SourceReached(*target, reader, context, &f);
  if (f.kind != gds::TFailureKind::kNone) {
    target->RollBack(&result);
    return result;
  }
  if (observer) observer->ItemStarted();
  result.ok = gds::CopyAndCommit(reader, *target, options, observer, context, &result);
  return result;
}
