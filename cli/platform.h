// What gds2txt does differently per system.
#ifndef CLI_PLATFORM_H_
#define CLI_PLATFORM_H_

#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "convert/target_path.h"

namespace gds2txt {

// How the FILE arguments a user types are split into folder and name.
gds::TPathRules ArgumentPathRules();

// The arguments as UTF-8, for the ones that are text rather than paths:
// argv on POSIX; on Windows the wide command line, so that nothing is
// lost to the code page.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Writes UTF-8 text to standard output or standard error as the system
// shows text: wide characters on a Windows console, elsewhere the bytes,
// each LF as the system ends lines (CR LF on Windows).
void WriteText(bool toStderr, std::string_view utf8);

// Whether standard error is a terminal that can overwrite a line in place:
// one whose TERM is set and not "dumb"; on Windows a console.
bool ErrorIsSmartTerminal();

// Whether standard output is the terminal that standard error is on.
bool OutputIsErrorTerminal();

// The columns of standard error's terminal, or 0 when it does not say.
std::size_t ErrorTerminalWidth();

// From now on SIGINT, SIGTERM and SIGHUP (console control events on
// Windows) only set the returned flag to the signal's number, and a read or
// write that blocks (a stalled pipe) gives up; a write past a file size
// limit fails instead of ending the program.
const volatile std::sig_atomic_t* CatchInterrupts();

}  // namespace gds2txt

#endif  // CLI_PLATFORM_H_
