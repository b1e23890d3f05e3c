// The ps text reader and the rules that read data folders and kinds out of a command line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "process/process_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = lumenary::parse_ps_output(text);
  for (const auto& entry : table) {
    auto dir = lumenary::extract_data_dir(entry.command);
    if (dir && dir->empty()) std::abort();
    for (auto kind : lumenary::kAllKinds) (void)lumenary::is_app_process(entry.command, kind);
    (void)lumenary::kill_order_rank(entry.command);
  }
  (void)lumenary::extract_data_dir(text);
  if (!table.empty()) {
    for (auto kind : lumenary::kAllKinds) (void)lumenary::find_profile_processes(table, "/tmp/p1", kind);
  }
  return 0;
}
