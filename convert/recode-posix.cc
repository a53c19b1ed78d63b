#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "convert/recode.h"

namespace gds {

namespace {

class TIconvDecoder : public TDecoder {
 public:
  explicit TIconvDecoder(iconv_t cd) : cd_(cd) {}
  ~TIconvDecoder() override { iconv_close(cd_); }

  void AppendUtf8(std::string_view bytes, std::string* out) override {
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char buf[256];
    while (inLeft > 0) {
      char* o = buf;
      std::size_t oLeft = sizeof buf;
      std::size_t rc = iconv(cd_, &in, &inLeft, &o, &oLeft);
      out->append(buf, o - buf);
      if (rc != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a character cut off at the end): one byte is bad.
      out->append(kReplacementUtf8);
      ++replaced_;
      ++in;
      --inLeft;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::unique_ptr<TDecoder> MakeDecoder(const std::string& codePage, std::string* err) {
  const TCodePage* cp = FindCodePage(codePage, err);
  if (!cp) return nullptr;
  iconv_t cd = iconv_open("UTF-8", cp->name);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *err = std::string(cp->name) + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<TIconvDecoder>(cd);
}

}  // namespace gds
