// The engine's one way to what the operating system does underneath it:
// the open file's reads, writes, syncs and closes, the places of the
// shared file and of a replaced file, and the clock a lock is waited on.
// As an object, so that another can stand in its place: a wrapper that
// makes the system fail where a test says (a full disk, a close or sync
// that fails, a read error, a lock another program holds, another user's
// file) shows what the engine makes of each, quickly, on every system and
// as any user. What is written once over these (the lock's polling, the
// journal, who may replace what) stays in system.cc; each system's own
// calls are in its file (system_primitives.h).
#ifndef CONVERT_ENV_H_
#define CONVERT_ENV_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "convert/system.h"

namespace gds {

class TSharedPlace;
class TReplacePlace;
struct TSharedOpen;
enum class TReplaceProblem;  // system_primitives.h

// How the shared file's appends and the per-source exports reach the disk.
// The programs keep the first; bench/ sets the others beside it to show
// what each step costs (see docs/durability.md).
struct TDurability {
  // Each append keeps a journal record, on disk before its first line, so
  // that a later run can take back what a cut-off append left.
  bool journal = true;
  // An append's lines are synced before its record goes (without: the
  // record alone is synced).
  bool syncAtCommit = true;
  // A per-source export is synced before it takes its name.
  bool syncExports = false;
};

class TEnv {
 public:
  TEnv() = default;
  virtual ~TEnv() = default;
  TEnv(const TEnv&) = delete;
  TEnv& operator=(const TEnv&) = delete;

  // The open file, by the system's own handle (see TSystemFile). Write
  // adds what it wrote to *written, a failed write's part too.
  virtual bool Write(std::intptr_t handle, const char* data, std::size_t size,
                     std::uint64_t* written, std::string* err, TWaitHooks* hooks) = 0;
  virtual std::size_t ReadAt(std::intptr_t handle, std::uint64_t offset, char* data,
                             std::size_t size) = 0;
  virtual std::uint64_t Size(std::intptr_t handle) = 0;
  virtual bool Sync(std::intptr_t handle, std::string* err) = 0;
  virtual bool Close(std::intptr_t handle, std::string* err) = 0;

  // Up to size bytes of a library open for reading: fewer at its end, and
  // on a read error, which sets *err to the system's reason.
  virtual std::size_t Read(std::FILE* file, char* data, std::size_t size, std::string* err) = 0;

  // The shared file's place and a replaced file's place (see
  // system_primitives.h).
  virtual std::unique_ptr<TSharedPlace> OpenSharedPlace(const std::string& path, TSystemFile* file,
                                                        TSharedOpen* opened, std::string* err) = 0;
  virtual std::unique_ptr<TReplacePlace> FindReplacePlace(const std::string& path,
                                                          TReplaceProblem* problem,
                                                          std::string* err) = 0;

  // Lets span pass, while a lock another program holds is waited for.
  virtual void Pause(std::chrono::milliseconds span) = 0;
};

// Passes every call on to another environment; a test's wrapper overrides
// the calls it makes fail.
class TEnvWrapper : public TEnv {
 public:
  explicit TEnvWrapper(TEnv& target) : target_(target) {}
  TEnv& Target() { return target_; }

  bool Write(std::intptr_t handle, const char* data, std::size_t size, std::uint64_t* written,
             std::string* err, TWaitHooks* hooks) override {
    return target_.Write(handle, data, size, written, err, hooks);
  }
  std::size_t ReadAt(std::intptr_t handle, std::uint64_t offset, char* data,
                     std::size_t size) override {
    return target_.ReadAt(handle, offset, data, size);
  }
  std::uint64_t Size(std::intptr_t handle) override { return target_.Size(handle); }
  bool Sync(std::intptr_t handle, std::string* err) override { return target_.Sync(handle, err); }
  bool Close(std::intptr_t handle, std::string* err) override { return target_.Close(handle, err); }
  std::size_t Read(std::FILE* file, char* data, std::size_t size, std::string* err) override {
    return target_.Read(file, data, size, err);
  }
  std::unique_ptr<TSharedPlace> OpenSharedPlace(const std::string& path, TSystemFile* file,
                                                TSharedOpen* opened, std::string* err) override;
  std::unique_ptr<TReplacePlace> FindReplacePlace(const std::string& path, TReplaceProblem* problem,
                                                  std::string* err) override;
  void Pause(std::chrono::milliseconds span) override { target_.Pause(span); }

 private:
  TEnv& target_;
};

// The operating system's own environment.
TEnv& SystemEnv();

// The environment the engine uses: the system's own, unless UseEnv put
// another in its place. Set it before a run, never during one.
TEnv& Env();
void UseEnv(TEnv* env);  // null: the system's own again

// How the engine brings data to the disk (TDurability's defaults unless
// set). Set it before a run, never during one.
const TDurability& Durability();
void SetDurability(const TDurability& durability);

}  // namespace gds

#endif  // CONVERT_ENV_H_
