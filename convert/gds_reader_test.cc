/*
 * Checks that the reader turns a file's bytes into the right records: how many there are, where
 * each field ends, and what is left when the data is cut short or a read fails. Most tests build a
 * library in memory, cut or alter it, and pass it through ReadAll, which writes it to a temporary
 * file and reads it back by path. The read error tests hand the reader a stream of their own
 * instead, which they must close themselves.
 */
#include "convert/gds_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "convert/test_util.h"

namespace gds {
namespace {

using test::MakeLibrary;
using test::MakeRecord;

// Full-width fields: no NUL anywhere, so every byte the file supplies shows.
const std::string kFullWord(kWordSize, 'W');
// Each field has its own letter, so a byte taken from a neighbouring field shows up in a
// comparison.
const std::string kFullPhonetic(kPhoneticSize, 'P');
const std::string kFullMeaning(kMeaningSize, 'M');

// Reads until the reader says the data has ended, which happens after a read error as well as at
// the end of the file; a caller that must tell the two apart passes error.
std::vector<TGdsRecord> ReadAll(const std::string& bytes, std::string* error = nullptr) {
  test::TempDir dir;
  std::string path = dir / "lib.gds";
  test::WriteFile(path, bytes);
  TGdsReader reader;
  std::string err;
  EXPECT_TRUE(reader.open(path, &err)) << err;
  std::vector<TGdsRecord> records;
  TGdsRecord r;
  while (reader.next(r)) records.push_back(r);
  if (error) *error = reader.error();
  return records;
}

TEST(GdsReaderTest, RecordCountFollowsFileLength) {
  const std::string record = MakeRecord("w", "p", "m");
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t records;
  } cases[] = {
      {"empty file", 0, 0},
      {"header cut short", 100, 0},
      {"one byte short of the header", kHeaderSize - 1, 0},
      {"header only", kHeaderSize, 0},
      {"one record", kHeaderSize + kRecordSize, 1},
      {"three records", kHeaderSize + 3 * kRecordSize, 3},
      {"three records and ten bytes", kHeaderSize + 3 * kRecordSize + 10, 4},
      {"one byte of a second record", kHeaderSize + kRecordSize + 1, 2},
  };
  // Four records make 802 bytes, more than the longest case (684), so every case is a true prefix
  // and a partial record holds real bytes.
  const std::string lib = MakeLibrary({record, record, record, record});
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(ReadAll(lib.substr(0, c.length), &err).size(), c.records) << c.name;
    // A short header or a cut record is not an error, so the reason stays empty in every case.
    EXPECT_EQ(err, "") << c.name;
  }
}

// Cut the last record at every length: each field gets exactly the bytes the
// file still has, the rest reads as empty.
TEST(GdsReaderTest, LastRecordCutShortAtEveryLength) {
  const std::string full = MakeRecord(kFullWord, kFullPhonetic, kFullMeaning);
  const std::string lib = MakeLibrary({full, full});
  // How many of a field's bytes remain after the cut. At a cut of 45 the word keeps 30, the
  // phonetic min(45 - 30, 30) = 15 and the meaning none. The first test also keeps the unsigned
  // subtraction from wrapping.
  auto clamp = [](std::size_t cut, std::size_t offset, std::size_t size) {
    return cut <= offset ? 0 : std::min(cut - offset, size);
  };
  // Cuts of 0 and 128 are left out: they would leave one record, or two whole ones. Cuts from 100
  // up touch only the trailers, so all three fields stay full.
  for (std::size_t cut = 1; cut < kRecordSize; ++cut) {
    std::vector<TGdsRecord> records = ReadAll(lib.substr(0, kHeaderSize + kRecordSize + cut));
    ASSERT_EQ(records.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(records[0].word, kFullWord);
    EXPECT_EQ(records[1].word, std::string(clamp(cut, kWordOffset, kWordSize), 'W')) << cut;
    EXPECT_EQ(records[1].phonetic, std::string(clamp(cut, kPhoneticOffset, kPhoneticSize), 'P'))
        << cut;
    EXPECT_EQ(records[1].meaning, std::string(clamp(cut, kMeaningOffset, kMeaningSize), 'M'))
        << cut;
  }
}

TEST(GdsReaderTest, FieldsEndAtFirstNulOrFullWidth) {
  std::string withNul = MakeRecord("ab", "", "xyz");
  withNul[kWordOffset + 3] = 'Z';  // after the NUL: not part of the word
  // In the full record the fields touch with no NUL between them, so a word read past its width
  // would run on into the P bytes.
  std::vector<TGdsRecord> records =
      ReadAll(MakeLibrary({MakeRecord(kFullWord, kFullPhonetic, kFullMeaning), withNul}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].word, kFullWord);
  EXPECT_EQ(records[0].phonetic, kFullPhonetic);
  EXPECT_EQ(records[0].meaning, kFullMeaning);
  EXPECT_EQ(records[1].word, "ab");
  EXPECT_EQ(records[1].phonetic, "");
  EXPECT_EQ(records[1].meaning, "xyz");
}

// CR, LF and Ctrl-Z are data; nothing shifts the record grid.
TEST(GdsReaderTest, ControlBytesAreData) {
  std::string odd = MakeRecord("a\r\nb\x1a", "\x1a\n", "\r\n\r\n");
  // Six bytes replace the six of the first trailer, so the record keeps its length and the records
  // after it their places.
  odd.replace(kTrailer1Offset, 6, "\x1a\x1a\n\r\n\x1a");
  std::vector<TGdsRecord> records =
      ReadAll(MakeLibrary({odd, MakeRecord("next", "", "m"), odd, MakeRecord("last", "", "")}));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].word, "a\r\nb\x1a");
  EXPECT_EQ(records[0].phonetic, "\x1a\n");
  EXPECT_EQ(records[0].meaning, "\r\n\r\n");
  // These plain records follow the odd ones, so a byte dropped or translated there would shift
  // their words.
  EXPECT_EQ(records[1].word, "next");
  EXPECT_EQ(records[3].word, "last");
}

