#include "cli/test_util.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace gds::test {

#ifdef _WIN32
// Beside this test program; a build path would mean nothing to Windows.
std::string ToolPath() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p = path;
  return p.substr(0, p.find_last_of("\\/") + 1) + "gds2txt.exe";
}

namespace {
int RunShell(const std::string& cmd) {
  // cmd.exe drops the outer pair of quotes of a line that starts with one.
  // Under Wine the shell itself now and then fails to start (-1, and the
  // command never ran): only then is it started again.
  int rc = -1;
  for (int attempt = 0; attempt < 3 && (rc = std::system(("\"" + cmd + "\"").c_str())) == -1;
       ++attempt) {
  }
  return rc;
}
}  // namespace
#else
std::string ToolPath() { return GDS2TXT_EXE; }

namespace {
int RunShell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
}  // namespace
#endif

Outcome RunTool(const TempDir& scratch, const std::string& args, const std::string& stdoutPath,
                const std::string& envPrefix) {
  Outcome o;
  std::string out = stdoutPath.empty() ? scratch / "stdout" : stdoutPath;
  std::string err = scratch / "stderr";
  std::string cmd =
      envPrefix + "\"" + ToolPath() + "\" " + args + " >\"" + out + "\" 2>\"" + err + "\"";
  // Nothing left from an earlier run may pass for this one's output.
  std::remove(err.c_str());
  o.exit = RunShell(cmd);
  if (stdoutPath.empty()) o.out = ReadFile(out);
  o.rawErr = ReadFile(err);
  for (std::size_t i = 0; i < o.rawErr.size(); ++i) {
    if (o.rawErr.compare(i, 2, "\r\n") != 0) o.err.push_back(o.rawErr[i]);
  }
  return o;
}

std::string Q(const std::string& path) { return "\"" + path + "\""; }

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string LargeLibrary(int records, const std::string& meaning) {
  const std::string record = MakeRecord("a word", "phonetic", meaning);
  std::string lib = MakeLibrary({});
  lib.reserve(lib.size() + records * record.size());
  for (int i = 0; i < records; ++i) lib += record;
  return lib;
}

std::uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(SystemPath(path), ec);
  return ec ? 0 : size;
}

bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace gds::test
