#include "convert/reference_reader.h"

#include <algorithm>
#include <cstring>

namespace gds::test {

namespace {

// A byte stream with the one flag the format's reader keeps.
class Stream {
 public:
  explicit Stream(std::string_view bytes) : bytes_(bytes) {}
  void Seek(std::size_t pos) { pos_ = pos; }
  // Reads up to n bytes into buf; a short read means the data has ended.
  std::size_t Read(char* buf, std::size_t n) {
    std::size_t got = pos_ < bytes_.size() ? std::min(n, bytes_.size() - pos_) : 0;
    std::memcpy(buf, bytes_.data() + std::min(pos_, bytes_.size()), got);
    pos_ += got;
    if (got < n) ended = true;
    return got;
  }
  bool ended = false;

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<TGdsRecord> ReferenceRecords(std::string_view library) {
  Stream in(library);
  in.Seek(kHeaderSize);
  std::vector<TGdsRecord> records;
  char buf[41];
  const std::size_t widths[] = {kWordSize, kPhoneticSize, kMeaningSize, kTrailer1Size,
                                kTrailer2Size};
  while (!in.ended) {
    TGdsRecord r;
    std::string* texts[] = {&r.word, &r.phonetic, &r.meaning, nullptr, nullptr};
    for (int i = 0; i < 5; ++i) {
      std::memset(buf, 0, sizeof buf);
      std::size_t got = in.Read(buf, widths[i]);
      if (i == 0 && got == 0) return records;
      if (texts[i]) *texts[i] = buf;  // up to the first NUL
    }
    records.push_back(r);
  }
  return records;
}

std::string ReferenceLine(const TGdsRecord& record, bool includePhonetic) {
  // The bytes a field's text loses at its ends: every one up to 0x20 (the
  // record's fields are already cut at their first NUL).
  std::string low;
  for (int c = 1; c <= 0x20; ++c) low.push_back(static_cast<char>(c));
  auto text = [&low](const std::string& field) {
    const std::size_t first = field.find_first_not_of(low);
    if (first == std::string::npos) return std::string();
    return field.substr(first, field.find_last_not_of(low) - first + 1);
  };
  std::string line = text(record.word);
  line.push_back('\t');
  if (includePhonetic) {
    line.push_back('/');
    line += text(record.phonetic);
    line.push_back('/');
  }
  line += text(record.meaning);
  line.push_back('\n');
  return line;
}

std::string ReferenceExport(std::string_view library, bool includePhonetic) {
  std::string out;
  for (const TGdsRecord& r : ReferenceRecords(library)) {
    for (char c : ReferenceLine(r, includePhonetic)) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace gds::test
