// Decoding of library text to UTF-8 through the system's own converter
// (iconv on POSIX, MultiByteToWideChar on Windows).
#ifndef CONVERT_RECODE_H_
#define CONVERT_RECODE_H_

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

// The code pages a library's text may be in, by name and Windows number.
struct TCodePage {
  const char* name;
  unsigned windowsNumber;
};
inline constexpr TCodePage kCodePages[] = {{"GBK", 936}, {"GB18030", 54936}, {"BIG5", 950}};

// The entry of kCodePages named name (in any case); null, with the reason in
// *err, for any other name.
const TCodePage* FindCodePage(const std::string& name, std::string* err);

// A decoder from a code page of kCodePages; null, with the reason in *err,
// for any other name or when the system lacks it.
std::unique_ptr<TDecoder> MakeDecoder(const std::string& codePage, std::string* err);

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

}  // namespace gds

#endif  // CONVERT_RECODE_H_
