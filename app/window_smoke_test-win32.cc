// Starts the Windows window program beside this one and uses it as a person
// would, through its real controls and the real open dialog: checks its
// captions, converts a library into the desktop folder, and closes it.
// Exit status 0 when all of that held.
// clang-format off
#include <windows.h>
#include <commdlg.h>  // needs windows.h first
// clang-format on

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "convert/system.h"
#include "convert/target_path.h"
#include "convert/test_util.h"

namespace {

int passes = 0;
int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  ++(ok ? passes : failures);
}

// Another process's windows appear in their own time: a busy machine, or
// an emulated one, may take minutes to start Wine's side of a program or to
// look at a large folder. Ask again until they do; five minutes only
// catch a program that hangs.
constexpr DWORD kHang = 300000;

bool WaitFor(const std::function<bool()>& condition) {
  return gds::test::WaitUntil(condition, std::chrono::milliseconds(kHang));
}

std::wstring TextOf(HWND hwnd) {
  wchar_t buf[512] = {};
  // Through the message: a window of another process answers it itself.
  SendMessageTimeoutW(hwnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000,
                      nullptr);
  return buf;
}

std::string Utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

HWND Child(HWND parent, const wchar_t* cls, const wchar_t* text) {
  return FindWindowExW(parent, nullptr, cls, text);
}

// The status label: the form's label that does not name the format list.
HWND StatusLabel(HWND form) {
  HWND label = nullptr;
  while ((label = FindWindowExW(form, label, L"Static", nullptr)) != nullptr) {
    if (TextOf(label) != L"导出格式") return label;
  }
  return nullptr;
}

struct TopLevelSearch {
  DWORD pid;
  const std::wstring* title;
  HWND found;
};

