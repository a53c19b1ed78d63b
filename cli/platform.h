// What gds2txt does differently per system.
#ifndef CLI_PLATFORM_H_
#define CLI_PLATFORM_H_

#include <csignal>
#include <string_view>

#include "convert/target_path.h"

namespace gds {

// How the FILE arguments a user types are split into folder and name.
TPathRules ArgumentPathRules();

// Writes UTF-8 text to standard output or standard error as the system
// shows text: wide characters on a Windows console, elsewhere the bytes,
// each LF as the system ends lines (CR LF on Windows).
void WriteText(bool toStderr, std::string_view utf8);

// From now on SIGINT, SIGTERM and SIGHUP (console control events on
// Windows) only set the returned flag to the signal's number; a write past
// a file size limit fails instead of ending the program.
const volatile std::sig_atomic_t* CatchInterrupts();

}  // namespace gds

#endif  // CLI_PLATFORM_H_
