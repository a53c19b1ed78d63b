/*
 * Builds word libraries as byte strings, reads and writes files, and gives each test a folder of
 * its own; on POSIX it also runs other programs. Paths are held in the system's bytes and turned
 * into wide or std::filesystem paths just before use. A program's pid goes from Spawn to
 * ExitStatusOf, which polls through WaitUntil and reaps it. Failures to read or write a file
 * throw, so that a test stops there.
 */
#include "convert/test_util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "convert/gds_reader.h"
#include "convert/system.h"
#ifdef _WIN32
#include "convert/system-win32.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace gds::test {

namespace fs = std::filesystem;

// Each replace puts in as many bytes as it takes out, so the record keeps its size and the later
// offsets hold. A field as long as its width or longer fills it, with no NUL at its end.
std::string MakeRecord(std::string_view word, std::string_view phonetic, std::string_view meaning) {
  std::string r(kRecordSize, '\0');
  r.replace(kWordOffset, std::min(word.size(), kWordSize), word.substr(0, kWordSize));
  r.replace(kPhoneticOffset, std::min(phonetic.size(), kPhoneticSize),
            phonetic.substr(0, kPhoneticSize));
  r.replace(kMeaningOffset, std::min(meaning.size(), kMeaningSize),
            meaning.substr(0, kMeaningSize));
  // One run of 'T' covers both trailers, which relies on the second following the first directly.
  r.replace(kTrailer1Offset, kTrailer1Size + kTrailer2Size, kTrailer1Size + kTrailer2Size, 'T');
  return r;
}

std::string MakeLibrary(const std::vector<std::string>& records) {
  std::string lib;
  // The letters run A to Z and start again, so byte 26 is 'A' once more and a header byte read as
  // a record's shows up as a letter.
  for (std::size_t i = 0; i < kHeaderSize; ++i) lib.push_back(static_cast<char>('A' + i % 26));
  for (const std::string& r : records) lib += r;
  return lib;
}

fs::path SystemPath(const std::string& path) { return fs::u8path(Utf8FromSystemText(path)); }

namespace {

// A path in the system's bytes opened as the converter opens it: on Windows
// through the wide API, so that names mean the same to both.
#ifdef _WIN32
std::FILE* OpenFile(const std::string& path, const char* mode) {
  // Mode strings are plain ASCII, so widening them byte by byte is enough; the path needs a real
  // conversion.
  std::wstring wmode(mode, mode + std::strlen(mode));
  return _wfopen(WidePath(path).c_str(), wmode.c_str());
}
#else
std::FILE* OpenFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}
#endif

}  // namespace

void WriteFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = OpenFile(path, "wb");
  bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the system only at the close, so a full disk can first show here.
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::FILE* f = OpenFile(path, "rb");
  if (!f) throw std::runtime_error("cannot read " + path);
  std::string bytes;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // With an error code, a path that cannot be looked at counts as absent instead of throwing.
  return fs::exists(SystemPath(path), ec);
}

#ifndef _WIN32
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& drop) {
  std::vector<std::string> env = set;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    const std::string name = var.substr(0, var.find('='));
    bool replaced = std::find(drop.begin(), drop.end(), name) != drop.end();
    // The = is compared too, so LANG=C in set displaces an inherited LANG but leaves LANGUAGE
    // alone.
    for (const std::string& s : set) replaced |= s.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) env.push_back(var);
  }
  return env;
}

int Spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& errPath) {
  std::vector<char*> cargv, cenv;
  // The pointers lead into the strings of argv and env, taken by value for this, so neither vector
  // may change before the program is started.
  for (std::string& a : argv) cargv.push_back(a.data());
  for (std::string& e : env) cenv.push_back(e.data());
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened in the child as its descriptor 2, so this process keeps its own standard error; an
  // older file at errPath is emptied.
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  // posix_spawnp returns an error number and may leave pid unset, hence the explicit -1.
  if (posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int ExitStatusOf(int& pid) {
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the program runs and its pid once it has ended. That call
  // also reaps it, so status is filled in just once, by the call that ends the wait.
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    // Waits without WNOHANG, as the killed program stays a zombie until it is reaped.
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

std::string WithoutLinesStarting(const std::string& text, std::string_view prefix) {
  std::string kept;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    // The line break belongs to its line, and a last line without one runs to the end: "a\nGtk
    // x\nb" without "Gtk" gives "a\nb".
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line = std::string_view(text).substr(at, next - at);
    if (!line.starts_with(prefix)) kept += line;
    at = next;
  }
  return kept;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(SystemPath(folder))) {
    // The element type of u8string() depends on the C++ standard in use (char or char8_t), so the
    // bytes are copied one by one into a std::string.
    auto name = entry.path().filename().u8string();
    names.push_back(SystemTextFromUtf8(std::string(name.begin(), name.end())));
  }
  // A directory is listed in no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  // Soon at first, then no more than fifty times a second: a condition
  // may read a large file, and the process it waits for needs the cores.
  std::chrono::milliseconds pause(1);
  for (;;) {
    // Asked before the clock is looked at, so even a bound of zero asks once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    // The pauses go 1, 2, 4, 8, 16 and then stay at 20 ms, so the wait can outlast bound by about
    // one pause.
    pause = std::min(2 * pause, std::chrono::milliseconds(20));
  }
}

namespace {

// A folder made new under the system's temporary folder, never one that
// was there: two test programs at once never share one.
#ifdef _WIN32
std::string MakeFreshFolder() {
  std::random_device random;
  for (;;) {
    char name[32];
    std::snprintf(name, sizeof name, "gds-test-%08x%08x", random(), random());
    const fs::path p = fs::temp_directory_path() / name;
    // Other errors throw, so the loop goes round again only for a name already taken.
    if (fs::create_directory(p)) return p.string();  // false: it was there
  }
}
#else
std::string MakeFreshFolder() {
  std::string pattern = (fs::temp_directory_path() / "gds-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in pattern itself, and makes the folder for its
  // owner alone.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + pattern);
  // As a folder made the ordinary way: the tests that run as another user
  // read it.
  chmod(pattern.c_str(), 0755);
  return pattern;
}
#endif

}  // namespace

TempDir::TempDir() : path_(MakeFreshFolder()) {}  // plain ASCII: the same in every code page

TempDir::~TempDir() {
  std::error_code ec;
  // A destructor must not throw, so what cannot be removed is left behind silently.
  fs::remove_all(SystemPath(path_), ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + static_cast<char>(fs::path::preferred_separator) + std::string(name);
}

}  // namespace gds::test
