// The /proc reader: which files it opens for which process (a folder laid out like /proc, watched
// with inotify), the parents it reports for real processes next to another reader's, and the
// descriptors it leaves behind.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <set>

#include "process/process_table.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using namespace std::string_literals;
using testing::pid_in;
using testing::read_text;
using testing::start;
using testing::Started;
using testing::TempDir;
using testing::wait_until;
using testing::write_script;
using testing::write_text;
namespace fs = std::filesystem;

// A stat line with the fields after the parent filled in as the kernel's look.
std::string stat_line(const std::string& pid, const std::string& comm, char state, uint32_t ppid) {
  return pid + " (" + comm + ") " + state + " " + std::to_string(ppid) +
         " 7 7 0 -1 4194560 120 0 0 0 0 0 0 0 20 0 1 0 5150 2678784 128 18446744073709551615 1 1 0 0 0 0 0 "
         "0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

// Every file opened under the watched folders while it lives, as "<folder>/<file>".
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  void watch(const fs::path& dir) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << dir;
    names_[wd] = dir.filename().string();
  }

  std::set<std::string> opened() {
    std::set<std::string> files;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buf + at, sizeof(event));
        const char* name = buf + at + static_cast<ssize_t>(sizeof(event));
        if (event.len > 0) files.insert(names_[event.wd] + "/" + name);
        at += static_cast<ssize_t>(sizeof(event) + event.len);
      }
    }
    return files;
  }

 private:
  int fd_;
  std::map<int, std::string> names_;
};

