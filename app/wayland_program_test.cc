// Starts the real window program natively on Wayland, under a headless
// Weston of its own (no X server anywhere: it has no DISPLAY), and ends it
// as a session does. What Weston is asked by its clients is in its protocol
// log, which is how the test sees a window come up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "convert/target_path.h"
#include "convert/test_util.h"

namespace gds::test {
namespace {

// Starts a program with this environment, its standard error to errPath;
// -1 when it cannot be started.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env,
            const std::string& errPath) {
  std::vector<char*> cargv, cenv;
  for (std::string& a : argv) cargv.push_back(a.data());
  for (std::string& e : env) cenv.push_back(e.data());
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// This environment without the variables named, and with those given.
std::vector<std::string> Environment(const std::vector<std::string>& set) {
  std::vector<std::string> env = set;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    const std::string name = var.substr(0, var.find('='));
    bool replaced = name == "DISPLAY" || name == "XAUTHORITY";
    for (const std::string& s : set) replaced |= s.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) env.push_back(var);
  }
  return env;
}

class WaylandProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(runtime.path().c_str(), 0700);  // as Weston insists
    weston_ = Spawn({"weston", "--backend=headless-backend.so", "--socket=test", "--idle-time=0",
                     "--logger-scopes=log,proto", "--log=" + runtime / "weston.log"},
                    Environment({"XDG_RUNTIME_DIR=" + runtime.path()}), runtime / "weston.err");
    ASSERT_GT(weston_, 0) << "cannot start weston (package weston; ./test installs it)";
    // Its socket is there once it takes clients, and its shell is up once
    // it has said so.
    ASSERT_TRUE(WaitUntil([&] {
      return FileExists(runtime / "test") &&
             Log().find("weston-desktop-shell") != std::string::npos;
    })) << ReadFile(runtime / "weston.err");
  }
  void TearDown() override {
    for (pid_t p : {pid, weston_}) {
      if (p > 0) {
        kill(p, p == pid ? SIGKILL : SIGTERM);
        waitpid(p, nullptr, 0);
      }
    }
  }

  std::string Log() {
    return FileExists(runtime / "weston.log") ? ReadFile(runtime / "weston.log") : "";
  }

  // Whether a window of this title has been asked for since the program
  // last started.
  bool WindowTitled(const std::string& title) {
    return Log().find(".set_title(\"" + title + "\")", logFrom_) != std::string::npos;
  }

  void Start(const std::vector<std::string>& args) {
    logFrom_ = Log().size();
    std::vector<std::string> argv = {LEXIWEN_CONVERTER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid =
        Spawn(argv,
              Environment({"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime.path(),
                           "WAYLAND_DISPLAY=test", "QT_QPA_PLATFORM=wayland", "XDG_CONFIG_HOME="}),
              runtime / "stderr");
    ASSERT_GT(pid, 0);
  }

  int ExitStatus() {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // What the program printed that Qt itself did not.
  std::string OwnOutput() { return WithoutLinesStarting(ReadFile(runtime / "stderr"), "qt."); }

  TempDir runtime, home, libs;
  pid_t pid = -1;

 private:
  pid_t weston_ = -1;
  std::size_t logFrom_ = 0;
};

// The window comes up natively on Wayland, converts what it is opened with,
// shows the box of the one that failed, and ends with status 0 when the
// session ends it (a logout's SIGTERM, Ctrl-C, a hang-up) with the box up.
TEST_F(WaylandProgramTest, StartsConvertsAndEndsWithTheBoxUp) {
  WriteFile(libs / "a.gds", MakeLibrary({MakeRecord("apple", "", "n.")}));
  const std::string shared = home / ("Desktop/" + std::string(kSharedExportName));
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    std::remove(shared.c_str());
    Start({libs / "a.gds", libs / "missing.gds"});
    ASSERT_TRUE(WaitUntil([&] { return WindowTitled("LexiwenII 词库转换器"); }))
        << "no window (the Qt Wayland plugin is package qt6-wayland); the program said: "
        << ReadFile(runtime / "stderr");
    EXPECT_TRUE(WaitUntil([&] {
      return FileExists(shared) && ReadFile(shared) == "apple\t//n.\r\n";
    })) << signal;
    // The failure's box: the program's name is its title.
    EXPECT_TRUE(WaitUntil([&] { return WindowTitled("lexiwen-converter"); })) << signal;
    kill(pid, signal);
    EXPECT_EQ(ExitStatus(), 0) << signal;
    EXPECT_EQ(OwnOutput(), "") << signal;
  }
}

}  // namespace
}  // namespace gds::test
