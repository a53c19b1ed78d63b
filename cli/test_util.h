// Helpers for the tests that run the built gds2txt as a user would.
#ifndef CLI_TEST_UTIL_H_
#define CLI_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "convert/test_util.h"

namespace gds::test {

struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;     // lines ending in LF, whatever the system's line end
  std::string rawErr;  // as written
};

// The gds2txt under test.
std::string ToolPath();

// Runs gds2txt with args (already quoted where needed) in a shell, its
// standard output to stdoutPath (default: a file in scratch, read into
// out). envPrefix goes before the command, e.g. "HOME=/x ".
Outcome RunTool(const TempDir& scratch, const std::string& args, const std::string& stdoutPath = "",
                const std::string& envPrefix = "");

// A path in double quotes, for a shell.
std::string Q(const std::string& path);

// How often what occurs in text.
std::size_t Count(const std::string& text, const std::string& what);

// A library whose export is many write blocks long; with meaning, its
// entries carry that meaning (GBK bytes, say).
std::string LargeLibrary(int records, const std::string& meaning = "a meaning of some length");

std::uint64_t SizeOf(const std::string& path);

#ifndef _WIN32
// gds2txt started in the background, with its standard error in a file.
class Program {
 public:
  // prefix: what it runs under (setpriv ...); stdoutFd: its standard output
  // (-1: /dev/null); stderrFd: its standard error instead of errPath.
  Program(const std::vector<std::string>& args, const std::string& errPath, int stdoutFd = -1,
          const std::vector<std::string>& prefix = {}, int stderrFd = -1);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int pid() const { return pid_; }
  bool Ended();
  void Signal(int signal) const;
  // Stops it (SIGSTOP) at a moment when condition holds, letting it run a
  // millisecond at a time until then, at the lowest priority so that a busy
  // machine does not let it run on; false when it ended first. So a test
  // catches it midway however fast or slow the machine is.
  bool PauseWhen(const std::function<bool()>& condition);
  // Its exit status once it has ended (1000 + the signal that ended it), or
  // -1 when it does not end within thirty seconds.
  int Wait();

 private:
  int pid_ = -1;
  int status_ = 0;
};

// Whether pid has a file open in folder with bytes in it: an export on its
// way, named or not.
bool WritingInto(int pid, const std::string& folder);
#endif

}  // namespace gds::test

#endif  // CLI_TEST_UTIL_H_
