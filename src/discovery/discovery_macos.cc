/*
 * macOS side of the search: mdfind lists bundles by identifier and `which` names tools. Both run
 * with the discovery time limit, and their output is ignored unless they succeed and it is valid
 * UTF-8.
 */
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "discovery/discovery_flavors.h"

namespace lumenary::on_macos {

namespace {

// Lines of a tool's output: split at "\n", one preceding "\r" dropped, nothing else trimmed.
std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // Output "a", CR, LF, "b", LF gives "a" and "b": a final newline adds no empty last line, but
    // a blank line in the middle stays and is skipped by the caller.
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::optional<std::string> spotlight_bundle(const ToolPaths& tools, AppKind kind) {
  auto run = run_captured(
      {tools.mdfind, "kMDItemCFBundleIdentifier == '" + std::string(bundle_identifier(kind)) + "'"},
      discovery_probe_options());
  if (!run || !run->success() || !is_valid_utf8(run->out)) return std::nullopt;
  for (const std::string& line : output_lines(run->out)) {
    if (!line.empty() && is_folder(line)) return line;
  }
  return std::nullopt;
}

std::optional<std::string> which_tool(const ToolPaths& tools, const std::string& name) {
  auto run = run_captured({tools.which, name}, discovery_probe_options());
  if (!run || !run->success() || !is_valid_utf8(run->out)) return std::nullopt;
  std::string path(trim_space(first_line(run->out)));
  // Only the first output line is taken, and only when it names an existing regular file.
  if (path.empty() || !is_plain_file(path)) return std::nullopt;
  return path;
}

}  // namespace lumenary::on_macos
