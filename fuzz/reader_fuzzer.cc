// Any bytes as a word library: the fast reader and line writer must give
// what the plain reference gives, and never read or write out of bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert/export_line.h"
#include "convert/gds_reader.h"
#include "convert/reference_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string library(reinterpret_cast<const char*>(data), size);
  for (bool phonetic : {true, false}) {
    std::FILE* f = fmemopen(const_cast<char*>(library.data()), library.size(), "rb");
    if (!f) f = std::tmpfile();  // fmemopen refuses an empty buffer
    TGdsReader reader;
    reader.open(f);
    std::string out;
    const char* records;
    while (std::size_t n = reader.nextBatch(&records)) {
      for (std::size_t i = 0; i < n; ++i) {
        char line[gds::kMaxDiskLine];
        out.append(line, gds::AppendDiskLine(records + i * gds::kRecordSize, phonetic, line));
      }
    }
    reader.close();
    std::fclose(f);
    if (out != gds::test::ReferenceExport(library, phonetic)) std::abort();
  }
  return 0;
}
