// Writes a word library of N records to FILE, for the benchmark: short
// English headwords, phonetic fields, GBK meanings, NUL padding, and the
// usual random-looking trailers. The same N gives the same bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "convert/gds_reader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_library N FILE\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  std::FILE* f = std::fopen(argv[2], "wb");
  if (!f) {
    std::perror(argv[2]);
    return 1;
  }
  std::mt19937 rng(12345);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* phonemes[] = {"\xc3\xa6", "\xc9\x99", "i:", "\xca\x83", "\xce\xb8",
                            "ei",       "ou",       "r",  "l",        "n"};

  char header[gds::kHeaderSize] = "LexiwenII word library";
  std::fwrite(header, 1, sizeof header, f);
  char record[gds::kRecordSize];
  for (long n = 0; n < count; ++n) {
    std::memset(record, 0, sizeof record);
    std::string word;
    for (int i = pick(3, 12); i > 0; --i) word.push_back(static_cast<char>('a' + pick(0, 25)));
    std::string phonetic;
    for (int i = pick(2, 6); i > 0; --i) phonetic += phonemes[pick(0, 9)];
    std::string meaning = pick(0, 1) ? "n. " : "v. ";
    for (int i = pick(2, 8); i > 0; --i) {  // GBK characters from the common block
      meaning.push_back(static_cast<char>(pick(0xB0, 0xD7)));
      meaning.push_back(static_cast<char>(pick(0xA1, 0xFE)));
    }
    if (pick(0, 9) == 0) meaning += "; ...";
    std::memcpy(record + gds::kWordOffset, word.data(), std::min(word.size(), gds::kWordSize));
    std::memcpy(record + gds::kPhoneticOffset, phonetic.data(),
                std::min(phonetic.size(), gds::kPhoneticSize));
    std::memcpy(record + gds::kMeaningOffset, meaning.data(),
                std::min(meaning.size(), gds::kMeaningSize));
    for (std::size_t i = gds::kTrailer1Offset; i < gds::kRecordSize; ++i) {
      record[i] = static_cast<char>(pick(0, 255));
    }
    std::fwrite(record, 1, sizeof record, f);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
