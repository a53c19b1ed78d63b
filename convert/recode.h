// Decoding of library text to UTF-8 through the system's own converter
// (iconv on POSIX, MultiByteToWideChar on Windows).
//
// GBK is decoded as Windows' code page 936 does, on every system. glibc's
// GBK leaves out what 936 maps beyond GBK proper, which
// Cp936Supplement gives:
//   0x80                     U+20AC (the euro sign)
//   AAA1-AFFE (rows of 94)   U+E000-U+E233   user-defined area 1
//   F8A1-FEFE (rows of 94)   U+E234-U+E4C5   user-defined area 2
//   A140-A7A0 (rows of 96)   U+E4C6-U+E765   user-defined area 3
//   the free places of GBK's symbol rows, D7FA-D7FE and FE50-FEA0
//                            U+E766-U+E864
// The three user-defined areas get the code points GB18030 gives them.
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

// The entry of kCodePages named name (in any case); null for any other name.
const TCodePage* FindCodePage(const std::string& name);

// A decoder from a code page of kCodePages; null for any other name, and
// when the system lacks the code page (*reason: the system's reason, empty
// where it gives none).
std::unique_ptr<TDecoder> MakeDecoder(const std::string& codePage, std::string* reason);

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// What code page 936 makes of the character at the start of bytes where
// glibc's GBK has nothing: a code point, with its length in bytes in
// *length; 0 when 936 has nothing either.
char32_t Cp936Supplement(std::string_view bytes, std::size_t* length);

// Appends code point c as UTF-8.
void AppendCodePoint(char32_t c, std::string* out);

}  // namespace gds

#endif  // CONVERT_RECODE_H_
