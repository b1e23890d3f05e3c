// Fakes shared by the launch and maintenance tests: recording tools and a fake desktop app bundle.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "support/sandbox.h"

namespace lumenary::testing {

// An executable that writes its argument words, one per line, to a new file per call in
// `calls` (written whole, then renamed into place), prints `out` and exits 0.
fs::path recorder(const fs::path& file, const fs::path& calls, const std::string& out = "");
// The argument words of every recorded call, oldest file first.
std::vector<std::vector<std::string>> calls_in(const fs::path& calls);

// HOME/Applications/Claude.app whose program records "args:" words and "pid:" in `calls`, then
// waits until it is terminated.
fs::path fake_claude_app(const fs::path& applications, const fs::path& calls);

// The JSON of a successful CLI call; a failure fails the test and yields null.
OJson call_ok(const std::vector<std::string>& words, const std::map<std::string, std::string>& env);

}  // namespace lumenary::testing
