// Starts the real window program natively on Wayland, under a headless
// Weston of its own (no X server anywhere: it has no DISPLAY), and ends it
// as a session does. What Weston is asked by its clients is in its protocol
// log, which is how the test sees a window come up.
#include <gtest/gtest.h>
#include <signal.h>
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

// No X server anywhere for what these tests start.
const std::vector<std::string> kNoX11 = {"DISPLAY", "XAUTHORITY"};

class WaylandProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(runtime.path().c_str(), 0700);  // as Weston insists
    weston_ = Spawn({"weston", "--backend=headless-backend.so", "--socket=test", "--idle-time=0",
                     "--logger-scopes=log,proto", "--log=" + runtime / "weston.log"},
                    EnvironmentWith({"XDG_RUNTIME_DIR=" + runtime.path()}, kNoX11),
                    runtime / "weston.err");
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
    pid = Spawn(
        argv,
        EnvironmentWith({"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime.path(),
                         "WAYLAND_DISPLAY=test", "QT_QPA_PLATFORM=wayland", "XDG_CONFIG_HOME="},
                        kNoX11),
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
