#include "convert/recode.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <cstdio>
#include <string>

namespace gds {
namespace {

std::unique_ptr<TDecoder> Decoder(const std::string& codePage) {
  std::string err;
  std::unique_ptr<TDecoder> decoder = MakeDecoder(codePage, &err);
  EXPECT_TRUE(decoder) << err;
  return decoder;
}

std::string Utf8(TDecoder& decoder, std::string_view bytes) {
  std::string out;
  decoder.AppendUtf8(bytes, &out);
  return out;
}

// Every byte 0x80..0xFF alone, then every two-byte GBK pair (lead 0x81..0xFE,
// trail 0x40..0xFE but 0x7F), in that order.
std::vector<std::string> AllGbkInputs() {
  std::vector<std::string> inputs;
  for (int b = 0x80; b <= 0xFF; ++b) inputs.push_back(std::string(1, static_cast<char>(b)));
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail != 0x7F) inputs.push_back({static_cast<char>(lead), static_cast<char>(trail)});
    }
  }
  return inputs;
}

std::uint64_t Fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  return h;
}

// What Windows' code page 936 makes of AllGbkInputs (as Wine 8 gives it, the
// table Microsoft publishes): each one's UTF-8 and an LF, U+FFFD for each
// byte it refuses. Both builds must give exactly these bytes.
constexpr std::uint64_t kCp936Digest = 0x1f450465d2921e2c;

TEST(RecodeTest, GbkIsCodePage936OnEverySystem) {
  std::unique_ptr<TDecoder> gbk = Decoder("GBK");
  std::string table;
  for (const std::string& in : AllGbkInputs()) table += Utf8(*gbk, in) + "\n";
  EXPECT_EQ(Fnv1a(table), kCp936Digest)
      << "the decoded table differs from code page 936 (its size: " << table.size()
      << " bytes, 96115 expected)";
  // 936 refuses only single bytes: the lead bytes alone, and 0xFF.
  EXPECT_EQ(gbk->replaced(), 0x7Fu);
}

#ifdef _WIN32
// The system's own 936 says the same for every input, character for character.
TEST(RecodeTest, GbkMatchesTheSystemsCodePage936) {
  std::unique_ptr<TDecoder> gbk = Decoder("GBK");
  for (const std::string& in : AllGbkInputs()) {
    wchar_t wide[4];
    int n = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                                wide, 4);
    std::string expected;
    if (n <= 0) {
      for (std::size_t i = 0; i < in.size(); ++i) expected += kReplacementUtf8;
    } else {
      for (int i = 0; i < n; ++i) AppendCodePoint(wide[i], &expected);
    }
    char name[8];
    std::snprintf(name, sizeof name, "%02X%02X", static_cast<unsigned char>(in[0]),
                  in.size() > 1 ? static_cast<unsigned char>(in[1]) : 0);
    ASSERT_EQ(Utf8(*gbk, in), expected) << name;
  }
}
#endif

// The user-defined areas: the private-use code points GB18030 gives them,
// consecutive through each area's pairs in order; and, where the system has
// GB18030 (Wine has not), what its GB18030 says.
TEST(RecodeTest, UserDefinedAreasAsGb18030) {
  std::unique_ptr<TDecoder> gbk = Decoder("GBK");
  std::string err;
  std::unique_ptr<TDecoder> gb18030 = MakeDecoder("GB18030", &err);
  struct Area {
    const char* name;
    int firstLead, lastLead, firstTrail, lastTrail;
    char32_t first, last;  // the code points of its first and last pair
  } areas[] = {
      {"AAA1-AFFE", 0xAA, 0xAF, 0xA1, 0xFE, 0xE000, 0xE233},
      {"F8A1-FEFE", 0xF8, 0xFE, 0xA1, 0xFE, 0xE234, 0xE4C5},
      {"A140-A7A0", 0xA1, 0xA7, 0x40, 0xA0, 0xE4C6, 0xE765},
  };
  for (const Area& a : areas) {
    char32_t next = a.first;
    for (int lead = a.firstLead; lead <= a.lastLead; ++lead) {
      for (int trail = a.firstTrail; trail <= a.lastTrail; ++trail) {
        if (trail == 0x7F) continue;
        const std::string in = {static_cast<char>(lead), static_cast<char>(trail)};
        std::string expected;
        AppendCodePoint(next++, &expected);
        ASSERT_EQ(Utf8(*gbk, in), expected) << a.name << ": " << lead << " " << trail;
        if (gb18030) {
          ASSERT_EQ(Utf8(*gb18030, in), expected) << a.name << ": GB18030";
        }
      }
    }
    EXPECT_EQ(next - 1, a.last) << a.name;
  }
  EXPECT_EQ(gbk->replaced(), 0u);
}

// Text as a field holds it: what is replaced, and what is counted.
TEST(RecodeTest, GbkInText) {
  const std::string fffd(kReplacementUtf8);
  struct Case {
    const char* name;
    std::string bytes, utf8;
    std::uint64_t replaced;
  } cases[] = {
      {"Chinese and ASCII", "\xC6\xBB\xB9\xFB apple", "苹果 apple", 0},
      {"a user-defined pair between letters",
       "a\xFE\xFE"
       "b",
       "a\xEE\x93\x85"
       "b",
       0},
      {"a phonetic in user-defined rows", "/\xA8\xA4\xAA\xA1/", "/\xC3\xA0\xEE\x80\x80/", 0},
      {"the euro sign",
       "\x80"
       "5",
       "\xE2\x82\xAC"
       "5",
       0},
      {"a lone lead byte at the end", "ab\x81", "ab" + fffd, 1},
      {"a lead byte before an ASCII byte",
       "\x81"
       "0x",
       fffd + "0x", 1},
      {"0xFF",
       "a\xFF"
       "b",
       "a" + fffd + "b", 1},
      {"a lead byte before 0x7F", "\xB0\x7F", fffd + "\x7F", 1},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TDecoder> gbk = Decoder("GBK");
    EXPECT_EQ(Utf8(*gbk, c.bytes), c.utf8) << c.name;
    EXPECT_EQ(gbk->replaced(), c.replaced) << c.name;
  }
}

}  // namespace
}  // namespace gds
