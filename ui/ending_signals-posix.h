// SIGTERM (a logout), SIGINT (Ctrl-C) and SIGHUP (the terminal gone) end
// the program as closing its window does. The handler only notes the
// signal and writes a byte to a socket; the Qt loop, or ProcessMessages in
// a handler's long work, reads it and calls Application->Terminate().
#ifndef UI_ENDING_SIGNALS_POSIX_H_
#define UI_ENDING_SIGNALS_POSIX_H_

#include <signal.h>

#include <iterator>
#include <memory>

class QSocketNotifier;

// Takes the three signals from its making (once the Qt application exists)
// to its end; their earlier handlers come back with it.
class TEndingSignals {
 public:
  TEndingSignals();
  ~TEndingSignals();
  TEndingSignals(const TEndingSignals&) = delete;
  TEndingSignals& operator=(const TEndingSignals&) = delete;

  // True once one of the signals has arrived, before the loop has heard of
  // it: long work stops at once.
  static bool Arrived();

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  int fds_[2];
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction earlier_[std::size(kSignals)] = {};
};

#endif  // UI_ENDING_SIGNALS_POSIX_H_
