/*
 * Helpers for tests that make throwaway folders, plant fake command-line tools and drive child
 * processes. A fake tool is a bash script whose record_call() lines append each call's argument
 * words to a log, closed by a "--end--" line; recorded_calls() splits that log back into calls,
 * and wait_for_calls() polls it through wait_until() for detached callers. ScopedEnv and
 * FileSizeLimit change process-wide settings in their constructors and put them back in their
 * destructors. start() and run_cli() go through the process runner, and Started kills its child's
 * whole group when destroyed.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/shell_quote.h"
#include "process/process_table.h"
#include "process/runner.h"

namespace lumenary::testing {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the buffer must be writable and end with
  // exactly those six characters.
  std::string tmpl = (fs::temp_directory_path() / "lumenary-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  // The returned pointer is tmpl's own buffer, now holding the generated name.
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // owner_all replaces the mode with rwx for the owner, which remove_all needs to unlink
    // entries; links to directories are passed over so a link's target outside the folder keeps
    // its mode.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
  }
  // The iterator never yields the root itself, so its mode is set separately.
  fs::permissions(path_, fs::perms::owner_all, ec);
  fs::remove_all(path_, ec);
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

void sized_file(const fs::path& file, off_t size) {
  fs::create_directories(file.parent_path());
  // ftruncate on the empty file leaves a hole of `size` bytes without writing data blocks; the
  // ASSERT macros return early from this void function on failure.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened streams nothing, so the result is an empty string;
  // recorded_calls() relies on this for a missing log.
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  // An explicit stack walks depth-first; the visiting order does not matter because std::map sorts
  // the keys.
  std::vector<fs::path> todo = {root};
  while (!todo.empty()) {
    fs::path dir = todo.back();
    todo.pop_back();
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st {};
      // lstat describes a link itself, so a link to a directory is never pushed and never
      // followed.
      if (::lstat(e.path().c_str(), &st) != 0) {
        ADD_FAILURE() << e.path() << ": " << std::strerror(errno);
        continue;
      }
      // st_mode holds type and permission bits, so a chmod or a type change alters the text; a
      // 5-byte regular file with mode 0644 starts as "33188 5 ".
      std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " ";
      if (S_ISDIR(st.st_mode)) {
        todo.push_back(e.path());
      } else if (S_ISLNK(st.st_mode)) {
        what += fs::read_symlink(e.path()).string();
      } else if (st.st_size <= (1 << 20)) {
        // Files up to 1 MiB (1 << 20) are read whole and hashed; std::hash values are compared
        // within one test run only.
        what += std::to_string(std::hash<std::string>{}(read_text(e.path())));
      } else {
        // Any write moves the change time or allocates blocks.
        what += std::to_string(st.st_blocks) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
                std::to_string(st.st_ctim.tv_nsec);
      }
      // Keys are relative to root, so root/a/b.txt becomes "a/b.txt"; directories get an entry
      // too, with mode and size but no content part.
      out[fs::relative(e.path(), root).string()] = what;
    }
  }
  return out;
}

fs::path write_script(const fs::path& file, const std::string& body) {
  // The shebang is prepended, so `body` holds only commands.
  write_text(file, "#!/bin/bash\n" + body);
  ::chmod(file.c_str(), 0755);
  return file;
}

// printf -v stores every word plus "--end--", each followed by a line feed, in one variable; the %
// expansion strips one trailing line feed and the here-string restores it, so calling with a and b
// sends "a\nb\n--end--\n" through a single cat.
std::string record_call(const fs::path& log) {
  // An absolute cat, as tests may narrow PATH; the here-string adds the last line feed back.
  return "printf -v fake_record '%s\\n' \"$@\" --end--\n/bin/cat >> " + shell_quote(log.string()) +
         " <<< \"${fake_record%$'\\n'}\"\n";
}

fs::path fake_tool(const fs::path& dir, const std::string& name, const fs::path& log, const std::string& out,
                   int exit_code) {
  // `out` goes to a side file read back by cat, so its bytes need no shell quoting.
  std::string out_file = (dir / (name + ".stdout")).string();
  write_text(out_file, out);
  std::string body =
      record_call(log) + "/bin/cat " + shell_quote(out_file) + "\nexit " + std::to_string(exit_code) + "\n";
  return write_script(dir / name, body);
}

std::vector<std::vector<std::string>> recorded_calls(const fs::path& log) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(read_text(log));
  std::string line;
  std::vector<std::string> current;
  while (std::getline(in, line)) {
    // Words after the last "--end--" never reach `calls`, so only whole records are returned.
    if (line == "--end--") {
      calls.push_back(std::move(current));
      // clear() puts the moved-from vector back into a known empty state.
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // done() is tested before the clock each round, so a result that arrives during the last sleep
  // still counts, and a condition already true returns at once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool wait_for_file(const fs::path& file, const std::string& suffix) {
  return wait_until([&] {
    std::error_code ec;
    // With the default empty suffix ends_with() is always true, so only existence matters; the
    // file is re-read on each poll.
    return fs::exists(file, ec) && read_text(file).ends_with(suffix);
  });
}

uint32_t pid_in(const fs::path& file) {
  uint32_t pid = 0;
  EXPECT_TRUE(wait_until([&] {
    std::string text = read_text(file);
    // Waiting for the line feed avoids parsing a number still being written, such as "12" of
    // "1234\n".
    if (text.empty() || text.back() != '\n') return false;
    // stoul stops at the first non-digit, so "1234 extra\n" gives 1234.
    pid = static_cast<uint32_t>(std::stoul(text));
    return true;
  })) << file;
  return pid;
}

std::vector<std::vector<std::string>> wait_for_calls(const fs::path& log, size_t count) {
  std::vector<std::vector<std::string>> calls;
  // The wait's result is not used: on timeout the last read calls are returned, possibly fewer
  // than `count`, and the caller checks the size.
  wait_until([&] {
    calls = recorded_calls(log);
    return calls.size() >= count;
  });
  return calls;
}

std::map<std::string, std::string> home_env(const TempDir& dir) {
  return {{"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir / "data").string()}};
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
  // old_ stays empty when the variable was unset, so the destructor unsets it rather than setting
  // it to an empty value.
  if (const char* v = std::getenv(name.c_str())) old_ = v;
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
  struct rlimit lim {};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  old_cur_ = lim.rlim_cur;
  // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of the signal's default
  // action ending the process; the old handler is kept for the destructor.
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  lim.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit lim {};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = old_cur_;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  ::signal(SIGXFSZ, old_handler_);
}

Started::~Started() {
  // A negative pid signals the whole process group with that id; the pid > 0 test matters because
  // kill(0, ...) would signal the test's own group, and pid is 0 after a move or a failed start.
  if (pid > 0) ::kill(-pid, SIGKILL);
}

Started start(const fs::path& program, std::vector<std::string> args, const SpawnOptions& options) {
  // The program path becomes argv[0].
  args.insert(args.begin(), program.string());
  auto pid = spawn_detached(args, options);
  EXPECT_TRUE(pid.ok()) << program << ": " << (pid ? "" : pid.error().display());
  // On failure Started holds 0, so its destructor kills nothing.
  return Started{pid ? *pid : 0};
}

std::vector<uint32_t> pids_mentioning(const std::string& needle) {
  std::vector<uint32_t> pids;
  for (const ProcessEntry& e : read_proc_table()) {
    // The table keeps only the environments its rules use; read the others here.
    const bool mentioned =
        e.command.find(needle) != std::string::npos ||
        read_text("/proc/" + std::to_string(e.pid) + "/environ").find(needle) != std::string::npos;
    if (mentioned) pids.push_back(e.pid);
  }
  return pids;
}

void kill_processes_mentioning(const std::string& marker) {
  // A process that ended between listing and signalling makes kill fail without effect.
  for (uint32_t pid : pids_mentioning(marker)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

CliRun run_cli(const std::vector<std::string>& words, const std::map<std::string, std::string>& env) {
  const char* cli = std::getenv("LUMENARY_CLI");
  // Throws instead of failing the test, so the caller's test stops at once.
  if (!cli) throw std::runtime_error("LUMENARY_CLI is not set");
  std::vector<std::string> argv = {cli};
  argv.insert(argv.end(), words.begin(), words.end());
  SpawnOptions options;
  for (const auto& [k, v] : env) options.env.emplace_back(k, v);
  // Generous: a loaded machine under the sanitizers is slow, and a hung run still ends.
  options.time_limit = std::chrono::minutes(3);
  auto result = run_captured(argv, options);
  CliRun run;
  if (!result) {
    run.err = result.error().display();
    return run;
  }
  // A missing exit code, as when a signal ended the program, becomes -1.
  run.exit_code = result->exit_code.value_or(-1);
  run.out = result->out;
  run.err = result->err;
  // The note on err tells a failing test why the output stops short.
  if (result->cut_off) run.err += "\n(killed: no answer within the test's time limit)";
  return run;
}

}  // namespace lumenary::testing
