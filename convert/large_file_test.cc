// A shared export file larger than 4 GiB, made sparse: its text lies past
// the first 4 GiB, where an offset cut to 32 bits (size_t, long or DWORD on
// 32-bit Windows) lands in the zeros at its start instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "convert/conversion.h"
#include "convert/test_util.h"

namespace gds {
namespace {

namespace fs = std::filesystem;
using test::MakeLibrary;
using test::MakeRecord;

constexpr std::uint64_t kZeros = (std::uint64_t{1} << 32) + 100;

// A file of kZeros zero bytes, left as a hole where the file system allows
// it, followed by text.
void WriteLargeFile(const std::string& path, std::string_view text) {
  std::ofstream out(test::SystemPath(path), std::ios::binary | std::ios::trunc);
  out.seekp(static_cast<std::streamoff>(kZeros));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

// The bytes from offset `from` to the end.
std::string ReadFrom(const std::string& path, std::uint64_t from) {
  std::ifstream in(test::SystemPath(path), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string bytes;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

std::uint64_t SizeOf(const std::string& path) { return fs::file_size(test::SystemPath(path)); }

TEST(LargeSharedFileTest, AppendReadsAndWritesPastFourGiB) {
  const std::string gbk = "\xC6\xBB\xB9\xFB";  // 苹果 in GBK: not UTF-8
  const std::string gbkLine = gbk + "\t//n.\r\n";
  std::string utf8;  // exactly the 64 KiB looked at by the encoding check
  while (utf8.size() < 64 * 1024) utf8 += "苹果\r\n";
  ASSERT_EQ(utf8.size(), 64u * 1024u);
  struct Case {
    const char* name;
    std::string text;  // after kZeros zero bytes
    bool refused;
  } cases[] = {
      // Read at an offset cut to 32 bits, the end would be zeros, which
      // take GBK lines.
      {"UTF-8 text past 4 GiB, GBK lines", utf8, true},
      // The lines must land at the old end, not at it cut to 32 bits.
      {"ASCII text past 4 GiB, GBK lines", "plain\r\n", false},
  };
  test::TempDir dir;
  const std::string library = dir / "words.gds";
  test::WriteFile(library, MakeLibrary({MakeRecord(gbk, "", "n.")}));
  const std::string shared = dir / "shared.txt";
  for (const Case& c : cases) {
    WriteLargeFile(shared, c.text);
    if (HasFatalFailure()) return;
    const std::uint64_t oldSize = SizeOf(shared);
    ASSERT_EQ(oldSize, kZeros + c.text.size()) << c.name;
    TConvertOptions options;
    options.AppendMode = true;
    class : public gds::test::TQuietObserver {
     public:
      void ItemStarted(const gds::TBatchProgress&) override { ++started; }
      int started = 0;
    } events;
    gds::TProgressMeter meter(&events);
    gds::TRunResult r = ConvertGdsFile(library, shared, options, &meter);
    EXPECT_EQ(r.ok, !c.refused) << c.name;
    // The bytes from a little before the old end: whatever moved shows.
    const std::uint64_t before = oldSize - c.text.size() - 16;
    const std::string zeros(16, '\0');
    if (c.refused) {
      EXPECT_EQ(r.failure.kind, TFailureKind::kOtherEncoding) << c.name;
      EXPECT_EQ(events.started, 0) << c.name;
      EXPECT_EQ(SizeOf(shared), oldSize) << c.name;
      EXPECT_EQ(ReadFrom(shared, before), zeros + c.text) << c.name;
    } else {
      EXPECT_EQ(r.entries, 1u) << c.name;
      EXPECT_EQ(SizeOf(shared), oldSize + gbkLine.size()) << c.name;
      EXPECT_EQ(ReadFrom(shared, before), zeros + c.text + gbkLine) << c.name;
    }
    // Nothing left beside it.
    EXPECT_EQ(test::FolderEntries(dir.path()),
              (std::vector<std::string>{"shared.txt", "words.gds"}))
        << c.name;
    fs::remove(test::SystemPath(shared));
  }
}

}  // namespace
}  // namespace gds
