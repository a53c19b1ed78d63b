/*
 * Turns a library's records into text lines in the output buffer, one block at a time. What is
 * still gathered when the copy ends stays in out until its Flush.
 */
#include "convert/output_buffer.h"

#include "convert/export_line.h"

namespace gds {

std::uint64_t CopyRecords(TGdsReader& reader, TOutputBuffer& out, const TConvertOptions& options,
                          TExportFormat* format, TProgressMeter* meter) {
  std::uint64_t entries = 0;
  const char* records;
  std::string line;
  const bool libraryBytes = !format || format->encoding() == TTextEncoding::kLibrary;
  // A failed write or a stop request counts as an empty batch, so it ends the loop before another
  // block is read.
  while (std::size_t n =
             out.failed() || (meter && meter->Stopped()) ? 0 : reader.nextBatch(&records)) {
    const char* end = records + n * kRecordSize;
    if (libraryBytes) {
      // The common case, in one pass from the read buffer to the write one.
      static_assert(kMaxDiskLine <= TOutputBuffer::kSlack);
      for (const char* r = records; r != end; r += kRecordSize) {
        // Reserve may flush and start the buffer over, so its pointer serves one line only.
        out.Commit(AppendDiskLine(r, options.IncludePhonetic, out.Reserve()));
      }
    } else {
      for (const char* r = records; r != end; r += kRecordSize) {
        line.clear();
        format->AddRecord(RecordView(r), options.IncludePhonetic, &line);
        out.Write(line);
      }
    }
    entries += n;
    if (meter) meter->Read(reader.bytesRead());
  }
  return entries;
}

}  // namespace gds
