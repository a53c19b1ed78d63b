#include <windows.h>
// clang-format off
#include <shellapi.h>  // needs windows.h first
// clang-format on

#include <string>

#include "cli/platform.h"
#include "convert/system-win32.h"
#include "convert/system.h"

namespace gds2txt {

namespace {

volatile std::sig_atomic_t interrupted = 0;
constexpr int kSigBreak = 21;  // SIGBREAK of the Windows C runtime
HANDLE mainThread = nullptr;

// Runs on a thread of its own: a write the main thread is blocked in (a
// stalled pipe) is cancelled, and the run sees the flag.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  interrupted = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? kSigBreak : SIGTERM;
  if (mainThread) CancelSynchronousIo(mainThread);
  return TRUE;
}

}  // namespace

// A user typing a path on Windows may use either slash.
gds::TPathRules ArgumentPathRules() {
  gds::TPathRules rules = gds::SystemPathRules();
  rules.separators = "\\/:";
  return rules;
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  std::vector<std::string> args;
  int count = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) args.push_back(gds::TextFromWide(wide[i], CP_UTF8));
    LocalFree(wide);
  }
  // The C runtime and the system split the line alike; if not, argv.
  if (static_cast<int>(args.size()) != argc) {
    args.clear();
    for (int i = 0; i < argc; ++i) args.push_back(gds::Utf8FromSystemText(argv[i]));
  }
  return args;
}

bool ErrorIsSmartTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// A program has one console at most: both on a console are on the same one.
bool OutputIsErrorTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 && ErrorIsSmartTerminal();
}

// The console wraps at its buffer's width, not its window's.
std::size_t ErrorTerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.dwSize.X > 0 ? info.dwSize.X : 0;
}

void WriteText(bool toStderr, std::string_view utf8) {
  HANDLE h = GetStdHandle(toStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode, done;
  if (GetConsoleMode(h, &mode)) {
    std::wstring wide = gds::WideFromText(utf8, CP_UTF8);
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr);
    return;
  }
  std::string bytes;
  for (char c : utf8) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

const volatile std::sig_atomic_t* CatchInterrupts() {
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  return &interrupted;
}

}  // namespace gds2txt
