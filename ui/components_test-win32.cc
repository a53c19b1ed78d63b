// The component layer on Win32, driven inside this process under a real
// message loop: long work in a handler that keeps the window alive and
// stops when the window is closed or the session ends, and the error box
// on a 1024 x 768 screen. Runs under Wine on its own X display.
// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convert/system-win32.h"
#include "ui/components.h"
#include "ui/test_util-win32.h"
#include "ui/work_form_test.h"

namespace {

using gds::test::Pixels;
using gds::test::TDialogWatch;
using gds::test::TWorkForm;

HWND Child(HWND form, const wchar_t* cls, const wchar_t* caption) {
  return FindWindowExW(form, nullptr, cls, caption);
}

POINT CenterOnScreen(HWND hwnd) {
  RECT r;
  GetWindowRect(hwnd, &r);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// A click as the mouse makes it: the system gives it to the window under
// the pointer, which is never a disabled control.
void Click(HWND hwnd) {
  const POINT at = CenterOnScreen(hwnd);
  SetCursorPos(at.x, at.y);
  INPUT input[2] = {};
  input[0].type = input[1].type = INPUT_MOUSE;
  input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, input, sizeof(INPUT));
}

// A key as the keyboard gives it: to the window with the focus.
void Key(WPARAM key) {
  HWND focus = GetFocus();
  PostMessageW(focus, WM_KEYDOWN, key, 1);
  PostMessageW(focus, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
}

class ComponentsWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    static char name[] = "components_tests";
    static char* argv[] = {name, nullptr};
    application = std::make_unique<TApplication>(1, argv);
    Application->Initialize();
    Application->CreateForm(&form);
    hwnd = FindWindowW(L"TLexiwenForm", L"WorkForm");
    ASSERT_NE(hwnd, nullptr);
  }
  void TearDown() override { application.reset(); }

  // Runs the application, with the work started by its button's click from
  // the loop. True when Run returned by itself.
  bool RunWithWork() {
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED),
                 reinterpret_cast<LPARAM>(Child(hwnd, L"Button", L"Start")));
    guardFired = false;
    const UINT_PTR guard = SetTimer(nullptr, 0, 30000, Guard);
    Application->Run();
    KillTimer(nullptr, guard);
    return !guardFired;
  }

  static void CALLBACK Guard(HWND, UINT, UINT_PTR, DWORD) {
    guardFired = true;
    PostQuitMessage(1);
  }

  // The form's window procedure, watched: when WM_ENDSESSION comes, how
  // many times the work has returned.
  static LRESULT CALLBACK WatchingProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_ENDSESSION) returnedAtEndSession = watched->returned.load();
    return CallWindowProcW(formProc, w, msg, wp, lp);
  }
  static inline TWorkForm* watched = nullptr;
  static inline WNDPROC formProc = nullptr;
  static inline std::atomic<int> returnedAtEndSession{-1};

  std::unique_ptr<TApplication> application;
  TWorkForm* form = nullptr;
  HWND hwnd = nullptr;
  static inline bool guardFired = false;
};

// While the handler works: a click on the control left enabled runs it,
// clicks on the disabled ones (the busy Start button, the box) do nothing,
// Tab never lands on them and Space clicks only what has the focus; and
// the label's new caption is drawn.
// A drop-down list: its items in order, the first chosen; its height the
// closed box's, with the list dropping below it; the arrow keys move the
// choice.
TEST_F(ComponentsWin32Test, ComboBoxChoosesWithTheArrows) {
  auto* list = new TComboBox(form);  // the form owns it
  list->SetBounds(8, 200, 120, 21);
  EXPECT_EQ(list->ItemIndex(), -1);  // no items yet
  list->SetItems({"文本", "UTF-8", "CSV"});
  form->Show();
  HWND combo = Child(hwnd, L"ComboBox", nullptr);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 3);
  wchar_t text[16] = {};
  SendMessageW(combo, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(text));
  EXPECT_EQ(std::wstring(text), L"文本");
  EXPECT_EQ(list->ItemIndex(), 0);
  RECT r{};
  GetWindowRect(combo, &r);
  const int designed = MulDiv(21, GetDeviceCaps(GetDC(nullptr), LOGPIXELSY), 96);
  EXPECT_LT(r.bottom - r.top, 2 * designed) << "the closed box, not its list";
  SetFocus(combo);
  Key(VK_DOWN);
  Key(VK_DOWN);
  Application->ProcessMessages();
  EXPECT_EQ(list->ItemIndex(), 2);
  list->SetItemIndex(1);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 1);
}

