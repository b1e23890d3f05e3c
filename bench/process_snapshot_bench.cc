// Cost of one process-table refill from /proc next to one run of `ps axeww`, with at least
// 1,000 extra processes alive. The goal: the /proc read costs at most a quarter of the ps run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "process/process_table.h"
#include "process/runner.h"

namespace {

using lumenary::Platform;

constexpr int kExtraProcesses = 1000;

void BM_ProcSnapshotRefill(benchmark::State& state) {
  const Platform linux_flavor = Platform::linux_flavor();
  size_t rows = 0;
  for (auto _ : state) {
    lumenary::invalidate_process_snapshot();
    rows = lumenary::process_snapshot(linux_flavor)->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ProcSnapshotRefill)->Unit(benchmark::kMillisecond);

void BM_PsAxeww(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto run = lumenary::run_captured({"/bin/ps", "axeww", "-o", "pid=,ppid=,command="});
    if (!run || !run->success()) {
      state.SkipWithError("ps could not run");
      return;
    }
    bytes = run->out.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PsAxeww)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<pid_t> children;
  children.reserve(kExtraProcesses);
  for (int i = 0; i < kExtraProcesses; ++i) {
    auto pid = lumenary::spawn_detached({"/bin/sleep", "600"});
    if (!pid) {
      std::fprintf(stderr, "spawn failed: %s\n", pid.error().display().c_str());
      break;
    }
    children.push_back(*pid);
  }
  // Standard output is the benchmark library's (JSON when asked for): notes go to standard error.
  std::fprintf(stderr, "extra processes: %zu\n", children.size());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Each child leads its own process group; the background reapers collect them.
  for (pid_t pid : children) ::kill(-pid, SIGKILL);
  ::usleep(300000);
  return 0;
}
