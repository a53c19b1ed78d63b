// Starts the real window program natively on Wayland (no X server anywhere:
// it has no DISPLAY), under a headless Weston of its own, ended as a session
// ends it, and under a headless sway, which takes keys from a program and
// asks a window to close as a desktop's close button does.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/window_formats_test_util.h"
#include "convert/target_path.h"
#include "convert/test_util.h"

namespace gds::test {
namespace {

// No X server anywhere for what these tests start.
const std::vector<std::string> kNoX11 = {"DISPLAY", "XAUTHORITY"};

const char kTitle[] = "LexiwenII 词库转换器";
const char kDialog[] = "打开一个Lexiwen词库";

// The program on a Wayland compositor the test has started: its own
// runtime folder, home and libraries, no X server anywhere.
class WaylandTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid > 0) ExitStatusOf(pid);  // killed, if still running
    for (pid_t p : helpers_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }

  // A compositor or a helper of the test's, ended after the program.
  void Helper(pid_t p) { helpers_.insert(helpers_.begin(), p); }

  // Starts the program on the compositor at display (a socket's name in
  // the runtime folder, or its full path).
  void StartOn(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {LEXIWEN_CONVERTER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = Spawn(argv,
                EnvironmentWith(
                    {"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime.path(),
                     "WAYLAND_DISPLAY=" + display, "QT_QPA_PLATFORM=wayland", "XDG_CONFIG_HOME="},
                    kNoX11),
                runtime / "stderr");
    ASSERT_GT(pid, 0);
  }

  int ExitStatus() { return ExitStatusOf(pid); }

  // What the program printed that Qt itself did not.
  std::string OwnOutput() { return WithoutLinesStarting(ReadFile(runtime / "stderr"), "qt."); }

  TempDir runtime, home, libs;
  pid_t pid = -1;

 private:
  std::vector<pid_t> helpers_;
};

// What Weston is asked by its clients is in its protocol log, which is how
// these tests see a window come up.
class WaylandProgramTest : public WaylandTest {
 protected:
  void SetUp() override {
    chmod(runtime.path().c_str(), 0700);  // as Weston insists
    const pid_t weston = Spawn(
        {"weston", "--backend=headless-backend.so", "--socket=test", "--idle-time=0",
         "--logger-scopes=log,proto", "--log=" + runtime / "weston.log"},
        EnvironmentWith({"XDG_RUNTIME_DIR=" + runtime.path()}, kNoX11), runtime / "weston.err");
    ASSERT_GT(weston, 0) << "cannot start weston (package weston; ./test installs it)";
    Helper(weston);
    // Its socket is there once it takes clients, and its shell is up once
    // it has said so.
    ASSERT_TRUE(WaitUntil([&] {
      return FileExists(runtime / "test") &&
             Log().find("weston-desktop-shell") != std::string::npos;
    })) << ReadFile(runtime / "weston.err");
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
    StartOn("test", args);
  }

 private:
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
    ASSERT_TRUE(WaitUntil([&] { return WindowTitled(kTitle); }))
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

// A headless sway of the test's own. Sway will not run as root: where the
// tests are root it runs as a user made for them, and the program, wtype
// and swaymsg reach it as root may, by its sockets' full paths. Windows are
// told apart by sway's own view of them (swaymsg criteria), keys come by
// the virtual keyboard protocol (wtype), and "kill" is sway's close request.
class SwayTest : public WaylandTest {
 protected:
  void SetUp() override {
    std::vector<std::string> argv;
    if (geteuid() == 0) {
      user_ = "gdssway" + std::to_string(getpid() % 100000);
      std::system(("useradd -M -N -s /usr/sbin/nologin " + user_ + " 2>/dev/null").c_str());
      const struct passwd* pw = getpwnam(user_.c_str());
      ASSERT_NE(pw, nullptr) << "useradd could not make a user for sway, which refuses root";
      ASSERT_EQ(chown(swayHome.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
      argv = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid),
              "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", "--"};
    }
    chmod(swayHome.path().c_str(), 0700);
    chmod(runtime.path().c_str(), 0700);
    WriteFile(swayHome / "config", "output * resolution 1024x768\nxwayland disable\n");
    for (const std::string& word : {std::string("sway"), std::string("-c"), swayHome / "config"})
      argv.push_back(word);
    const pid_t sway =
        Spawn(argv,
              EnvironmentWith(
                  {"HOME=" + swayHome.path(), "XDG_RUNTIME_DIR=" + swayHome.path(),
                   "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
                  kNoX11),
              runtime / "sway.err");
    ASSERT_GT(sway, 0) << "cannot start sway (package sway; ./test installs it)";
    Helper(sway);
    // Up once its Wayland socket is there and it answers on its own.
    ASSERT_TRUE(WaitUntil([&] {
      for (const std::string& name : FolderEntries(swayHome.path())) {
        if (name.rfind("sway-ipc.", 0) == 0) ipc_ = swayHome / name;
        if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos)
          display_ = swayHome / name;
      }
      return !ipc_.empty() && !display_.empty() && Sway("nop");
    })) << ReadFile(runtime / "sway.err");
    // A headless seat has no keyboard until a program adds one, and a window
    // asks for one only when it is told the seat has one: keys from a
    // keyboard that came after the window would be lost. One keyboard, added
    // first and held for the whole test, is there before any window.
    const pid_t keyboard =
        Spawn({"wtype", "-s", "86400000"}, EnvironmentWith({"WAYLAND_DISPLAY=" + display_}),
              runtime / "wtype.err");
    ASSERT_GT(keyboard, 0) << "cannot start wtype (package wtype; ./test installs it)";
    Helper(keyboard);
    ASSERT_TRUE(WaitUntil([&] {
      return SwayReply("-t get_seats").find("\"keyboard\"") != std::string::npos;
    })) << "no keyboard in sway's seat; wtype said: "
        << ReadFile(runtime / "wtype.err") << "sway said: " << ReadFile(runtime / "sway.err");
  }
  void TearDown() override {
    WaylandTest::TearDown();
    if (!user_.empty()) std::system(("userdel " + user_ + " 2>/dev/null").c_str());
  }

