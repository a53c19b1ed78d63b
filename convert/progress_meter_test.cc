#include "convert/progress_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "convert/test_util.h"

namespace gds {
namespace {

using std::chrono::milliseconds;

// What an observer heard: each event as a word and the progress with it.
class THeard : public test::TQuietObserver {
 public:
  void BatchStarted(const TBatchProgress& p) override { Add("batch", p); }
  void ItemStarted(const TBatchProgress& p) override { Add("item", p); }
  void Progress(const TBatchProgress& p) override { Add("progress", p); }
  bool Stopped() override { return stop; }

  using TEvent = std::tuple<std::string, std::size_t, std::size_t, std::uint64_t, std::uint64_t>;
  std::vector<TEvent> events;
  bool stop = false;

 private:
  void Add(const char* what, const TBatchProgress& p) {
    events.emplace_back(what, p.file, p.files, p.bytesDone, p.bytesTotal);
  }
};

// The meter's count: the bytes of the libraries done and of the one in
// progress, never more than its size; told at most every 100 ms of its
// clock, however often it is read or ticks.
TEST(ProgressMeterTest, CountsTheBatchAndSpacesProgressOut) {
  THeard heard;
  std::chrono::steady_clock::time_point now;
  TProgressMeter meter(&heard, [&now] { return now; });
  meter.Planned(3, 300);
  meter.NextItem(1, 100);
  meter.ItemStarted();
  now += milliseconds(50);
  meter.Read(50);  // too soon
  now += milliseconds(50);
  meter.Read(150);  // more than its size: a library that grew while read
  meter.Tick();     // too soon again
  meter.NextItem(2, 200);
  now += milliseconds(100);
  meter.Read(20);
  now += milliseconds(99);
  meter.StillWaiting();  // too soon
  now += milliseconds(1);
  meter.StillWaiting();
  using E = THeard::TEvent;
  EXPECT_EQ(heard.events,
            (std::vector<E>{E{"batch", 0, 3, 0, 300}, E{"item", 1, 3, 0, 300},
                            E{"progress", 1, 3, 100, 300}, E{"progress", 2, 3, 120, 300},
                            E{"progress", 2, 3, 120, 300}}));
  // The observer's answer, in the system layer's waits too.
  EXPECT_FALSE(meter.Stopped());
  heard.stop = true;
  EXPECT_TRUE(meter.Stopped());
}

// Without an observer nothing is told and nothing stops.
TEST(ProgressMeterTest, NoObserver) {
  TProgressMeter meter(nullptr);
  meter.Planned(1, 10);
  meter.NextItem(1, 10);
  meter.ItemStarted();
  meter.Read(10);
  meter.Waiting("shared.txt", {});
  EXPECT_FALSE(meter.Stopped());
}

}  // namespace
}  // namespace gds
