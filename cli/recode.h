// Decoding of library text to UTF-8 through the system's own converter
// (iconv on POSIX, MultiByteToWideChar on Windows).
#ifndef CLI_RECODE_H_
#define CLI_RECODE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace gds {

class TDecoder {
 public:
  virtual ~TDecoder() = default;
  // Appends bytes as UTF-8, one U+FFFD for every byte that is not valid
  // text in the source code page.
  virtual void AppendUtf8(std::string_view bytes, std::string* out) = 0;
  // U+FFFD written so far.
  std::uint64_t replaced() const { return replaced_; }

 protected:
  std::uint64_t replaced_ = 0;
};

// A decoder from a code page named GBK, GB18030 or BIG5 (any case); null,
// with the reason in *err, for any other name or when the system lacks it.
std::unique_ptr<TDecoder> MakeDecoder(const std::string& codePage, std::string* err);

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

}  // namespace gds

#endif  // CLI_RECODE_H_
