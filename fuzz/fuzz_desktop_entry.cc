// Desktop entries as discovery reads them: any bytes in an applications folder are skipped or
// give an app whose program exists.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/linux_apps.h"

namespace {

const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "fuzz-desktop-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    std::filesystem::create_directories(std::filesystem::path(templ) / "applications");
    return std::filesystem::path(templ);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::filesystem::path entry = data_dir() / "applications" / "claude-desktop.desktop";
  {
    std::ofstream out(entry, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (auto kind : {lumenary::AppKind::Claude, lumenary::AppKind::Codex}) {
    auto app = lumenary::find_desktop_entry_app(kind, {data_dir()});
    if (app && app->executable_path.empty()) std::abort();
  }
  return 0;
}