TEST_F(ComponentsWin32Test, WorkKeepsTheWindowAlive) {
  form->Show();
  SetForegroundWindow(hwnd);
  HWND start = Child(hwnd, L"Button", L"Start");
  HWND box = Child(hwnd, L"Button", L"Box");
  HWND other = Child(hwnd, L"Button", L"Other");
  HWND label = Child(hwnd, L"Static", nullptr);
  UpdateWindow(hwnd);
  RECT area;
  GetWindowRect(label, &area);
  MapWindowPoints(HWND_DESKTOP, hwnd, reinterpret_cast<POINT*>(&area), 2);
  area.right += 100;  // whatever the longer caption covers
  const std::vector<COLORREF> resting = Pixels(hwnd, area);
  std::vector<COLORREF> duringWork;
  bool focusOnDisabled = false;
  form->EachTurn = [&](int turn) {
    switch (turn) {
      case 0:
        for (HWND control : {start, box, other}) Click(control);
        break;
      case 1:
      case 3:
        Key(VK_TAB);
        break;
      case 2:
      case 4:
        Key(VK_SPACE);
        break;
    }
    HWND focus = GetFocus();
    focusOnDisabled |= focus && !IsWindowEnabled(focus);
    if (duringWork.empty() && Pixels(hwnd, area) != resting) duringWork = Pixels(hwnd, area);
    return turn > 4 && !duringWork.empty() && form->otherClicks == 3;
  };
  SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(start));
  EXPECT_EQ(form->returned, 1);
  EXPECT_EQ(form->started, 1);      // not entered again by the click on Start
  EXPECT_EQ(form->otherClicks, 3);  // one click, two Spaces
  EXPECT_EQ(SendMessageW(box, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_FALSE(focusOnDisabled);
  EXPECT_FALSE(Application->Terminated());
  // What the loop showed is the new caption drawn whole: drawn afresh, the
  // same.
  ASSERT_FALSE(duringWork.empty()) << "the new caption was never drawn";
  RedrawWindow(hwnd, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  EXPECT_EQ(Pixels(hwnd, area), duringWork);
}

// Closing the window, or the session ending, while the handler works: the
// handler sees Terminated(), returns, and Run returns. A closed window goes
// at once; the session's end is agreed to, and its WM_ENDSESSION is taken
// only once the work has returned.
TEST_F(ComponentsWin32Test, ClosingOrEndingSessionEndsTheWork) {
  struct Case {
    const char* name;
    bool closes;           // the window goes; else the session ends
    bool queryEndSession;  // the session asks first
  } cases[] = {
      {"window closed (WM_CLOSE)", true, false},
      {"Alt-F4 (SC_CLOSE)", true, false},
      {"session ends (WM_QUERYENDSESSION, then WM_ENDSESSION)", false, true},
      {"WM_ENDSESSION alone", false, false},
  };
  for (const Case& c : cases) {
    if (&c != &cases[0]) SetUp();
    form->Show();
    bool visibleWhenEnding = true, ended = false;
    std::atomic<LRESULT> answer{-1};
    HANDLE senderDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE terminatedSeen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread sender;
    returnedAtEndSession = -1;
    watched = form;
    formProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchingProc)));
    form->EachTurn = [&](int turn) {
      if (turn != 0) return false;
      if (c.closes) {
        const bool sysCommand = std::string(c.name).find("SC_CLOSE") != std::string::npos;
        PostMessageW(hwnd, sysCommand ? WM_SYSCOMMAND : WM_CLOSE, sysCommand ? SC_CLOSE : 0, 0);
        SetEvent(senderDone);
        return false;
      }
      // The system sends these from outside the program's thread; it ends
      // the session once every program has answered.
      HWND target = hwnd;
      sender = std::thread([&, target] {
        DWORD_PTR result = 0;
        if (c.queryEndSession) {
          SendMessageTimeoutW(target, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 20000, &result);
          answer = static_cast<LRESULT>(result);
          WaitForSingleObject(terminatedSeen, 20000);
        }
        SendMessageTimeoutW(target, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 20000, &result);
        SetEvent(senderDone);
      });
      return false;
    };
    form->WhenTerminated = [&] {
      ended = true;
      visibleWhenEnding = IsWindowVisible(hwnd);
      if (!c.queryEndSession) return;
      // The rollback keeps the window alive too: WM_ENDSESSION, on its way
      // now, must still wait.
      SetEvent(terminatedSeen);
      const ULONGLONG guard = GetTickCount64() + 10000;
      while (!(HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) &&
             GetTickCount64() < guard) {
      }
      Application->ProcessMessages();
    };
    EXPECT_TRUE(RunWithWork()) << c.name;
    // The messages still on their way, as the thread takes them.
    while (MsgWaitForMultipleObjectsEx(1, &senderDone, 20000, QS_SENDMESSAGE,
                                       MWMO_INPUTAVAILABLE) == WAIT_OBJECT_0 + 1) {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
    if (sender.joinable()) sender.join();
    CloseHandle(senderDone);
    CloseHandle(terminatedSeen);
    EXPECT_TRUE(ended) << c.name;
    EXPECT_EQ(form->returned, 1) << c.name;
    EXPECT_TRUE(Application->Terminated()) << c.name;
    if (c.closes) {
      EXPECT_FALSE(visibleWhenEnding) << c.name;
    }
    if (c.queryEndSession) {
      EXPECT_EQ(answer, TRUE) << c.name;
      EXPECT_EQ(returnedAtEndSession, 1) << c.name;
    }
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(formProc));
    TearDown();
  }
}

