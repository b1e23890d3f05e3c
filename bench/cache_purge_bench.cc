// Measures a 100,000-file tree with dir_size and with `du -s --apparent-size -B1`, then purges a
// large Chromium-style cache folder with purge_cache_dirs and removes a copy of it with
// `rm -rf`, all in the same run, the two contenders taking turns at going first. Goal: each at
// most the reference's time (ratio <= 1.0). Usage: cache_purge_bench [parent folder] [rounds] [label]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/fs.h"
#include "maintenance/cache_purge.h"
#include "process/runner.h"

using namespace lumenary;
using bench::median;
using bench::seconds;

namespace {

std::vector<char> g_pool;

// A busy disk may take longer than a command's usual limit: the reference runs to its end.
const SpawnOptions kNoTimeLimit{{}, {}, std::nullopt};

bool write_file(const fs::path& p, size_t n, std::mt19937_64& gen) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t offset = static_cast<size_t>(gen() % (g_pool.size() - n));
  bool ok = ::write(fd, g_pool.data() + offset, n) == static_cast<ssize_t>(n);
  return ::close(fd) == 0 && ok;
}

void fill(const fs::path& dir, int files, size_t max_size, std::mt19937_64& gen, const char* prefix) {
  fs::create_directories(dir);
  for (int f = 0; f < files; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%016llx_%d", prefix, static_cast<unsigned long long>(gen()), f);
    if (!write_file(dir / name, 1 + static_cast<size_t>(gen() % max_size), gen)) {
      std::perror("write");
      std::exit(1);
    }
  }
}

// 100,000 files: 10 partitions x 100 folders x 100 files, like a profile's storage folders.
void build_size_tree(const fs::path& root) {
  std::mt19937_64 gen(7);
  for (int p = 0; p < 10; ++p) {
    for (int d = 0; d < 100; ++d) {
      fill(root / ("Partition " + std::to_string(p)) / ("store-" + std::to_string(d)), 100, 512, gen,
           "entry-");
    }
  }
}

// A data folder whose caches look like Chromium's: a flat Cache_Data folder, code caches in
// hashed sub-folders, GPU and shader caches, plus data that a purge keeps.
int build_cache_folder(const fs::path& data) {
  std::mt19937_64 gen(11);
  int files = 0;
  fill(data / "Cache" / "Cache_Data", 30000, 4096, gen, "f_");
  files += 30000;
  for (int d = 0; d < 64; ++d) {
    char sub[8];
    std::snprintf(sub, sizeof sub, "%02x", d);
    fill(data / "Code Cache" / "js" / sub, 250, 4096, gen, "");
    files += 250;
  }
  fill(data / "Code Cache" / "wasm" / "index-dir", 2000, 4096, gen, "");
  fill(data / "GPUCache", 3000, 4096, gen, "data_");
  fill(data / "DawnWebGPUCache", 2000, 4096, gen, "");
  fill(data / "blob_storage" / "0ad1", 1000, 4096, gen, "");
  files += 8000;
  fill(data / "Local Storage" / "leveldb", 50, 4096, gen, "");
  return files;
}

// The value of a measured call; a failure ends the benchmark, as a figure without it means nothing.
uint64_t or_exit(Result<uint64_t> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().display().c_str());
    std::exit(1);
  }
  return *result;
}

uint64_t du_bytes(const fs::path& p) {
  auto run = run_captured({"/usr/bin/du", "-s", "--apparent-size", "-B1", p.string()}, kNoTimeLimit);
  if (!run || !run->success()) {
    std::fprintf(stderr, "du failed\n");
    std::exit(1);
  }
  return std::strtoull(run->out.c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  auto [work, rounds, label] = bench::disk_run(argc, argv, "purge-bench");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  g_pool.resize(1 << 20);
  std::mt19937_64 pool_gen(3);
  for (char& c : g_pool) c = static_cast<char>(pool_gen() & 0xff);

  fs::path tree = work / "size-tree";
  build_size_tree(tree);
  std::printf("built %s\n", tree.c_str());
  std::vector<double> du_times, size_times;
  uint64_t du_total = 0, our_total = 0;
  for (int r = 0; r < rounds; ++r) {
    bench::take_turns(
        r, [&] { du_times.push_back(seconds([&] { du_total = du_bytes(tree); }, false)); },
        [&] {
          size_times.push_back(seconds([&] { our_total = or_exit(dir_size(tree), "dir_size"); }, false));
        });
  }
  // du also counts the folders' own sizes; dir_size counts what they hold.
  std::printf(
      "dir_size, 100000 files: du %.4f s (%llu bytes), dir_size %.4f s (%llu bytes), ratio %.2f (goal <= "
      "1.0)\n",
      median(du_times), static_cast<unsigned long long>(du_total), median(size_times),
      static_cast<unsigned long long>(our_total), median(size_times) / median(du_times));
  std::printf("RESULT data folder size, 100000 files (%s)|%.3f s|%.3f s|du -s --apparent-size -B1|1.0\n",
              label.c_str(), median(size_times), median(du_times));
  fs::remove_all(tree);

  std::vector<double> rm_times, purge_times;
  uint64_t freed = 0;
  int files = 0;
  for (int r = 0; r < rounds; ++r) {
    fs::path a = work / "rm-profile", b = work / "purge-profile";
    files = build_cache_folder(a);
    build_cache_folder(b);
    bench::take_turns(
        r,
        [&] {
          rm_times.push_back(seconds([&] {
            auto rc = run_and_wait(
                {"/bin/rm", "-rf", (a / "Cache").string(), (a / "Code Cache").string(),
                 (a / "GPUCache").string(), (a / "DawnWebGPUCache").string(), (a / "blob_storage").string()},
                ChildOutput::Discard, kNoTimeLimit);
            if (!rc || *rc != 0) {
              std::fprintf(stderr, "rm -rf failed: %s\n",
                           rc ? ("exit " + std::to_string(*rc)).c_str() : rc.error().display().c_str());
              std::exit(1);
            }
          }));
        },
        [&] { purge_times.push_back(seconds([&] { freed = or_exit(purge_cache_dirs(b), "purge"); })); });
    if (!fs::exists(b / "Local Storage") || fs::exists(b / "Cache")) {
      std::fprintf(stderr, "purge removed the wrong entries\n");
      return 1;
    }
    fs::remove_all(a);
    fs::remove_all(b);
  }
  std::printf(
      "purge, %d cache files: rm -rf %.4f s, purge_cache_dirs %.4f s (%llu bytes freed), ratio %.2f (goal <= "
      "1.0)\n",
      files, median(rm_times), median(purge_times), static_cast<unsigned long long>(freed),
      median(purge_times) / median(rm_times));
  std::printf("RESULT cache purge, %d files (%s)|%.3f s|%.3f s|rm -rf|1.0\n", files, label.c_str(),
              median(purge_times), median(rm_times));
  fs::remove_all(work);
  return 0;
}
