#include "convert/conversion.h"

#include <cerrno>
#include <cstring>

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
  explicit TTextTarget(std::FILE* f) : file_(f) { out_.reserve(kFlushSize + kFlushSize / 4); }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Appends text, turning each LF into CR LF.
  void Write(std::string_view text) {
    while (!text.empty()) {
      const void* lf = std::memchr(text.data(), '\n', text.size());
      if (!lf) {
        out_.append(text);
        break;
      }
      std::size_t n = static_cast<const char*>(lf) - text.data();
      out_.append(text.data(), n);
      out_.append("\r\n", 2);
      text.remove_prefix(n + 1);
    }
    if (out_.size() >= kFlushSize) Flush();
  }

  void Flush() {
    if (!out_.empty() && !failed()) {
      errno = 0;
      if (std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size()) {
        error_ = Reason(errno ? errno : EIO);
      }
    }
    out_.clear();
  }

  // Writes what is left and flushes the stream; false on any failure.
  bool Finish() {
    Flush();
    if (!failed() && std::fflush(file_) != 0) error_ = Reason(errno);
    return !failed();
  }

 private:
  std::FILE* file_;
  std::string out_;
  std::string error_;
};

class TPlainFormat : public TLineFormat {
 public:
  void AppendLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) override {
    AppendExportLine(record, includePhonetic, out);
  }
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
  bool fresh = true;
  if (!extras.stream) {
    // Appending writes at the end whatever the position; this is for the
    // question whether the target was empty.
    std::fseek(out, 0, SEEK_END);
    fresh = gds::IsEmptyStream(out);
  }
  if (status) status(TConvertEvent::kConverting, {});

  gds::TPlainFormat plain;
  gds::TLineFormat& format = extras.format ? *extras.format : plain;
  gds::TTextTarget target(out);
  if (fresh && !extras.preamble.empty()) target.Write(extras.preamble);

  std::string line;
  TGdsRecordView record;
  while (!target.failed() && reader.next(record)) {
    line.clear();
    format.AppendLine(record, options.IncludePhonetic, &line);
    target.Write(line);
    ++result.entries;
  }
  bool written = target.Finish();
  std::string readError = reader.error();
  reader.close();
  if (!extras.stream && std::fclose(out) != 0 && written) {
    return fail(targetPath, gds::Reason(errno) + " (the export may be incomplete)");
  }
  if (!written) return fail(targetPath, target.error() + " (the export may be incomplete)");
  if (!readError.empty()) {
    return fail(sourcePath, "read error after " + std::to_string(result.entries) +
                                " entries: " + readError);
  }
  result.ok = true;
  if (status) status(TConvertEvent::kDone, {});
  return result;
}
