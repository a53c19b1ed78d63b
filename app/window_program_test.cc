// Starts the real window program on an X server of its own (Xvfb) and
// ends it as a user's desktop would: the window manager's close request, a
// logout's SIGTERM, Ctrl-C in the terminal that started it. Looks at its
// exit status, what it printed and every file it left in its home folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/window_formats_test_util.h"
#include "convert/target_path.h"
#include "convert/test_util.h"

// Last: Xlib defines names (None, Status) that other headers use.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace gds::test {
namespace {

const char kTitle[] = "LexiwenII 词库转换器";

// An X server of this test program's own, up for its whole run: started
// with -noreset, so that it does not reset when a test's last client goes,
// and on a display it picks itself (-displayfd), so that test programs
// started at once never race for one.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    fcntl(report[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(report[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd,  "-noreset",   "-nolisten",
                                     "tcp",  "-screen",    "0", "1024x768x24"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    close(report[1]);
    if (spawned != 0) {
      close(report[0]);
      pid_ = -1;
      FAIL() << "cannot start Xvfb (package xvfb; ./test installs it): " << std::strerror(spawned);
    }
    // The display's number, once the server takes connections; nothing if
    // it ends first.
    std::string number;
    char c;
    while (read(report[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(report[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb ended before it took connections";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("XAUTHORITY");
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};
const ::testing::Environment* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer);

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

// The window of process pid with this title (a child of the root, or of a
// window manager's frame), or 0; never a window left by an earlier process.
Window FindWindow(Display* display, pid_t pid, const std::string& title = kTitle, Window under = 0,
                  int depth = 0) {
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
      if (Title(display, children[i]) == title && WindowPid(display, children[i]) == pid &&
          XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      } else if (depth < 2) {
        found = FindWindow(display, pid, title, children[i], depth + 1);
      }
    }
    if (children) XFree(children);
  }
  return found;
}

// Every window with a title, and its process, for a message.
std::string Windows(Display* display, Window under = 0, int depth = 0) {
  if (!under) under = DefaultRootWindow(display);
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  std::string all;
  if (XQueryTree(display, under, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      const std::string title = Title(display, children[i]);
      if (!title.empty() && XGetWindowAttributes(display, children[i], &a)) {
        all += "\"" + title + "\" (process " + std::to_string(WindowPid(display, children[i])) +
               ", depth " + std::to_string(depth) +
               (a.map_state == IsViewable ? ", viewable" : ", not viewable") + "); ";
      }
      if (depth < 3) all += Windows(display, children[i], depth + 1);
    }
    if (children) XFree(children);
  }
  return all;
}

// A process's state as the kernel shows it ('T': stopped), or 0.
char ProcessState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

// A window manager's message to window w under one of its protocols
// (WM_DELETE_WINDOW, _NET_WM_PING), with the protocol's two values.
void SendProtocolMessage(Display* display, Window w, const char* protocol, long first,
                         long second = 0) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, protocol, False));
  event.xclient.data.l[1] = first;
  event.xclient.data.l[2] = second;
  XSendEvent(display, w, False, NoEventMask, &event);
  XFlush(display);
}

// What a window manager sends when the user closes a window.
void SendCloseRequest(Display* display, Window w) {
  SendProtocolMessage(display, w, "WM_DELETE_WINDOW", CurrentTime);
}

// The ways a desktop ends a program.
struct Ending {
  const char* name;
  int signal;  // 0: the window manager's close request
};
constexpr Ending kEndings[] = {
    {"window closed", 0},
    {"logout (SIGTERM)", SIGTERM},
    {"Ctrl-C (SIGINT)", SIGINT},
    {"hang-up (SIGHUP)", SIGHUP},
};

