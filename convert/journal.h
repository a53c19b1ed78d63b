// The journal record of an append to the shared file: where the file is
// to be cut back to when the append that made it never ended, and which
// file it was made for. Written before the first byte of the append,
// removed when the append is committed or rolled back; one that is found
// later was left by an append that was cut off.
//
// It is a line of text, "gds2txt journal 1 LENGTH VOLUME INDEX\n": the
// length the file had, and its identity (as in FileInfo).
#ifndef CONVERT_JOURNAL_H_
#define CONVERT_JOURNAL_H_

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace gds {

struct TJournalRecord {
  std::uint64_t length = 0;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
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

inline std::string EncodeJournalRecord(const TJournalRecord& r) {
  char text[96];
  std::snprintf(text, sizeof text, GDS_DISK_TAG " journal 1 %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                r.length, r.volume, r.index);
  return text;
}

// False for anything but a whole record (a record cut short by the crash
// that left it is no record).
inline bool DecodeJournalRecord(std::string_view text, TJournalRecord* r) {
  const std::string s(text);
  char end = 0;
  return std::sscanf(s.c_str(), GDS_DISK_TAG " journal 1 %" SCNu64 " %" SCNu64 " %" SCNu64 "%c",
                     &r->length, &r->volume, &r->index, &end) == 4 &&
         end == '\n';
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

// n with a comma between groups of three digits: 1,234,567.
inline std::string GroupedDigits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

}  // namespace gds

#endif  // CONVERT_JOURNAL_H_
