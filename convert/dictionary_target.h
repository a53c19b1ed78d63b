// A StarDict dictionary as a run's target: a folder of its own, replaced
// whole, or merged into in append mode.
#ifndef CONVERT_DICTIONARY_TARGET_H_
#define CONVERT_DICTIONARY_TARGET_H_

#include <memory>
#include <string>

#include "convert/targets.h"

namespace gds {

// The dictionary folder at path for format's dictionary; merge: the
// dictionary there keeps its entries, and the library's words are merged
// into them (the shared dictionary of append mode). source: the library,
// which the folder must not hold. Null, with r->failure filled in, when the
// folder there may not be replaced.
std::unique_ptr<TTarget> OpenDictionary(const std::string& path, TExportFormat* format,
                                        TWaitHooks* hooks, bool merge, const FileInfo& source,
                                        TRunResult* r);

}  // namespace gds

#endif  // CONVERT_DICTIONARY_TARGET_H_