BOOL CALLBACK MatchTopLevel(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<TopLevelSearch*>(lp);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner == s->pid && IsWindowVisible(hwnd) && TextOf(hwnd) == *s->title) {
    s->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

// The top-level window with this title that belongs to the process.
HWND TopLevel(DWORD pid, const std::wstring& title) {
  TopLevelSearch search{pid, &title, nullptr};
  EnumWindows(MatchTopLevel, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Picks a library in the open dialog that the button brings up.
void ChooseInDialog(DWORD pid, HWND button, const std::string& library) {
  PostMessageW(button, BM_CLICK, 0, 0);
  HWND dialog = nullptr;
  Check(WaitFor([&] { return (dialog = TopLevel(pid, L"打开一个Lexiwen词库")) != nullptr; }),
        "the open dialog comes up with its title");
  if (!dialog) return;
  std::wstring wide(library.begin(), library.end());  // a plain ASCII path
  // The file name box: a combo box (cmb13) on Windows, an edit box (edt1)
  // in Wine's dialog.
  for (int id : {1148, 1152}) {
    if (HWND box = GetDlgItem(dialog, id)) {
      SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
    }
  }
  PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
}

// The format list starts at the written export; Mnemosyne's, four down
// it with the arrow key, is appended to a shared export of its own after
// a conversion to the written one, and nothing is refused.
void ChooseMnemosyne(DWORD pid, HWND form, HWND button, const std::string& library,
                     const std::string& desktop) {
  HWND list = FindWindowExW(form, nullptr, L"ComboBox", nullptr);
  Check(list && SendMessageW(list, CB_GETCURSEL, 0, 0) == 0,
        "the format list starts at the written export");
  if (!list) return;
  for (int i = 0; i < 4; ++i) {
    PostMessageW(list, WM_KEYDOWN, VK_DOWN, 1);
    PostMessageW(list, WM_KEYUP, VK_DOWN, 0xC0000001);
  }
  Check(WaitFor([&] { return SendMessageW(list, CB_GETCURSEL, 0, 0) == 4; }),
        "four down the list with the arrow key: Mnemosyne's");
  const std::string mnemosyne = desktop + "\\" + "导出的单词库-Mnemosyne.txt";
  DeleteFileA(mnemosyne.c_str());
  ChooseInDialog(pid, button, library);
  auto written = [&] {
    try {
      return gds::test::ReadFile(mnemosyne);
    } catch (...) {
      return std::string();
    }
  };
  const bool landed = WaitFor([&] { return written() == "apple\t\tn.\r\n"; });
  Check(landed, "the Mnemosyne export is on the desktop, beside the written one: " + mnemosyne +
                    " holds \"" + written() + "\"");
  DeleteFileA(mnemosyne.c_str());
}

// Waits for the program to end after its window was closed; true when it
// ended with status 0.
bool Close(const PROCESS_INFORMATION& pi) {
  DWORD code = 1;
  bool ended = WaitForSingleObject(pi.hProcess, kHang) == WAIT_OBJECT_0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (!ended) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return ended && code == 0;
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir = self;
  dir.resize(dir.find_last_of(L"\\/") + 1);
  std::wstring program = dir + L"lexiwen-converter.exe";

  std::string desktop, err;
  if (gds::DesktopFolder(&desktop, &err) != gds::TFailureKind::kNone ||
      gds::EnsureFolder(desktop, &err) != gds::TFailureKind::kNone) {
    std::printf("FAILED: no desktop folder: %s\n", err.c_str());
    return 1;
  }
  const std::string shared = desktop + "\\" + std::string(gds::kSharedExportName);
  DeleteFileA(shared.c_str());
  gds::test::TempDir libs;
  const std::string library = libs / "words.gds";
  gds::test::WriteFile(library, gds::test::MakeLibrary({gds::test::MakeRecord("apple", "", "n.")}));

  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(program.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::printf("FAILED: cannot start %s\n", Utf8(program).c_str());
    return 1;
  }
  WaitForInputIdle(pi.hProcess, kHang);

  HWND form = nullptr;
  Check(WaitFor(
            [&] { return (form = TopLevel(pi.dwProcessId, L"LexiwenII 词库转换器")) != nullptr; }),
        "the window opens with its caption");
  if (form) {
    RECT r;
    GetWindowRect(form, &r);
    Check(r.right - r.left == 369 && r.bottom - r.top == 304,
          "outer size 369 x 304 (got " + std::to_string(r.right - r.left) + " x " +
              std::to_string(r.bottom - r.top) + ")");
    HWND button = Child(form, L"Button", L"打开gds文件");
    HWND append = Child(form, L"Button", L"追加方式");
    HWND phonetic = Child(form, L"Button", L"包括音标");
    HWND label = StatusLabel(form);
    Check(button && append && phonetic && label, "button, two check boxes and a label");
    Check(append && SendMessageW(append, BM_GETCHECK, 0, 0) == BST_CHECKED, "append mode ticked");
    Check(phonetic && SendMessageW(phonetic, BM_GETCHECK, 0, 0) == BST_CHECKED,
          "phonetic field ticked");
    Check(label && !TextOf(label).empty(), "credit text in the label");

    if (button && label) {
      PostMessageW(button, BM_CLICK, 0, 0);
      HWND dialog = nullptr;
      Check(WaitFor([&] {
              return (dialog = TopLevel(pi.dwProcessId, L"打开一个Lexiwen词库")) != nullptr;
            }),
            "the open dialog comes up with its title");
      if (dialog) {
        std::wstring wide(library.begin(), library.end());  // a plain ASCII path
        // The file name box: a combo box (cmb13) on Windows, an edit box
        // (edt1) in Wine's dialog.
        for (int id : {1148, 1152}) {
          if (HWND box = GetDlgItem(dialog, id)) {
            SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
          }
        }
        PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
        bool done = WaitFor([&] { return TextOf(label) == L"转载完成    "; });
        Check(done, "the label reads done (it reads \"" + Utf8(TextOf(label)) + "\")");
        std::string written;
        try {
          written = gds::test::ReadFile(shared);
        } catch (...) {
        }
        Check(written == "apple\t//n.\r\n", "the export is on the desktop: " + shared);
        ChooseMnemosyne(pi.dwProcessId, form, button, library, desktop);
      }
    }
    PostMessageW(form, WM_CLOSE, 0, 0);
  }
  Check(Close(pi), "closing the window ends the program with status 0");

  // Opened with two libraries ("Open with", or dropped on the program's
  // icon): both are converted in order once the window is up, and it stays.
  DeleteFileA(shared.c_str());
  const std::string second = libs / "second.gds";
  gds::test::WriteFile(second, gds::test::MakeLibrary({gds::test::MakeRecord("pear", "", "n.")}));
  std::wstring command = L"\"" + program + L"\" \"" + std::wstring(library.begin(), library.end()) +
                         L"\" \"" + std::wstring(second.begin(), second.end()) + L"\"";
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    std::printf("FAILED: cannot start %s with files\n", Utf8(program).c_str());
    return 1;
  }
  form = nullptr;
  Check(WaitFor(
            [&] { return (form = TopLevel(pi.dwProcessId, L"LexiwenII 词库转换器")) != nullptr; }),
        "the window opens with files to convert");
  HWND label = form ? StatusLabel(form) : nullptr;
  Check(label && WaitFor([&] { return TextOf(label) == L"转载完成    "; }),
        "the label reads done after the files given");
  std::string written;
  try {
    written = gds::test::ReadFile(shared);
  } catch (...) {
  }
  Check(written == "apple\t//n.\r\npear\t//n.\r\n", "both exports, in the order given");
  Check(WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT, "the window stays open");
  if (form) PostMessageW(form, WM_CLOSE, 0, 0);
  Check(Close(pi), "and closes with status 0");
  // Closed, or the session ended, halfway through a long batch (a folder of
  // many libraries): the program stops with 0, and the shared file holds
  // whole libraries only, at least those written when it was told, and not
  // all of them. The program is held while that is counted.
  gds::test::TempDir many;
  constexpr int kLibraries = 2000;
  std::string all;
  for (int i = 0; i < kLibraries; ++i) {
    const std::string word = "lib" + std::to_string(i);
    gds::test::WriteFile(many / (std::to_string(10000 + i) + ".gds"),
                         gds::test::MakeLibrary({gds::test::MakeRecord(word, "", "")}));
    all += word + "\t//\r\n";
  }
  for (const char* how : {"closed", "the session ends"}) {
    DeleteFileA(shared.c_str());
    command =
        L"\"" + program + L"\" \"" + std::wstring(many.path().begin(), many.path().end()) + L"\"";
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi)) {
      std::printf("FAILED: cannot start %s with a folder\n", Utf8(program).c_str());
      return 1;
    }
    form = nullptr;
    WaitFor([&] { return (form = TopLevel(pi.dwProcessId, L"LexiwenII 词库转换器")) != nullptr; });
    auto written = [&] {
      try {
        return gds::test::ReadFile(shared);
      } catch (...) {
        return std::string();
      }
    };
    Check(form && WaitFor([&] { return !written().empty(); }),
          std::string("a batch under way, to be ") + how);
    SuspendThread(pi.hThread);
    const std::string before = written();
    ResumeThread(pi.hThread);
    if (std::string(how) == "closed") {
      if (form) PostMessageW(form, WM_CLOSE, 0, 0);
    } else if (form) {
      DWORD_PTR answer = 0;
      SendMessageTimeoutW(form, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, kHang, &answer);
      Check(answer == TRUE, "the window lets the session end");
      SendMessageTimeoutW(form, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, kHang, &answer);
    }
    Check(Close(pi), std::string("ends with status 0 when ") + how);
    const std::string kept = written();
    // The lines held back while it was held may be cut; whole ones count.
    const std::size_t wholeBefore = before.rfind('\n') + 1;
    Check(!kept.empty() && kept.size() >= wholeBefore && kept.size() < all.size() &&
              all.compare(0, kept.size(), kept) == 0 && kept.back() == '\n',
          "the shared file holds whole libraries, not all of them (" + std::to_string(kept.size()) +
              " of " + std::to_string(all.size()) + " bytes)");
  }

  std::printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
