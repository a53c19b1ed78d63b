/*
 * Decodes text of a named code page to UTF-8 through iconv, replacing what cannot be decoded
 * instead of failing.
 */
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "convert/recode.h"

namespace gds {

namespace {

class TIconvDecoder : public TDecoder {
 public:
  TIconvDecoder(iconv_t cd, bool cp936) : cd_(cd), cp936_(cp936) {}
  // The decoder owns cd from its construction and closes it here.
  ~TIconvDecoder() override { iconv_close(cd_); }

  void AppendUtf8(std::string_view bytes, std::string* out) override {
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char buf[256];
    while (inLeft > 0) {
      char* o = buf;
      std::size_t oLeft = sizeof buf;
      std::size_t rc = iconv(cd_, &in, &inLeft, &o, &oLeft);
      // Appended before rc is looked at, since a call that fails may still have converted the
      // characters before the failure.
      out->append(buf, o - buf);
      if (rc != static_cast<std::size_t>(-1)) break;
      // The buffer was full; in and inLeft have moved on, so the next turn resumes there.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a character cut off at the end): a character
      // that only 936 has, or one bad byte.
      std::size_t length = 1;
      if (char32_t c = cp936_ ? Cp936Supplement({in, inLeft}, &length) : 0) {
        AppendCodePoint(c, out);
      } else {
        out->append(kReplacementUtf8);
        ++replaced_;
      }
      in += length;
      inLeft -= length;
      // Puts the descriptor back in its initial state before decoding resumes after the skipped
      // bytes.
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  iconv_t cd_;
  bool cp936_;
};

}  // namespace

std::unique_ptr<TDecoder> MakeDecoder(const std::string& codePage, std::string* reason) {
  const TCodePage* cp = FindCodePage(codePage);
  // An unknown code page leaves reason untouched; only a failed iconv_open sets it.
  if (!cp) return nullptr;
  iconv_t cd = iconv_open("UTF-8", cp->name);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *reason = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<TIconvDecoder>(cd, cp->windowsNumber == 936);
}

}  // namespace gds
