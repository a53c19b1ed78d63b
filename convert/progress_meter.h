// The engine's side of a batch's observer: it counts how far the batch is
// (the bytes read of those to convert), spaces the observer's Progress out,
// and stands for the observer in the system layer's waits. The batch owns
// one; each run reports its reading to it.
#ifndef CONVERT_PROGRESS_METER_H_
#define CONVERT_PROGRESS_METER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "convert/observer.h"
#include "convert/system.h"

namespace gds {

class TProgressMeter : public TWaitHooks {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // Tells observer, which may be null (nothing is told, nothing stops).
  // now: the clock that spaces Progress out; empty, the steady clock.
  // Progress waits its first interval from here.
  explicit TProgressMeter(TBatchObserver* observer, TClock now = {});

  // The plan is made: files libraries, of bytes in all, to convert.
  void Planned(std::size_t files, std::uint64_t bytes);
  // The file-th library, of size bytes, is next; the one before is done.
  void NextItem(std::size_t file, std::uint64_t size);
  // Its run has opened its files.
  void ItemStarted();
  // Bytes of the library in progress read so far; after every block.
  void Read(std::uint64_t bytes);
  // A step of the plan or of a wait: Progress, if its interval is over.
  void Tick();
  void ItemFinished(const TItemReport& item);
  void BatchFinished(const TBatchReport& report);

  // TWaitHooks: the observer's, and Tick about every 50 ms while waiting.
  bool Stopped() override;
  void Waiting(const std::string& path, const TLockHolder& holder) override;
  void StillWaiting() override { Tick(); }

 private:
  std::chrono::steady_clock::time_point Now() const;

  TBatchObserver* observer_;
  TClock now_;
  TBatchProgress progress_;
  std::uint64_t done_ = 0;  // bytes of the libraries before this one
  std::uint64_t size_ = 0;  // of this one
  std::chrono::steady_clock::time_point last_;
};

}  // namespace gds

#endif  // CONVERT_PROGRESS_METER_H_