// A window manager (openbox) for one test, gone with it however it ends.
class TestWindowManager {
 public:
  // False when there is no openbox here.
  bool Start(Display* display) {
    display_ = display;
    char openbox[] = "openbox";
    char noSession[] = "--sm-disable";
    char* args[] = {openbox, noSession, nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const bool started = posix_spawnp(&pid_, "openbox", &quiet, nullptr, args, environ) == 0;
    posix_spawn_file_actions_destroy(&quiet);
    return started;
  }
  // Up once it holds the root's redirection and maps a window it is asked
  // to map. It drops what it was asked while it started up, after it took
  // the redirection: asked again until it answers.
  bool Up() {
    if (!WaitUntil([&] { return Managed(); })) return false;
    const Window probe =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 8, 8, 0, 0, 0);
    const bool shown = WaitUntil([&] {
      XMapWindow(display_, probe);
      XWindowAttributes a;
      return XGetWindowAttributes(display_, probe, &a) && a.map_state == IsViewable;
    });
    XDestroyWindow(display_, probe);
    XSync(display_, False);
    return shown;
  }
  ~TestWindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      // Gone from the server too, for the next one to take its place.
      WaitUntil([&] { return !Managed(); });
    }
  }

 private:
  bool Managed() {
    XWindowAttributes root;
    return XGetWindowAttributes(display_, DefaultRootWindow(display_), &root) &&
           (root.all_event_masks & SubstructureRedirectMask) != 0;
  }

  Display* display_ = nullptr;
  pid_t pid_ = -1;
};

class WindowProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A window of the program may go between finding and asking after it.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display = XOpenDisplay(nullptr);
    const char* name = getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "cannot open the X server's display " << (name ? name : "");
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (display) XCloseDisplay(display);
  }

  // The shared export on the program's desktop.
  std::string SharedExport() const {
    return home.path() + "/Desktop/" + std::string(gds::kSharedExportName);
  }

  // Starts the program with a home of its own and these arguments.
  void Start(const std::vector<std::string>& args) {
    mkdir((run.path() + "/rt").c_str(), 0700);
    // This environment (the X server's display and authority among it),
    // with a home and a desktop of the test's own.
    std::vector<std::string> argv = {LEXIWEN_CONVERTER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = Spawn(argv,
                EnvironmentWith({"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + run.path() + "/rt",
                                 "QT_QPA_PLATFORM=xcb"},
                                {"XDG_CONFIG_HOME"}),
                run / "stderr");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return (window = FindWindow(display, pid)) != 0; }))
        << "no window came up; there are: " << Windows(display);
  }

  // The program's exit status once it has ended, or -1 if it does not end
  // (then it is killed), or ends by a signal.
  int ExitStatus() { return ExitStatusOf(pid); }

  // Ends the program as ending says: its signal, or the close request.
  void End(const Ending& ending) {
    if (ending.signal) {
      kill(pid, ending.signal);
    } else {
      SendCloseRequest(display, window);
    }
  }

  // What the program printed that Qt itself did not.
  std::string OwnOutput() { return WithoutLinesStarting(ReadFile(run / "stderr"), "qt."); }

  Display* display = nullptr;
  Window window = 0;
  pid_t pid = -1;
  TempDir home, run, libs;
};

