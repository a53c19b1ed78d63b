#include "cli/platform.h"

namespace gds {

void PrepareConsole() {}

TPathRules ArgumentPathRules() { return SystemPathRules(); }

}  // namespace gds
