// Shared helpers of the wrapper tests.
#pragma once

#include <string>
#include <vector>

#include "core/fs.h"
#include "process/runner.h"
#include "store/profile.h"

namespace lumenary::testing {

Profile make_profile(AppKind kind, const std::string& name, const std::string& data_dir,
                     ProfileColor color = ProfileColor::Blue);

// Runs a program and returns its captured output; a start failure fails the test.
CapturedOutput run(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// A fake app or tool that writes its arguments, working folder and isolation variables, one
// "key=value" line each, to `record` and exits 0.
std::filesystem::path recording_tool(const std::filesystem::path& file, const std::filesystem::path& record);
std::vector<std::string> record_lines(const std::filesystem::path& record);

}  // namespace lumenary::testing
