// What the engine tells a face of its work, and asks it: one interface for
// the plan of a batch, each of its runs, and the waits of the system layer
// (which sees it as TWaitHooks). A face overrides Stopped, Waiting,
// Started, Progress, Finished; the engine calls the rest, which keep the
// batch's count and space Progress out.
#ifndef CONVERT_OBSERVER_H_
#define CONVERT_OBSERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "convert/system.h"

namespace gds {

struct TBatchProgress {
  std::size_t file = 0;   // the library in progress, from 1; 0 before the first
  std::size_t files = 0;  // libraries in the batch
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
};

struct TItemReport;  // batch.h

class TBatchObserver : public TWaitHooks {
 public:
  // From TWaitHooks, for the face: Stopped (asked between blocks of
  // records, between files of the plan and while waiting: true stops the
  // batch; the library in progress is rolled back, those done stay) and
  // Waiting (a run waits for another program, holder where the system can
  // tell, that holds the shared file at path).

  // A library's run has begun: its files are open.
  virtual void Started(const TBatchProgress& /*progress*/) {}
  // How far the batch is: at most about ten times a second, while it
  // looks at its files (file 0: none begun yet), converts and waits.
  virtual void Progress(const TBatchProgress& /*progress*/) {}
  // A library is done with, in the order of the batch.
  virtual void Finished(const TItemReport& /*item*/) {}
  // The clock that spaces Progress out; a test moves its own.
  virtual std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

  // For the engine. The batch is begun: Progress waits its first interval.
  void BatchBegun() {
    progress_ = {};
    done_ = size_ = 0;
    last_ = Now();
  }
  // The plan is made: files libraries, of bytes in all, to convert.
  void Planned(std::size_t files, std::uint64_t bytes) {
    progress_.files = files;
    progress_.bytesTotal = bytes;
  }
  // The file-th library, of size bytes, is begun; the one before is done.
  void LibraryBegun(std::size_t file, std::uint64_t size) {
    done_ = progress_.bytesDone = done_ + size_;
    size_ = size;
    progress_.file = file;
  }
  // A run has opened its files.
  void RunStarted() { Started(progress_); }
  // Bytes of the library in progress read so far; after every block.
  virtual void Read(std::uint64_t bytes) {
    progress_.bytesDone = done_ + (bytes < size_ ? bytes : size_);
    Tick();
  }
  // A step of the plan or of a wait: Progress, if its interval is over.
  void Tick() {
    const auto now = Now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    Progress(progress_);
  }
  // TWaitHooks: about every 50 ms while waiting.
  void StillWaiting() override { Tick(); }

 private:
  TBatchProgress progress_;
  std::uint64_t done_ = 0;  // bytes of the libraries before this one
  std::uint64_t size_ = 0;  // of this one
  std::chrono::steady_clock::time_point last_;
};

}  // namespace gds

#endif  // CONVERT_OBSERVER_H_
