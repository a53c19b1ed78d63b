#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "cli/platform.h"
#include "convert/system.h"

namespace gds {

void PrepareConsole() { _setmode(_fileno(stdout), _O_BINARY); }

// A user typing a path on Windows may use either slash.
TPathRules ArgumentPathRules() {
  TPathRules rules = SystemPathRules();
  rules.separators = "\\/:";
  return rules;
}

}  // namespace gds
