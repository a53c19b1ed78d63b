/*
 * Puts one chosen fault in the way of the system's calls and passes the rest on to the system's
 * own environment. The overrides compare the fault with the one they can bring; the disk and read
 * faults measure bytes_ against after_, and the lock fault measures pauses_ against it. Faults
 * that belong to a file's place rather than to a single call are mostly brought by wrapping the
 * place the system returns, so that the wrapper forwards to it and alters only the answers
 * concerned.
 */
#include "convert/faulty_env.h"

#include <algorithm>
#include <utility>

#include "convert/system_primitives.h"

namespace gds::test {

namespace {

// The shared file's place, whose lock another program holds while the
// environment says so.
class THeldPlace : public TSharedPlace {
 public:
  THeldPlace(std::unique_ptr<TSharedPlace> inner, TSystemFile* file, TFaultyEnv& env)
      : TSharedPlace(file), inner_(std::move(inner)), env_(env) {}

  TLockTry TryLock(std::string* err) override {
    // While the lock counts as held, the real one is not tried, so nothing is taken that would
    // have to be given back.
    return env_.LockHeld() ? TLockTry::kBusy : inner_->TryLock(err);
  }
  TLockHolder Holder() override { return {.pid = 4242, .name = "holder"}; }
  bool StillNamed() override { return inner_->StillNamed(); }
  FileInfo Held() override { return inner_->Held(); }
  bool CutBack(std::uint64_t length) override { return inner_->CutBack(length); }
  bool RemoveMade(bool locked) override { return inner_->RemoveMade(locked); }
  TRecordRead ReadRecord(TRecordPlace where, std::string* text) override {
    const TRecordRead read = inner_->ReadRecord(where, text);
    // stranger_ is this object's own, inherited from the base, and does not follow inner_'s by
    // itself; it is taken over after each record call.
    stranger_ = inner_->Stranger();
    return read;
  }
  TRecordWrite WriteRecord(TRecordPlace where, const std::string& text, std::string* err) override {
    const TRecordWrite written = inner_->WriteRecord(where, text, err);
    stranger_ = inner_->Stranger();
    return written;
  }
  bool RemoveRecord(TRecordPlace where, std::string* err) override {
    return inner_->RemoveRecord(where, err);
  }
  std::string BesidePath() const override { return inner_->BesidePath(); }

 private:
  std::unique_ptr<TSharedPlace> inner_;
  TFaultyEnv& env_;
};

// A replaced file's place, where the file to be replaced is another user's.
class TOtherUsersPlace : public TReplacePlace {
 public:
  explicit TOtherUsersPlace(std::unique_ptr<TReplacePlace> inner) : inner_(std::move(inner)) {
    TakeFields();
  }

  // Only the two owner flags change; the other facts stay as the system found them.
  TReplaceFacts Facts() override {
    TReplaceFacts facts = inner_->Facts();
    facts.owners.userOwnsFile = false;
    facts.owners.userGivesOwners = false;
    return facts;
  }
  TReplaceProblem Create(bool unnamed, TSystemFile* file, std::string* err) override {
    const TReplaceProblem problem = inner_->Create(unnamed, file, err);
    TakeFields();
    return problem;
  }
  TReplaceProblem Commit(TSystemFile* file, std::string* err) override {
    const TReplaceProblem problem = inner_->Commit(file, err);
    TakeFields();
    return problem;
  }
  bool Abandon(TSystemFile* file, std::string* leftover) override {
    const bool removed = inner_->Abandon(file, leftover);
    TakeFields();
    return removed;
  }

 private:
  // The base's fields are plain members, which no override can forward. They are copied at
  // construction and again after each call that may change them in inner_; a new forwarding method
  // that changes them must do the same, or callers read old values.
  void TakeFields() {
    folder = inner_->folder;
    name = inner_->name;
    exists = inner_->exists;
    placeholder = inner_->placeholder;
    replaced = inner_->replaced;
  }

