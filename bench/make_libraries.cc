// Writes N small word libraries (1 to 7 records each) into FOLDER, named
// 000000.gds on, for the benchmark's batches. The same N gives the same
// bytes.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "convert/gds_reader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_libraries N FOLDER\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  const std::string folder = argv[2];
  std::mt19937 rng(54321);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (long n = 0; n < count; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/%06ld.gds", n);
    std::string bytes(gds::kHeaderSize, '\0');
    for (int r = pick(1, 7); r > 0; --r) {
      std::string record(gds::kRecordSize, '\0');
      for (int i = pick(3, 12), at = 0; i > 0; --i, ++at) {
        record[gds::kWordOffset + at] = static_cast<char>('a' + pick(0, 25));
      }
      record.replace(gds::kMeaningOffset, 3, "n. ");
      bytes += record;
    }
    std::FILE* f = std::fopen((folder + name).c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0) {
      std::perror((folder + name).c_str());
      return 1;
    }
  }
  return 0;
}
