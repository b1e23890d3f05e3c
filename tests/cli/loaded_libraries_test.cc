// What a command-line run loads: never the window's libraries (GTK, GDK, WebKitGTK,
// JavaScriptCore) nor the HTTP server's (libsoup, only in the serve program), and the updater's
// (curl, libsodium, libarchive) only with the update module, for an update command. Read from the dynamic
// loader's own report (LD_DEBUG) for the short runs and from /proc/PID/maps for a running `lumenary serve`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/module_abi.h"
#include "core/json.h"
#include "support/sandbox.h"
#include "support/serve_process.h"

namespace lumenary {
namespace {

namespace fs = std::filesystem;
using testing::home_env;
using testing::run_cli;
using testing::TempDir;

constexpr const char* kUpdateModule = "liblumenary-update.so";

// Name prefixes of the libraries a command line must not load.
// (libgdk_pixbuf, an image loader librsvg uses, is not GDK.)
const std::vector<std::string> kWindowLibraries = {"libgtk-", "libgdk-", "libwebkit2gtk", "libwebkitgtk",
                                                   "libjavascriptcoregtk"};
const std::vector<std::string> kUpdaterLibraries = {"libcurl", "libsodium", "libarchive"};
// The serve program's own; what libsoup brings (krb5, nghttp2, psl...) comes only with it.
const std::vector<std::string> kServeLibraries = {"libsoup-3", "libnghttp2", "libpsl", "libgssapi_krb5"};
// Opened on the first letter icon only (libpng on the first encode), and on the first bundle read.
const std::vector<std::string> kDrawingLibraries = {"librsvg-2", "libcairo.so", "libpng16", "libplist-2.0"};

std::string file_name(const std::string& path) {
  return fs::path(path).filename().string();
}

// File names of the shared objects the loader looked for or initialised, from every
// LD_DEBUG=libs report written into `dir` (one file per process).
std::set<std::string> loaded_objects(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      for (const std::string marker : {"find library=", "calling init: "}) {
        size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + marker.size());
        rest = rest.substr(0, rest.find_first_of(" \t"));
        if (!rest.empty()) names.insert(file_name(rest));
      }
    }
  }
  return names;
}

// File names of the files mapped into a running process.
std::set<std::string> mapped_objects(pid_t pid) {
  std::set<std::string> names;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    size_t slash = line.find('/');
    if (slash != std::string::npos) names.insert(file_name(line.substr(slash)));
  }
  return names;
}

std::vector<std::string> matching(const std::set<std::string>& names,
                                  const std::vector<std::string>& prefixes) {
  std::vector<std::string> hits;
  for (const auto& n : names)
    for (const auto& p : prefixes)
      if (n.rfind(p, 0) == 0) hits.push_back(n);
  return hits;
}

std::string joined(const std::set<std::string>& names) {
  std::ostringstream out;
  for (const auto& n : names) out << n << " ";
  return out.str();
}

struct Traced {
  testing::CliRun run;
  std::set<std::string> objects;
};

// Runs `lumenary WORDS` with the loader's report in home/ld/NAME.
Traced traced_run(const TempDir& home, const std::string& name, const std::vector<std::string>& words,
                  const std::map<std::string, std::string>& extra = {}) {
  fs::path reports = home / "ld" / name;
  fs::create_directories(reports);
  auto env = home_env(home);
  env["LD_DEBUG"] = "libs";
  env["LD_DEBUG_OUTPUT"] = (reports / "ld").string();
  for (const auto& [k, v] : extra) env[k] = v;
  Traced t{run_cli(words, env), {}};
  t.objects = loaded_objects(reports);
  return t;
}