TEST_F(WindowProgramTest, EndsWithStatusZeroHoweverItIsClosed) {
  for (const Ending& c : kEndings) {
    Start({});
    End(c);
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
  const std::string shared = SharedExport();
  Start({libs / "a.gds", libs / "b.gds"});
  const std::string both = "apple\t//n.\r\npear\t//n.\r\n";
  EXPECT_TRUE(WaitUntil([&] { return FileExists(shared) && ReadFile(shared) == both; }));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the window closed by itself";
  EXPECT_NE(FindWindow(display, pid), 0u);
  SendCloseRequest(display, window);
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_EQ(OwnOutput(), "");
}

// Under a window manager that frames its windows, the window's outer size
// is the designed 369 x 304, frame included, at the designed place.
TEST_F(WindowProgramTest, OuterSizeIncludesTheFrame) {
  // Goes with the test, however it ends, so that no later test runs under it.
  TestWindowManager wm;
  if (!wm.Start(display)) GTEST_SKIP() << "no openbox here";
  ASSERT_TRUE(wm.Up()) << "openbox did not come up";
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
  EXPECT_TRUE(WaitUntil([&] { return (seen = outer()) == designed; }))
      << "outer " << ::testing::PrintToString(seen) << " (x, y, width, height)";
  SendCloseRequest(display, window);
  EXPECT_EQ(ExitStatus(), 0);
}

// A folder of small libraries, made once for each count: a batch long
// enough to watch or to stop halfway, and what each library's line is.
class ManyLibraries {
 public:
  static const ManyLibraries& Get(int count) {
    static std::map<int, std::unique_ptr<ManyLibraries>> made;
    std::unique_ptr<ManyLibraries>& libraries = made[count];
    if (!libraries) libraries.reset(new ManyLibraries(count));
    return *libraries;
  }
  int count() const { return count_; }
  std::string folder() const { return dir_.path(); }
  // How many whole libraries the file at path holds, 0 when there is none.
  int WholeLibrariesIn(const std::string& path) const {
    return FileExists(path) ? WholeLibraries(ReadFile(path)) : 0;
  }
  // How many whole libraries the bytes are, from the first (phonetic field
  // on); -1 when they are not whole libraries in order.
  int WholeLibraries(const std::string& bytes) const {
    std::size_t at = 0;
    const int n = WholeLibrariesAt(bytes, &at);
    return at == bytes.size() ? n : -1;
  }
  // How many whole libraries the bytes begin with, whatever follows (a
  // library being written).
  int WholeLibrariesAtTheStart(const std::string& bytes) const {
    std::size_t at = 0;
    return WholeLibrariesAt(bytes, &at);
  }

 private:
  int WholeLibrariesAt(const std::string& bytes, std::size_t* at) const {
    int n = 0;
    for (; n < count_; ++n) {
      const std::string line = Word(n) + "\t//\r\n";
      if (bytes.compare(*at, line.size(), line) != 0) break;
      *at += line.size();
    }
    return n;
  }

  explicit ManyLibraries(int count) : count_(count) {
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%05d.gds", i);
      WriteFile(dir_ / name, MakeLibrary({MakeRecord(Word(i), "", "")}));
    }
  }
  static std::string Word(int i) { return "lib" + std::to_string(i); }
  int count_;
  TempDir dir_;
};

// The pixels of a part of a window as it is drawn now.
std::vector<unsigned long> Pixels(Display* display, Window w, int x, int y, int width, int height) {
  std::vector<unsigned long> pixels;
  XImage* image = XGetImage(display, w, x, y, width, height, AllPlanes, ZPixmap);
  if (!image) return pixels;
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) pixels.push_back(XGetPixel(image, i, j));
  }
  XDestroyImage(image);
  return pixels;
}

