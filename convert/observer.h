// What the engine tells a face of a batch, and asks it: the interface a
// face implements, and nothing else. How far the batch is, and how often
// that is told, is the engine's own business (TProgressMeter).
#ifndef CONVERT_OBSERVER_H_
#define CONVERT_OBSERVER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "convert/system.h"

namespace gds {

struct TBatchProgress {
  std::size_t file = 0;   // the library in progress, from 1; 0 before the first
  std::size_t files = 0;  // libraries in the batch
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
};

struct TItemReport;   // batch.h
struct TBatchReport;  // batch.h

class TBatchObserver {
 public:
  virtual ~TBatchObserver() = default;

  // The plan is made: progress.files libraries, of progress.bytesTotal
  // bytes in all, to convert.
  virtual void BatchStarted(const TBatchProgress& progress) = 0;
  // The run of library progress.file has begun: its files are open. A
  // library refused, or a repeat of an earlier one, has no run.
  virtual void ItemStarted(const TBatchProgress& progress) = 0;
  // How far the batch is: at most about ten times a second, while it
  // looks at its files (file 0: none begun yet), converts and waits.
  virtual void Progress(const TBatchProgress& progress) = 0;
  // A library is done with, in the order of the batch: converted, or why not.
  virtual void ItemFinished(const TItemReport& item) = 0;
  // The batch is over, however it ended; report is what RunBatch returns.
  virtual void BatchFinished(const TBatchReport& report) = 0;

  // Asked between blocks of records, between files of the plan and while
  // waiting: true stops the batch; the library in progress is rolled back,
  // those done stay.
  virtual bool Stopped() = 0;
  // A run waits for another program, holder where the system can tell,
  // that holds the shared file at path; said once per wait.
  virtual void Waiting(const std::string& path, const TLockHolder& holder) = 0;
};

}  // namespace gds

#endif  // CONVERT_OBSERVER_H_
