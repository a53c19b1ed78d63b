#include "convert/conversion.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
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
  TTextTarget(TSystemFile* file, TRunHooks* hooks)
      : file_(file), hooks_(hooks), buffer_(new char[kCapacity]) {}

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
    if (used_ > 0 && !failed()) file_->Write(buffer_.get(), used_, &error_, hooks_);
    used_ = 0;
    return !failed();
  }

  static constexpr std::size_t kSlack = 4096;

 private:
  static constexpr std::size_t kCapacity = kFlushSize + kSlack;
  TSystemFile* file_;
  TRunHooks* hooks_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::string error_;
};

// Says what a problem means in *f (any other problem: otherwise); true
// for none.
bool Succeeded(TReplacement::TProblem problem, TFailureKind otherwise, TFailure* f) {
  using P = TReplacement::TProblem;
  switch (problem) {
    case P::kNone:
      return true;
    case P::kTargetReadOnly:
      f->kind = TFailureKind::kTargetReadOnly;
      break;
    case P::kTargetOtherOwner:
      f->kind = TFailureKind::kTargetOtherOwner;
      break;
    case P::kFolderReadOnly:
      f->kind = TFailureKind::kFolderReadOnly;
      break;
    case P::kFolderSticky:
      f->kind = TFailureKind::kFolderSticky;
      break;
    case P::kForeignLink:
      f->kind = TFailureKind::kTargetForeignLink;
      break;
    case P::kNotRegular:
      f->kind = TFailureKind::kTargetNotRegular;
      break;
    case P::kChanged:
      f->kind = TFailureKind::kTargetChanged;
      break;
    case P::kOther:
      f->kind = otherwise;
      break;
  }
  return false;
}

// Where a run's lines go, and how the run is made final or undone.
class TTarget {
 public:
  virtual ~TTarget() = default;
  virtual TSystemFile* file() = 0;
  // Whether the target held nothing before the run.
  virtual bool empty() const = 0;
  // Makes the written lines the target's; false, with *f filled in, when
  // that fails (the target is then as it was).
  virtual bool Commit(TFailure* f) = 0;
  // Leaves the target as it was before the run; says in *f what could not
  // be undone.
  virtual void RollBack(TFailure* f) = 0;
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
  bool Commit(TFailure*) override { return true; }
  void RollBack(TFailure*) override {}

 private:
  TSystemFile* stream_;
};

// The shared file: held by this run alone, appended to, and cut back to
// its old length on failure.
class TAppendTarget : public TTarget {
 public:
  bool Open(const std::string& path, TRunHooks* hooks, TFailure* f) {
    switch (shared_.Open(path, hooks, &f->fileKind, &f->reason, &f->folder)) {
      case TSharedFile::TOpen::kOpen:
        return true;
      case TSharedFile::TOpen::kForeignLink:
        f->kind = TFailureKind::kTargetForeignLink;
        return false;
      case TSharedFile::TOpen::kForeignFile:
        f->kind = TFailureKind::kTargetForeignFile;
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
      case TSharedFile::TOpen::kFailed:
        f->kind = TFailureKind::kCannotOpenTarget;
        return false;
    }
    return false;
  }

  // What the file holds already, from its first and last bytes.
  TTextFound Holds() {
    const std::uint64_t size = shared_.Size();
    std::string head(std::min<std::uint64_t>(size, kEncodingWindow), '\0');
    head.resize(shared_.File().ReadAt(0, head.data(), head.size()));
    TTextFound found = ClassifyText(head, false, size > head.size());
    if (found != TTextFound::kOther && size > head.size()) {
      std::uint64_t at = size - std::min<std::uint64_t>(size - head.size(), kEncodingWindow);
      std::string tail(size - at, '\0');
      tail.resize(shared_.File().ReadAt(at, tail.data(), tail.size()));
      TTextFound end = ClassifyText(tail, true, false);
      if (end != TTextFound::kAscii) found = end;
    }
    return found;
  }

