#include "convert/export_line.h"

#include <bit>
#if defined(__SSE2__) && !defined(GDS_PORTABLE_MASKS)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstring>

namespace {
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 0x20; }
}  // namespace

std::string_view FieldText(std::string_view bytes) {
  if (bytes.empty()) return bytes;
  bytes = gds::FieldBytes(bytes.data(), bytes.size());
  std::size_t begin = 0, end = bytes.size();
  while (begin < end && IsTrimmed(bytes[begin])) ++begin;
  while (end > begin && IsTrimmed(bytes[end - 1])) --end;
  return bytes.substr(begin, end - begin);
}

std::string FormatExportLine(const TGdsRecord& record, bool includePhonetic) {
  std::string line;
  gds::AppendExportLine({record.word, record.phonetic, record.meaning}, includePhonetic, &line);
  return line;
}

namespace gds {

void AppendExportLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) {
  LayOutExportLine(
      includePhonetic, [out](char c) { out->push_back(c); },
      [&](TField f) { out->append(FieldText(FieldOf(record, f))); });
}

namespace {

// FieldText of one field, written with LF as CR LF: bytes are copied as they
// come and the end is cut back to the last byte above 0x20.
char* AppendDiskFieldPlain(const char* field, std::size_t width, char* out) {
  std::size_t i = 0;
  while (i < width && static_cast<unsigned char>(field[i]) <= 0x20) {
    if (field[i] == 0) return out;
    ++i;
  }
  char* keep = out;
  for (; i < width; ++i) {
    char c = field[i];
    if (c == 0) break;
    if (c == '\n') *out++ = '\r';
    *out++ = c;
    if (static_cast<unsigned char>(c) > 0x20) keep = out;
  }
  return keep;
}

// The same without a branch on the field's contents: masks (one bit per
// byte) of the NUL bytes, of the bytes above 0x20 and of the LFs give the
// text's bounds, and the text is copied as one fixed-size block. Both read
// whole blocks past the field, within the record and its slack.
struct TFieldMasks {
  std::uint64_t nul, text, lf;
};

#if defined(__SSE2__) && !defined(GDS_PORTABLE_MASKS)
// Sixteen bytes at a time.
template <std::size_t kWidth>
inline TFieldMasks Masks(const char* field) {
  TFieldMasks m{0, 0, 0};
  const __m128i lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i space = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  for (std::size_t k = 0; k < (kWidth + 15) / 16; ++k) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field + 16 * k));
    auto bits = [](__m128i v) { return static_cast<std::uint64_t>(_mm_movemask_epi8(v) & 0xFFFF); };
    m.nul |= bits(_mm_cmpeq_epi8(x, zero)) << (16 * k);
    // Unsigned x > 0x20, as a signed compare of both sides shifted by 0x80.
    m.text |= bits(_mm_cmpgt_epi8(_mm_xor_si128(x, bias), space)) << (16 * k);
    m.lf |= bits(_mm_cmpeq_epi8(x, lf)) << (16 * k);
  }
  return m;
}
inline constexpr std::size_t kBlock = 16;
#else
// Eight bytes at a time, in plain integer arithmetic.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7F * kOnes;
constexpr std::uint64_t kHigh = 0x80 * kOnes;
// One bit per byte, byte 0 to bit 0, from the bytes' high bits.
inline std::uint64_t Bits(std::uint64_t high) { return (high * 0x0002040810204081ULL) >> 56; }
inline std::uint64_t ZeroBytes(std::uint64_t x) { return ~(((x & kLow7) + kLow7) | x | kLow7); }

template <std::size_t kWidth>
inline TFieldMasks Masks(const char* field) {
  TFieldMasks m{0, 0, 0};
  for (std::size_t k = 0; k < (kWidth + 7) / 8; ++k) {
    std::uint64_t x;
    std::memcpy(&x, field + 8 * k, sizeof x);
    m.nul |= Bits(ZeroBytes(x)) << (8 * k);
    m.text |= Bits((((x & kLow7) + 0x5F * kOnes) | x) & kHigh) << (8 * k);
    m.lf |= Bits(ZeroBytes(x ^ ('\n' * kOnes))) << (8 * k);
  }
  return m;
}
inline constexpr std::size_t kBlock = 8;
#endif

template <std::size_t kWidth>
inline char* AppendDiskField(const char* field, char* out) {
  static_assert(kWidth < 64);
  constexpr std::size_t kCopy = (kWidth + kBlock - 1) / kBlock * kBlock;
  static_assert(kMeaningOffset + kMeaningSize - 1 + kCopy <= kRecordSize + kRecordSlack);
  TFieldMasks m = Masks<kWidth>(field);
  std::uint64_t text =
      m.text & ((std::uint64_t{1} << std::countr_zero(m.nul | (std::uint64_t{1} << kWidth))) - 1);
  if (text == 0) return out;
  int first = std::countr_zero(text);
  int length = 64 - std::countl_zero(text) - first;
  if ((m.lf >> first) & ((std::uint64_t{1} << length) - 1)) {
    return AppendDiskFieldPlain(field + first, length, out);  // an LF inside: rare
  }
  std::memcpy(out, field + first, kCopy);
  return out + length;
}

}  // namespace

char* AppendDiskLine(const char* record, bool includePhonetic, char* out) {
  auto put = [&out](char c) {
    if (c == '\n') *out++ = '\r';
    *out++ = c;
  };
  LayOutExportLine(includePhonetic, put, [&](TField f) {
    if constexpr (std::endian::native != std::endian::little) {
      switch (f) {
        case TField::kWord:
          out = AppendDiskFieldPlain(record + kWordOffset, kWordSize, out);
          break;
        case TField::kPhonetic:
          out = AppendDiskFieldPlain(record + kPhoneticOffset, kPhoneticSize, out);
          break;
        case TField::kMeaning:
          out = AppendDiskFieldPlain(record + kMeaningOffset, kMeaningSize, out);
          break;
      }
    } else {
      switch (f) {
        case TField::kWord:
          out = AppendDiskField<kWordSize>(record + kWordOffset, out);
          break;
        case TField::kPhonetic:
          out = AppendDiskField<kPhoneticSize>(record + kPhoneticOffset, out);
          break;
        case TField::kMeaning:
          out = AppendDiskField<kMeaningSize>(record + kMeaningOffset, out);
          break;
      }
    }
  });
  return out;
}

}  // namespace gds
