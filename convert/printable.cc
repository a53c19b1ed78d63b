#include "convert/printable.h"

#include "convert/system.h"

namespace gds {

namespace {

// The characters that change how the text around them reads without
// showing themselves: a name holding U+202E shows "gpj.exe" as "exe.jpg".
struct TRange {
  char32_t first, last;
};
constexpr TRange kHidden[] = {
    {0x061C, 0x061C},  // Arabic letter mark
    {0x180E, 0x180E},  // Mongolian vowel separator
    {0x200B, 0x200F},  // zero-width space, joiners, left-to-right and right-to-left marks
    {0x2028, 0x202E},  // line and paragraph separators, embeddings and overrides
    {0x2060, 0x2064},  // word joiner and the invisible operators
    {0x2066, 0x2069},  // isolates
    {0xFEFF, 0xFEFF},  // zero-width no-break space
};

bool Hidden(char32_t c) {
  for (const TRange& r : kHidden) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// The character of the three-byte UTF-8 sequence at text[i], or 0.
char32_t ThreeByteCharacter(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size()) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
  return (char32_t{b(0) & 0x0Fu} << 12) | (char32_t{b(1) & 0x3Fu} << 6) | (b(2) & 0x3Fu);
}

// The character of the two-byte UTF-8 sequence at text[i], or 0.
char32_t TwoByteCharacter(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size()) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if ((b(0) & 0xE0) != 0xC0 || (b(1) & 0xC0) != 0x80) return 0;
  return (char32_t{b(0) & 0x1Fu} << 6) | (b(1) & 0x3Fu);
}

void AppendOctal(std::string* out, unsigned char c) {
  static const char digits[] = "01234567";
  *out += '\\';
  *out += digits[c >> 6];
  *out += digits[(c >> 3) & 7];
  *out += digits[c & 7];
}

void AppendCodePoint(std::string* out, char32_t c) {
  static const char digits[] = "0123456789ABCDEF";
  *out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) *out += digits[(c >> shift) & 0xF];
}

// Appends the escape of the character at text[i], if it needs one, and
// returns how many bytes it took (0: none needs escaping there).
std::size_t AppendEscaped(std::string* out, std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == '\n') return *out += "\\n", 1;
  if (c == '\t') return *out += "\\t", 1;
  if (c == '\r') return *out += "\\r", 1;
  if (c < 0x20 || c == 0x7F) return AppendOctal(out, c), 1;
  const char32_t two = TwoByteCharacter(text, i);
  if (two >= 0x80 && two < 0xA0) {
    AppendOctal(out, c);
    AppendOctal(out, static_cast<unsigned char>(text[i + 1]));
    return 2;
  }
  if (two != 0 && Hidden(two)) return AppendCodePoint(out, two), 2;
  const char32_t three = ThreeByteCharacter(text, i);
  if (three != 0 && Hidden(three)) return AppendCodePoint(out, three), 3;
  return 0;
}

}  // namespace

std::string PrintableText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t taken = AppendEscaped(&out, utf8, i);
    if (taken == 0) out += utf8[i++];
    i += taken;
  }
  return out;
}

std::string Printable(const std::string& systemText) {
  return PrintableText(Utf8FromSystemText(systemText));
}

}  // namespace gds
