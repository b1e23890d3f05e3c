// Builds a data folder of 20,000 files (about 1 GB), imports it as a new profile would, and
// copies it with `cp -a --reflink=auto` in the same run, the two in alternating order. Goal: the
// import takes at most 1.1 times as long as cp (medians). Usage:
// import_copy_bench [parent folder] [rounds] [label]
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
#include "process/runner.h"
#include "store/import_copy.h"

using namespace lumenary;
using bench::median;
using bench::seconds;

namespace {

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;

bool write_file(const fs::path& p, const char* data, size_t n) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data, n) == static_cast<ssize_t>(n);
  return ::close(fd) == 0 && ok;
}

// Mostly small files, with one large one per folder, like a browser profile's data.
size_t build_tree(const fs::path& root) {
  std::mt19937_64 gen(42);
  std::vector<char> pool(4 << 20);
  for (char& c : pool) c = static_cast<char>(gen() & 0xff);
  size_t total = 0;
  for (int d = 0; d < kFolders; ++d) {
    fs::path dir = root / ("Partition " + std::to_string(d / 20)) / ("store-" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      size_t size = f == 0 ? (2u << 20) : 1 + static_cast<size_t>(gen() % (60u << 10));
      size_t offset = static_cast<size_t>(gen() % (pool.size() - size));
      if (!write_file(dir / ("entry-" + std::to_string(f) + ".bin"), pool.data() + offset, size)) {
        std::perror("write");
        std::exit(1);
      }
      total += size;
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  auto [work, rounds, label] = bench::disk_run(argc, argv, "import-bench");
  fs::path src = work / "source";
  size_t bytes = build_tree(src);
  std::printf("tree: %d files, %.1f MB in %s\n", kFolders * kFilesPerFolder, static_cast<double>(bytes) / 1e6,
              src.c_str());

  std::vector<double> cp_times, import_times;
  bool failed = false;
  for (int r = 0; r < rounds && !failed; ++r) {
    fs::path cp_dst = work / "cp-copy", import_dst = work / "import-copy";
    auto run_cp = [&] {
      cp_times.push_back(seconds([&] {
        auto rc = run_and_wait({"/bin/cp", "-a", "--reflink=auto", src.string(), cp_dst.string()});
        if (!rc || *rc != 0) failed = true;
      }));
    };
    auto run_import = [&] {
      import_times.push_back(seconds([&] {
        Status st = import_copy(src, import_dst);
        if (!st) {
          std::fprintf(stderr, "import failed: %s\n", st.error().display().c_str());
          failed = true;
        }
      }));
    };
    bench::take_turns(r, run_cp, run_import);
    std::printf("round %d: cp -a --reflink=auto %.3f s, import %.3f s\n", r + 1, cp_times.back(),
                import_times.back());
    fs::remove_all(cp_dst);
    fs::remove_all(import_dst);
  }
  fs::remove_all(work);
  if (failed) return 1;
  double cp = median(cp_times), imp = median(import_times);
  std::printf("median: cp %.3f s, import %.3f s, ratio %.2f (goal <= 1.10)\n", cp, imp, imp / cp);
  std::printf("RESULT import copy (%s)|%.3f s|%.3f s|cp -a --reflink=auto|1.10\n", label.c_str(), imp, cp);
  return 0;
}