TEST(LoadedLibraries, CommandLineRunsLoadNeitherTheWindowNorTheUpdater) {
  TempDir home;
  for (const std::string name : {"Work", "Home", "Spare"}) {
    auto made = run_cli({"call", "create_profile",
                         R"({"args":{"appKind":"claude-cli","name":")" + name + R"(","color":"blue"}})"},
                        home_env(home));
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  for (const std::string command : {"get_preferences", "list_profiles"}) {
    SCOPED_TRACE(command);
    Traced t = traced_run(home, command, {"call", command});
    ASSERT_EQ(t.run.exit_code, 0) << t.run.err;
    // The report names libc whatever else: an empty set would mean nothing was read.
    ASSERT_FALSE(matching(t.objects, {"libc.so"}).empty()) << joined(t.objects);
    EXPECT_EQ(matching(t.objects, kWindowLibraries), std::vector<std::string>{}) << joined(t.objects);
    EXPECT_EQ(matching(t.objects, kUpdaterLibraries), std::vector<std::string>{}) << joined(t.objects);
    EXPECT_EQ(t.objects.count(kUpdateModule), 0u) << joined(t.objects);
    EXPECT_EQ(matching(t.objects, kDrawingLibraries), std::vector<std::string>{}) << joined(t.objects);
    EXPECT_EQ(matching(t.objects, kServeLibraries), std::vector<std::string>{}) << joined(t.objects);
  }
}

TEST(LoadedLibraries, AnUpdateCommandOpensTheModuleWithItsLibraries) {
  TempDir home;
  Traced t = traced_run(home, "update_check", {"call", "update_check"});
  // A build tree is not an installation: the module answers that it offers no update.
  EXPECT_EQ(t.run.exit_code, 1) << t.run.err;
  EXPECT_EQ(t.run.out.rfind("\"updates are not offered", 0), 0u) << t.run.out;
  EXPECT_EQ(t.objects.count(kUpdateModule), 1u) << joined(t.objects);
  EXPECT_EQ(matching(t.objects, kUpdaterLibraries).size(), kUpdaterLibraries.size()) << joined(t.objects);
  EXPECT_EQ(matching(t.objects, kWindowLibraries), std::vector<std::string>{}) << joined(t.objects);
}

TEST(LoadedLibraries, NoArgumentsStartTheWindowProgramWhichLoadsGtk) {
  TempDir home;
  // No display: the window program starts, loads its libraries and ends with its message.
  const std::map<std::string, std::string> no_display = {
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      {"GDK_BACKEND", "x11"},
      {"ASAN_OPTIONS", "detect_leaks=0"},
      // No session bus: a window running on the host's bus would be activated instead.
      {"DBUS_SESSION_BUS_ADDRESS", ""}};
  Traced t = traced_run(home, "window", std::vector<std::string>{}, no_display);
  EXPECT_EQ(t.run.exit_code, 1);
  EXPECT_NE(t.run.err.find("cannot open the display"), std::string::npos) << t.run.err;
  EXPECT_EQ(matching(t.objects, {"libgtk-3", "libgdk-3"}).size(), 2u) << joined(t.objects);
  EXPECT_FALSE(matching(t.objects, {"libwebkit2gtk"}).empty()) << joined(t.objects);
}

TEST(LoadedLibraries, ServeMapsNeitherUntilAnUpdateCommandOpensTheModule) {
  TempDir home;
  testing::ServeProcess serve(home_env(home));
  ASSERT_TRUE(serve.ok()) << serve.error();
  auto listed = serve.invoke("list_profiles", "{}");
  EXPECT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> before = mapped_objects(serve.pid());
  ASSERT_FALSE(matching(before, {"libc.so"}).empty()) << joined(before);
  // The serve program took over the process `lumenary serve` started as.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(serve.pid()) + "/exe").filename(), "lumenary-serve");
  EXPECT_FALSE(matching(before, {"libsoup-3"}).empty()) << joined(before);
  EXPECT_EQ(matching(before, kWindowLibraries), std::vector<std::string>{}) << joined(before);
  EXPECT_EQ(matching(before, kUpdaterLibraries), std::vector<std::string>{}) << joined(before);
  EXPECT_EQ(before.count(kUpdateModule), 0u) << joined(before);

  auto checked = serve.invoke("update_check", "{}");
  EXPECT_EQ(checked.status, 422) << checked.body;
  std::set<std::string> after = mapped_objects(serve.pid());
  EXPECT_EQ(after.count(kUpdateModule), 1u) << joined(after);
  EXPECT_EQ(matching(after, kUpdaterLibraries).size(), kUpdaterLibraries.size()) << joined(after);
  EXPECT_EQ(matching(after, kWindowLibraries), std::vector<std::string>{}) << joined(after);
  EXPECT_EQ(serve.stop(), std::optional<int>(0));
}

// A copy of the program in a tree of its own, whose module is missing, damaged or foreign: the
// update command fails with the reason; nothing crashes and the other commands work.
TEST(UpdateModule, AMissingOrForeignModuleIsACommandError) {
  TempDir tree;
  const char* cli = std::getenv("LUMENARY_CLI");
  ASSERT_NE(cli, nullptr);
  fs::create_directories(tree / "bin");
  fs::copy_file(cli, tree / "bin" / "lumenary");
  fs::path module = tree.path() / "lib" / "lumenary" / kUpdateModule;
  fs::create_directories(module.parent_path());
  // run_cli starts whatever LUMENARY_CLI names.
  testing::ScopedEnv copy("LUMENARY_CLI", (tree / "bin" / "lumenary").string());
  const std::string used = "the update module " + module.string() + " cannot be used: ";
  struct Case {
    std::string name;
    std::string source;  // empty: no module; else a file to copy, or "garbage"
    std::string message;
  };
  const Case cases[] = {
      {"missing", "",
       "the update module cannot be loaded: " + module.string() +
           ": cannot open shared object file: No such file or directory"},
      {"damaged", "garbage", "the update module cannot be loaded: " + module.string() + ": "},
      {"another library", FOREIGN_MODULE_0, used + "it has no entry lumenary_module_exports"},
      {"another contract", FOREIGN_MODULE_1,
       used + "it speaks version " + std::to_string(kModuleAbiVersion + 1) + ", the program " +
           std::to_string(kModuleAbiVersion)},
      {"another release", FOREIGN_MODULE_2,
       used + "it belongs to Lumenary 0.0.1, not " LUMENARY_TEST_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(module);
    if (c.source == "garbage")
      testing::write_text(module, "not a shared object\n");
    else if (!c.source.empty())
      fs::copy_file(c.source, module);
    TempDir home;
    auto env = home_env(home);
    auto checked = run_cli({"call", "update_check"}, env);
    EXPECT_EQ(checked.exit_code, 1) << checked.err;
    ASSERT_FALSE(checked.out.empty());
    std::string text = OJson::parse(checked.out).get<std::string>();
    EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
    auto prefs = run_cli({"call", "get_preferences"}, env);
    EXPECT_EQ(prefs.exit_code, 0) << prefs.err;
  }
}

}  // namespace
}  // namespace lumenary
