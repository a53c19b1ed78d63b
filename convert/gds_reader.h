// Reader for Lexiwen word libraries (".gds").
//
// Layout, offsets in bytes:
//
//   0                290 bytes  header, never interpreted
//   290 + 128 * n    128 bytes  record n, up to the end of the file
//
// Record:
//
//   0     30  word       headword, GBK text
//   30    30  phonetic   phonetic transcription, bytes as they are
//   60    40  meaning    meaning, GBK text
//   100    6  trailer1   not interpreted
//   106   22  trailer2   not interpreted
//
// A text field ends at its first NUL; a field without one uses its full
// width. There is no record count and no end marker: records run to the end
// of the file, and a last record cut short is still a record, its missing
// bytes reading as NUL.
#ifndef CONVERT_GDS_READER_H_
#define CONVERT_GDS_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "convert/system.h"

namespace gds {

inline constexpr std::size_t kHeaderSize = 290;
inline constexpr std::size_t kRecordSize = 128;
inline constexpr std::size_t kWordOffset = 0;
inline constexpr std::size_t kWordSize = 30;
inline constexpr std::size_t kPhoneticOffset = 30;
inline constexpr std::size_t kPhoneticSize = 30;
inline constexpr std::size_t kMeaningOffset = 60;
inline constexpr std::size_t kMeaningSize = 40;
inline constexpr std::size_t kTrailer1Offset = 100;
inline constexpr std::size_t kTrailer1Size = 6;
inline constexpr std::size_t kTrailer2Offset = 106;
inline constexpr std::size_t kTrailer2Size = 22;
// Bytes that may be read past the end of any record the reader hands out,
// so that fast field code can read whole words.
inline constexpr std::size_t kRecordSlack = 32;

// The bytes of a field up to its first NUL, or all of them.
std::string_view FieldBytes(const char* field, std::size_t width);

}  // namespace gds

// The three text fields of one record, each cut at its first NUL. The
// trailers are read past and not kept.
struct TGdsRecord {
  std::string word;
  std::string phonetic;
  std::string meaning;
};

// The same fields as views into the reader's buffer, valid until the next
// call on the reader. This is what the conversion uses: no copy per record.
struct TGdsRecordView {
  std::string_view word;
  std::string_view phonetic;
  std::string_view meaning;
};

namespace gds {
// The text fields of a raw 128-byte record.
inline TGdsRecordView RecordView(const char* record) {
  return {FieldBytes(record + kWordOffset, kWordSize),
          FieldBytes(record + kPhoneticOffset, kPhoneticSize),
          FieldBytes(record + kMeaningOffset, kMeaningSize)};
}
}  // namespace gds

// Walks the records of one gds file front to back, reading large blocks.
class TGdsReader {
 public:
  TGdsReader();
  ~TGdsReader();
  TGdsReader(const TGdsReader&) = delete;
  TGdsReader& operator=(const TGdsReader&) = delete;

  // Opens path as raw bytes and stands at the first record. A file shorter
  // than the header is no error; it simply has no records. Returns false and
  // sets *err to the system's reason when the file cannot be opened, and
  // *kind (if given) to what is there when it is no regular file.
  bool open(const std::string& path, std::string* err, gds::TFileKind* kind = nullptr);

  // Reads from a stream the caller owns and closes (fuzzing, tests).
  void open(std::FILE* stream);

  // Yields the next record. Returns false when the data has ended: at the
  // end of the file, or after a read error (see error()).
  bool next(TGdsRecord& record);
  bool next(TGdsRecordView& record);

  // The next records as raw 128-byte blocks, as many as lie together in the
  // buffer (at most max): sets *records to the first and returns their
  // number, 0 when the data has ended. A last record cut short comes alone,
  // padded with NUL. Valid until the next call on the reader.
  std::size_t nextBatch(const char** records, std::size_t max = SIZE_MAX);

  // Closes the file; the reader can then be opened again.
  void close();

  // How many bytes of the file have been read so far, header included.
  std::uint64_t bytesRead() const { return bytes_read_; }

  // The open file's length and times of change now, and as it was opened
  // by path, to tell whether another program changed it; false when they
  // cannot be had.
  bool Stamp(gds::TFileStamp* stamp) const;
  const gds::TFileStamp& opened() const { return opened_; }

  // Empty, or the system's reason for a read error that ended the data
  // before the end of the file. The records read before it stay valid.
  const std::string& error() const { return error_; }

  // Once the data has ended: whether the file was shorter than the header,
  // and how many bytes the last record had when it was cut short (0 when
  // it was whole). Neither is an error; a caller may warn.
  bool headerShort() const { return header_left_ > 0; }
  std::size_t cutRecordBytes() const { return cut_record_bytes_; }

 private:
  // Makes at least kRecordSize bytes available at pos_, unless the data
  // ends first; returns the number available (at most kRecordSize).
  std::size_t fill();

  std::FILE* file_ = nullptr;
  bool owns_file_ = false;
  bool ended_ = false;
  std::size_t header_left_ = 0;
  std::size_t cut_record_bytes_ = 0;
  std::uint64_t bytes_read_ = 0;
  gds::TFileStamp opened_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  char last_[gds::kRecordSize + gds::kRecordSlack];  // a record cut short, NUL-padded
  std::string error_;
};

#endif  // CONVERT_GDS_READER_H_
