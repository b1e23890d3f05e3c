// Info.plist of an app bundle as discovery reads it (XML or binary): any bytes give no app or
// one with its program's path.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/discovery.h"

namespace {

// One temporary home per fuzzing process, built on the first call with an empty Claude.app bundle;
// every input reuses it.
const std::filesystem::path& home() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "fuzz-plist-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    std::filesystem::create_directories(std::filesystem::path(templ) / "Applications" / "Claude.app" /
                                        "Contents");
    return std::filesystem::path(templ);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The truncating open replaces the previous input's bytes entirely.
  std::filesystem::path plist = home() / "Applications" / "Claude.app" / "Contents" / "Info.plist";
  {
    std::ofstream out(plist, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The search is held to this home: system applications point at a folder never created, and the
  // tool and data folder lists are empty, so only this bundle can be found.
  lumenary::SearchLocations where;
  where.home = home();
  where.system_applications = home() / "none";
  where.system_tool_dirs = {};
  where.data_dirs = std::vector<std::filesystem::path>{};
  auto app =
      lumenary::locate_installed_app(lumenary::Platform::linux_flavor(), lumenary::AppKind::Claude, where);
  // A found app must carry a program path; aborting makes the fuzzer keep the input.
  if (app && app->executable_path.empty()) std::abort();
  return 0;
}
