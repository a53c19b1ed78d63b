// The ending signals: held back in the main thread and taken from a
// signalfd on the loop; a handler and its self-pipe for a thread that does
// not hold them back.
#include "ui/ending_signals-posix.h"

#include <errno.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>

#include "ui/components.h"

namespace {

// The write end of the ending signals' socket, or -1.
std::atomic<int> endingFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");
// An ending signal has arrived.
std::atomic<bool> endingSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

void OnEndingSignal(int) {
  endingSignalled = true;
  const int saved = errno;
  const int fd = endingFd.load();
  const char byte = 1;
  if (fd >= 0) (void)!write(fd, &byte, 1);
  errno = saved;
}

// The ending signals this program holds back that were not held back
// before: a program it starts does not inherit the block.
sigset_t heldHere;
std::atomic<bool> holding{false};

void UnblockInChild() {
  if (holding) pthread_sigmask(SIG_UNBLOCK, &heldHere, nullptr);
}

template <std::size_t N>
sigset_t SetOf(const int (&list)[N]) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : list) sigaddset(&set, s);
  return set;
}

}  // namespace

TEndingSignals::TEndingSignals() {
  endingSignalled = false;
  const sigset_t ending = SetOf(kSignals);
  // First, so that a signal sent from now on waits for the main thread,
  // and the threads the toolkit starts from here on hold them back too.
  pthread_sigmask(SIG_BLOCK, &ending, &earlierMask_);
  sigemptyset(&heldHere);
  for (int s : kSignals) {
    if (sigismember(&earlierMask_, s) != 1) sigaddset(&heldHere, s);
  }
  holding = true;
  static const bool registered = pthread_atfork(nullptr, nullptr, UnblockInChild) == 0;
  (void)registered;
  held_ = signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) {
    fds_[0] = fds_[1] = -1;
  }
  endingFd = fds_[1];
  struct sigaction action = {};
  action.sa_handler = OnEndingSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &action, &earlier_[i]);
  }
}

void TEndingSignals::Listen() {
  if (fds_[0] >= 0 && !handledNotifier_) {
    handledNotifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(handledNotifier_.get(), &QSocketNotifier::activated, [this] {
      char bytes[64];
      while (read(fds_[0], bytes, sizeof bytes) > 0) {
      }
      if (Application) Application->Terminate();
    });
  }
  if (held_ >= 0 && !heldNotifier_) {
    heldNotifier_ = std::make_unique<QSocketNotifier>(held_, QSocketNotifier::Read);
    QObject::connect(heldNotifier_.get(), &QSocketNotifier::activated, [this] { TakeHeld(); });
    // A signal that came before the loop listened wakes it at once.
    TakeHeld();
  }
}

void TEndingSignals::TakeHeld() {
  signalfd_siginfo info;
  bool taken = false;
  while (read(held_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) taken = true;
  if (!taken) return;
  endingSignalled = true;
  if (Application) Application->Terminate();
}

TEndingSignals::~TEndingSignals() {
  handledNotifier_.reset();
  heldNotifier_.reset();
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &earlier_[i], nullptr);
  }
  // Those sent meanwhile were meant for this program, which is ending
  // anyway: taken, not left to end it under the earlier handlers.
  if (held_ >= 0) {
    signalfd_siginfo info;
    while (read(held_, &info, sizeof info) > 0) {
    }
    close(held_);
  }
  pthread_sigmask(SIG_SETMASK, &earlierMask_, nullptr);
  holding = false;
  endingFd = -1;
  if (fds_[0] >= 0) {
    close(fds_[0]);
    close(fds_[1]);
  }
}

bool TEndingSignals::Arrived() {
  if (endingSignalled) return true;
  // Sent, and held back until the loop takes it.
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int s : kSignals) {
    if (sigismember(&pending, s) == 1) return true;
  }
  return false;
}