// Answers the next message box of this process from another thread, and
// looks at it first: its place, the screen's work area, and whether its
// text has room for all of itself.
class BoxLook {
 public:
  BoxLook()
      : watch_([this](HWND box) {
          Look(box);
          PostMessageW(box, WM_COMMAND, IDOK, 0);
        }) {}
  void Wait() { seen = watch_.Wait(); }
  bool seen = false;
  RECT outer{}, work{};
  std::wstring text;
  bool whole = false;

 private:
  void Look(HWND box) {
    GetWindowRect(box, &outer);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(box, MONITOR_DEFAULTTONEAREST), &monitor);
    work = monitor.rcWork;
    HWND label = GetDlgItem(box, 0xFFFF);
    text.resize(GetWindowTextLengthW(label));
    GetWindowTextW(label, text.data(), static_cast<int>(text.size() + 1));
    RECT room;
    GetClientRect(label, &room);
    HDC dc = GetDC(label);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
    RECT needed = room;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &needed,
              DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(label, dc);
    whole = needed.right - needed.left <= room.right - room.left &&
            needed.bottom - needed.top <= room.bottom - room.top;
  }

  TDialogWatch watch_;  // last: it looks once the rest is made
};

std::wstring WithoutLineBreaks(std::wstring text) {
  std::erase(text, L'\n');
  return text;
}

