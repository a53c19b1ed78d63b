// gds2txt bringing its data to the disk otherwise than the one shipped,
// for bench/run and tools/power-cut-test to set beside it: the same
// program with one more file, which sets the engine's durability before
// main runs. GDS2TXT_DURABILITY_VARIANT names the variant.
#include <string_view>

#include "convert/env.h"

namespace {

gds::TDurability Variant(std::string_view name) {
  gds::TDurability d;
  if (name == "no_journal") {
    d.journal = false;  // as before the journal: no record, nothing synced
    d.syncAtCommit = false;
  } else if (name == "no_commit_sync") {
    d.syncAtCommit = false;  // the record alone is synced
  } else if (name == "sync_exports") {
    d.syncExports = true;  // each per-source export synced before it takes its name
  }
  return d;
}

const bool set = [] {
  gds::SetDurability(Variant(GDS2TXT_DURABILITY_VARIANT));
  return true;
}();

}  // namespace
