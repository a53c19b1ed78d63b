/*
 * Runs the gds2txt program for tests, either to its end or in the background where a test can
 * freeze it partway. A run to the end sends standard output and error to files, waits, then loads
 * them into an Outcome with the exit status. Windows starts the process directly and hands it open
 * handles, while elsewhere a shell does the redirecting. Program keeps a process handle or pid as
 * its only link to the running tool, and its polling, pausing and ending all go through that link.
 * Small helpers quote paths, count matches, build big input and measure files.
 */
#include "cli/test_util.h"

#ifdef _WIN32
#include <windows.h>

#include "convert/system-win32.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace gds::test {

#ifdef _WIN32
// Beside this test program; a build path would mean nothing to Windows.
std::string ToolPath() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p = path;
  // With no separator found, npos + 1 wraps to 0 and the bare file name remains; otherwise
  // C:\t\a_test.exe gives C:\t\gds2txt.exe.
  return p.substr(0, p.find_last_of("\\/") + 1) + "gds2txt.exe";
}

bool StartTool(const std::string& args, void* out, void* err, const std::string& folder,
               PROCESS_INFORMATION* pi) {
  // Kept in a non-const string because CreateProcessW may write into the command line it is given.
  std::wstring command = WidePath(Q(ToolPath()) + " " + args);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  // Only the handles given here are inheritable, and only while it starts.
  for (HANDLE h : {out, err}) {
    if (h) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  const std::wstring where = WidePath(folder);
  const bool started =
      CreateProcessW(WidePath(ToolPath()).c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                     nullptr, folder.empty() ? nullptr : where.c_str(), &si, pi);
  for (HANDLE h : {out, err}) {
    if (h) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  return started;
}

int RunToolOn(const std::string& args, void* out, void* err, const std::string& folder) {
  PROCESS_INFORMATION pi = {};
  if (!StartTool(args, out, err, folder, &pi)) return -1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  // The unsigned code is cast, so a crash code such as 0xC0000005 comes back as a negative number.
  const int exit = GetExitCodeProcess(pi.hProcess, &code) ? static_cast<int>(code) : -1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return exit;
}

namespace {
// A file opened for a program's output, emptied, as a shell's ">" does.
HANDLE OutputFile(const std::string& path) {
  return CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Sets the variables (NAME=VALUE) in this process for as long as it lives,
// so that a program started meanwhile inherits them.
class TVariables {
 public:
  explicit TVariables(const std::vector<std::string>& variables) {
    for (const std::string& v : variables) {
      // The first '=' splits name from value, so A=b=c sets A to b=c.
      const std::wstring name = WidePath(v.substr(0, v.find('=')));
      set_.push_back(name);
      SetEnvironmentVariableW(name.c_str(), WidePath(v.substr(v.find('=') + 1)).c_str());
    }
  }
  ~TVariables() {
    // A null value deletes the variable from this process.
    for (const std::wstring& name : set_) SetEnvironmentVariableW(name.c_str(), nullptr);
  }

 private:
  std::vector<std::wstring> set_;
};

int RunAndWait(const std::string& args, const std::string& out, const std::string& err,
               const std::string& folder, const std::vector<std::string>& variables) {
  HANDLE outFile = OutputFile(out), errFile = OutputFile(err);
  int exit = -1;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null. Unless both files open, the
  // tool is not started and the result stays -1.
  if (outFile != INVALID_HANDLE_VALUE && errFile != INVALID_HANDLE_VALUE) {
    // Must outlive the start of the tool, since the child copies the environment at that moment.
    TVariables set(variables);
    exit = RunToolOn(args, outFile, errFile, folder);
  }
  for (HANDLE h : {outFile, errFile}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  return exit;
}
}  // namespace
#else
std::string ToolPath() { return GDS2TXT_EXE; }

namespace {
int RunShell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code: on Linux an exit of 3 arrives as 768.
  // Anything but a normal exit becomes -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
}  // namespace
#endif

namespace {
Outcome Read(const std::string& out, bool readOut, const std::string& err, int exit) {
  Outcome o;
  o.exit = exit;
  // When the caller named its own output file, out stays empty and the test looks at that file
  // itself.
  if (readOut) o.out = ReadFile(out);
  o.rawErr = ReadFile(err);
  for (std::size_t i = 0; i < o.rawErr.size(); ++i) {
    // Drops a CR only where an LF follows, so "a\r\nb\r" becomes "a\nb\r". At the last byte
    // compare sees one character and cannot match.
    if (o.rawErr.compare(i, 2, "\r\n") != 0) o.err.push_back(o.rawErr[i]);
  }
  return o;
}
}  // namespace

#ifdef _WIN32
Outcome RunTool(const TempDir& scratch, const std::string& args, const std::string& stdoutPath,
                const std::string& folder, const std::vector<std::string>& variables) {
  const std::string out = stdoutPath.empty() ? scratch / "stdout" : stdoutPath;
  const std::string err = scratch / "stderr";
  const int exit = RunAndWait(args, out, err, folder, variables);
  return Read(out, stdoutPath.empty(), err, exit);
}
#else
Outcome RunTool(const TempDir& scratch, const std::string& args, const std::string& stdoutPath,
                const std::string& envPrefix) {
  const std::string out = stdoutPath.empty() ? scratch / "stdout" : stdoutPath;
  const std::string err = scratch / "stderr";
  // Nothing left from an earlier run may pass for this one's output.
  std::remove(err.c_str());
  // The shell opens redirections from left to right and gives up at the first failure, so a bad
  // path for out means err is never opened or emptied.
  const int exit =
      RunShell(envPrefix + Q(ToolPath()) + " " + args + " >" + Q(out) + " 2>" + Q(err));
  return Read(out, stdoutPath.empty(), err, exit);
}
#endif

std::string Q(const std::string& path) {
#ifdef _WIN32
  // A backslash before a quote escapes it; doubled, it stands for itself.
  const std::size_t last = path.find_last_not_of('\\');
  const std::size_t trailing = path.size() - (last == std::string::npos ? 0 : last + 1);
  return "\"" + path + std::string(trailing, '\\') + "\"";
#else
  return "\"" + path + "\"";
#endif
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string LargeLibrary(int records, const std::string& meaning) {
  const std::string record = MakeRecord("a word", "phonetic", meaning);
  std::string lib = MakeLibrary({});
  // Reserved in one go, so that appending many records does not keep reallocating the string.
  lib.reserve(lib.size() + records * record.size());
  for (int i = 0; i < records; ++i) lib += record;
  return lib;
}

std::uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(SystemPath(path), ec);
  // An error, such as a file that does not exist yet, reads as 0, so a test can poll a path before
  // it appears.
  return ec ? 0 : size;
}

#ifdef _WIN32
Program::Program(const std::string& args) {
  // A failed start leaves the handles null, which makes Started() false and Ended() true.
  if (!StartTool(args, nullptr, nullptr, "", &pi_)) pi_ = {};
}

Program::~Program() {
  // Comes before the handles are closed, because ending and waiting both need the process handle.
  End();
  if (pi_.hProcess) {
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
}

bool Program::Ended() {
  // A timeout of zero makes this a poll that returns at once.
  return !pi_.hProcess || WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0;
}

bool Program::PauseWhen(const std::function<bool()>& condition) {
  // Each round sleeps at least a millisecond, so 30000 rounds take half a minute or more; running
  // out of them also gives false.
  for (int slice = 0; Started() && slice < 30000; ++slice) {
    if (SuspendThread(pi_.hThread) == static_cast<DWORD>(-1)) return false;
    // A suspension takes effect in its own time: the thread is still only
    // once its context can be read.
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    const bool still = GetThreadContext(pi_.hThread, &context);
    // Checked before condition, so that what a finished program left behind is not taken for a
    // moment midway.
    if (Ended()) return false;
    if (still && condition()) return true;
    // Suspensions are counted, so each round that goes on must undo its own. On success the thread
    // is left suspended.
    ResumeThread(pi_.hThread);
    Sleep(1);
  }
  return false;
}

bool Program::End() {
  if (Ended()) return true;
  TerminateProcess(pi_.hProcess, 9);
  // TerminateProcess only requests the end and returns, hence the wait.
  return WaitUntil([&] { return Ended(); });
}
#else
Program::Program(const std::vector<std::string>& args, const std::string& errPath, int stdoutFd,
                 const std::vector<std::string>& prefix, int stderrFd) {
  std::vector<std::string> all = prefix;
  all.push_back(ToolPath());
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, which must not change or go away before the spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  // With a prefix, argv[0] is the prefix's program, looked up in PATH, and the pid is that of the
  // process it starts as.
  pid_ = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 ? pid : -1;
  posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
  // The guard matters: kill with -1 would signal every process this user may signal. SIGKILL also
  // ends a stopped program, and waitpid then clears its zombie.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Program::Ended() {
  if (pid_ <= 0) return true;
  // Returns 0 while the program runs, and a stopped one counts as running. Once it is reaped the
  // system may reuse the pid, so pid_ is forgotten and only status_ is kept.
  if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

void Program::Signal(int signal) const { kill(pid_, signal); }

bool Program::PauseWhen(const std::function<bool()>& condition) {
  // The program yields to the test: on a machine whose cores are all busy,
  // a test that waits for its turn would let it run on far past the moment.
  if (pid_ > 0) setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), 19);
  for (int slice = 0; pid_ > 0 && slice < 30000; ++slice) {
    kill(pid_, SIGSTOP);
    int status = 0;
    // Blocks until the stop has taken effect, so condition looks at a program that no longer
    // moves. Without WUNTRACED a stop would not be reported.
    if (waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    if (!WIFSTOPPED(status)) {  // it ended before
      // This waitpid has consumed the exit status, so it must be saved here for Wait().
      status_ = status;
      pid_ = -1;
      return false;
    }
    if (condition()) {
      setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), 0);  // as it was, once let go
      return true;
    }
    kill(pid_, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int Program::Wait() {
  if (!WaitUntil([&] { return Ended(); })) return -1;
  // Exit statuses end at 255, so the offset keeps signals apart: SIGKILL, 9, gives 1009.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 1000 + WTERMSIG(status_);
}

bool WritingInto(int pid, const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // If the process is gone, the error code is set and the loop has nothing to visit.
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    const std::string to = fs::read_symlink(entry.path(), ec).string();
    struct stat st;
    // The slash keeps /tmp/ab from matching /tmp/a. Link targets are absolute, so folder must be
    // too, without a slash at its end. stat goes through the /proc entry to the open file itself,
    // which works even when the file has no name left.
    if (!ec && to.rfind(folder + "/", 0) == 0 && stat(entry.path().c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size > 0) {
      return true;
    }
  }
  return false;
}
#endif

}  // namespace gds::test
