#include "convert/conversion.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "convert/export_line.h"

namespace gds {

namespace {

// Output is gathered into blocks of about this size before it is written.
constexpr std::size_t kFlushSize = 1 << 20;
// How much of the shared file's start and end is looked at for its encoding.
constexpr std::size_t kEncodingWindow = 64 * 1024;

// The target as a text stream: every LF reaches the disk as CR LF, on every
// system alike. Write errors are kept, not thrown: the first one ends the run.
class TTextTarget {
 public:
  explicit TTextTarget(TSystemFile* file) : file_(file), buffer_(new char[kCapacity]) {}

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
    if (used_ > 0 && !failed()) file_->Write(buffer_.get(), used_, &error_);
    used_ = 0;
    return !failed();
  }

  static constexpr std::size_t kSlack = 4096;

 private:
  static constexpr std::size_t kCapacity = kFlushSize + kSlack;
  TSystemFile* file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::string error_;
};

// Where a run's lines go, and how the run is made final or undone.
class TTarget {
 public:
  virtual ~TTarget() = default;
  TSystemFile* file() { return file_; }
  // Whether the target held nothing before the run.
  virtual bool empty() const = 0;
  // Makes the written lines the target's; false, with the reason in *err,
  // when that fails (the target is then as it was).
  virtual bool Commit(std::string* err) = 0;
  // Leaves the target as it was before the run.
  virtual void RollBack() = 0;

 protected:
  TSystemFile* file_ = nullptr;
};

// Standard output: taken as it is, and not to be undone.
class TStreamTarget : public TTarget {
 public:
  explicit TStreamTarget(TSystemFile* stream) { file_ = stream; }
  bool empty() const override { return true; }
  bool Commit(std::string*) override { return true; }
  void RollBack() override {}
};

// The shared file: appended to, and cut back to its old length on failure.
class TAppendTarget : public TTarget {
 public:
  explicit TAppendTarget(std::string path) : path_(std::move(path)) { file_ = &own_; }
  ~TAppendTarget() override { RollBack(); }

  bool Open(TFailure* f) {
    opened_ = own_.OpenAppend(path_, &created_, &size_, &f->fileKind, &f->reason);
    if (opened_) return true;
    f->kind = f->fileKind == TFileKind::kMissing || f->fileKind == TFileKind::kRegular
                  ? TFailureKind::kCannotOpenTarget
                  : TFailureKind::kTargetNotRegular;
    return false;
  }

  // What the file holds already, from its first and last bytes.
  TTextFound Holds() {
    std::string head(std::min<std::uint64_t>(size_, kEncodingWindow), '\0');
    head.resize(own_.ReadAt(0, head.data(), head.size()));
    TTextFound found = ClassifyText(head, false, size_ > head.size());
    if (found != TTextFound::kOther && size_ > head.size()) {
      std::uint64_t at = size_ - std::min<std::uint64_t>(size_ - head.size(), kEncodingWindow);
      std::string tail(size_ - at, '\0');
      tail.resize(own_.ReadAt(at, tail.data(), tail.size()));
      TTextFound end = ClassifyText(tail, true, false);
      if (end != TTextFound::kAscii) found = end;
    }
    return found;
  }

  bool empty() const override { return size_ == 0; }

  bool Commit(std::string* err) override {
    committed_ = own_.Close(err);
    return committed_;
  }

  void RollBack() override {
    // Nothing to undo for a file never opened; never cut one not written.
    if (!opened_ || committed_ || done_) return;
    done_ = true;
    std::string ignored;
    if (created_) {
      own_.Close(&ignored);
      RemoveFile(path_);
      return;
    }
    if (!own_.is_open()) {  // a close that failed: open it again to cut it
      bool created;
      std::uint64_t size;
      TFileKind kind;
      if (!own_.OpenAppend(path_, &created, &size, &kind, &ignored)) return;
    }
    if (own_.Size() != size_) own_.Truncate(size_, &ignored);
    own_.Close(&ignored);
  }

 private:
  std::string path_;
  TSystemFile own_;
  bool created_ = false;
  std::uint64_t size_ = 0;  // before the run
  bool opened_ = false;
  bool committed_ = false;
  bool done_ = false;
};

// A per-source export: written to a file beside the target and renamed
// over it once complete.
class TReplaceTarget : public TTarget {
 public:
  explicit TReplaceTarget(const std::string& path) : path_(path) { file_ = &own_; }
  ~TReplaceTarget() override { RollBack(); }

  bool Open(TFailure* f) {
    const std::string asked = path_;
    if (own_.CreateBeside(asked, &temp_, &path_, &f->reason)) return true;
    f->kind = TFailureKind::kCannotOpenTarget;
    return false;
  }

  bool empty() const override { return true; }

  bool Commit(std::string* err) override {
    if (!own_.Close(err) || !RenameOver(temp_, path_, err)) return false;
    temp_.clear();
    return true;
  }

