// Timing helpers the benchmark programs share.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace lumenary::bench {

// How long `f` takes. `settle`: flush earlier runs' dirty pages first, so a run that writes or
// removes files is not charged for them.
template <typename F>
double seconds(F f, bool settle = true) {
  if (settle) ::sync();
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One round of two contenders, the first going first in even rounds: the page cache and the
// disk's writeback favour whoever goes second.
template <typename A, typename B>
void take_turns(int round, A first, B second) {
  if (round % 2 == 0) {
    first();
    second();
  } else {
    second();
    first();
  }
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The words of a benchmark that writes files: [parent folder] [rounds] [label]. `work` is a fresh
// folder in the parent (the system's temporary folder by default); the label names the parent
// in the results.
struct DiskRun {
  std::filesystem::path work;
  int rounds = 5;
  std::string label;
};

inline DiskRun disk_run(int argc, char** argv, const std::string& prefix) {
  std::filesystem::path parent =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  DiskRun run;
  run.rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  run.label = argc > 3 ? argv[3] : parent.string();
  std::string templ = (parent / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  run.work = templ;
  return run;
}

}  // namespace lumenary::bench
