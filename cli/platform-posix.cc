#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/platform.h"

namespace gds2txt {

namespace {
volatile std::sig_atomic_t interrupted = 0;
void OnSignal(int signal) { interrupted = signal; }
}  // namespace

gds::TPathRules ArgumentPathRules() { return gds::SystemPathRules(); }

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool ErrorIsSmartTerminal() {
  const char* term = std::getenv("TERM");
  return isatty(STDERR_FILENO) && term && *term && std::string_view(term) != "dumb";
}

bool OutputIsErrorTerminal() {
  struct stat out, err;
  return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
         fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

std::size_t ErrorTerminalWidth() {
  struct winsize size = {};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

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

}  // namespace gds2txt