// A user's click at a point of a window, through the X server's own input.
void Click(Display* display, Window w, int x, int y) {
  Window child;
  int rootX, rootY;
  XTranslateCoordinates(display, w, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
  XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

// A long batch, given as a folder: the window keeps painting and its label
// moves as the batch goes on.
TEST_F(WindowProgramTest, LongBatchKeepsTheWindowAlive) {
  const ManyLibraries& many = ManyLibraries::Get(20000);
  const std::string shared = SharedExport();
  Start({many.folder()});
  auto converted = [&] { return many.WholeLibrariesIn(shared); };
  // The label's place, wide enough for "正在转换... 12345/20000".
  auto label = [&] { return Pixels(display, window, 80, 184, 260, 16); };
  // Painted: not one colour all over, as a window is before it is drawn.
  auto painted = [](const std::vector<unsigned long>& pixels) {
    return !pixels.empty() && std::count(pixels.begin(), pixels.end(), pixels.front()) !=
                                  static_cast<std::ptrdiff_t>(pixels.size());
  };
  std::vector<std::vector<unsigned long>> seen;  // each new picture, once painted
  bool blank = false;
  ASSERT_TRUE(WaitUntil([&] { return converted() > 0; }));
  // The batch goes on a few libraries at a time, held (SIGSTOP) while the
  // label is looked at: however fast the machine, it cannot be over before
  // the label has been seen to move.
  for (int done = 0; seen.size() < 3 && done < many.count();) {
    kill(pid, SIGSTOP);
    ASSERT_TRUE(WaitUntil([&] { return ProcessState(pid) == 'T'; }));
    std::vector<unsigned long> now = label();
    if (!painted(now)) {
      blank |= !seen.empty();  // drawn once, then not any more
    } else if (seen.empty() || now != seen.back()) {
      seen.push_back(now);
    }
    done = many.WholeLibrariesAtTheStart(ReadFile(shared));
    kill(pid, SIGCONT);
    ASSERT_TRUE(WaitUntil([&] {
      return many.WholeLibrariesAtTheStart(ReadFile(shared)) > done || done == many.count();
    })) << "the batch stands still at "
        << done;
  }
  EXPECT_GE(seen.size(), 3u) << "the label changed " << seen.size() << " times while the batch ran";
  EXPECT_FALSE(blank) << "the window went blank during the batch";
  SendCloseRequest(display, window);
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_EQ(OwnOutput(), "");
}

// A click on the button while a batch runs is not kept for later: when the
// batch is over, no dialog comes up.
TEST_F(WindowProgramTest, ClickDuringABatchOpensNothing) {
  const ManyLibraries& many = ManyLibraries::Get(20000);
  const std::string shared = SharedExport();
  Start({many.folder()});
  auto converted = [&] { return many.WholeLibrariesIn(shared); };
  auto begun = [&] { return FileExists(shared) && !ReadFile(shared).empty(); };
  ASSERT_TRUE(WaitUntil(begun));
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // Held while the click is made, so that the batch is surely under way
  // when the window hears of it.
  kill(pid, SIGSTOP);
  ASSERT_TRUE(WaitUntil([&] { return ProcessState(pid) == 'T'; }));
  ASSERT_LT(many.WholeLibrariesAtTheStart(ReadFile(shared)), many.count());
  Click(display, window, 128 + 44, 128 + 12);  // the button's middle
  kill(pid, SIGCONT);
  // All of it, however slow the machine (a sanitizer build takes minutes).
  EXPECT_TRUE(WaitUntil([&] { return converted() == many.count(); }, std::chrono::minutes(10)))
      << converted();
  // Closed: it handles the close after the click, so a dialog the click
  // opened would have come up before it ends.
  SendCloseRequest(display, window);
  EXPECT_EQ(ExitStatus(), 0);
  XSync(display, False);
  std::vector<Window> shown;
  while (XPending(display)) {
    XEvent e;
    XNextEvent(display, &e);
    if (e.type == MapNotify && e.xmap.window != window) shown.push_back(e.xmap.window);
  }
  EXPECT_EQ(shown.size(), 0u) << "windows came up after the click";
  EXPECT_EQ(OwnOutput(), "");
}

// Closed, or logged out, halfway through a batch: the library in progress
// is rolled back, those done stay, and the program ends at once with 0.
// "At once" is counted in libraries, not seconds: the program is held
// (SIGSTOP) while what it has done is counted and it is told to stop, then
// let go. A signal is heard before the next library; a close request when
// the window next answers, within the batch.
TEST_F(WindowProgramTest, StoppedHalfwayThroughABatch) {
  const ManyLibraries& many = ManyLibraries::Get(20000);
  const std::string shared = SharedExport();
  for (const Ending& c : kEndings) {
    std::remove(shared.c_str());
    Start({many.folder()});
    ASSERT_TRUE(WaitUntil([&] { return FileExists(shared) && !ReadFile(shared).empty(); }))
        << c.name;
    kill(pid, SIGSTOP);
    ASSERT_TRUE(WaitUntil([&] { return ProcessState(pid) == 'T'; })) << c.name;
    const int before = many.WholeLibrariesAtTheStart(ReadFile(shared));
    End(c);
    kill(pid, SIGCONT);
    EXPECT_EQ(ExitStatus(), 0) << c.name;
    EXPECT_EQ(OwnOutput(), "") << c.name;
    // Stopped in the first library, the run takes out the file it made.
    const int whole = many.WholeLibrariesIn(shared);
    EXPECT_GE(whole, 0) << c.name << ": not whole libraries";
    // The last whole one at the stop may still have been on its way to
    // the disk, not yet committed: that one is rolled back.
    EXPECT_GE(whole + 1, before) << c.name << ": fewer libraries than before";
    if (c.signal) {
      // The one in progress may have been past its last look.
      EXPECT_LE(whole, before + 1) << c.name << ": it went on working after it was told";
    }
    EXPECT_LT(whole, many.count()) << c.name << ": it did not stop";
  }
}

// However many libraries fail, the box that says so fits the screen, from
// the moment it shows to the moment it is closed: every size the X server
// gave it meanwhile is looked at, not only the one it has when found.
TEST_F(WindowProgramTest, FailureBoxFitsTheScreen) {
  TempDir folder;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = std::string(200, 'n') + std::to_string(i) + ".gds";
    if (i % 2) {
      WriteFile(folder / name, MakeLibrary({MakeRecord("w", "", "")}));
    } else {
      symlink("/dev/null", (folder / name).c_str());  // a device: no library
    }
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  Start({folder.path()});
  Window box = 0;
  ASSERT_TRUE(
      WaitUntil([&] { return (box = FindWindow(display, pid, "lexiwen-converter")) != 0; }));
  // The box first, as a user must; then the window.
  SendCloseRequest(display, box);
  EXPECT_TRUE(WaitUntil([&] { return FindWindow(display, pid, "lexiwen-converter") == 0; }));
  XSync(display, False);
  struct Geometry {
    int x, y, width, height;
  } at = {};
  bool mapped = false;
  int seen = 0;
  auto check = [&](const char* when) {
    ++seen;
    EXPECT_GE(at.x, 0) << when;
    EXPECT_GE(at.y, 0) << when;
    EXPECT_LE(at.x + at.width, 1024) << when << ": " << at.width << " x " << at.height;
    EXPECT_LE(at.y + at.height, 768) << when << ": " << at.width << " x " << at.height;
  };
  while (XPending(display)) {
    XEvent e;
    XNextEvent(display, &e);
    if (e.type == CreateNotify && e.xcreatewindow.window == box) {
      at = {e.xcreatewindow.x, e.xcreatewindow.y, e.xcreatewindow.width, e.xcreatewindow.height};
    } else if (e.type == ConfigureNotify && e.xconfigure.window == box) {
      at = {e.xconfigure.x, e.xconfigure.y, e.xconfigure.width, e.xconfigure.height};
      if (mapped) check("resized while shown");
    } else if (e.type == MapNotify && e.xmap.window == box) {
      mapped = true;
      check("as it was shown");
    } else if (e.type == UnmapNotify && e.xunmap.window == box) {
      mapped = false;
    }
  }
  EXPECT_GT(seen, 0) << "the box was never seen shown";
  SendCloseRequest(display, window);
  EXPECT_EQ(ExitStatus(), 0);
}

// A key pressed and released on the X server's keyboard, with a modifier
// (Shift, Control) held where one is given: into window w, or with w 0,
// wherever the focus is, as a user's key.
void PressKey(Display* display, Window w, KeySym key, KeySym held = NoSymbol) {
  if (w) XSetInputFocus(display, w, RevertToParent, CurrentTime);
  const KeyCode code = XKeysymToKeycode(display, key);
  const KeyCode heldCode = held == NoSymbol ? 0 : XKeysymToKeycode(display, held);
  if (heldCode) XTestFakeKeyEvent(display, heldCode, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (heldCode) XTestFakeKeyEvent(display, heldCode, False, CurrentTime);
  XFlush(display);
}

// Plain ASCII text typed into window w, key by key: an ASCII character's
// key symbol is its code; Shift where the key's first level is another.
void TypeText(Display* display, Window w, const std::string& text) {
  for (char c : text) {
    const KeySym key = static_cast<unsigned char>(c);
    const KeyCode code = XKeysymToKeycode(display, key);
    PressKey(display, w, key,
             XkbKeycodeToKeysym(display, code, 0, 0) != key ? XK_Shift_L : NoSymbol);
  }
}

// True once the program of window w has handled every X event sent to it
// before, up to a point: it answers a window manager's ping as it reads it,
// and handles the input read with it after (Qt answers at once and passes
// the input on later), so twice, the second sent when the first came back.
bool Heard(Display* display, Window w) {
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  const Window root = DefaultRootWindow(display);
  // The answer goes to the root, for those listening to either.
  XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
  static long sent = 0;
  for (int round = 0; round < 2; ++round) {
    const long mine = ++sent;
    SendProtocolMessage(display, w, "_NET_WM_PING", mine, static_cast<long>(w));
    const bool answered = WaitUntil([&] {
      while (XPending(display)) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == ClientMessage && e.xclient.window == root &&
            e.xclient.message_type == protocols && e.xclient.data.l[0] == static_cast<long>(ping) &&
            e.xclient.data.l[1] == mine) {
          return true;
        }
      }
      return false;
    });
    if (!answered) return false;
  }
  return true;
}

// The open dialog, brought up by Space wherever the keyboard is, as a user
// brings it: again when the press went nowhere because it came as a batch
// was ending (keys that come during a batch go to its disabled controls),
// and each time only once window w has handled the press before. 0 if it
// never came.
Window DialogBySpace(Display* display, Window w, pid_t pid, const char* title) {
  Window dialog = 0;
  WaitUntil([&] {
    PressKey(display, 0, XK_space);
    return Heard(display, w) && (dialog = FindWindow(display, pid, title)) != 0;
  });
  return dialog;
}

// After a batch the focus is back where it was: Space presses the button
// at once, after "Open with" and after a click whose dialog chose a library.
TEST_F(WindowProgramTest, SpacePressesTheButtonAfterABatch) {
  const std::string shared = SharedExport();
  const char kDialog[] = "打开一个Lexiwen词库";
  WriteFile(libs / "a.gds", MakeLibrary({MakeRecord("apple", "", "n.")}));
  WriteFile(libs / "b.gds", MakeLibrary({MakeRecord("pear", "", "n.")}));
  mkdir((home / "Desktop").c_str(), 0700);
  WriteFile(shared, "");
  // Each batch waits for the shared export, held as another program holds
  // it, until the window has the keyboard (as a window manager gives it)
  // and has heard of it: the focus comes before the batch ends, and stays
  // (a window made active after would give the focus to its first control
  // anyway, whether or not the batch put it back).
  int held = -1;
  auto hold = [&] {
    held = open(shared.c_str(), O_RDONLY | O_CLOEXEC);
    return flock(held, LOCK_EX) == 0;
  };
  auto focusAndLetGo = [&] {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    const bool heard = Heard(display, window);
    close(held);
    return heard;
  };
  ASSERT_TRUE(hold());
  Start({libs / "a.gds"});
  ASSERT_TRUE(focusAndLetGo());
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(shared) == "apple\t//n.\r\n"; }));
  Window dialog = DialogBySpace(display, window, pid, kDialog);
  ASSERT_NE(dialog, 0u) << "Space did not press the button after \"Open with\"; there are: "
                        << Windows(display);
  // The file name is where the dialog's focus starts; a press that came
  // with the dialog may be in it.
  PressKey(display, dialog, XK_a, XK_Control_L);
  TypeText(display, dialog, libs / "b.gds");
  ASSERT_TRUE(hold());
  PressKey(display, dialog, XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return FindWindow(display, pid, kDialog) == 0; }));
  ASSERT_TRUE(focusAndLetGo());
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(shared) == "apple\t//n.\r\npear\t//n.\r\n"; }));
  dialog = DialogBySpace(display, window, pid, kDialog);
  EXPECT_NE(dialog, 0u) << "Space did not press the button after a click's batch";
  if (dialog) PressKey(display, dialog, XK_Escape);
  EXPECT_TRUE(WaitUntil([&] { return FindWindow(display, pid, kDialog) == 0; }));
  SendCloseRequest(display, window);
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_EQ(OwnOutput(), "");
}