  const TSharedFile& shared() const { return shared_; }
  // The shape of its lines, from its first.
  TLayout Layout() {
    std::string head(std::min<std::uint64_t>(shared_.Size(), kEncodingWindow), '\0');
    head.resize(shared_.File().ReadAt(0, head.data(), head.size()));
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
  bool Commit(TFailure* f) override {
    switch (shared_.Commit(&f->reason)) {
      case TSharedFile::TCommit::kKept:
        return true;
      case TSharedFile::TCommit::kReplaced:
        f->kind = TFailureKind::kTargetReplaced;
        return false;
      case TSharedFile::TCommit::kFailed:
        f->kind = TFailureKind::kWriteFailed;
        return false;
    }
    return false;
  }
  bool Sync(std::string* err) override { return shared_.Sync(err); }
  void RollBack(TFailure* f) override { f->othersWrote = !shared_.Abandon(); }

 private:
  TSharedFile shared_;
  bool phonetic_ = false;
};

// A per-source export: written beside the target and put in its place
// once complete.
class TReplaceTarget : public TTarget {
 public:
  bool Open(const std::string& path, const FileInfo* expected, TFailure* f) {
    const TReplacement::TProblem problem =
        replacement_.Begin(path, &f->folder, &f->reason, true, expected);
    const bool begun = Succeeded(problem, TFailureKind::kCannotOpenTarget, f);
    f->fileKind = problem == TReplacement::TProblem::kNotRegular ? replacement_.Replaced().kind
                  : replacement_.Replacing()                     ? TFileKind::kRegular
                                                                 : TFileKind::kMissing;
    return begun;
  }
  bool Reaches(const TFileStamp& source) const override {
    const FileInfo& replaced = replacement_.Replaced();
    return replaced.kind != TFileKind::kMissing && replaced.volume == source.volume &&
           replaced.index == source.index;
  }
  TSystemFile* file() override { return &replacement_.File(); }
  bool empty() const override { return true; }
  bool Commit(TFailure* f) override {
    if (Succeeded(replacement_.Commit(&f->reason), TFailureKind::kWriteFailed, f)) return true;
    RollBack(f);
    return false;
  }
  void RollBack(TFailure* f) override { replacement_.Abandon(&f->leftover); }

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
  TDictionaryTarget(TExportFormat* format, TRunHooks* hooks) : format_(format), hooks_(hooks) {}