// Enough records to cross many internal blocks, each with its own word.
TEST(GdsReaderTest, ManyRecordsStayInOrder) {
  std::vector<std::string> records;
  auto word = [](int i) { return std::string("w").append(std::to_string(i)); };
  for (int i = 0; i < 20000; ++i) records.push_back(MakeRecord(word(i), "p", "m"));
  // The 290-byte header is no multiple of 128, so the first block of 131072 bytes holds 1021 whole
  // records and 94 bytes of the next, which must be joined to the following block. The four bytes
  // at the end make record 20001.
  std::string lib = MakeLibrary(records) + "tail";
  std::vector<TGdsRecord> read = ReadAll(lib);
  ASSERT_EQ(read.size(), 20001u);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(read[i].word, word(i));
  EXPECT_EQ(read.back().word, "tail");
}

TEST(GdsReaderTest, MissingFileCannotBeOpened) {
  test::TempDir dir;
  TGdsReader reader;
  std::string err;
  EXPECT_FALSE(reader.open(dir / "none.gds", &err));
  EXPECT_NE(err, "");
  TGdsRecord r;
  // After a failed open the reader has no file, and asking it for a record is still allowed.
  EXPECT_FALSE(reader.next(r));
}

#ifdef __linux__  // needs a stream that fails on read
TEST(GdsReaderTest, ReadErrorEndsDataAndIsReported) {
  // Reading a directory fails at once, with a reason, unlike end of file.
  test::TempDir dir;
  std::FILE* f = std::fopen(dir.path().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  TGdsReader reader;
  reader.open(f);
  TGdsRecord r;
  EXPECT_FALSE(reader.next(r));
  EXPECT_NE(reader.error(), "");
  // Asking again after the error must not start the data anew.
  EXPECT_FALSE(reader.next(r));
  // The reader does not own a stream it was handed, so its close only lets go of it and the fclose
  // is the test's.
  reader.close();
  std::fclose(f);
}

// A stream that gives some bytes, then fails as a bad disk would.
struct FailingSource {
  std::string bytes;
  std::size_t pos = 0;
  static ssize_t Read(void* cookie, char* buf, size_t size) {
    auto* self = static_cast<FailingSource*>(cookie);
    // Once the bytes are used up the callback returns -1 with errno set, which stdio takes as an
    // error; a return of 0 would mean end of file.
    if (self->pos == self->bytes.size()) {
      errno = EIO;
      return -1;
    }
    size_t n = std::min(size, self->bytes.size() - self->pos);
    std::memcpy(buf, self->bytes.data() + self->pos, n);
    self->pos += n;
    return static_cast<ssize_t>(n);
  }
};

// The three bytes after the second record arrive before the failure, so they still come out as a
// cut record, padded with NUL; only then does the data end, with the reason kept in error().
TEST(GdsReaderTest, ReadErrorMidFileKeepsRecordsReadSoFar) {
  FailingSource source{MakeLibrary({MakeRecord("one", "", ""), MakeRecord("two", "", "")}) + "thr"};
  // Only a read callback is given. The stream keeps a pointer to source, which therefore has to
  // outlive it.
  std::FILE* f = fopencookie(&source, "rb", {&FailingSource::Read, nullptr, nullptr, nullptr});
  ASSERT_NE(f, nullptr);
  TGdsReader reader;
  reader.open(f);
  std::vector<std::string> words;
  TGdsRecord r;
  while (reader.next(r)) words.push_back(r.word);
  EXPECT_EQ(words, (std::vector<std::string>{"one", "two", "thr"}));
  EXPECT_EQ(reader.error(), std::strerror(EIO));
  reader.close();
  std::fclose(f);
}
#endif

}  // namespace
}  // namespace gds
