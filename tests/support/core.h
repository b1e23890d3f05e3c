// The core in-process on a sandboxed home: the folder, its paths, the command context and a shell
// that records what commands asked of it, plus `lumenary call` runs on the same home.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_ctx.h"
#include "commands/dispatcher.h"
#include "support/sandbox.h"

namespace lumenary::testing {

// Records every event, tray refresh, shortcut change and folder prompt, from any thread. Its
// defaults answer like NullShell: no window, so no folder chooser of its own.
class RecordingShell : public ShellPort {
 public:
  void emit(std::string_view event, const OJson& payload) override;
  void refresh_tray_menu() override;
  void apply_global_shortcuts(bool enabled) override;
  std::optional<Result<std::optional<std::string>>> choose_folder(const std::string& prompt,
                                                                  const std::string& initial_folder) override;

  // Events as "NAME PAYLOAD" and tray refreshes as "tray", in the order they came.
  std::vector<std::string> lines();
  std::vector<std::pair<std::string, OJson>> events();
  std::vector<bool> shortcuts();
  std::vector<std::string> prompts();
  // The folder each prompt was to open in, empty for none.
  std::vector<std::string> initial_folders();
  void clear();
  // What choose_folder answers from now on.
  void answer_folders_with(std::optional<Result<std::optional<std::string>>> answer);

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, OJson>> events_;
  std::vector<bool> shortcuts_;
  std::vector<std::string> prompts_;
  std::vector<std::string> initial_folders_;
  std::optional<Result<std::optional<std::string>>> answer_;
};

// Writes `file` (a profiles.json) holding one profile, with a new id and created now, and returns it.
Profile write_one_profile(const fs::path& file, AppKind kind, const std::string& name,
                          const std::string& data_dir);

// Where the home and the data folder lie below the test's folder. An empty `home` is the folder
// itself; no `data` leaves XDG_DATA_HOME unset (the data then lives in home/.local/share).
struct HomeLayout {
  std::string home;
  std::optional<std::string> data = "data";
};

// A fresh folder whose home HOME and XDG_DATA_HOME name for the fixture's life. The core comes up
// with open() (the store opened on the paths) or start() (the front doors' start-up); files the
// core reads at start can be written before either.
class TestCore {
 public:
  explicit TestCore(Platform platform = Platform::linux_flavor(), HomeLayout layout = {});
  ~TestCore();
  TestCore(const TestCore&) = delete;
  TestCore& operator=(const TestCore&) = delete;

  AppCtx& open(size_t command_threads = AppCtx::kCommandThreads);
  AppCtx& start();
  // Ends the core; as in the program, queued commands run and background jobs finish first.
  void close();

  bool running() const { return ctx_ != nullptr; }
  AppCtx& ctx();
  const TempDir& dir() const { return dir_; }
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  const fs::path& home() const { return home_; }
  const StoragePaths& paths() const { return paths_; }

  Reply call(std::string_view command, const OJson& args = OJson::object());
  // A command that must succeed: its result (a failure fails the test).
  OJson ok(std::string_view command, const OJson& args = OJson::object());

  // HOME and XDG_DATA_HOME for child processes, with `extra_env` on top.
  std::map<std::string, std::string> env() const;
  CliRun cli(const std::string& command, const OJson& args = OJson::object()) const;

  Platform platform;
  RecordingShell shell;
  std::map<std::string, std::string> extra_env;

 private:
  TempDir dir_;
  fs::path home_;
  std::optional<fs::path> data_;
  StoragePaths paths_;
  ScopedEnv home_env_;
  ScopedEnv data_env_;
  std::unique_ptr<AppCtx> ctx_;
};

}  // namespace lumenary::testing
