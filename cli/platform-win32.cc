#include <windows.h>

#include <string>

#include "cli/platform.h"
#include "convert/system-win32.h"
#include "convert/system.h"

namespace gds {

namespace {

volatile std::sig_atomic_t interrupted = 0;
constexpr int kSigBreak = 21;  // SIGBREAK of the Windows C runtime

BOOL WINAPI OnConsoleEvent(DWORD event) {
  interrupted = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? kSigBreak : SIGTERM;
  return TRUE;
}

}  // namespace

// A user typing a path on Windows may use either slash.
TPathRules ArgumentPathRules() {
  TPathRules rules = SystemPathRules();
  rules.separators = "\\/:";
  return rules;
}

void WriteText(bool toStderr, std::string_view utf8) {
  HANDLE h = GetStdHandle(toStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode, done;
  if (GetConsoleMode(h, &mode)) {
    std::wstring wide = WideFromText(utf8, CP_UTF8);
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
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  return &interrupted;
}

}  // namespace gds
