// The ending signals' self-pipe: a socket pair, written by the handler and
// read by a QSocketNotifier on the loop.
#include "ui/ending_signals-posix.h"

#include <errno.h>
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

}  // namespace

TEndingSignals::TEndingSignals() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    char bytes[64];
    while (read(fds_[0], bytes, sizeof bytes) > 0) {
    }
    if (Application) Application->Terminate();
  });
  endingFd = fds_[1];
  endingSignalled = false;
  struct sigaction action = {};
  action.sa_handler = OnEndingSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &action, &earlier_[i]);
  }
}

TEndingSignals::~TEndingSignals() {
  if (fds_[0] < 0) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &earlier_[i], nullptr);
  }
  endingFd = -1;
  notifier_.reset();
  close(fds_[0]);
  close(fds_[1]);
}

bool TEndingSignals::Arrived() { return endingSignalled; }