  bool Open(const std::string& path, TFailure* f) {
    format_->DropDictionary();
    path_ = path;
    name_ = std::string(FileNamePart(path, SystemPathRules()));
    parent_ = path.substr(0, path.size() - name_.size());
    // Replacing a link with a folder would cut it; following it would
    // replace a folder elsewhere under this one's name.
    if (IsLink(path)) {
      f->kind = TFailureKind::kFolderUnusable;
      f->folder = path;
      f->reason =
          "it is a symbolic link; refused, so that the link stays (use -d the folder it "
          "leads to)";
      return false;
    }
    std::string ignored;
    exists_ = QueryFile(path, &folder_, &ignored);
    if (!exists_) return true;
    if (!Succeeded(FolderReplaceable(path, parent_, &f->reason), TFailureKind::kCannotOpenTarget,
                   f)) {
      f->folder = parent_.empty() ? "." : parent_;
      f->fileKind = TFileKind::kFolder;
      return false;
    }
    return Scan(path, &entries_, f);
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

  bool Commit(TFailure* f) override {
    TDictionaryFiles files;
    if (!format_->TakeDictionary(Utf8FromSystemText(name_), &files, &f->reason)) {
      f->kind = TFailureKind::kWriteFailed;
      return false;
    }
    std::string fresh;
    if (!MakeHiddenFolder(&fresh, &f->reason)) {
      f->kind = TFailureKind::kWriteFailed;
      return false;
    }
    const std::string inside = JoinPath(fresh, "", SystemPathRules());
    const std::string there = JoinPath(path_, "", SystemPathRules());
    bool ok = WriteFile(inside + name_ + ".ifo", files.ifo, &f->reason) &&
              WriteFile(inside + name_ + ".idx", files.idx, &f->reason) &&
              WriteFile(inside + name_ + ".dict", files.dict, &f->reason);
    if (!ok) {
      f->kind = TFailureKind::kWriteFailed;
      RemoveDictionary(fresh);
      return false;
    }
    if (exists_) {
      // The old folder's modes (and, for root, owners) go to the new one.
      TakeModeOf(path_, fresh);
      for (const char* suffix : {".ifo", ".idx", ".dict"}) {
        TakeModeOf(there + name_ + suffix, inside + name_ + suffix);
      }
      // Looked at again just before: what came since is not lost.
      std::vector<TFolderEntry> now;
      FileInfo folder;
      std::string ignored;
      if (!QueryFile(path_, &folder, &ignored) || !SameFile(folder, folder_) || IsLink(path_)) {
        f->kind = TFailureKind::kTargetChanged;
        RemoveDictionary(fresh);
        return false;
      }
      if (!Scan(path_, &now, f)) {
        RemoveDictionary(fresh);
        return false;
      }
      entries_ = std::move(now);
      if (source_ && Reaches(*source_)) {
        f->kind = TFailureKind::kTargetIsSource;
        f->other = f->source;
        f->fileKind = TFileKind::kFolder;
        RemoveDictionary(fresh);
        return false;
      }
    }
    std::error_code ec;
    std::string old;
    if (!exists_) {
      fs::rename(FsPath(fresh), FsPath(path_), ec);
    } else {
      switch (ExchangeNames(fresh, path_, &f->reason)) {
        case TExchange::kDone:
          old = fresh;
          break;
        case TExchange::kFailed:
          ec = std::make_error_code(std::errc::io_error);
          break;
        case TExchange::kUnsupported:
          // Where the file system cannot swap: the old one aside first,
          // put back when the new one cannot take its place.
          if (!MakeHiddenFolder(&old, &f->reason)) {
            ec = std::make_error_code(std::errc::io_error);
            break;
          }
          fs::remove(FsPath(old), ec);
          if (!ec) fs::rename(FsPath(path_), FsPath(old), ec);
          if (ec) break;
          fs::rename(FsPath(fresh), FsPath(path_), ec);
          if (ec) {
            std::error_code ignored;
            fs::rename(FsPath(old), FsPath(path_), ignored);
          }
          break;
      }
    }
    if (ec) {
      if (ec != std::errc::io_error) f->reason = ec.message();
      f->kind = TFailureKind::kWriteFailed;
      RemoveDictionary(fresh);
      return false;
    }
    if (!old.empty() && !RemoveDictionary(old)) left_ = old;
    return true;
  }

  void RollBack(TFailure*) override { format_->DropDictionary(); }
  void Source(const TFileStamp* source) { source_ = source; }

 private:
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
      f->kind = TFailureKind::kFolderUnusable;
      f->folder = folder;
      f->reason = "it holds " + e.name +
                  (e.info.IsRegular() ? ", which is no part of a dictionary"
                                      : ", which is not a file of a dictionary") +
                  "; not replaced";
      return false;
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
  // name of its own.
  bool MakeHiddenFolder(std::string* path, std::string* err) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = TemporaryName();
      std::error_code ec;
      if (fs::create_directory(FsPath(parent_ + name), ec)) {
        *path = parent_ + name;
        return true;
      }
      if (ec) {
        *err = ec.message();
        return false;
      }
    }
    *err = "no free name for a new folder";
    return false;
  }