TEST(ProcReaderFixture, ReadsOnlyWhatEachProcessNeeds) {
  struct Fake {
    std::string dir;
    std::optional<std::string> cmdline, stat, environ;
    std::optional<ProcessEntry> want;  // none: the process is left out
    std::set<std::string> opened;      // files of the folder that are opened
  };
  auto entry = [](uint32_t pid, uint32_t ppid, std::string command, std::string args, std::string env) {
    ProcessEntry e{pid, ppid, std::move(command)};
    e.args = std::move(args);
    e.env = std::move(env);
    return e;
  };
  const Fake fakes[] = {
      // The environment is read but kept only where a rule can use it.
      {"7",
       "sleep\0"s
       "600\0"s,
       stat_line("7", "sleep", 'S', 1),
       "HOME=/root\0PATH=/bin\0"s,
       entry(7, 1, "sleep 600",
             "sleep\0"s
             "600\0"s,
             ""),
       {"cmdline", "stat", "environ"}},
      {"10",
       "/usr/bin/node\0/opt/bin/claude\0--resume\0"s,
       stat_line("10", "node", 'S', 7),
       "TERM=xterm\0CLAUDE_CONFIG_DIR=/p/q/claude-home\0"s,
       entry(10, 7, "/usr/bin/node /opt/bin/claude --resume TERM=xterm CLAUDE_CONFIG_DIR=/p/q/claude-home",
             "/usr/bin/node\0/opt/bin/claude\0--resume\0"s,
             "TERM=xterm\0CLAUDE_CONFIG_DIR=/p/q/claude-home\0"s),
       {"cmdline", "stat", "environ"}},
      // No known name in the arguments: the isolation variable alone keeps the environment.
      {"11",
       "bash\0"s,
       stat_line("11", "bash", 'S', 10),
       "CODEX_HOME=/w/codex-home\0"s,
       entry(11, 10, "bash CODEX_HOME=/w/codex-home", "bash\0"s, "CODEX_HOME=/w/codex-home\0"s),
       {"cmdline", "stat", "environ"}},
      // No command line: a kernel thread or a zombie, named from its stat line; its environment
      // is never opened.
      {"8",
       ""s,
       stat_line("8", "kworker/0:1-events", 'I', 2),
       "CODEX_HOME=/x/codex-home\0"s,
       entry(8, 2, "[kworker/0:1-events]", "", ""),
       {"cmdline", "stat"}},
      {"9",
       ""s,
       stat_line("9", "a) (b", 'Z', 7),
       std::nullopt,
       entry(9, 7, "[a) (b] <defunct>", "", ""),
       {"cmdline", "stat"}},
      // A rewritten title: trailing NULs dropped, an environment that starts with NUL ignored.
      {"14",
       "codex\0\0\0"s,
       stat_line("14", "codex", 'S', 1),
       "\0CODEX_HOME=/a/codex-home\0"s,
       entry(14, 1, "codex", "codex\0"s, ""),
       {"cmdline", "stat", "environ"}},
      // Another user's process: no environment to read.
      {"15",
       "claude\0"s,
       stat_line("15", "claude", 'S', 1),
       std::nullopt,
       entry(15, 1, "claude", "claude\0"s, ""),
       {"cmdline", "stat"}},
      // Invalid UTF-8 is replaced in the text and kept in the words.
      {"16",
       "a\xFF"
       "b\0"s,
       stat_line("16", "ab", 'S', 1),
       ""s,
       entry(16, 1,
             "a\xEF\xBF\xBD"
             "b",
             "a\xFF"
             "b\0"s,
             ""),
       {"cmdline", "stat", "environ"}},
      // Gone between the listing and the reads, or a stat line of another shape: left out.
      {"12", std::nullopt, stat_line("12", "x", 'S', 1), "A=1\0"s, std::nullopt, {}},
      {"13", "x\0"s, std::nullopt, "A=1\0"s, std::nullopt, {"cmdline"}},
      {"17", "x\0"s, "17 x S 1\n", "A=1\0"s, std::nullopt, {"cmdline", "stat"}},
      // Not process folders.
      {"self", "x\0"s, stat_line("1", "x", 'S', 0), "A=1\0"s, std::nullopt, {}},
      {"+5", "x\0"s, stat_line("5", "x", 'S', 0), "A=1\0"s, std::nullopt, {}},
      {"4294967296", "x\0"s, stat_line("4294967296", "x", 'S', 0), "A=1\0"s, std::nullopt, {}},
  };
  TempDir dir;
  const fs::path root = dir / "proc";
  OpenWatch watch;
  for (const Fake& fake : fakes) {
    fs::create_directories(root / fake.dir);
    if (fake.cmdline) write_text(root / fake.dir / "cmdline", *fake.cmdline);
    if (fake.stat) write_text(root / fake.dir / "stat", *fake.stat);
    if (fake.environ) write_text(root / fake.dir / "environ", *fake.environ);
    watch.watch(root / fake.dir);
  }
  watch.opened();  // the writes above

  ProcessTable table;
  read_proc_table_into(table, root.string());

  std::map<uint32_t, ProcessEntry> got;
  for (const ProcessEntry& e : table) EXPECT_TRUE(got.emplace(e.pid, e).second) << e.pid;
  const std::set<std::string> opened = watch.opened();
  size_t wanted = 0;
  for (const Fake& fake : fakes) {
    SCOPED_TRACE(fake.dir);
    if (fake.want) {
      ++wanted;
      auto it = got.find(fake.want->pid);
      ASSERT_NE(it, got.end());
      EXPECT_EQ(it->second.ppid, fake.want->ppid);
      EXPECT_EQ(it->second.command, fake.want->command);
      EXPECT_EQ(it->second.args, fake.want->args);
      EXPECT_EQ(it->second.env, fake.want->env);
    }
    std::set<std::string> files;
    for (const std::string& f : opened) {
      if (f.starts_with(fake.dir + "/")) files.insert(f.substr(fake.dir.size() + 1));
    }
    EXPECT_EQ(files, fake.opened);
  }
  EXPECT_EQ(table.size(), wanted);

  // A root that is not there gives an empty table, also in place of a filled one.
  read_proc_table_into(table, (dir / "missing").string());
  EXPECT_TRUE(table.empty());
}

// The parent as /proc/PID/status states it, read apart from the reader under test.
uint32_t parent_in_status(uint32_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nPPid:\t");
  if (at == std::string::npos) return UINT32_MAX;
  return static_cast<uint32_t>(std::stoul(status.substr(at + 7)));
}

const ProcessEntry* entry_of(const ProcessTable& table, uint32_t pid) {
  for (const ProcessEntry& e : table) {
    if (e.pid == pid) return &e;
  }
  return nullptr;
}

