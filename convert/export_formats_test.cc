#include "convert/export_formats.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace gds {
namespace {

// Each format's line of one record, as it goes to disk: the quoting and
// escaping each program's reader needs, case by case. An empty expected
// line: the record is left out (and counted).
TEST(ExportFormatTest, RecordToLine) {
  constexpr std::array kKinds = {TFormatKind::kLibrary, TFormatKind::kUtf8, TFormatKind::kAnki,
                                 TFormatKind::kCsv, TFormatKind::kMnemosyne};
  struct Case {
    const char* name;
    std::string word, phonetic, meaning;  // the library's bytes (GBK)
    bool withPhonetic;
    std::array<std::string, kKinds.size()> lines;  // in the order of kKinds
  } cases[] = {
      {"plain",
       "apple",
       "ae",
       "n. apple",
       true,
       {"apple\t/ae/n. apple\r\n", "apple\t/ae/n. apple\r\n", "apple\t/ae/n. apple\r\n",
        "apple,ae,n. apple\r\n", "apple\tae\tn. apple\r\n"}},
      {"without the phonetic",
       "apple",
       "ae",
       "n. apple",
       false,
       {"apple\tn. apple\r\n", "apple\tn. apple\r\n", "apple\tn. apple\r\n", "apple,n. apple\r\n",
        "apple\tn. apple\r\n"}},
      {"GBK text: the library's bytes, or UTF-8",
       "w",
       "p",
       "\xC6\xBB\xB9\xFB",  // 苹果
       true,
       {"w\t/p/\xC6\xBB\xB9\xFB\r\n", "w\t/p/\xE8\x8B\xB9\xE6\x9E\x9C\r\n",
        "w\t/p/\xE8\x8B\xB9\xE6\x9E\x9C\r\n", "w,p,\xE8\x8B\xB9\xE6\x9E\x9C\r\n",
        "w\tp\t\xE8\x8B\xB9\xE6\x9E\x9C\r\n"}},
      {"a comma, quotes and a TAB",
       "a,b",
       "",
       "say \"hi\"\tnow",
       true,
       {"a,b\t//say \"hi\"\tnow\r\n", "a,b\t//say \"hi\"\tnow\r\n",
        "a,b\t\"//say \"\"hi\"\"\tnow\"\r\n", "\"a,b\",,\"say \"\"hi\"\"\tnow\"\r\n",
        "a,b\t\tsay &quot;hi&quot; now\r\n"}},
      {"a word that begins with #",
       "#tag",
       "x",
       "m",
       true,
       {"#tag\t/x/m\r\n", "#tag\t/x/m\r\n", "\"#tag\"\t/x/m\r\n", "#tag,x,m\r\n",
        "#tag\tx\tm\r\n"}},
      {"a line break in the meaning",
       "w",
       "p",
       "a\nb",
       true,
       {"w\t/p/a\r\nb\r\n", "w\t/p/a\r\nb\r\n", "w\t\"/p/a\nb\"\r\n", "w,p,\"a\nb\"\r\n",
        "w\tp\ta<br>b\r\n"}},
      {"markup and entities",
       "w",
       "",
       "<b>&amp;</b>",
       true,
       {"w\t//<b>&amp;</b>\r\n", "w\t//<b>&amp;</b>\r\n", "w\t//<b>&amp;</b>\r\n",
        "w,,<b>&amp;</b>\r\n", "w\t\t&lt;b&gt;&amp;amp;&lt;/b&gt;\r\n"}},
      {"white space that ends the meaning, which Mnemosyne would strip",
       "w",
       "p",
       "m\xA1\xA1",  // an ideographic space
       true,
       {"w\t/p/m\xA1\xA1\r\n", "w\t/p/m\xE3\x80\x80\r\n", "w\t/p/m\xE3\x80\x80\r\n",
        "w,p,m\xE3\x80\x80\r\n", "w\tp\tm&#12288;\r\n"}},
      {"no meaning",
       "w",
       "p",
       "",
       true,
       {"w\t/p/\r\n", "w\t/p/\r\n", "w\t/p/\r\n", "w,p,\r\n", "w\tp\t<br>\r\n"}},
      {"no word: left out where the reader needs one",
       " ",
       "p",
       "m",
       true,
       {"\t/p/m\r\n", "\t/p/m\r\n", "", ",p,m\r\n", ""}},
  };
  for (const Case& c : cases) {
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      std::string err;
      std::unique_ptr<TExportFormat> format = MakeExportFormat(kKinds[k], "GBK", "", &err);
      ASSERT_TRUE(format) << err;
      std::string line;
      format->AddRecord({c.word, c.phonetic, c.meaning}, c.withPhonetic, &line);
      EXPECT_EQ(line, c.lines[k]) << c.name << ", format " << k;
      EXPECT_EQ(format->leftOut(), c.lines[k].empty() ? 1u : 0u) << c.name << ", format " << k;
    }
  }
}

// What a shared file holds, recognised from the file each format writes
// (its preamble, then a line): whose lines may join it, with the phonetic
// field and without. The export line is free text, so Mnemosyne's lines
// of two columns are its own shape; every other program's lines are kept
// to themselves.
TEST(ExportFormatTest, RecognisesWhoseLinesJoinAFile) {
  constexpr std::array kKinds = {TFormatKind::kLibrary, TFormatKind::kUtf8, TFormatKind::kAnki,
                                 TFormatKind::kCsv, TFormatKind::kMnemosyne};
  struct Case {
    bool withPhonetic;
    // joins[w][f]: the lines of kKinds[w] may join a file of kKinds[f]'s.
    std::array<const char*, kKinds.size()> joins;
  } cases[] = {
      {true, {"11000", "11000", "00100", "00010", "00001"}},
      {false, {"11001", "11001", "00100", "00010", "11001"}},
  };
  for (const Case& c : cases) {
    for (std::size_t f = 0; f < kKinds.size(); ++f) {
      std::string err;
      std::unique_ptr<TExportFormat> file = MakeExportFormat(kKinds[f], "GBK", "deck", &err);
      ASSERT_TRUE(file) << err;
      std::string text = file->Preamble(c.withPhonetic);
      file->AddRecord({"apple", "ae", "n. apple"}, c.withPhonetic, &text);
      const TLayout held = HeldLayout(text);
      for (std::size_t w = 0; w < kKinds.size(); ++w) {
        std::unique_ptr<TExportFormat> writer = MakeExportFormat(kKinds[w], "GBK", "", &err);
        ASSERT_TRUE(writer) << err;
        EXPECT_EQ(writer->Joins(held, c.withPhonetic), c.joins[w][f] == '1')
            << "format " << w << " into a file of format " << f << ", phonetic " << c.withPhonetic;
      }
    }
  }
  // A CSV file keeps the columns its header row names.
  std::string err;
  std::unique_ptr<TExportFormat> csv = MakeExportFormat(TFormatKind::kCsv, "GBK", "", &err);
  ASSERT_TRUE(csv) << err;
  EXPECT_FALSE(csv->Joins(HeldLayout(csv->Preamble(false)), true));
  EXPECT_EQ(HeldLayout(csv->Preamble(true)).columns, 3);
}

}  // namespace
}  // namespace gds
