#include "cli/test_util.h"

#ifdef _WIN32
#include <windows.h>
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
  return p.substr(0, p.find_last_of("\\/") + 1) + "gds2txt.exe";
}

namespace {
int RunShell(const std::string& cmd) {
  // cmd.exe drops the outer pair of quotes of a line that starts with one.
  // Under Wine the shell itself now and then fails to start (-1, and the
  // command never ran): only then is it started again.
  int rc = -1;
  for (int attempt = 0; attempt < 3 && (rc = std::system(("\"" + cmd + "\"").c_str())) == -1;
       ++attempt) {
  }
  return rc;
}
}  // namespace
#else
std::string ToolPath() { return GDS2TXT_EXE; }

namespace {
int RunShell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
}  // namespace
#endif

Outcome RunTool(const TempDir& scratch, const std::string& args, const std::string& stdoutPath,
                const std::string& envPrefix) {
  Outcome o;
  std::string out = stdoutPath.empty() ? scratch / "stdout" : stdoutPath;
  std::string err = scratch / "stderr";
  std::string cmd =
      envPrefix + "\"" + ToolPath() + "\" " + args + " >\"" + out + "\" 2>\"" + err + "\"";
  // Nothing left from an earlier run may pass for this one's output.
  std::remove(err.c_str());
  o.exit = RunShell(cmd);
  if (stdoutPath.empty()) o.out = ReadFile(out);
  o.rawErr = ReadFile(err);
  for (std::size_t i = 0; i < o.rawErr.size(); ++i) {
    if (o.rawErr.compare(i, 2, "\r\n") != 0) o.err.push_back(o.rawErr[i]);
  }
  return o;
}

std::string Q(const std::string& path) { return "\"" + path + "\""; }

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string LargeLibrary(int records, const std::string& meaning) {
  const std::string record = MakeRecord("a word", "phonetic", meaning);
  std::string lib = MakeLibrary({});
  lib.reserve(lib.size() + records * record.size());
  for (int i = 0; i < records; ++i) lib += record;
  return lib;
}

std::uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(SystemPath(path), ec);
  return ec ? 0 : size;
}

#ifndef _WIN32
Program::Program(const std::vector<std::string>& args, const std::string& errPath, int stdoutFd,
                 const std::vector<std::string>& prefix, int stderrFd) {
  std::vector<std::string> all = prefix;
  all.push_back(ToolPath());
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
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
  pid_ = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 ? pid : -1;
  posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Program::Ended() {
  if (pid_ <= 0) return true;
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
    if (waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    if (!WIFSTOPPED(status)) {  // it ended before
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
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 1000 + WTERMSIG(status_);
}

bool WritingInto(int pid, const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    const std::string to = fs::read_symlink(entry.path(), ec).string();
    struct stat st;
    if (!ec && to.rfind(folder + "/", 0) == 0 && stat(entry.path().c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size > 0) {
      return true;
    }
  }
  return false;
}
#endif

}  // namespace gds::test