  void RollBack() override {
    if (temp_.empty()) return;
    std::string ignored;
    own_.Close(&ignored);
    RemoveFile(temp_);
    temp_.clear();
  }

 private:
  std::string path_;
  std::string temp_;  // empty once renamed or removed
  TSystemFile own_;
};

bool Interrupted(const TRunExtras& extras) { return extras.interrupted && *extras.interrupted; }

// Writes every record of reader into out; stops at the first write error or
// interruption.
std::uint64_t Pump(TGdsReader& reader, TTextTarget& out, const TConvertOptions& options,
                   const TRunExtras& extras) {
  std::uint64_t entries = 0;
  const char* records;
  std::string line;
  while (std::size_t n = out.failed() || Interrupted(extras) ? 0 : reader.nextBatch(&records)) {
    const char* end = records + n * kRecordSize;
    if (!extras.format) {
      // The common case, in one pass from the read buffer to the write one.
      static_assert(kMaxDiskLine <= TTextTarget::kSlack);
      for (const char* r = records; r != end; r += kRecordSize) {
        out.Commit(AppendDiskLine(r, options.IncludePhonetic, out.Reserve()));
      }
    } else {
      for (const char* r = records; r != end; r += kRecordSize) {
        line.clear();
        extras.format->AppendLine(RecordView(r), options.IncludePhonetic, &line);
        out.Write(line);
      }
    }
    entries += n;
  }
  return entries;
}

}  // namespace

bool CheckSource(const std::string& sourcePath, FileInfo* source, TFailure* f) {
  if (!QueryFile(sourcePath, source, &f->reason)) {
    f->kind = TFailureKind::kSourceUnreadable;
    return false;
  }
  if (!source->regular()) {
    f->kind = TFailureKind::kSourceNotRegular;
    f->fileKind = source->kind;
    return false;
  }
  return true;
}

bool CheckTarget(const FileInfo& source, const std::string& targetPath, FileInfo* target,
                 TFailure* f) {
  std::string ignored;
  if (!QueryFile(targetPath, target, &ignored)) return true;  // nothing there yet
  if (!target->regular()) {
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
                               const gds::TRunExtras& extras) {
  using gds::TFailureKind;
  gds::TRunResult result;
  gds::TFailure& f = result.failure;
  f.source = sourcePath;
  f.target = targetPath;
  auto failed = [&](TFailureKind kind) {
    if (kind != TFailureKind::kNone) f.kind = kind;
    result.ok = false;
    return result;
  };

  if (!extras.checked) {
    gds::FileInfo source, target;
    if (!gds::CheckSource(sourcePath, &source, &f)) return failed({});
    if (!extras.stream && !gds::CheckTarget(source, targetPath, &target, &f)) return failed({});
  }
  TGdsReader reader;
  if (!reader.open(sourcePath, &f.reason, &f.fileKind)) {
    return failed(f.fileKind == gds::TFileKind::kRegular || f.fileKind == gds::TFileKind::kMissing
                      ? TFailureKind::kSourceUnreadable
                      : TFailureKind::kSourceNotRegular);
  }

  std::unique_ptr<gds::TTarget> target;
  if (extras.stream) {
    target = std::make_unique<gds::TStreamTarget>(extras.stream);
  } else if (options.AppendMode) {
    auto append = std::make_unique<gds::TAppendTarget>(targetPath);
    if (!append->Open(&f)) return failed({});
    // One encoding per shared file: no program reads a mixture right.
    gds::TTextFound holds = append->Holds();
    bool writesUtf8 = extras.encoding == gds::TTextEncoding::kUtf8;
    if ((holds == gds::TTextFound::kUtf8 && !writesUtf8) ||
        (holds == gds::TTextFound::kOther && writesUtf8)) {
      f.encoding = writesUtf8 ? gds::TTextEncoding::kLibrary : gds::TTextEncoding::kUtf8;
      return failed(TFailureKind::kOtherEncoding);
    }
    target = std::move(append);
  } else {
    auto replace = std::make_unique<gds::TReplaceTarget>(targetPath);
    if (!replace->Open(&f)) return failed({});
    target = std::move(replace);
  }
  if (status) status(TConvertEvent::kConverting);

  gds::TTextTarget out(target->file());
  if (target->empty() && !extras.preamble.empty()) out.Write(extras.preamble);
  result.entries = gds::Pump(reader, out, options, extras);
  result.headerShort = reader.headerShort();
  result.cutRecordBytes = reader.cutRecordBytes();

  // An interrupted run is undone: what it gathered is not written first.
  if (gds::Interrupted(extras)) return failed(TFailureKind::kInterrupted);
  if (!out.Flush()) {
    f.reason = out.error();
    return failed(TFailureKind::kWriteFailed);
  }
  if (!reader.error().empty()) {
    f.reason = reader.error();
    return failed(TFailureKind::kReadFailed);
  }
  reader.close();
  if (!target->Commit(&f.reason)) return failed(TFailureKind::kWriteFailed);
  result.ok = true;
  if (status) status(TConvertEvent::kDone);
  return result;
}
