#include "process/runner.h"
#include "wrapper/wrapper_flavors.h"

namespace lumenary::on_macos {

void announce_bundle(const ToolPaths& tools, const std::filesystem::path& bundle) {
  (void)run_and_wait({tools.touch, bundle.string()}, ChildOutput::Discard);
}

// LaunchServices opens the bundle; -n starts a new instance even when one is running.
std::vector<std::string> open_argv(const ToolPaths& tools, const std::filesystem::path& bundle,
                                   const std::optional<std::string>& argument) {
  std::vector<std::string> argv = {tools.open, "-n", bundle.string()};
  if (argument) argv.insert(argv.end(), {"--args", *argument});
  return argv;
}

}  // namespace lumenary::on_macos
