// Writes a starting corpus for each fuzzer into DIR/reader and DIR/target_path,
// made from the same kinds of fixtures as the tests.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/gds_reader.h"
#include "convert/test_util.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_corpus DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  using gds::test::MakeLibrary;
  using gds::test::MakeRecord;
  const fs::path dir = argv[1];
  // Makes DIR too where it is missing, and accepts folders left by an earlier run.
  fs::create_directories(dir / "reader");
  fs::create_directories(dir / "target_path");

  const std::string full =
      MakeLibrary({MakeRecord(std::string(30, 'W'), std::string(30, 'P'), std::string(40, 'M'))});
  // The empty string takes the reader fuzzer through its tmpfile branch; the last entry is a
  // library cut 50 bytes short.
  const std::vector<std::string> libraries = {
      "",
      MakeLibrary({}),
      MakeLibrary({MakeRecord("apple", "'aepl", "n. apple"), MakeRecord(" make up ", "", "v.")}),
      MakeLibrary({MakeRecord("\xc6\xbb\xb9\xfb", "", "\xcb\xae\xb9\xfb")}),
      MakeLibrary({MakeRecord("a\nb", "\r", "c\x1a\r\nd")}),
      full,
      full.substr(0, full.size() - 50),
  };
  int n = 0;
  for (const std::string& lib : libraries) {
    gds::test::WriteFile((dir / "reader" / ("lib" + std::to_string(n++))).string(), lib);
  }
  // The first byte picks the rules by its value modulo 3, and append by the bit worth 4: 4 % 3 = 1
  // gives WindowsPathRules(true), with append. The next NUL parts folder from source. Each NUL is
  // built with a length of 1, as a plain literal would end at it.
  const std::vector<std::string> paths = {
      std::string("\x00", 1) + "C:\\Users\\me\\Desktop" + std::string("\0", 1) +
          "D:\\lib\\words.gds",
      std::string("\x01", 1) + "C:\\Desk" + std::string("\0", 1) + "D:\\lib\\\x95\\x.gds",
      std::string("\x02", 1) + "/home/me/Desktop" + std::string("\0", 1) + "/data/list.gd",
      std::string("\x04", 1) + "/home/me/Desktop" + std::string("\0", 1) + "a.b",
  };
  n = 0;
  for (const std::string& p : paths) {
    gds::test::WriteFile((dir / "target_path" / ("path" + std::to_string(n++))).string(), p);
  }
  return 0;
}
