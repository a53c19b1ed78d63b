#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "cli/platform.h"

namespace gds {

namespace {
volatile std::sig_atomic_t interrupted = 0;
void OnSignal(int signal) { interrupted = signal; }
}  // namespace

TPathRules ArgumentPathRules() { return SystemPathRules(); }

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool ErrorIsTerminal() { return isatty(STDERR_FILENO) != 0; }

void WriteText(bool toStderr, std::string_view utf8) {
  std::FILE* to = toStderr ? stderr : stdout;
  std::fwrite(utf8.data(), 1, utf8.size(), to);
  std::fflush(to);
}

const volatile std::sig_atomic_t* CatchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a write blocked on a stalled pipe returns, and the run
  // sees the flag.
  action.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // Past a file size limit (ulimit -f) the write fails and the run rolls back.
  signal(SIGXFSZ, SIG_IGN);
  return &interrupted;
}

}  // namespace gds
