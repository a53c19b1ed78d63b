// The large-block buffer a run's lines are gathered in before they go to
// the target's file, and the copy of a library's records into it.
#ifndef CONVERT_OUTPUT_BUFFER_H_
#define CONVERT_OUTPUT_BUFFER_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "convert/conversion.h"

namespace gds {

// Output is gathered into blocks of about this size before it is written.
constexpr std::size_t kFlushSize = 1 << 20;

// Output gathered into large blocks before it goes to the target's file.
// The bytes come as they go to disk (every LF already CR LF). Write errors
// are kept, not thrown: the first one ends the run.
class TOutputBuffer {
 public:
  TOutputBuffer(TSystemFile* file, TWaitHooks* hooks)
      : file_(file), hooks_(hooks), buffer_(new char[kCapacity]) {}
  // What is gathered goes to sink instead, which says false (with the
  // reason) to end the copy.
  using TSink = std::function<bool(const char* data, std::size_t size, std::string* err)>;
  explicit TOutputBuffer(TSink sink)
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

// Writes every record of reader into out; stops at the first write error or
// stop request. The number of records written.
std::uint64_t CopyRecords(TGdsReader& reader, TOutputBuffer& out, const TConvertOptions& options,
                          TExportFormat* format, TProgressMeter* meter);

}  // namespace gds

#endif  // CONVERT_OUTPUT_BUFFER_H_
