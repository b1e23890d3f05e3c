// Test fixtures: a fresh folder per test, a fake HOME, small fake tools and CLI runs.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process/runner.h"

namespace lumenary::testing {

namespace fs = std::filesystem;

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_text(const fs::path& file, const std::string& text);
// A sparse file of `size` bytes (parents created): size without the cost of writing it.
void sized_file(const fs::path& file, off_t size);
std::string read_text(const fs::path& file);

// Every entry below `root` (links not followed), by relative path: type and mode, size, and the
// content's hash or the link's target (a file over 1 MiB, such as a big sparse one: its blocks
// and change time instead). Two equal snapshots mean nothing was added, removed, renamed,
// rewritten or re-moded. A missing root is an empty snapshot.
std::map<std::string, std::string> tree_snapshot(const fs::path& root);

// Writes an executable bash script. Handy for fake macOS tools that record their argument
// words: see fake_tool().
fs::path write_script(const fs::path& file, const std::string& body);

// Bash lines that append the script's argument words (one per line, then a line "--end--") to
// `log` in a single write, so calls running at the same moment never interleave their records.
// bash writes printf's output line by line, hence the here-string through one `cat`.
std::string record_call(const fs::path& log);

// A fake tool that records its argument words with record_call(), prints `out` on standard
// output and exits with `exit_code`.
fs::path fake_tool(const fs::path& dir, const std::string& name, const fs::path& log,
                   const std::string& out = "", int exit_code = 0);
// The argument words of each recorded call of a fake tool (none when the log does not exist).
std::vector<std::vector<std::string>> recorded_calls(const fs::path& log);

// Polls `done` every 20 ms until it holds (true) or `limit` has passed (false).
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Waits until `file` exists and, when `suffix` is given, its text ends with it (for files a
// detached child writes).
bool wait_for_file(const fs::path& file, const std::string& suffix = {});
// Waits until `file` holds a whole line and returns the process id it starts with (0, and the
// test fails, when none comes).
uint32_t pid_in(const fs::path& file);
// Waits until at least `count` calls are recorded in `log` (for detached fake tools), then
// returns every recorded call.
std::vector<std::vector<std::string>> wait_for_calls(const fs::path& log, size_t count = 1);

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Lowers this process's file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) for the object's life:
// a write past it fails with EFBIG part of the way, as on a full disk, for root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long old_cur_ = 0;
  void (*old_handler_)(int) = nullptr;
};
// A detached child (its own process group) that is killed with its whole group when the object
// goes, so a failing test leaves nothing running.
struct Started {
  explicit Started(int p) : pid(p) {}
  Started(Started&& other) noexcept : pid(other.pid) { other.pid = 0; }
  Started& operator=(Started&&) = delete;
  ~Started();
  int pid = 0;
};
// Starts `program` with `args`; a start failure fails the test.
Started start(const fs::path& program, std::vector<std::string> args, const SpawnOptions& options = {});

// Processes whose command line (with environment) contains `needle`.
std::vector<uint32_t> pids_mentioning(const std::string& needle);
// SIGKILL to every process whose command line or environment mentions `marker`.
void kill_processes_mentioning(const std::string& marker);

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// HOME set to the folder and XDG_DATA_HOME to its "data" sub-folder, for run_cli().
std::map<std::string, std::string> home_env(const TempDir& dir);

// Runs the built `lumenary` program with the given words and extra environment (HOME and
// XDG_DATA_HOME are typically set to a sandbox).
CliRun run_cli(const std::vector<std::string>& words, const std::map<std::string, std::string>& env = {});

}  // namespace lumenary::testing
