// Helpers for the tests that run the built gds2txt as a user would.
#ifndef CLI_TEST_UTIL_H_
#define CLI_TEST_UTIL_H_

#ifdef _WIN32
#include <windows.h>
#endif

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

#ifdef _WIN32
// Runs gds2txt.exe itself, with no command interpreter between (whose
// reading of quotes is its own): args is the rest of its command line,
// quoted as Windows programs read it (Q). Its standard output goes to
// stdoutPath (default: a file in scratch, read into out); it runs in folder
// (empty: this program's), with variables (NAME=VALUE) added to the
// environment it inherits.
Outcome RunTool(const TempDir& scratch, const std::string& args, const std::string& stdoutPath = "",
                const std::string& folder = "", const std::vector<std::string>& variables = {});

// Starts gds2txt.exe with args as the rest of its command line, its
// standard output and error on the given handles (nullptr: none), in
// folder (empty: this program's). False when it could not be started.
bool StartTool(const std::string& args, void* out, void* err, const std::string& folder,
               PROCESS_INFORMATION* pi);
// The same, waiting for its end: its exit status, or -1 when it could not
// be started.
int RunToolOn(const std::string& args, void* out, void* err, const std::string& folder);
#else
// Runs gds2txt with args (already quoted where needed) in a shell, its
// standard output to stdoutPath (default: a file in scratch, read into
// out). envPrefix goes before the command, e.g. "HOME=/x ".
Outcome RunTool(const TempDir& scratch, const std::string& args, const std::string& stdoutPath = "",
                const std::string& envPrefix = "");
#endif

// A path in double quotes, for a shell, or on Windows for a command line
// as programs read it (backslashes before the closing quote doubled).
std::string Q(const std::string& path);

// How often what occurs in text.
std::size_t Count(const std::string& text, const std::string& what);

// A library whose export is many write blocks long; with meaning, its
// entries carry that meaning (GBK bytes, say).
std::string LargeLibrary(int records, const std::string& meaning = "a meaning of some length");

std::uint64_t SizeOf(const std::string& path);

#ifdef _WIN32
// gds2txt started in the background, its output nowhere; ended outright
// (TerminateProcess, as Task Manager's "End task") when the object goes.
class Program {
 public:
  explicit Program(const std::string& args);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pi_.hProcess != nullptr; }
  bool Ended();
  // Holds it still (its thread suspended, and known to be) at a moment when
  // condition holds, letting it run a millisecond at a time until then;
  // false when it ended first. So a test catches it midway however fast or
  // slow the machine is.
  bool PauseWhen(const std::function<bool()>& condition);
  // Ends it outright and waits for its end; false when it does not end.
  bool End();

 private:
  PROCESS_INFORMATION pi_ = {};
};
#else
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
