// The fast reader and line writers against the plain reference, on
// libraries made of random but format-shaped bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "convert/conversion.h"
#include "convert/export_line.h"
#include "convert/reference_reader.h"
#include "convert/test_util.h"

namespace gds {
namespace {

// Bytes that matter to the format come often: NUL, space, control bytes,
// LF and CR, GBK halves.
std::string RandomLibrary(std::mt19937& rng) {
  // A brace list adds no closing NUL, so sizeof gives exactly the 18 entries and pick yields 0 to
  // 17. Repeated entries weigh more: NUL fills 3 of the 18 places.
  const char interesting[] = {'\0',   '\0', '\0', ' ', ' ',    '\t',   '\n',   '\r',   '\x1a',
                              '\x01', '!',  'a',  'Z', '\x7f', '\x80', '\xb0', '\xa1', '\xff'};
  std::uniform_int_distribution<int> pick(0, sizeof interesting - 1), any(0, 255);
  // Any length from nothing to a header and twelve records, so libraries cut off inside the header
  // or in the middle of a record come up too.
  std::size_t length =
      std::uniform_int_distribution<std::size_t>(0, kHeaderSize + 12 * kRecordSize)(rng);
  std::string bytes(length, '\0');
  // About two bytes in three come from the table and the rest from the full range of 256 values.
  for (char& c : bytes) c = rng() % 3 ? interesting[pick(rng)] : static_cast<char>(any(rng));
  return bytes;
}

TEST(DifferentialTest, FastConversionMatchesReference) {
  // The seed is fixed, so a library number in a failure message leads to the same bytes on the
  // next run with the same standard library.
  std::mt19937 rng(20261215);
  test::TempDir dir;
  for (int i = 0; i < 400; ++i) {
    std::string library = RandomLibrary(rng);
    test::WriteFile(dir / "lib.gds", library);

    std::vector<TGdsRecord> expected = test::ReferenceRecords(library);
    TGdsReader reader;
    std::string err;
    // Opening must succeed for every length, even an empty file or one shorter than the header.
    ASSERT_TRUE(reader.open(dir / "lib.gds", &err));
    std::vector<TGdsRecord> got;
    for (TGdsRecord r; reader.next(r);) got.push_back(r);
    // Stops the test on a mismatch, since the loop below indexes expected by positions in got.
    ASSERT_EQ(got.size(), expected.size()) << "library " << i;
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].word, expected[k].word) << "library " << i << " record " << k;
      EXPECT_EQ(got[k].phonetic, expected[k].phonetic) << "library " << i << " record " << k;
      EXPECT_EQ(got[k].meaning, expected[k].meaning) << "library " << i << " record " << k;
      // Comparing field by field and line by line names the record at fault, which the comparison
      // of whole files further down cannot do.
      for (bool phonetic : {true, false}) {
        EXPECT_EQ(FormatExportLine(got[k], phonetic), test::ReferenceLine(expected[k], phonetic))
            << "library " << i << " record " << k << " phonetic " << phonetic;
      }
    }

    // Now the whole conversion, from file to file, must match byte for byte. The second pass
    // writes to the same lib.txt with append mode off, so the first pass's text must be gone.
    for (bool phonetic : {true, false}) {
      ASSERT_TRUE(ConvertGdsFile(dir / "lib.gds", dir / "lib.txt",
                                 {.AppendMode = false, .IncludePhonetic = phonetic}, {})
                      .ok);
      ASSERT_EQ(test::ReadFile(dir / "lib.txt"), test::ReferenceExport(library, phonetic))
          << "library " << i << " phonetic " << phonetic;
    }
  }
}

}  // namespace
}  // namespace gds
