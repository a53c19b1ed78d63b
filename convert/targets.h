// Where a run's lines go, and how the run is made final or undone: a
// per-source export put in place once complete, the shared file held and
// cut back on failure (alone, or as one library's segment of an appended
// batch), and standard output. A StarDict folder is dictionary_target.h's.
#ifndef CONVERT_TARGETS_H_
#define CONVERT_TARGETS_H_

#include <memory>
#include <string>

#include "convert/conversion.h"

namespace gds {

// Whether a failure is a refusal to replace the export that is there,
// which then stays as it was.
bool RefusedToReplace(TFailureKind kind);

// Where a run's lines go, and how the run is made final or undone.
class TTarget {
 public:
  virtual ~TTarget() = default;
  virtual TSystemFile* file() = 0;
  // Whether the target held nothing before the run.
  virtual bool empty() const = 0;
  // Makes the written lines the target's; false, with r->failure and
  // r->fate filled in, when that fails (the target is then as it was).
  virtual bool Commit(TRunResult* r) = 0;
  // Leaves the target as it was before the run; says in r->fate (and
  // r->leftover) what could not be undone.
  virtual void RollBack(TRunResult* r) = 0;
  // What a commit made of the target.
  virtual TTargetFate Committed() const = 0;
  // Whether the file written or replaced is the source (by any route: a
  // link, a hard link, another spelling, a swap since the plan).
  virtual bool Reaches(const FileInfo& /*source*/) const { return false; }
  // Brings the written lines to the disk, where the target asks for it;
  // false, with the system's reason in *err, when that fails.
  virtual bool Sync(std::string* /*err*/) { return true; }
  // Where something old that was to go is left, after a commit.
  virtual const std::string& left() const {
    static const std::string kNothing;
    return kNothing;
  }
};

// Standard output: taken as it is, and not to be undone.
class TStreamTarget : public TTarget {
 public:
  explicit TStreamTarget(TSystemFile* stream) : stream_(stream) {}
  TSystemFile* file() override { return stream_; }
  bool empty() const override { return true; }
  bool Commit(TRunResult*) override { return true; }
  void RollBack(TRunResult* r) override { r->fate = TTargetFate::kStreamed; }
  TTargetFate Committed() const override { return TTargetFate::kStreamed; }

 private:
  TSystemFile* stream_;
};

// A per-source export at path, begun beside it; null, with r->failure
// filled in, when it cannot be begun (an export there is then left as it
// was). expected: what the plan found at path (see TRunContext).
std::unique_ptr<TTarget> OpenReplacement(const std::string& path, const FileInfo* expected,
                                         TRunResult* r);

// The shared file, opened and found fit for this run's lines; null, with
// *r filled in, when it is not.
std::unique_ptr<TTarget> OpenShared(const std::string& path, const TConvertOptions& options,
                                    const TRunContext& context, TProgressMeter* meter,
                                    TRunResult* r);

}  // namespace gds

#endif  // CONVERT_TARGETS_H_
