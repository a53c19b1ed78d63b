// Several libraries converted in one go (gds2txt's FILEs, files dropped on
// the window): every target is known before anything is written, so that
// no conversion of the batch harms another's source or export.
#ifndef CONVERT_BATCH_H_
#define CONVERT_BATCH_H_

#include <string>
#include <vector>

#include "convert/conversion.h"
#include "convert/target_path.h"

namespace gds {

struct TBatchItem {
  std::string source;
  std::string target;
  TFailure refused;  // kind kNone: to be converted
};

// Plans the conversion of sources, in order, into folder, making each run's
// own checks (CheckSource, CheckTarget) on the way. A source
// whose target is the same file as any source of the batch is refused, and
// so, without appendMode, is one whose target is that of an earlier source
// (the same file, or a name that will be the same once created). Linear in
// the number of sources.
std::vector<TBatchItem> PlanBatch(const std::vector<std::string>& sources,
                                  const std::string& folder, bool appendMode,
                                  const TPathRules& rules = SystemPathRules(),
                                  std::string_view extension = kExportExtension);

}  // namespace gds

#endif  // CONVERT_BATCH_H_
