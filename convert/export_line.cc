#include "convert/export_line.h"

#include <cstring>

namespace {
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 0x20; }
}  // namespace

std::string_view FieldText(std::string_view bytes) {
  if (bytes.empty()) return bytes;
  bytes = gds::FieldBytes(bytes.data(), bytes.size());
  std::size_t begin = 0, end = bytes.size();
  while (begin < end && IsTrimmed(bytes[begin])) ++begin;
  while (end > begin && IsTrimmed(bytes[end - 1])) --end;
  return bytes.substr(begin, end - begin);
}

std::string FormatExportLine(const TGdsRecord& record, bool includePhonetic) {
  std::string line;
  gds::AppendExportLine({record.word, record.phonetic, record.meaning}, includePhonetic, &line);
  return line;
}

namespace gds {

void AppendExportLine(const TGdsRecordView& record, bool includePhonetic, std::string* out) {
  out->append(FieldText(record.word));
  out->push_back('\t');
  if (includePhonetic) {
    out->push_back('/');
    out->append(FieldText(record.phonetic));
    out->push_back('/');
  }
  out->append(FieldText(record.meaning));
  out->push_back('\n');
}

}  // namespace gds