  bool WriteFile(const std::string& path, std::string_view bytes, std::string* err) {
    TReplacement file;
    std::string folder;
    if (file.Begin(path, &folder, err) != TReplacement::TProblem::kNone) return false;
    if (!file.File().Write(bytes.data(), bytes.size(), err, hooks_)) return false;
    return file.Commit(err) == TReplacement::TProblem::kNone;
  }

  TExportFormat* format_;
  TRunHooks* hooks_;
  std::string path_, name_, parent_;
  bool exists_ = false;
  FileInfo folder_;                    // the folder replaced, as found at Open
  std::vector<TFolderEntry> entries_;  // its files
  const TFileStamp* source_ = nullptr;
  std::string left_;
  TSystemFile unused_;
};

bool Stopped(const TRunContext& context) { return context.hooks && context.hooks->Stopped(); }

// Writes every record of reader into out; stops at the first write error or
// stop request.
std::uint64_t Pump(TGdsReader& reader, TTextTarget& out, const TConvertOptions& options,
                   const TRunContext& context) {
  std::uint64_t entries = 0;
  const char* records;
  std::string line;
  const bool libraryBytes =
      !context.format || context.format->encoding() == TTextEncoding::kLibrary;
  while (std::size_t n = out.failed() || Stopped(context) ? 0 : reader.nextBatch(&records)) {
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
        context.format->AppendLine(RecordView(r), options.IncludePhonetic, &line);
        out.Write(line);
      }
    }
    entries += n;
    if (context.hooks) context.hooks->Read(reader.bytesRead());
  }
  return entries;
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
                               const TConvertOptions& options, const TConvertStatus& status,
                               const gds::TRunContext& context) {
  using gds::TFailureKind;
  gds::TRunResult result;
  gds::TFailure& f = result.failure;
  f.source = sourcePath;
  f.target = context.stream ? "" : targetPath;
  auto failed = [&](TFailureKind kind) {
    if (kind != TFailureKind::kNone) f.kind = kind;
    result.ok = false;
    return result;
  };

  if (!context.checked) {
    gds::FileInfo source, target;
    if (!gds::CheckSource(sourcePath, &source, &f)) return failed({});
    if (!context.stream && !gds::CheckTarget(source, targetPath, &target, &f,
                                             context.format && context.format->dictionary())) {
      return failed({});
    }
  }
  TGdsReader reader;
  if (!reader.open(sourcePath, &f.reason, &f.fileKind)) {
    return failed(f.fileKind == gds::TFileKind::kRegular || f.fileKind == gds::TFileKind::kMissing
                      ? TFailureKind::kSourceUnreadable
                      : TFailureKind::kSourceNotRegular);
  }

  std::unique_ptr<gds::TTarget> target;
  const bool writesUtf8 = context.format && context.format->encoding() == gds::TTextEncoding::kUtf8;
  if (context.format && context.format->dictionary()) {
    auto dictionary = std::make_unique<gds::TDictionaryTarget>(context.format, context.hooks);
    if (!dictionary->Open(targetPath, &f)) return failed({});
    dictionary->Source(&reader.opened());
    target = std::move(dictionary);
  } else if (context.stream) {
    target = std::make_unique<gds::TStreamTarget>(context.stream);
  } else if (options.AppendMode) {
    auto append = std::make_unique<gds::TAppendTarget>();
    if (!append->Open(targetPath, context.hooks, &f)) return failed({});
    result.cutOff = append->shared().Earlier();
    result.cutOffBytes = append->shared().EarlierBytes();
    // One encoding per shared file: no program reads a mixture right.
    gds::TTextFound holds = append->Holds();
    if ((holds == gds::TTextFound::kUtf8 && !writesUtf8) ||
        (holds == gds::TTextFound::kOther && writesUtf8)) {
      f.encoding = writesUtf8 ? gds::TTextEncoding::kLibrary : gds::TTextEncoding::kUtf8;
      append->RollBack(&f);
      return failed(TFailureKind::kOtherEncoding);
    }
    // One shape of line too: Mnemosyne refuses a file whose lines differ,
    // a spreadsheet puts the meanings under another column's header.
    if (!append->empty()) {
      const gds::TFormatKind kind =
          context.format ? context.format->kind() : gds::TFormatKind::kLibrary;
      gds::TLayout written;
      written.format = kind;
      written.lines = kind == gds::TFormatKind::kAnki  ? gds::TLineLayout::kAnki
                      : kind == gds::TFormatKind::kCsv ? gds::TLineLayout::kCsv
                                                       : gds::TLineLayout::kTabs;
      const bool columnsOwn =
          kind == gds::TFormatKind::kCsv || kind == gds::TFormatKind::kMnemosyne;
      written.columns = columnsOwn && options.IncludePhonetic ? 3 : 2;
      const gds::TLayout held = append->Layout();
      const bool exportLine = kind == gds::TFormatKind::kLibrary || kind == gds::TFormatKind::kUtf8;
      // The export line is free text; only another program's layout is
      // kept from it.
      const bool same =
          held.lines == written.lines &&
          (held.columns == written.columns || written.lines == gds::TLineLayout::kAnki ||
           (exportLine && (held.columns < 2 || (options.IncludePhonetic && append->phonetic()))));
      if (!same) {
        f.held = held;
        f.written = written;
        append->RollBack(&f);
        return failed(TFailureKind::kOtherLayout);
      }
    }
    target = std::move(append);
  } else {
    auto replace = std::make_unique<gds::TReplaceTarget>();
    if (!replace->Open(targetPath, context.expectedTarget, &f)) return failed({});
    target = std::move(replace);
  }
  // Whatever the plan saw, the file opened for writing is never the source.
  if (target->Reaches(reader.opened())) {
    f.other = sourcePath;
    if (context.format && context.format->dictionary()) f.fileKind = gds::TFileKind::kFolder;
    target->RollBack(&f);
    return failed(TFailureKind::kTargetIsSource);
  }
  if (status) status(TConvertEvent::kConverting);

  gds::TTextTarget out(target->file(), context.hooks);
  if (target->empty() && context.preamble && context.format) {
    out.Write(context.format->Preamble(options.IncludePhonetic));
  }
  result.entries = gds::Pump(reader, out, options, context);
  result.headerShort = reader.headerShort();
  result.cutRecordBytes = reader.cutRecordBytes();

  // An interrupted run is undone: what it gathered is not written first.
  TFailureKind kind = TFailureKind::kNone;
  gds::TFileStamp after;
  if (gds::Stopped(context)) {
    kind = TFailureKind::kInterrupted;
  } else if (!out.Flush()) {
    f.reason = out.error();
    kind = TFailureKind::kWriteFailed;
  } else if (!reader.error().empty()) {
    f.reason = reader.error();
    kind = TFailureKind::kReadFailed;
  } else if (!reader.Stamp(&after) || !(after == reader.opened())) {
    // Another program shortened, extended or rewrote it meanwhile: what
    // was read is neither the old library nor the new one.
    kind = TFailureKind::kSourceChanged;
  } else if (!target->Sync(&f.reason)) {
    kind = TFailureKind::kWriteFailed;
  } else if (gds::Stopped(context)) {
    kind = TFailureKind::kInterrupted;  // asked while the lines went to the disk
  }
  if (kind != TFailureKind::kNone) {
    target->RollBack(&f);
    return failed(kind);
  }
  // Checked again at the moment of commit, on what is committed.
  if (target->Reaches(reader.opened())) {
    f.other = sourcePath;
    if (context.format && context.format->dictionary()) f.fileKind = gds::TFileKind::kFolder;
    target->RollBack(&f);
    return failed(TFailureKind::kTargetIsSource);
  }
  reader.close();
  if (!target->Commit(&f)) return failed({});
  result.left = target->left();
  result.ok = true;
  if (status) status(TConvertEvent::kDone);
  return result;
}