// Each format chosen with the keyboard, as a user without a mouse chooses
// it (Tab to the list, the arrows, Tab back round to the button, Space,
// the path typed into the dialog), a library converted onto the format's
// own shared export, and the export read back by the program it is for.
// Each format is the written one's next but so many: the written export is
// where the list starts.
TEST_F(WindowProgramTest, EachFormatChosenWithTheKeyboard) {
  const char kDialog[] = "打开一个Lexiwen词库";
  WriteFile(libs / "w.gds", FormatsLibrary());
  const std::string desktop = home / "Desktop";
  int down = 0;
  for (const WindowFormat& f : WindowFormats()) {
    Start({});
    // The focus starts on the button: three Tabs to the list.
    for (int i = 0; i < 3; ++i) PressKey(display, window, XK_Tab);
    for (int i = 0; i < down; ++i) PressKey(display, window, XK_Down);
    PressKey(display, window, XK_Tab);
    ++down;
    Window dialog = DialogBySpace(display, window, pid, kDialog);
    ASSERT_NE(dialog, 0u) << f.name << ": no dialog; there are: " << Windows(display);
    PressKey(display, dialog, XK_a, XK_Control_L);
    TypeText(display, dialog, libs / "w.gds");
    PressKey(display, dialog, XK_Return);
    EXPECT_TRUE(ExportMade(f, desktop));
    SendCloseRequest(display, window);
    EXPECT_EQ(ExitStatus(), 0) << f.name;
    EXPECT_EQ(OwnOutput(), "") << f.name;
  }
  // Each format appended to a shared export of its own: nothing refused
  // for mixing, the written one's name kept.
  std::vector<std::string> made;
  for (const WindowFormat& f : WindowFormats()) made.push_back(f.target);
  std::sort(made.begin(), made.end());
  EXPECT_EQ(FolderEntries(desktop), made);
}