TEST(ProcReaderLive, ParentsOfChildrenOrphansAndZombies) {
  TempDir dir;
  const std::string mark = dir.path().string();
  // A parent with two children, and a script that leaves an orphan behind when it ends.
  fs::path tree = write_script(dir / "tree",
                               "sleep 1000 &\necho $! > \"$MARK/a\"\nsleep 1001 &\n"
                               "echo $! > \"$MARK/b\"\nwait\n");
  fs::path leaver = write_script(dir / "leaver", "sleep 1002 &\necho $! > \"$MARK/orphan\"\n");
  Started parent = start(tree, {}, {{{"MARK", mark}}, ""});
  // The orphan stays in the script's process group, which `left` kills at the end.
  Started left = start(leaver, {}, {{{"MARK", mark}}, ""});
  const uint32_t a = pid_in(dir / "a"), b = pid_in(dir / "b"), orphan = pid_in(dir / "orphan");
  // A child of this process that has ended and is not reaped yet.
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(wait_until([&] {
    const std::string stat = read_text("/proc/" + std::to_string(zombie) + "/stat");
    return stat.find(") Z ") != std::string::npos &&
           parent_in_status(orphan) != static_cast<uint32_t>(left.pid);
  }));
  const std::string comm = read_text("/proc/" + std::to_string(zombie) + "/comm");

  const ProcessTable table = read_proc_table();
  const auto self = static_cast<uint32_t>(::getpid());
  struct Want {
    std::string name;
    uint32_t pid, ppid;
  };
  const Want wants[] = {
      {"parent", static_cast<uint32_t>(parent.pid), self}, {"child a", a, static_cast<uint32_t>(parent.pid)},
      {"child b", b, static_cast<uint32_t>(parent.pid)},   {"orphan", orphan, parent_in_status(orphan)},
      {"zombie", static_cast<uint32_t>(zombie), self},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.name);
    const ProcessEntry* e = entry_of(table, want.pid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ppid, want.ppid);
    EXPECT_EQ(e->ppid, parent_in_status(want.pid));
  }
  EXPECT_NE(entry_of(table, orphan)->ppid, static_cast<uint32_t>(left.pid));
  EXPECT_EQ(entry_of(table, static_cast<uint32_t>(zombie))->command,
            "[" + comm.substr(0, comm.find('\n')) + "] <defunct>");
  EXPECT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& item : fs::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(item.path().filename()));
  return fds;
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// The refill closes its files in runs; descriptors of the program that sit between them (here
// with free numbers around them) stay open, and none of the refill's are left behind.
TEST(ProcReaderLive, ClosesItsOwnDescriptorsOnly) {
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (int fd : held) ASSERT_GE(fd, 0);
  // Free numbers between the ones kept.
  for (size_t i = 0; i < held.size(); i += 2) ::close(held[i]);
  std::vector<int> kept;
  for (size_t i = 1; i < held.size(); i += 2) kept.push_back(held[i]);
  const std::set<int> before = open_descriptors();

  ProcessTable table;
  for (int round = 0; round < 3; ++round) {
    read_proc_table_into(table);
    EXPECT_GT(table.size(), 1u);
    for (int fd : kept) EXPECT_TRUE(is_open(fd)) << fd;
  }
  std::set<int> after = open_descriptors();
  // The directory listing of /proc/self/fd holds one itself, the same number both times.
  EXPECT_EQ(after, before);
  for (int fd : kept) ::close(fd);
}

// With only a few descriptors to spare every process is still read.
TEST(ProcReaderLive, TightDescriptorLimit) {
  TempDir dir;
  std::vector<Started> started;
  std::vector<uint32_t> pids;
  fs::path script = write_script(dir / "idle", "sleep 1000 &\nwait\n");
  for (int i = 0; i < 40; ++i) {
    started.push_back(start(script, {}));
    pids.push_back(static_cast<uint32_t>(started.back().pid));
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Six free numbers below the limit: the directory and five files.
  const std::set<int> open_now = open_descriptors();
  int limit = 0;
  for (int free_numbers = 0; free_numbers < 6; ++limit) {
    if (!open_now.contains(limit)) ++free_numbers;
  }
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  ProcessTable table;
  read_proc_table_into(table);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (uint32_t pid : pids) {
    const ProcessEntry* e = entry_of(table, pid);
    ASSERT_NE(e, nullptr) << pid;
    EXPECT_EQ(e->ppid, static_cast<uint32_t>(::getpid()));
    EXPECT_NE(e->command.find(script.string()), std::string::npos) << e->command;
  }
}

}  // namespace
}  // namespace lumenary
