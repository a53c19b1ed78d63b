// Windows-only helpers behind system.h, shared by the other Windows halves
// (the window's backend, gds2txt's console and decoder): the one place
// where text crosses between code pages and UTF-16.
#ifndef CONVERT_SYSTEM_WIN32_H_
#define CONVERT_SYSTEM_WIN32_H_

#include <string>
#include <string_view>

namespace gds {

// Text in a code page (CP_ACP, CP_UTF8, 936...) as UTF-16, and back.
std::wstring WideFromText(std::string_view text, unsigned codePage);
std::string TextFromWide(std::wstring_view wide, unsigned codePage);

// A path in the process code page as the wide path the system takes.
inline std::wstring WidePath(const std::string& path) { return WideFromText(path, 0 /* CP_ACP */); }

// The system's own text for an error code (GetLastError), in the process
// code page, without the final full stop and line end.
std::string SystemErrorText(unsigned long code);

}  // namespace gds

#endif  // CONVERT_SYSTEM_WIN32_H_