// Messages naming files by paths of 255 bytes with no place to break a
// line, as the window's failure box will: on the 1024 x 768 screen the box
// stays within the work area and has room for all it shows.
TEST_F(ComponentsWin32Test, ErrorBoxFitsTheScreen) {
  ASSERT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
  ASSERT_EQ(GetSystemMetrics(SM_CYSCREEN), 768);
  auto path = [](int i) {
    std::string p = "C:\\";
    while (p.size() < 251) p += static_cast<char>('a' + (p.size() * 7 + i) % 26);
    return p + ".gds";
  };
  std::string three = "转换失败\n", paths = three, many = three;
  for (int i = 0; i < 3; ++i) three.append("\n无法读取词库 ").append(path(i));
  for (int i = 0; i < 18; ++i) paths.append("\n无法读取词库 ").append(path(i));
  for (int i = 0; i < 200; ++i) many.append("\n").append(path(i));
  struct Case {
    const char* name;
    std::string message;
    bool everyLine;  // else it may show the first ones, "…" and the last
  } cases[] = {
      {"3 paths", three, true},
      {"18 paths", paths, false},
      {"200 paths", many, false},
  };
  for (const Case& c : cases) {
    BoxLook look;
    Application->ShowError(c.message, "details are left out here");
    look.Wait();
    ASSERT_TRUE(look.seen) << c.name;
    EXPECT_GE(look.outer.left, look.work.left) << c.name;
    EXPECT_GE(look.outer.top, look.work.top) << c.name;
    EXPECT_LE(look.outer.right, look.work.right) << c.name;
    EXPECT_LE(look.outer.bottom, look.work.bottom) << c.name;
    EXPECT_TRUE(look.whole) << c.name;
    const std::wstring message = WithoutLineBreaks(gds::WideFromText(c.message, CP_UTF8));
    const std::wstring shown = WithoutLineBreaks(look.text);
    if (c.everyLine || shown == message) {
      EXPECT_EQ(shown, message) << c.name;
    } else {
      // The first lines, "…" and the last line, which sums the rest up.
      const std::wstring wide = gds::WideFromText(c.message, CP_UTF8);
      const std::wstring last = L"\u2026" + wide.substr(wide.rfind(L'\n') + 1);
      ASSERT_GT(shown.size(), last.size()) << c.name;
      EXPECT_EQ(shown.substr(shown.size() - last.size()), last) << c.name;
      EXPECT_EQ(message.rfind(shown.substr(0, shown.size() - last.size()), 0), 0u) << c.name;
    }
  }
}

// The form's close while a box or the open dialog is up ends the program,
// as a close without them does: the box or dialog ends, and the caller
// finds the application terminated.
TEST_F(ComponentsWin32Test, ClosedWhileABoxOrTheDialogIsUp) {
  struct Case {
    const char* name;
    std::function<void()> show;
  } cases[] = {
      {"the error box", [] { Application->ShowError("a failure"); }},
      {"the open dialog",
       [] {
         TOpenDialog dialog(nullptr);
         dialog.Title = "Pick";
         EXPECT_FALSE(dialog.Execute());
       }},
  };
  for (const Case& c : cases) {
    if (&c != &cases[0]) SetUp();
    form->Show();
    SetForegroundWindow(hwnd);
    // From another thread, as the window manager's close comes: once the
    // box is up (a dialog window of this process), the form is closed.
    TDialogWatch closer([this](HWND) { PostMessageW(hwnd, WM_CLOSE, 0, 0); });
    c.show();
    EXPECT_TRUE(closer.Wait()) << c.name << ": no box came up";
    EXPECT_TRUE(Application->Terminated()) << c.name;
    EXPECT_FALSE(IsWindowVisible(hwnd)) << c.name;
    TearDown();
  }
}

// The focus comes back to the control that had it: set again after the
// control was disabled, and when the form is active again after a box.
TEST_F(ComponentsWin32Test, FocusComesBack) {
  form->Show();
  SetForegroundWindow(hwnd);
  HWND other = Child(hwnd, L"Button", L"Other");
  form->Other->SetFocus();
  ASSERT_EQ(GetFocus(), other);
  EXPECT_EQ(form->ActiveControl(), form->Other);
  form->Other->SetEnabled(false);
  EXPECT_NE(GetFocus(), other);
  form->Other->SetEnabled(true);
  form->Other->SetFocus();
  EXPECT_EQ(GetFocus(), other);
  {
    BoxLook look;
    Application->ShowError("a failure");
    look.Wait();
    ASSERT_TRUE(look.seen);
  }
  Application->ProcessMessages();
  EXPECT_EQ(GetFocus(), other) << "after the box";
  EXPECT_EQ(form->ActiveControl(), form->Other);
}

}  // namespace
