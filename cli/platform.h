// What gds2txt does differently per system.
#ifndef CLI_PLATFORM_H_
#define CLI_PLATFORM_H_

#include "convert/target_path.h"

namespace gds {

// Makes standard output carry bytes unchanged (Windows would turn LF into
// CR LF a second time).
void PrepareConsole();

// How the FILE arguments a user types are split into folder and name.
TPathRules ArgumentPathRules();

}  // namespace gds

#endif  // CLI_PLATFORM_H_
