// The journal record of an append to the shared file: where the file is
// to be cut back to when the append that made it never ended, which file
// it was made for, and what the append writes. Written before the first
// byte of the append, removed when the append is committed or rolled back;
// one that is found later was left by an append that was cut off. An
// appended batch is one append: its record names every library of the
// batch, in order, and is written once.
//
// It is a line of text, "gds2txt journal 2 LENGTH VOLUME INDEX PRINT SIZE\n",
// then SIZE bytes that describe the append's writer: the length the file
// had, its identity (as in FileInfo), and a fingerprint of the bytes before
// that length (see Fingerprint), which a file keeps however it is mounted.
// The writer's description is the conversion's own: enough for a later run
// to write the same bytes again, and so to tell them from another
// program's. Version 1 records ("gds2txt journal 1 LENGTH VOLUME INDEX\n")
// have neither, and cannot tell them apart.
#ifndef CONVERT_JOURNAL_H_
#define CONVERT_JOURNAL_H_

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace gds {

struct TJournalRecord {
  std::uint64_t length = 0;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t print = 0;
  std::string writer = {};
};

// The tag in every name the engine leaves on disk: its temporary names,
// and the journal's attribute, stream and hidden file, by which a later run
// finds a record. It is the name of the program that first wrote them,
// kept so that every version finds what another left.
#define GDS_DISK_TAG "gds2txt"
inline constexpr char kDiskTag[] = GDS_DISK_TAG;

// The name of the record where it is kept with the file: an extended
// attribute (Linux), a stream of the file (Windows).
inline constexpr char kJournalAttribute[] = "user." GDS_DISK_TAG ".journal";
inline constexpr char kJournalStream[] = ":" GDS_DISK_TAG ".journal";

// The most of a record that is read: its line and a writer that names
// every library of a batch of hundreds of thousands. A record cut short is
// none.
inline constexpr std::size_t kJournalRecordMax = std::size_t{256} << 20;

inline std::string EncodeJournalRecord(const TJournalRecord& r) {
  char text[160];
  std::snprintf(text, sizeof text,
                GDS_DISK_TAG " journal 2 %" PRIu64 " %" PRIu64 " %" PRIu64 " %016" PRIx64 " %zu\n",
                r.length, r.volume, r.index, r.print, r.writer.size());
  return text + r.writer;
}

enum class TRecordFound {
  kNone,   // no whole record (one cut short by the crash that left it is none)
  kWhole,  // a record of this version
  kOlder,  // a version 1 record: its length and identity alone
};

inline TRecordFound DecodeJournalRecord(std::string_view text, TJournalRecord* r) {
  const std::string line(text.substr(0, text.find('\n') + 1));
  char end = 0;
  std::size_t size = 0;
  int used = 0;
  if (std::sscanf(line.c_str(),
                  GDS_DISK_TAG " journal 2 %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNx64 " %zu%c%n",
                  &r->length, &r->volume, &r->index, &r->print, &size, &end, &used) == 6 &&
      end == '\n' && text.size() == static_cast<std::size_t>(used) + size) {
    r->writer = std::string(text.substr(static_cast<std::size_t>(used)));
    return TRecordFound::kWhole;
  }
  if (std::sscanf(line.c_str(), GDS_DISK_TAG " journal 1 %" SCNu64 " %" SCNu64 " %" SCNu64 "%c",
                  &r->length, &r->volume, &r->index, &end) == 4 &&
      end == '\n' && text.size() == line.size()) {
    return TRecordFound::kOlder;
  }
  return TRecordFound::kNone;
}

// How much of the file before the recorded length its fingerprint covers.
inline constexpr std::size_t kFingerprintSpan = 4096;

// A 64-bit hash of bytes (FNV-1a), for the fingerprint.
inline std::uint64_t HashBytes(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// The hidden file beside the shared file name that holds its record where
// the file system keeps it nowhere else: short whatever name's length.
inline std::string JournalFileName(std::string_view name) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  char text[48];
  std::snprintf(text, sizeof text, "." GDS_DISK_TAG "-journal-%016" PRIx64, hash);
  return text;
}

}  // namespace gds

#endif  // CONVERT_JOURNAL_H_
