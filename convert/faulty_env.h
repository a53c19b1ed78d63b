// An environment that makes the system fail where a test says, and passes
// everything else on to the system's own: the faults a user's machine
// brings (a full disk, a sync or close that fails, a read error, a lock
// another program holds, another user's file) at once and on every
// system, without root, a full file system or a replaced C library.
#ifndef CONVERT_FAULTY_ENV_H_
#define CONVERT_FAULTY_ENV_H_

#include <cstdint>
#include <string>

#include "convert/env.h"

namespace gds::test {

enum class TFault {
  kNone,
  kDiskFull,    // writes fail once `after` bytes are written
  kSyncFails,   // every sync fails
  kCloseFails,  // every close of a file written through the system layer fails, once it closed
  kReadFails,   // a library's read fails once `after` of its bytes are read
  // Another program holds the shared file's lock, for `after` polls (0:
  // for ever). The polls pass no time.
  kLockHeld,
  kOtherUsersExport,      // the export a run would replace is another user's
  kOtherUsersSharedFile,  // the shared file is another user's, in a folder others may write
};

class TFaultyEnv : public TEnvWrapper {
 public:
  // The system's reason each fault gives.
  static constexpr char kReason[] = "the test's fault";

  // Puts itself in the system's place for as long as it lives.
  explicit TFaultyEnv(TFault fault, std::uint64_t after = 0);
  ~TFaultyEnv() override;

  // How many times the fault was met.
  int met() const { return met_; }
  // How many times a lock was polled for.
  int pauses() const { return pauses_; }

  bool Write(std::intptr_t handle, const char* data, std::size_t size, std::uint64_t* written,
             std::string* err, TWaitHooks* hooks) override;
  bool Sync(std::intptr_t handle, std::string* err) override;
  bool Close(std::intptr_t handle, std::string* err) override;
  std::size_t Read(std::FILE* file, char* data, std::size_t size, std::string* err) override;
  std::unique_ptr<TSharedPlace> OpenSharedPlace(const std::string& path, TSystemFile* file,
                                                TSharedOpen* opened, std::string* err) override;
  std::unique_ptr<TReplacePlace> FindReplacePlace(const std::string& path, TReplaceProblem* problem,
                                                  std::string* err) override;
  void Pause(std::chrono::milliseconds span) override;

  // Whether another program holds the lock now (kLockHeld).
  bool LockHeld();

 private:
  // Whether the fault is fault; counts it met when it is.
  bool Meets(TFault fault);

  TFault fault_;
  std::uint64_t after_;
  std::uint64_t bytes_ = 0;  // written, or read
  int met_ = 0;
  int pauses_ = 0;
};

}  // namespace gds::test

#endif  // CONVERT_FAULTY_ENV_H_
