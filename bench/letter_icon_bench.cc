// One full letter icon (render, nine downscales, ten PNGs, icns) against the pipeline a user would
// script with stock tools: rsvg-convert at 1024, ImageMagick's Lanczos resize, png2icns.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/fs.h"
#include "icon/letter_icon.h"
#include "process/runner.h"

namespace {

using namespace lumenary;

// Gives each benchmark function its own fresh temporary folder, which is removed when the function
// returns; mkdtemp replaces the XXXXXX in place, so `tmpl` holds the folder's real name
// afterwards.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "letter-icon-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { (void)lumenary::remove_all(dir); }
};

// Runs one stock tool and, if it cannot start or exits unsuccessfully, marks the benchmark skipped
// with the tool's standard error or the spawn error; the library then ends the timing loop instead
// of reporting a figure.
void run_or_abort(benchmark::State& state, const std::vector<std::string>& argv) {
  auto run = run_captured(argv);
  if (!run || !run->success()) {
    state.SkipWithError((argv[0] + " failed: " + (run ? run->err : run.error().display())).c_str());
  }
}

// Each pass renders the whole icon again and overwrites the same icns file, so only the program's
// own pipeline is timed.
void BM_LetterIcon(benchmark::State& state) {
  Scratch scratch;
  fs::path icns = scratch.dir / "icon.icns";
  for (auto _ : state) {
    auto status = render_letter_icon(Platform::linux_flavor(), "M", ProfileColor::Blue, icns);
    if (!status) state.SkipWithError(status.error().display().c_str());
  }
}

void BM_ScriptedPipeline(benchmark::State& state) {
  Scratch scratch;
  fs::path svg = scratch.dir / "icon.svg";
  // Both contenders start from the same SVG the program draws, so the scripted side measures the
  // tools, not a different picture.
  if (!atomic_write_file(svg, letter_icon_svg("M", ProfileColor::Blue))) state.SkipWithError("svg write");
  const fs::path set = scratch.dir / "icon.iconset";
  // The single 1024-pixel render serves both as the 512@2x image and as the source of every
  // downscale.
  const std::string big = (set / "icon_512x512@2x.png").string();
  // Nine sizes: 32, 256 and 512 appear twice under different names and are resized separately, as
  // a script would.
  const std::vector<std::pair<const char*, int>> small = {
      {"icon_16x16.png", 16},    {"icon_16x16@2x.png", 32},    {"icon_32x32.png", 32},
      {"icon_32x32@2x.png", 64}, {"icon_128x128.png", 128},    {"icon_128x128@2x.png", 256},
      {"icon_256x256.png", 256}, {"icon_256x256@2x.png", 512}, {"icon_512x512.png", 512},
  };
  // The iconset folder is made at the start and removed at the end of each pass, so every pass
  // writes all its files anew.
  for (auto _ : state) {
    (void)create_dir_all(set);
    run_or_abort(state, {"/usr/bin/rsvg-convert", "-w", "1024", "-h", "1024", "-o", big, svg.string()});
    for (const auto& [name, px] : small) {
      std::string geometry = std::to_string(px) + "x" + std::to_string(px);
      run_or_abort(
          state, {"/usr/bin/convert", big, "-filter", "Lanczos", "-resize", geometry, (set / name).string()});
    }
    // png2icns picks the type from each image's size; it takes one image per size.
    run_or_abort(
        state, {"/usr/bin/png2icns", (scratch.dir / "icon.icns").string(), (set / "icon_16x16.png").string(),
                (set / "icon_32x32.png").string(), (set / "icon_128x128.png").string(),
                (set / "icon_256x256.png").string(), (set / "icon_512x512.png").string(), big});
    (void)lumenary::remove_all(set);
  }
}

}  // namespace

// Real time is reported because the scripted pipeline's work runs in child processes, which the
// thread's CPU clock does not see.
BENCHMARK(BM_LetterIcon)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ScriptedPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
