// SIGTERM (a logout), SIGINT (Ctrl-C) and SIGHUP (the terminal gone) end
// the program as closing its window does.
//
// The signals are held back (blocked) in the main thread from before the
// toolkit starts its threads, which take the block from it: a signal then
// waits in the process until the main thread looks. Long work asks
// Arrived() between its steps, which sees a signal sent before it asked; a
// signal handled on another thread would be seen only once that thread ran
// again, and the work would go on meanwhile. The Qt loop, or
// ProcessMessages in a handler's long work, hears of it through a signalfd
// and calls Application->Terminate().
//
// A process forked from the program does not keep the block; one started
// with posix_spawn would, unless it is given a mask of its own.
//
// A thread that does not hold them back (one a test's own application
// started earlier) may still take one: there a handler notes it and writes
// a byte to a socket the loop listens on.
#ifndef UI_ENDING_SIGNALS_POSIX_H_
#define UI_ENDING_SIGNALS_POSIX_H_

#include <signal.h>

#include <iterator>
#include <memory>

class QSocketNotifier;

// Takes the three signals from its making to its end; the main thread's
// earlier mask and the earlier handlers come back with it. Made on the main
// thread, before the Qt application when the program makes it.
class TEndingSignals {
 public:
  TEndingSignals();
  ~TEndingSignals();
  TEndingSignals(const TEndingSignals&) = delete;
  TEndingSignals& operator=(const TEndingSignals&) = delete;

  // Once the Qt application exists: its loop hears of the signals, those
  // that came before too.
  void Listen();

  // True once one of the signals has been sent to the program, before the
  // loop has heard of it: long work stops at once. Asked on the main thread.
  static bool Arrived();

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  // Takes what waits in the signalfd; then Application->Terminate() if any.
  void TakeHeld();

  int fds_[2] = {-1, -1};  // the handler's socket pair
  int held_ = -1;          // the signalfd of the signals held back
  std::unique_ptr<QSocketNotifier> handledNotifier_, heldNotifier_;
  struct sigaction earlier_[std::size(kSignals)] = {};
  sigset_t earlierMask_;
};

#endif  // UI_ENDING_SIGNALS_POSIX_H_