// Closing the window while a box or the open dialog is up ends the
// program, as a close without them does.
TEST_F(WindowProgramTest, ClosedWithABoxOrTheDialogUp) {
  TempDir failing;
  symlink("/dev/null", (failing / "device.gds").c_str());  // no library: a failure
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* title;  // of the window that is up
    bool click;         // the button clicked first
  } cases[] = {
      {"the failure box", {failing / "device.gds"}, "lexiwen-converter", false},
      {"the open dialog", {}, "打开一个Lexiwen词库", true},
  };
  for (const Case& c : cases) {
    Start(c.args);
    if (c.click) Click(display, window, 128 + 44, 128 + 12);  // the button's middle
    ASSERT_TRUE(WaitUntil([&] { return FindWindow(display, pid, c.title) != 0; }))
        << c.name << "; there are: " << Windows(display);
    SendCloseRequest(display, window);
    EXPECT_EQ(ExitStatus(), 0) << c.name;
    EXPECT_EQ(OwnOutput(), "") << c.name;
  }
}

// A file where the desktop folder should be is said in a box at the
// click, before the dialog, and nothing is written. Enter on the box's
// keyboard answers it (its OK button has the focus and is the default).
TEST_F(WindowProgramTest, DesktopThatIsAFileIsSaidAtTheClick) {
  WriteFile(home / "Desktop", "not a folder");
  Start({});
  Click(display, window, 128 + 44, 128 + 12);  // the button's middle
  Window box = 0;
  ASSERT_TRUE(WaitUntil([&] { return (box = FindWindow(display, pid, "lexiwen-converter")) != 0; }))
      << "there are: " << Windows(display);
  EXPECT_EQ(FindWindow(display, pid, "打开一个Lexiwen词库"), 0u) << "the dialog came up";
  PressKey(display, box, XK_Return);
  EXPECT_TRUE(WaitUntil([&] { return FindWindow(display, pid, "lexiwen-converter") == 0; }));
  EXPECT_EQ(FindWindow(display, pid, "打开一个Lexiwen词库"), 0u) << "the dialog came after the box";
  SendCloseRequest(display, window);
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_EQ(ReadFile(home / "Desktop"), "not a folder");
}

}  // namespace
}  // namespace gds::test