  std::unique_ptr<TReplacePlace> inner_;
};

}  // namespace

TFaultyEnv::TFaultyEnv(TFault fault, std::uint64_t after)
    : TEnvWrapper(SystemEnv()), fault_(fault), after_(after) {
  UseEnv(this);
}

TFaultyEnv::~TFaultyEnv() { UseEnv(nullptr); }

bool TFaultyEnv::Meets(TFault fault) {
  if (fault_ != fault) return false;
  ++met_;
  return true;
}

bool TFaultyEnv::Write(std::intptr_t handle, const char* data, std::size_t size,
                       std::uint64_t* written, std::string* err, TWaitHooks* hooks) {
  // With after_ at 100, a first write of 60 bytes passes and leaves bytes_ at 60. A second of 60
  // would reach 120, so 40 bytes are written and the call fails; later writes find no room and
  // write nothing.
  if (fault_ != TFault::kDiskFull || bytes_ + size <= after_) {
    bytes_ += size;
    return Target().Write(handle, data, size, written, err, hooks);
  }
  // As a full disk does: what fits is written, then the write fails.
  const std::size_t fits = static_cast<std::size_t>(after_ - std::min(after_, bytes_));
  bytes_ += fits;
  // A real failure here keeps the system's own reason and does not count as the fault being met.
  if (fits > 0 && !Target().Write(handle, data, fits, written, err, hooks)) return false;
  Meets(TFault::kDiskFull);
  *err = kReason;
  return false;
}

bool TFaultyEnv::Sync(std::intptr_t handle, std::string* err) {
  // The real sync is not called when the fault is met.
  if (!Meets(TFault::kSyncFails)) return Target().Sync(handle, err);
  *err = kReason;
  return false;
}

bool TFaultyEnv::Close(std::intptr_t handle, std::string* err) {
  // As a network file system's late write error: the handle is gone all
  // the same.
  if (!Target().Close(handle, err)) return false;
  if (!Meets(TFault::kCloseFails)) return true;
  *err = kReason;
  return false;
}

std::size_t TFaultyEnv::Read(std::FILE* file, char* data, std::size_t size, std::string* err) {
  if (fault_ != TFault::kReadFails) return Target().Read(file, data, size, err);
  // Writes add to bytes_ under this fault too, so the min keeps the unsigned difference from
  // wrapping once bytes_ is past after_.
  const std::size_t left = static_cast<std::size_t>(after_ - std::min(after_, bytes_));
  const std::size_t got = Target().Read(file, data, std::min(size, left), err);
  bytes_ += got;
  // The fault comes only when the limit, not the file, cut the read short. With 1000 bytes left
  // and 4096 asked for, a longer file gives 1000 and fails; a file of 600 gives 600, which is an
  // ordinary end. The bytes read are still returned beside the error.
  if (got < size && err->empty() && got == left) {
    Meets(TFault::kReadFails);
    *err = kReason;
  }
  return got;
}

std::unique_ptr<TSharedPlace> TFaultyEnv::OpenSharedPlace(const std::string& path,
                                                          TSystemFile* file, TSharedOpen* opened,
                                                          std::string* err) {
  // This is decided before the system is asked, so the shared file is neither opened nor made.
  if (Meets(TFault::kOtherUsersSharedFile)) {
    opened->failure = TFailureKind::kTargetForeignFile;
    return nullptr;
  }
  std::unique_ptr<TSharedPlace> place = Target().OpenSharedPlace(path, file, opened, err);
  // The fault is compared directly, not through Meets, because the lock is counted at each poll in
  // LockHeld, not at the opening.
  if (!place || fault_ != TFault::kLockHeld) return place;
  return std::make_unique<THeldPlace>(std::move(place), file, *this);
}

std::unique_ptr<TReplacePlace> TFaultyEnv::FindReplacePlace(const std::string& path,
                                                            TReplaceProblem* problem,
                                                            std::string* err) {
  std::unique_ptr<TReplacePlace> place = Target().FindReplacePlace(path, problem, err);
  if (!Meets(TFault::kOtherUsersExport)) return place;
  return std::make_unique<TOtherUsersPlace>(std::move(place));
}

void TFaultyEnv::Pause(std::chrono::milliseconds /*span*/) { ++pauses_; }

bool TFaultyEnv::LockHeld() {
  // With after_ at 3 the lock is held at 0, 1 and 2 pauses and free at 3. The count is checked
  // before Meets, so a poll that finds the lock free is not counted as met.
  return (after_ == 0 || static_cast<std::uint64_t>(pauses_) < after_) && Meets(TFault::kLockHeld);
}

}  // namespace gds::test
