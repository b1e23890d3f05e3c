/*
 * Builds shell-script fakes that leave one file in a calls folder on every run, and reads those
 * files back for assertions. Each script writes its record under a dot-prefixed temporary name and
 * then renames it to a time-and-pid name. calls_in therefore skips half-written files and sorts
 * the rest into start order. call_ok runs the CLI and parses its stdout as JSON.
 */
#include "support/launch_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/sandbox.h"

namespace lumenary::testing {

// The script writes its words with printf '%s\n', one per line, so calls_in gets them back by
// splitting on newlines. out is placed inside single quotes in the script and printed without a
// trailing newline.
fs::path recorder(const fs::path& file, const fs::path& calls, const std::string& out) {
  fs::create_directories(calls);
  std::string c = calls.string();
  return write_script(file, "tmp=\"" + c +
                                "/.call-$$\"\n"
                                "printf '%s\\n' \"$@\" > \"$tmp\"\n"
                                "mv \"$tmp\" \"" +
                                c +
                                "/$(date +%s%N)-$$\"\n"
                                "printf '%s' '" +
                                out + "'\n");
}

std::vector<std::vector<std::string>> calls_in(const fs::path& calls) {
  std::vector<fs::path> files;
  std::error_code ec;
  // Passing ec means a missing calls folder yields an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator(calls, ec)) {
    if (e.path().filename().string().front() != '.') files.push_back(e.path());
  }
  // Names start with the nanosecond time from date +%s%N, so while the digit count stays equal,
  // lexical order is start order.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::string>> out;
  for (const fs::path& f : files) {
    std::istringstream in(read_text(f));
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);) words.push_back(line);
    out.push_back(std::move(words));
  }
  return out;
}

// Writes an Info.plist and an executable into the bundle. The executable records its arguments and
// its own pid, then backgrounds a long sleep and waits on it. It therefore keeps running until a
// TERM arrives, whose trap kills the sleep and exits 0.
fs::path fake_claude_app(const fs::path& applications, const fs::path& calls) {
  fs::path bundle = applications / "Claude.app";
  write_text(bundle / "Contents" / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
             "<key>CFBundleExecutable</key><string>Claude</string>\n"
             "<key>CFBundleShortVersionString</key><string>0.9.1</string>\n</dict></plist>\n");
  fs::create_directories(calls);
  std::string c = calls.string();
  write_script(bundle / "Contents" / "MacOS" / "Claude",
               "tmp=\"" + c +
                   "/.call-$$\"\n"
                   "{ printf 'args:%s\\n' \"$@\"; printf 'pid:%s\\n' $$; } > \"$tmp\"\n"
                   "mv \"$tmp\" \"" +
                   c +
                   "/$(date +%s%N)-$$\"\n"
                   "trap 'kill $child 2>/dev/null; exit 0' TERM\n"
                   "sleep 1000 &\nchild=$!\nwait\n");
  return bundle;
}

// Fails the test on a non-zero exit, showing words[1] (the command after "call") and both output
// streams. Output that does not parse gives null, so callers still receive a value.
OJson call_ok(const std::vector<std::string>& words, const std::map<std::string, std::string>& env) {
  CliRun r = run_cli(words, env);
  EXPECT_EQ(r.exit_code, 0) << words[1] << ": " << r.out << r.err;
  std::string error;
  auto parsed = parse_json(r.out, &error);
  EXPECT_TRUE(parsed.has_value()) << r.out;
  return parsed ? *parsed : OJson(nullptr);
}

}  // namespace lumenary::testing
