// The macOS reader of the process table: `ps`, whose text is all there is to go on.
#include <string>
#include <string_view>

#include "core/text.h"
#include "process/process_table.h"
#include "process/runner.h"

namespace lumenary {

namespace {

// Expects "pid ppid command" after any leading spaces: "  412 1 /usr/bin/x -v" yields 412, 1 and
// "/usr/bin/x -v". It gives none for a line with nothing after the pid, no space after the ppid,
// or a number parse_u32 rejects.
std::optional<ProcessEntry> parse_ps_line(std::string_view line) {
  line = trim_start_space(line);
  size_t space = line.find(' ');
  auto pid = parse_u32(space == std::string_view::npos ? line : line.substr(0, space));
  if (!pid || space == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_start_space(line.substr(space + 1));
  size_t space2 = rest.find(' ');
  if (space2 == std::string_view::npos) return std::nullopt;
  auto ppid = parse_u32(rest.substr(0, space2));
  if (!ppid) return std::nullopt;
  return ProcessEntry{*pid, *ppid, std::string(trim_start_space(rest.substr(space2 + 1)))};
}

}  // namespace

ProcessTable parse_ps_output(std::string_view text) {
  ProcessTable table;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A '\r' is dropped only before a '\n', so a last line with no newline keeps it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parse_ps_line(line)) table.push_back(std::move(*entry));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return table;
}

ProcessTable read_ps_table(const std::string& ps_path) {
  // The '=' after each column name leaves no title line, and "eww" appends each environment
  // untruncated.
  auto run = run_captured({ps_path, "eww", "-axo", "pid=,ppid=,command="});
  if (!run || !run->success()) return {};
  return parse_ps_output(lossy_utf8(run->out));
}

}  // namespace lumenary
