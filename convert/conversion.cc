#include "convert/conversion.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "convert/export_line.h"
#include "convert/system.h"

namespace gds {

namespace {

// Output is gathered into blocks of about this size before it is written.
constexpr std::size_t kFlushSize = 1 << 20;

std::string Reason(int err) { return std::strerror(err); }

// The target as a text stream: every LF reaches the disk as CR LF, on every
// system alike. Write errors are kept, not thrown: the first one ends the run.
class TTextTarget {
 public:
  // A stream just opened loses its own buffer: whole blocks go straight
  // through. One in use (standard output) keeps it, as it may only change
  // before the first output.
  TTextTarget(std::FILE* f, bool fresh) : file_(f), buffer_(new char[kCapacity]) {
    if (fresh) std::setvbuf(f, nullptr, _IONBF, 0);
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Room for at least kSlack bytes at the returned place; write there, then
  // Commit the end of what was written.
  char* Reserve() {
    if (used_ >= kFlushSize) Flush();
    return buffer_.get() + used_;
  }
  void Commit(char* end) { used_ = end - buffer_.get(); }

  // Appends text, turning each LF into CR LF.
  void Write(std::string_view text) {
    for (char c : text) {
      char* p = Reserve();
      if (c == '\n') *p++ = '\r';
      *p++ = c;
      Commit(p);
    }
  }

  void Flush() {
    if (used_ > 0 && !failed()) {
      errno = 0;
      if (std::fwrite(buffer_.get(), 1, used_, file_) != used_)
        error_ = Reason(errno ? errno : EIO);
    }
    used_ = 0;
  }

  // Writes what is left and flushes the stream; false on any failure.
  bool Finish() {
    Flush();
    if (!failed() && std::fflush(file_) != 0) error_ = Reason(errno);
    return !failed();
  }

  static constexpr std::size_t kSlack = 4096;

 private:
  static constexpr std::size_t kCapacity = kFlushSize + kSlack;
  std::FILE* file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::string error_;
};

// Whether the stream, positioned at its end, is at offset 0.
bool IsEmptyStream(std::FILE* f) { return std::ftell(f) <= 0; }

}  // namespace

}  // namespace gds

gds::TRunResult ConvertGdsFile(const std::string& sourcePath, const std::string& targetPath,
                               const TConvertOptions& options, const TConvertStatus& status,
                               const gds::TRunExtras& extras) {
  gds::TRunResult result;
  auto fail = [&](const std::string& file, const std::string& reason) {
    result.ok = false;
    result.error = file + ": " + reason;
    if (status) status(TConvertEvent::kFailed, result.error);
    return result;
  };

  // Everything that can refuse the run is checked before the target is
  // touched, so a refused run creates, empties and appends to nothing.
  std::string err;
  gds::FileInfo source;
  if (!gds::QueryFile(sourcePath, &source, &err)) return fail(sourcePath, err);
  if (!source.regular) return fail(sourcePath, "not a regular file");
  if (!extras.stream) {
    gds::FileInfo target;
    if (gds::QueryFile(targetPath, &target, &err) && gds::SameFile(source, target)) {
      return fail(targetPath, "is the file being converted; it would be overwritten");
    }
  }
  TGdsReader reader;
  if (!reader.open(sourcePath, &err)) return fail(sourcePath, err);

  std::FILE* out = extras.stream;
  if (!out) {
    out = gds::OpenFile(targetPath, options.AppendMode ? "ab" : "w+b");
    if (!out) return fail(targetPath, gds::Reason(errno));
  }
  bool emptyTarget = true;  // standard output counts as new
  if (!extras.stream) {
    // Appending writes at the end whatever the position; this is for the
    // question whether the target was empty.
    std::fseek(out, 0, SEEK_END);
    emptyTarget = gds::IsEmptyStream(out);
  }
  if (status) status(TConvertEvent::kConverting, {});

  gds::TTextTarget target(out, !extras.stream);
  if (emptyTarget && !extras.preamble.empty()) target.Write(extras.preamble);

  const char* records;
  std::string line;
  while (std::size_t n = target.failed() ? 0 : reader.nextBatch(&records)) {
    if (!extras.format) {
      // The common case, in one pass from the read buffer to the write one.
      static_assert(gds::kMaxDiskLine <= gds::TTextTarget::kSlack);
      for (const char* r = records; r != records + n * gds::kRecordSize; r += gds::kRecordSize) {
        target.Commit(gds::AppendDiskLine(r, options.IncludePhonetic, target.Reserve()));
      }
    } else {
      for (const char* r = records; r != records + n * gds::kRecordSize; r += gds::kRecordSize) {
        line.clear();
        extras.format->AppendLine(gds::RecordView(r), options.IncludePhonetic, &line);
        target.Write(line);
      }
    }
    result.entries += n;
  }
  bool written = target.Finish();
  std::string readError = reader.error();
  reader.close();
  if (!extras.stream && std::fclose(out) != 0 && written) {
    return fail(targetPath, gds::Reason(errno) + " (the export may be incomplete)");
  }
  if (!written) return fail(targetPath, target.error() + " (the export may be incomplete)");
  if (!readError.empty()) {
    return fail(sourcePath,
                "read error after " + std::to_string(result.entries) + " entries: " + readError);
  }
  result.ok = true;
  if (status) status(TConvertEvent::kDone, {});
  return result;
}
