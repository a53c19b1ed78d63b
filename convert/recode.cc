/*
 * Finds a code page by name and supplies what a decoder needs when the system's converter refuses
 * GBK bytes. The Windows decoder passes a refused character to Cp936Supplement and the code point
 * it gets to AppendCodePoint, which adds the UTF-8. Regular areas are computed, scattered places
 * searched in a table.
 */
#include "convert/recode.h"

#include <cctype>

namespace gds {

namespace {

// The free places of GBK's rows that 936 maps to the private use area, in
// the order of their code points: bytes first..last of one row from pua on.
struct TPrivateRun {
  unsigned short first, last;
  char16_t pua;
};
constexpr TPrivateRun kPrivateRuns[] = {
    {0xA2AB, 0xA2B0, 0xE766}, {0xA2E3, 0xA2E4, 0xE76C}, {0xA2EF, 0xA2F0, 0xE76E},
    {0xA2FD, 0xA2FE, 0xE770}, {0xA4F4, 0xA4FE, 0xE772}, {0xA5F7, 0xA5FE, 0xE77D},
    {0xA6B9, 0xA6C0, 0xE785}, {0xA6D9, 0xA6DF, 0xE78D}, {0xA6EC, 0xA6ED, 0xE794},
    {0xA6F3, 0xA6F3, 0xE796}, {0xA6F6, 0xA6FE, 0xE797}, {0xA7C2, 0xA7D0, 0xE7A0},
    {0xA7F2, 0xA7FE, 0xE7AF}, {0xA896, 0xA8A0, 0xE7BC}, {0xA8BC, 0xA8BC, 0xE7C7},
    {0xA8BF, 0xA8BF, 0xE7C8}, {0xA8C1, 0xA8C4, 0xE7C9}, {0xA8EA, 0xA8FE, 0xE7CD},
    {0xA958, 0xA958, 0xE7E2}, {0xA95B, 0xA95B, 0xE7E3}, {0xA95D, 0xA95F, 0xE7E4},
    {0xA989, 0xA995, 0xE7E7}, {0xA997, 0xA9A3, 0xE7F4}, {0xA9F0, 0xA9FE, 0xE801},
    {0xD7FA, 0xD7FE, 0xE810}, {0xFE50, 0xFEA0, 0xE815},
};

}  // namespace

// Only the argument is folded, so names in kCodePages must stay upper case. The result points into
// that table and is not the caller's to free.
const TCodePage* FindCodePage(const std::string& name) {
  std::string upper;
  for (char c : name)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  for (const TCodePage& cp : kCodePages) {
    if (upper == cp.name) return &cp;
  }
  return nullptr;
}

char32_t Cp936Supplement(std::string_view bytes, std::size_t* length) {
  if (bytes.empty()) return 0;
  const unsigned lead = static_cast<unsigned char>(bytes[0]);
  // Tested before the lead range: this character is a single byte, and 0x80 lies below 0x81, so it
  // would be refused there.
  if (lead == 0x80) {
    *length = 1;
    return 0x20AC;
  }
  if (bytes.size() < 2 || lead < 0x81 || lead > 0xFE) return 0;
  const unsigned trail = static_cast<unsigned char>(bytes[1]);
  if (trail < 0x40 || trail > 0xFE || trail == 0x7F) return 0;
  *length = 2;
  // The user-defined areas, row by row.
  if (lead >= 0xAA && lead <= 0xAF && trail >= 0xA1)
    return 0xE000 + (lead - 0xAA) * 94 + trail - 0xA1;
  if (lead >= 0xF8 && trail >= 0xA1) return 0xE234 + (lead - 0xF8) * 94 + trail - 0xA1;
  if (lead >= 0xA1 && lead <= 0xA7 && trail <= 0xA0) {
    // Trail 0x7F is unused, so the trails after it move down by one: A17E gives U+E504, A180 gives
    // U+E505.
    return 0xE4C6 + (lead - 0xA1) * 96 + trail - 0x40 - (trail > 0x7F);
  }
  const unsigned code = lead << 8 | trail;
  for (const TPrivateRun& run : kPrivateRuns) {
    if (code >= run.first && code <= run.last) {
      const unsigned firstTrail = run.first & 0xFF;
      // Only a run that starts below 0x7F and passes it drops a place: FE80 gives 0xE815 + 0x30 -
      // 1 = U+E844.
      return run.pua + (trail - firstTrail) - (firstTrail < 0x7F && trail > 0x7F);
    }
  }
  return 0;
}

void AppendCodePoint(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits, then two groups of six.
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace gds
