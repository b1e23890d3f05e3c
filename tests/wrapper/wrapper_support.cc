/*
 * Helpers shared by the wrapper tests: a profile builder with a fixed id, a process runner that
 * turns a start failure into a test failure, a fake tool that records how it was started, and a
 * reader that splits that record into lines.
 */
#include "wrapper/wrapper_support.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/sandbox.h"

namespace lumenary::testing {

Profile make_profile(AppKind kind, const std::string& name, const std::string& data_dir, ProfileColor color) {
  Profile p;
  // A fixed id keeps identifiers, window classes and description JSON constant in expected text,
  // e.g. the 3f2c9a107b4e suffix.
  p.id = *Uuid::parse("3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f");
  p.app_kind = kind;
  p.name = name;
  p.color = color;
  p.data_dir = data_dir;
  return p;
}

CapturedOutput run(const std::vector<std::string>& argv, const SpawnOptions& options) {
  auto r = run_captured(argv, options);
  // A start failure is a non-fatal test failure. An empty CapturedOutput is returned so the
  // caller's own checks still run and report against empty output.
  EXPECT_TRUE(r.ok()) << argv.front() << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : CapturedOutput{};
}

std::filesystem::path recording_tool(const std::filesystem::path& file, const std::filesystem::path& record) {
  // Written aside, then renamed, so a poller never sees half a record.
  std::string tmp = "'" + record.string() + ".tmp'";
  return write_script(file,
                      "{\n"
                      "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                      "  printf 'pwd=%s\\n' \"$PWD\"\n"
                      "  printf 'CODEX_HOME=%s\\n' \"${CODEX_HOME-unset}\"\n"
                      "  printf 'CLAUDE_CONFIG_DIR=%s\\n' \"${CLAUDE_CONFIG_DIR-unset}\"\n"
                      "} > " +
                          tmp + "\nmv " + tmp + " '" + record.string() + "'\n");
}

std::vector<std::string> record_lines(const std::filesystem::path& record) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(record));
  // Each line is stored without its newline.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace lumenary::testing
