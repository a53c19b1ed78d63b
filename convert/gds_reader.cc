#include "convert/gds_reader.h"

#include <algorithm>
#include <cstring>

#include "convert/env.h"
#include "convert/system.h"

namespace gds {

namespace {
// A multiple of the record size, large enough that the system calls cost
// nothing next to the copying.
constexpr std::size_t kBlockSize = 1024 * kRecordSize;
}  // namespace

std::string_view FieldBytes(const char* field, std::size_t width) {
  const void* nul = std::memchr(field, 0, width);
  return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : width};
}

}  // namespace gds

TGdsReader::TGdsReader() : buffer_(new char[gds::kBlockSize + gds::kRecordSlack]) {
  // Bytes past the data are read (and masked out) by the line writer; they
  // are cleared where the data ends, so a small library touches no more of
  // the block than it fills.
  std::memset(buffer_.get() + gds::kBlockSize, 0, gds::kRecordSlack);
}

TGdsReader::~TGdsReader() { close(); }

bool TGdsReader::open(const std::string& path, std::string* err, gds::TFileKind* kind) {
  close();
  gds::TFileKind found;
  std::FILE* f = gds::OpenForReading(path, &found, err, &opened_);
  if (kind) *kind = found;
  if (!f) return false;
  open(f);
  owns_file_ = true;
  return true;
}

void TGdsReader::open(std::FILE* stream) {
  close();
  file_ = stream;
  owns_file_ = false;
  ended_ = false;
  header_left_ = gds::kHeaderSize;
  cut_record_bytes_ = 0;
  bytes_read_ = 0;
  pos_ = len_ = 0;
  error_.clear();
}

bool TGdsReader::Stamp(gds::TFileStamp* stamp) const { return file_ && gds::StampOf(file_, stamp); }

void TGdsReader::close() {
  if (file_ && owns_file_) std::fclose(file_);
  file_ = nullptr;
  owns_file_ = false;
  ended_ = true;
  pos_ = len_ = 0;
}

std::size_t TGdsReader::fill() {
  if (len_ - pos_ >= gds::kRecordSize || ended_) return std::min(len_ - pos_, gds::kRecordSize);
  // Keep the start of a record that straddles two blocks.
  std::memmove(buffer_.get(), buffer_.get() + pos_, len_ - pos_);
  len_ -= pos_;
  pos_ = 0;
  while (len_ < gds::kRecordSize && !ended_) {
    std::size_t got = gds::Env().Read(file_, buffer_.get() + len_, gds::kBlockSize - len_, &error_);
    bytes_read_ += got;
    if (got < gds::kBlockSize - len_) ended_ = true;
    std::size_t skip = std::min(got, header_left_);
    header_left_ -= skip;
    if (skip) std::memmove(buffer_.get() + len_, buffer_.get() + len_ + skip, got - skip);
    len_ += got - skip;
  }
  // The last records are read a little past the data too.
  if (ended_) std::memset(buffer_.get() + len_, 0, gds::kRecordSlack);
  return std::min(len_, gds::kRecordSize);
}

std::size_t TGdsReader::nextBatch(const char** records, std::size_t max) {
  if (!file_ || max == 0) return 0;
  std::size_t have = fill();
  if (have == 0) return 0;
  *records = buffer_.get() + pos_;
  if (have < gds::kRecordSize) {
    std::memset(last_, 0, sizeof last_);
    std::memcpy(last_, *records, have);
    *records = last_;
    cut_record_bytes_ = have;
    pos_ += have;
    return 1;
  }
  std::size_t count = std::min(max, (len_ - pos_) / gds::kRecordSize);
  pos_ += count * gds::kRecordSize;
  return count;
}

bool TGdsReader::next(TGdsRecordView& record) {
  const char* r;
  if (nextBatch(&r, 1) == 0) return false;
  record = gds::RecordView(r);
  return true;
}

bool TGdsReader::next(TGdsRecord& record) {
  TGdsRecordView view;
  if (!next(view)) return false;
  record.word.assign(view.word);
  record.phonetic.assign(view.phonetic);
  record.meaning.assign(view.meaning);
  return true;
}
