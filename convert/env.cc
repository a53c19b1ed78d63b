// The system's own environment, over each system's calls, and the one in
// use.
#include "convert/env.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "convert/system_primitives.h"

namespace gds {

namespace {

// Holds no state of its own: handle and place calls go straight to the system primitives, while
// stream reads and pauses use the standard library.
class TSystemEnv final : public TEnv {
 public:
  bool Write(std::intptr_t handle, const char* data, std::size_t size, std::uint64_t* written,
             std::string* err, TWaitHooks* hooks) override {
    return WriteHandle(handle, data, size, written, err, hooks);
  }
  std::size_t ReadAt(std::intptr_t handle, std::uint64_t offset, char* data,
                     std::size_t size) override {
    return ReadHandleAt(handle, offset, data, size);
  }
  std::uint64_t Size(std::intptr_t handle) override { return HandleSize(handle); }
  bool Sync(std::intptr_t handle, std::string* err) override { return SyncHandle(handle, err); }
  bool Close(std::intptr_t handle, std::string* err) override {
    return CloseSystemHandle(handle, err);
  }
  std::size_t Read(std::FILE* file, char* data, std::size_t size, std::string* err) override {
    const std::size_t got = std::fread(data, 1, size, file);
    // A short count alone may just be the end of the file, so ferror decides whether it was a
    // failure. *err is left as it was at a plain end of file, and bytes read before an error are
    // still counted in the result.
    if (got < size && std::ferror(file)) *err = std::strerror(errno);
    return got;
  }
  std::unique_ptr<TSharedPlace> OpenSharedPlace(const std::string& path, TSystemFile* file,
                                                TSharedOpen* opened, std::string* err) override {
    // The gds:: is needed: inside the class the plain name finds this member first, and the call
    // would recurse without end. The same holds for FindReplacePlace below.
    return gds::OpenSharedPlace(path, file, opened, err);
  }
  std::unique_ptr<TReplacePlace> FindReplacePlace(const std::string& path, TReplaceProblem* problem,
                                                  std::string* err) override {
    return gds::FindReplacePlace(path, problem, err);
  }
  void Pause(std::chrono::milliseconds span) override { std::this_thread::sleep_for(span); }
};

// Null stands for the system's own environment. The pointer is not owned, and neither it nor the
// durability setting is guarded by a lock.
TEnv* inUse = nullptr;
TDurability durability;

}  // namespace

// Passes the call on to the wrapped environment, so a wrapper that overrides other calls keeps the
// target's behaviour here.
std::unique_ptr<TSharedPlace> TEnvWrapper::OpenSharedPlace(const std::string& path,
                                                           TSystemFile* file, TSharedOpen* opened,
                                                           std::string* err) {
  return target_.OpenSharedPlace(path, file, opened, err);
}

std::unique_ptr<TReplacePlace> TEnvWrapper::FindReplacePlace(const std::string& path,
                                                             TReplaceProblem* problem,
                                                             std::string* err) {
  return target_.FindReplacePlace(path, problem, err);
}

// Built on the first call, so it can be used even while other globals are still being initialised.
TEnv& SystemEnv() {
  static TSystemEnv env;
  return env;
}

TEnv& Env() { return inUse ? *inUse : SystemEnv(); }

// The caller keeps ownership: env must live until another is set, and null goes back to the
// system's. A reference obtained earlier from Env() still points to the previous one.
void UseEnv(TEnv* env) { inUse = env; }

// Refers to the shared setting itself, so a caller that keeps the reference sees later changes by
// SetDurability; copy it to hold on to one state.
const TDurability& Durability() { return durability; }

void SetDurability(const TDurability& d) { durability = d; }

}  // namespace gds
