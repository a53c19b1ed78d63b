// Test helpers on Win32: what a window shows, and this process's boxes
// answered from another thread, as a user answers them.
#ifndef UI_TEST_UTIL_WIN32_H_
#define UI_TEST_UTIL_WIN32_H_

#include <windows.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "convert/test_util.h"

namespace gds::test {

// The colours of r in a device context, row by row.
inline std::vector<COLORREF> Pixels(HDC dc, const RECT& r) {
  std::vector<COLORREF> pixels;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) pixels.push_back(GetPixel(dc, x, y));
  }
  return pixels;
}

// The colours of r in a window's client area, as it stands drawn.
inline std::vector<COLORREF> Pixels(HWND hwnd, const RECT& r) {
  HDC dc = GetDC(hwnd);
  std::vector<COLORREF> pixels = Pixels(dc, r);
  ReleaseDC(hwnd, dc);
  return pixels;
}

// A visible dialog window of this process (a message box, the open
// dialog), or null.
inline HWND VisibleDialogOfThisProcess() {
  const DWORD self = GetCurrentProcessId();
  HWND dialog = nullptr;
  while ((dialog = FindWindowExW(nullptr, dialog, L"#32770", nullptr)) != nullptr) {
    DWORD process = 0;
    GetWindowThreadProcessId(dialog, &process);
    if (process == self && IsWindowVisible(dialog)) return dialog;
  }
  return nullptr;
}

// Watches, from a thread of its own, for a dialog of this process to come
// up (from the test's thread, in its own time) and hands it to onDialog,
// once. Wait, or the end of the object, stops the watch.
class TDialogWatch {
 public:
  explicit TDialogWatch(std::function<void(HWND)> onDialog)
      : thread_([this, onDialog = std::move(onDialog)] {
          HWND dialog = nullptr;
          WaitUntil([&] { return stop_ || (dialog = VisibleDialogOfThisProcess()) != nullptr; });
          if (!dialog) return;
          onDialog(dialog);
          seen_ = true;
        }) {}
  ~TDialogWatch() { Wait(); }
  TDialogWatch(const TDialogWatch&) = delete;
  TDialogWatch& operator=(const TDialogWatch&) = delete;

  // Stops watching; whether a dialog came and onDialog ran.
  bool Wait() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  std::atomic<bool> stop_{false}, seen_{false};
  std::thread thread_;  // last: it starts once the flags are made
};

}  // namespace gds::test

#endif  // UI_TEST_UTIL_WIN32_H_
