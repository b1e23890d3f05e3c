// The arguments of every command: reading them either succeeds or is the bridge's own error;
// nothing else may escape, and nothing runs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& names = lumenary::kAllCommandNames;
  std::string_view name = names[data[0] % names.size()];
  std::string error;
  auto args =
      lumenary::parse_json(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), &error);
  if (!args) return 0;
  const auto* spec = lumenary::command_table().find(name);
  if (!spec) return 0;
  try {
    (void)spec->bind(lumenary::ArgReader(spec->name, *args));
  } catch (const lumenary::ArgError&) {
  }
  return 0;
}
