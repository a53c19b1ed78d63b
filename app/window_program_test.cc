// Starts the real window program on an X server (run under xvfb-run) and
// ends it as a user's desktop would: the window manager's close request, a
// logout's SIGTERM, Ctrl-C in the terminal that started it. Looks at its
// exit status, what it printed and every file it left in its home folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "convert/target_path.h"
#include "convert/test_util.h"

// Last: Xlib defines names (None, Status) that other headers use.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on

namespace {

using gds::test::FolderEntries;
using gds::test::MakeLibrary;
using gds::test::MakeRecord;
using gds::test::ReadFile;
using gds::test::WriteFile;

const char kTitle[] = "LexiwenII 词库转换器";

// Another process works in its own time: asks again until condition holds,
// for at most twenty seconds.
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Title(Display* display, Window w) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, w, name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

// The process that made a window, as it says itself; 0 when it does not.
long WindowPid(Display* display, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && count == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

// The window of process pid (a child of the root, or of a window manager's
// frame), or 0; never a window left by an earlier process.
Window FindWindow(Display* display, pid_t pid, Window under = 0, int depth = 0) {
  if (!under) {
    XSync(display, False);
    under = DefaultRootWindow(display);
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, under, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (Title(display, children[i]) == kTitle && WindowPid(display, children[i]) == pid &&
          XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      } else if (depth < 2) {
        found = FindWindow(display, pid, children[i], depth + 1);
      }
    }
    if (children) XFree(children);
  }
  return found;
}

// What a window manager sends when the user closes a window.
void SendCloseRequest(Display* display, Window w) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, w, False, NoEventMask, &event);
  XFlush(display);
}

class WindowProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "no X server: run under xvfb-run";
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    XCloseDisplay(display);
  }

  // Starts the program with a home of its own and these arguments.
  void Start(const std::vector<std::string>& args) {
    mkdir((run.path() + "/rt").c_str(), 0700);
    // This environment (the X server's display and authority among it),
    // with a home and a desktop of the test's own.
    std::vector<std::string> env = {"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + run.path() + "/rt",
                                    "QT_QPA_PLATFORM=xcb"};
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      const std::string name = var.substr(0, var.find('='));
      if (name != "HOME" && name != "XDG_RUNTIME_DIR" && name != "QT_QPA_PLATFORM" &&
          name != "XDG_CONFIG_HOME") {
        env.push_back(var);
      }
    }
    std::vector<std::string> argv = {LEXIWEN_CONVERTER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    for (std::string& e : env) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (run / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(
        posix_spawn(&pid, LEXIWEN_CONVERTER_EXE, &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(WaitFor([&] { return (window = FindWindow(display, pid)) != 0; }))
        << "no window came up";
  }

  // The program's exit status once it has ended, or -1 if it does not end,
  // or ends by a signal.
  int ExitStatus() {
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // What the program printed that Qt itself did not.
  std::string OwnOutput() {
    std::string all = ReadFile(run / "stderr"), own;
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      std::string line = all.substr(at, end == std::string::npos ? end : end - at + 1);
      if (line.rfind("qt.", 0) != 0) own += line;
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return own;
  }

  Display* display = nullptr;
  Window window = 0;
  pid_t pid = -1;
  gds::test::TempDir home, run, libs;
};

TEST_F(WindowProgramTest, EndsWithStatusZeroHoweverItIsClosed) {
  struct Case {
    const char* name;
    int signal;  // 0: the window manager's close request
  } cases[] = {
      {"window closed", 0},
      {"logout (SIGTERM)", SIGTERM},
      {"Ctrl-C (SIGINT)", SIGINT},
      {"hang-up (SIGHUP)", SIGHUP},
  };
  for (const Case& c : cases) {
    Start({});
    if (c.signal) {
      kill(pid, c.signal);
    } else {
      SendCloseRequest(display, window);
    }
    EXPECT_EQ(ExitStatus(), 0) << c.name;
    EXPECT_EQ(OwnOutput(), "") << c.name;
    // Started and closed, it left nothing in the home folder, hidden or not.
    EXPECT_EQ(FolderEntries(home.path()), std::vector<std::string>{}) << c.name;
  }
}

// "Open with" in a file manager: the libraries named are converted in the
// order given once the window is up, and the window stays.
TEST_F(WindowProgramTest, OpensTheLibrariesItIsGiven) {
  WriteFile(libs / "a.gds", MakeLibrary({MakeRecord("apple", "", "n.")}));
  WriteFile(libs / "b.gds", MakeLibrary({MakeRecord("pear", "", "n.")}));
  const std::string shared = home.path() + "/Desktop/" + std::string(gds::kSharedExportName);
  Start({libs / "a.gds", libs / "b.gds"});
  const std::string both = "apple\t//n.\r\npear\t//n.\r\n";
  EXPECT_TRUE(WaitFor([&] { return gds::test::FileExists(shared) && ReadFile(shared) == both; }));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the window closed by itself";
  EXPECT_NE(FindWindow(display, pid), 0u);
  SendCloseRequest(display, window);
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_EQ(OwnOutput(), "");
}

// Under a window manager that frames its windows, the window's outer size
// is the designed 369 x 304, frame included, at the designed place.
TEST_F(WindowProgramTest, OuterSizeIncludesTheFrame) {
  pid_t wm = -1;
  char openbox[] = "openbox";
  char noSession[] = "--sm-disable";
  char* wmArgs[] = {openbox, noSession, nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&wm, "openbox", &quiet, nullptr, wmArgs, environ) != 0) {
    GTEST_SKIP() << "no openbox here";
  }
  posix_spawn_file_actions_destroy(&quiet);
  Atom supporting = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom extentsAtom = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  auto property = [&](Window w, Atom name, long* values, int count) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    bool ok = XGetWindowProperty(display, w, name, 0, count, False, AnyPropertyType, &type, &format,
                                 &n, &after, &data) == Success &&
              data && n == static_cast<unsigned long>(count);
    if (ok) std::copy_n(reinterpret_cast<long*>(data), count, values);
    if (data) XFree(data);
    return ok;
  };
  long check;
  ASSERT_TRUE(WaitFor([&] { return property(DefaultRootWindow(display), supporting, &check, 1); }))
      << "the window manager did not come up";

  Start({});
  if (HasFatalFailure()) return;
  // The frame as the window manager says it is now: it may say it more
  // than once (before the window's decorations are settled), so it is read
  // afresh each time, not once.
  auto outer = [&] {
    long extents[4] = {};  // left, right, top, bottom
    if (!property(window, extentsAtom, extents, 4)) return std::vector<long>{};
    Window child;
    int x, y;
    XWindowAttributes a;
    XSync(display, False);
    XGetWindowAttributes(display, window, &a);
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return std::vector<long>{x - extents[0], y - extents[2], a.width + extents[0] + extents[1],
                             a.height + extents[2] + extents[3]};
  };
  const std::vector<long> designed = {192, 107, 369, 304};
  std::vector<long> seen;
  EXPECT_TRUE(WaitFor([&] { return (seen = outer()) == designed; }))
      << "outer " << ::testing::PrintToString(seen) << " (x, y, width, height)";
  SendCloseRequest(display, window);
  EXPECT_EQ(ExitStatus(), 0);
  kill(wm, SIGTERM);
  waitpid(wm, nullptr, 0);
}

}  // namespace
