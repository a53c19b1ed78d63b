#include "convert/dictionary_target.h"

#include <cstdio>
#include <vector>

namespace gds {

namespace {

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
    f->kind = FolderReplaceable(path, parent_, &f->reason);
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
  bool Reaches(const FileInfo& source) const override {
    for (const TFolderEntry& e : entries_) {
      if (SameFile(e.info, source)) return true;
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
  void Source(const FileInfo& source) { source_ = source; }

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
    if (!MakeHidden(fresh, f)) return false;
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
        f->kind = TFailureKind::kPartUnopened;
        f->folder = path_;
        f->other = name_ + suffixes[i];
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
    if (Reaches(source_)) {
      f->kind = TFailureKind::kTargetHoldsSource;
      return false;
    }
    return true;
  }

  // Puts the folder fresh in the dictionary's place; *old: where the old
  // one went, to be removed. False, with *f saying why, when it cannot (the
  // old one is then in place).
  bool PutInPlace(const std::string& fresh, std::string* old, TFailure* f) {
    if (!exists_) return MoveName(fresh, path_, &f->reason) || WriteFailed(f);
    switch (ExchangeNames(fresh, path_, &f->reason)) {
      case TExchange::kDone:
        *old = fresh;
        return true;
      case TExchange::kUnsupported:
        return SwapAside(fresh, old, f);
      case TExchange::kFailed:
        break;
    }
    return WriteFailed(f);
  }

  // Where the file system cannot swap names: the old folder aside first,
  // put back when the new one cannot take its place.
  bool SwapAside(const std::string& fresh, std::string* old, TFailure* f) {
    // Aside under a name no run sweeps: killed before the new one takes its
    // place, it is the only dictionary there is.
    if (!MakeHidden(old, f, ".old")) return false;
    if (RemoveEmptyFolder(*old, &f->reason) && MoveName(path_, *old, &f->reason)) {
      if (MoveName(fresh, path_, &f->reason)) return true;
      std::string ignored;
      MoveName(*old, path_, &ignored);
    }
    return WriteFailed(f);
  }

  // False, with *f a write failure (its reason given).
  static bool WriteFailed(TFailure* f) {
    f->kind = TFailureKind::kWriteFailed;
    return false;
  }

  // Lists folder's entries into *entries: only regular files with the
  // dictionary's own names may be there.
  bool Scan(const std::string& folder, std::vector<TFolderEntry>* entries, TFailure* f) {
    if (!ListEntries(folder, entries, &f->reason)) {
      f->kind = TFailureKind::kFolderUnlisted;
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
    return RemoveEmptyFolder(folder, &ignored);
  }

  // Makes a new empty folder beside the dictionary's, under a short hidden
  // name of its own (and suffix). False, with *f saying why, when it cannot.
  bool MakeHidden(std::string* path, TFailure* f, const char* suffix = "") {
    if (MakeHiddenFolder(parent_, suffix, path, &f->reason)) return true;
    f->kind = f->reason.empty() ? TFailureKind::kNoFreeName : TFailureKind::kWriteFailed;
    return false;
  }

  bool WriteFile(const std::string& path, std::string_view bytes, std::string* err) {
    TReplacement file;
    std::string folder;
    if (file.Begin(path, &folder, err) != TFailureKind::kNone) return false;
    if (!file.File().Write(bytes.data(), bytes.size(), err, hooks_)) return false;
    // Whole on disk before its folder may take the dictionary's place.
    if (!file.File().Sync(err)) return false;
    return file.Commit(err) == TFailureKind::kNone;
  }

  TExportFormat* format_;
  TWaitHooks* hooks_;
  bool merge_;
  std::string path_, name_, parent_;
  bool exists_ = false;
  FileInfo folder_;                    // the folder replaced, as found at Open
  std::vector<TFolderEntry> entries_;  // its files
  FileInfo source_;                    // the library, which it must not hold
  std::string left_;
  TSystemFile unused_;
};

}  // namespace

std::unique_ptr<TTarget> OpenDictionary(const std::string& path, TExportFormat* format,
                                        TWaitHooks* hooks, bool merge, const FileInfo& source,
                                        TRunResult* r) {
  auto dictionary = std::make_unique<TDictionaryTarget>(format, hooks, merge);
  if (!dictionary->Open(path, r)) return nullptr;
  dictionary->Source(source);
  return dictionary;
}

}  // namespace gds
