#include <windows.h>

#include "convert/recode.h"

namespace gds {

namespace {

class TWindowsDecoder : public TDecoder {
 public:
  explicit TWindowsDecoder(UINT codePage) : code_page_(codePage) {}

  void AppendUtf8(std::string_view bytes, std::string* out) override {
    if (bytes.empty()) return;
    if (Decode(bytes, out)) return;
    // Somewhere a byte is bad: go character by character, trying the
    // lengths a character may have, and replace what none of them decodes.
    std::size_t i = 0;
    while (i < bytes.size()) {
      std::size_t n = 0;
      for (std::size_t len : {1, 2, 4}) {
        if (i + len <= bytes.size() && Decode(bytes.substr(i, len), out)) {
          n = len;
          break;
        }
      }
      if (n == 0 && code_page_ == 936) {
        // What a system's table may lack that 936 has (Wine's has it all).
        if (char32_t c = Cp936Supplement(bytes.substr(i), &n)) AppendCodePoint(c, out);
      }
      if (n == 0) {
        out->append(kReplacementUtf8);
        ++replaced_;
        n = 1;
      }
      i += n;
    }
  }

 private:
  // Appends the UTF-8 of bytes if every byte of them is valid.
  bool Decode(std::string_view bytes, std::string* out) {
    int size = static_cast<int>(bytes.size());
    wide_.resize(bytes.size());
    int n = MultiByteToWideChar(code_page_, MB_ERR_INVALID_CHARS, bytes.data(), size, wide_.data(),
                                size);
    if (n <= 0) return false;
    int m = WideCharToMultiByte(CP_UTF8, 0, wide_.data(), n, nullptr, 0, nullptr, nullptr);
    std::size_t at = out->size();
    out->resize(at + m);
    WideCharToMultiByte(CP_UTF8, 0, wide_.data(), n, out->data() + at, m, nullptr, nullptr);
    return true;
  }

  UINT code_page_;
  std::wstring wide_;
};

}  // namespace

std::unique_ptr<TDecoder> MakeDecoder(const std::string& codePage, std::string* reason) {
  const TCodePage* cp = FindCodePage(codePage);
  if (!cp) return nullptr;
  if (!IsValidCodePage(cp->windowsNumber)) {
    reason->clear();  // the system says no more than that it has none
    return nullptr;
  }
  return std::make_unique<TWindowsDecoder>(cp->windowsNumber);
}

}  // namespace gds
