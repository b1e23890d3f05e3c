// The command line's start-up against a small tool: `lumenary call get_preferences` on an empty
// home against `jq -n 1`, `lumenary call list_profiles` on 1,000 profiles against `jq -c .` on the
// same profiles.json, and the peak memory of the first. Each figure is the median of 5 rounds,
// the contenders taking turns; a round runs each command kBatch times back to back.
//   cli_startup_bench [work parent folder]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/fs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace lumenary::bench;

constexpr int kRounds = 5;
constexpr int kBatch = 20;
constexpr double kMemoryBudgetMiB = 16;

struct Runs {
  std::vector<double> ms;        // per run, one entry per round
  std::vector<double> peak_kib;  // largest resident set of a run in the round
};

// Runs `argv` once with `env` (stdout to /dev/null); its peak resident set in KiB.
long run_once(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(err));
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", args[0], status);
    std::exit(1);
  }
  return usage.ru_maxrss;
}

void batch(Runs& runs, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  long peak = 0;
  double s = seconds(
      [&] {
        for (int i = 0; i < kBatch; ++i) peak = std::max(peak, run_once(argv, env));
      },
      false);
  runs.ms.push_back(s * 1000 / kBatch);
  runs.peak_kib.push_back(static_cast<double>(peak));
}

struct Row {
  std::string name;
  std::vector<std::string> ours;
  std::string tool;
  std::vector<std::string> reference;
  const std::vector<std::string>* env;
  double goal;
  bool memory = false;  // also print the peak memory of ours against the budget
};

std::string program(const std::string& name) {
  std::string found = lumenary::find_on_path(name);
  if (found.empty()) {
    std::fprintf(stderr, "%s is not installed\n", name.c_str());
    std::exit(1);
  }
  return found;
}

std::vector<std::string> home_env(const fs::path& home) {
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                  "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  return env;
}

// A store of `count` profiles written as the program writes it, each with its data folder.
fs::path fill_store(const fs::path& home, int count) {
  fs::path root = home / "data" / "Lumenary";
  fs::create_directories(root / "Profiles" / "claude-cli");
  const char* colors[] = {"blue", "green", "orange", "purple", "gray"};
  std::ofstream out(root / "profiles.json");
  out << "[\n";
  for (int i = 0; i < count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    fs::path data = root / "Profiles" / "claude-cli" / id;
    fs::create_directories(data);
    out << "  {\n    \"id\": \"" << id << "\",\n    \"appKind\": \"claude-cli\",\n    \"name\": \"Profile "
        << i << "\",\n    \"color\": \"" << colors[i % 5] << "\",\n    \"dataDir\": \"" << data.string()
        << "\",\n    \"generatedAppPath\": null,\n    \"createdAt\": \"2026-01-01T00:00:00Z\",\n"
        << "    \"lastLaunchedAt\": null\n  }" << (i + 1 < count ? ",\n" : "\n");
  }
  out << "]\n";
  return root / "profiles.json";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path parent = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string templ = (parent / "cli-startup-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path work = templ;
  const std::string lumenary = LUMENARY_CLI;
  const std::string jq = program("jq");
  const auto empty = home_env(work / "empty");
  const auto full = home_env(work / "full");
  fs::create_directories(work / "empty");
  fs::path profiles = fill_store(work / "full", 1000);

  // One line per row; `lumenary current` joins as {"current", {lumenary, "current"}, ...}.
  const std::vector<Row> rows = {
      {"call get_preferences (empty home)",
       {lumenary, "call", "get_preferences"},
       "jq -n 1",
       {jq, "-n", "1"},
       &empty,
       1.5,
       true},
      {"call list_profiles (1,000 profiles)",
       {lumenary, "call", "list_profiles"},
       "jq -c . profiles.json",
       {jq, "-c", ".", profiles.string()},
       &full,
       1.0},
  };
  for (const Row& row : rows) {
    // A first run of each makes the store and warms the page cache; not counted.
    run_once(row.ours, *row.env);
    run_once(row.reference, *row.env);
    Runs ours, ref;
    for (int round = 0; round < kRounds; ++round)
      take_turns(
          round, [&] { batch(ours, row.ours, *row.env); }, [&] { batch(ref, row.reference, *row.env); });
    std::printf("RESULT %s|%.2f ms|%.2f ms|%s|%.2f\n", row.name.c_str(), median(ours.ms), median(ref.ms),
                row.tool.c_str(), row.goal);
    if (row.memory)
      std::printf("RESULT %s peak memory|%.1f MiB|%.1f MiB|budget (%s: %.1f MiB)|1.00\n", row.name.c_str(),
                  median(ours.peak_kib) / 1024, kMemoryBudgetMiB, row.tool.c_str(),
                  median(ref.peak_kib) / 1024);
    std::fflush(stdout);
  }
  fs::remove_all(work);
  return 0;
}
