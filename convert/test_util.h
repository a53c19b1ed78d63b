// Helpers for tests that build word libraries as bytes.
#ifndef CONVERT_TEST_UTIL_H_
#define CONVERT_TEST_UTIL_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/observer.h"

namespace gds::test {

// A 128-byte record with the given fields, each NUL-padded to its width
// (or cut to it), and trailers filled with 'T' so that they show if read.
std::string MakeRecord(std::string_view word, std::string_view phonetic, std::string_view meaning);

// A 290-byte header (a recognisable pattern, not zeros) followed by records.
std::string MakeLibrary(const std::vector<std::string>& records);

// A path in the system's bytes, as the converter takes it, for std::filesystem.
std::filesystem::path SystemPath(const std::string& path);

void WriteFile(const std::string& path, std::string_view bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Every name in a folder, hidden ones included, sorted.
std::vector<std::string> FolderEntries(const std::string& folder);

#ifndef _WIN32
// This process's environment with the variables of set in place of its
// own, and without those named in drop.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& drop = {});
// Starts a program with this environment, its standard error to errPath
// (its standard output is this one's); -1 when it cannot be started.
int Spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& errPath);
// The exit status of a program Spawn started, once it has ended; -1 when a
// signal ended it, or when it did not end (it is then killed, so that no
// test leaves it running). pid is -1 afterwards.
int ExitStatusOf(int& pid);
#endif

// text without its lines that begin with prefix (a toolkit's own chatter).
std::string WithoutLinesStarting(const std::string& text, std::string_view prefix);

// Another process, or another thread, works in its own time: asks again
// until condition holds, for at most bound (which only catches a hang).
// Returns whether it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(60));

// An observer that hears everything and says nothing: a test overrides
// what it looks at.
class TQuietObserver : public TBatchObserver {
 public:
  void BatchStarted(const TBatchProgress&) override {}
  void ItemStarted(const TBatchProgress&) override {}
  void Progress(const TBatchProgress&) override {}
  void ItemFinished(const TItemReport&) override {}
  void BatchFinished(const TBatchReport&) override {}
  bool Stopped() override { return false; }
  void Waiting(const std::string&, const TLockHolder&) override {}
};

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with name by the system's separator.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace gds::test

#endif  // CONVERT_TEST_UTIL_H_