  // Whether sway did command; a command with criteria no window meets is
  // not done.
  bool Sway(const std::string& command) {
    return std::system(("swaymsg -s '" + ipc_ + "' '" + command + "' >/dev/null 2>&1").c_str()) ==
           0;
  }
  // What sway answers to swaymsg with these arguments.
  std::string SwayReply(const std::string& args) {
    std::string reply;
    if (FILE* out = popen(("swaymsg -s '" + ipc_ + "' " + args + " 2>/dev/null").c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        reply.append(buffer, n);
      pclose(out);
    }
    return reply;
  }
  // The program's window of this title, in sway's criteria.
  std::string Window(const std::string& title, bool focused = false) {
    return std::string("[") + (focused ? "con_id=__focused__ " : "") +
           "pid=" + std::to_string(pid) + " title=\"^" + title + "$\"]";
  }
  bool Focused(const std::string& title) { return Sway(Window(title, true) + " nop"); }
  // wtype's arguments: keys (-k), modifiers (-M, -m) and text, in order.
  bool Type(const std::string& args) {
    return std::system(("WAYLAND_DISPLAY='" + display_ + "' wtype " + args).c_str()) == 0;
  }

  void Start(const std::vector<std::string>& args) { StartOn(display_, args); }

  TempDir swayHome;

 private:
  std::string user_, ipc_, display_;
};

// Each format chosen with the keyboard, as on X11 (Tab to the list, the
// arrows, Tab back round to the button, Space, the path typed into the
// dialog), a library converted onto the format's own shared export and
// read back by the program it is for; then the window closed by the
// compositor's close request.
TEST_F(SwayTest, EachFormatChosenWithTheKeyboard) {
  WriteFile(libs / "w.gds", FormatsLibrary());
  const std::string desktop = home / "Desktop";
  std::string down;
  for (const WindowFormat& f : WindowFormats()) {
    Start({});
    ASSERT_TRUE(WaitUntil([&] { return Focused(kTitle); }))
        << f.name << ": no window; it said " << ReadFile(runtime / "stderr");
    // The focus starts on the button: three Tabs to the list.
    ASSERT_TRUE(Type("-k Tab -k Tab -k Tab" + down + " -k Tab -k space"));
    down += " -k Down";
    ASSERT_TRUE(WaitUntil([&] { return Focused(kDialog); })) << f.name << ": no dialog";
    ASSERT_TRUE(Type("-M ctrl -k a -m ctrl '" + libs / "w.gds" + "' -k Return"));
    EXPECT_TRUE(ExportMade(f, desktop));
    ASSERT_TRUE(Sway(Window(kTitle) + " kill"));
    EXPECT_EQ(ExitStatus(), 0) << f.name;
    EXPECT_EQ(OwnOutput(), "") << f.name;
  }
}

// The compositor's close request with a box or the open dialog up ends the
// program with status 0, as a close without them does.
TEST_F(SwayTest, ClosedWithABoxOrTheDialogUp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* title;  // of the window that is up
    const char* keys;   // what brings it up, on the main window
  } cases[] = {
      {"the failure box", {libs / "missing.gds"}, "lexiwen-converter", nullptr},
      {"the open dialog", {}, kDialog, "-k space"},
  };
  for (const Case& c : cases) {
    Start(c.args);
    if (c.keys) {
      ASSERT_TRUE(WaitUntil([&] { return Focused(kTitle); })) << c.name;
      ASSERT_TRUE(Type(c.keys)) << c.name;
    }
    ASSERT_TRUE(WaitUntil([&] { return Focused(c.title); })) << c.name;
    ASSERT_TRUE(Sway(Window(kTitle) + " kill")) << c.name;
    EXPECT_EQ(ExitStatus(), 0) << c.name;
    EXPECT_EQ(OwnOutput(), "") << c.name;
  }
}

}  // namespace
}  // namespace gds::test
