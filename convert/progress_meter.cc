/*
 * Keeps the batch's byte count and passes its events on to the observer, if there is one. Planned
 * sets the totals, NextItem moves to a library, and Read updates the count within it. Progress
 * alone is held back by the clock; the other events go out at once.
 */
#include "convert/progress_meter.h"

#include <utility>

namespace gds {

namespace {
constexpr std::chrono::milliseconds kProgressInterval(100);
}  // namespace

// last_ is set through Now(), which uses now_, so now_ must stay declared before last_.
TProgressMeter::TProgressMeter(TBatchObserver* observer, TClock now)
    : observer_(observer), now_(std::move(now)), last_(Now()) {}

std::chrono::steady_clock::time_point TProgressMeter::Now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void TProgressMeter::Planned(std::size_t files, std::uint64_t bytes) {
  progress_.files = files;
  progress_.bytesTotal = bytes;
  if (observer_) observer_->BatchStarted(progress_);
}

void TProgressMeter::NextItem(std::size_t file, std::uint64_t size) {
  // The library before counts at its full size, however much of it was read: after one of 100
  // bytes, done_ is 100.
  done_ = progress_.bytesDone = done_ + size_;
  size_ = size;
  progress_.file = file;
}

void TProgressMeter::ItemStarted() {
  if (observer_) observer_->ItemStarted(progress_);
}

void TProgressMeter::Read(std::uint64_t bytes) {
  progress_.bytesDone = done_ + (bytes < size_ ? bytes : size_);
  Tick();
}

void TProgressMeter::Tick() {
  const auto now = Now();
  if (now - last_ < kProgressInterval) return;
  last_ = now;
  if (observer_) observer_->Progress(progress_);
}

void TProgressMeter::ItemFinished(const TItemReport& item) {
  if (observer_) observer_->ItemFinished(item);
}

void TProgressMeter::BatchFinished(const TBatchReport& report) {
  if (observer_) observer_->BatchFinished(report);
}

bool TProgressMeter::Stopped() { return observer_ && observer_->Stopped(); }

void TProgressMeter::Waiting(const std::string& path, const TLockHolder& holder) {
  if (observer_) observer_->Waiting(path, holder);
}

}  // namespace gds
