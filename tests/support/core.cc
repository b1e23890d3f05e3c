/*
 * Provides the test fixtures for running the core in-process: a shell that records under one mutex
 * whatever the core asks of it, a helper that writes a one-profile store file, and TestCore, which
 * points HOME and XDG_DATA_HOME at a temporary folder and brings the core up there. TestCore
 * derives its folders, paths and environment in member order during construction, so the
 * environment is set before open() or start() creates the AppCtx. close() or the destructor
 * destroys that context. Commands run in-process through dispatch via call() and ok(), or in a
 * child process via cli(), which uses env() so the child sees the same home.
 */
#include "support/core.h"

#include <gtest/gtest.h>

#include <variant>

#include "app/startup.h"

namespace lumenary::testing {

// Keeps both a flattened text line and the structured pair, so a test can check either the
// interleaved log or the payloads. Both are appended under one lock, so their order agrees across
// threads.
void RecordingShell::emit(std::string_view event, const OJson& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::string(event) + " " + dump_compact(payload));
  events_.emplace_back(std::string(event), payload);
}

void RecordingShell::refresh_tray_menu() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back("tray");
}

void RecordingShell::apply_global_shortcuts(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  shortcuts_.push_back(enabled);
}

// Records the prompt and folder, then returns whatever answer_folders_with last set. Until then
// answer_ is nullopt, which is the no-chooser default described in the header.
std::optional<Result<std::optional<std::string>>> RecordingShell::choose_folder(
    const std::string& prompt, const std::string& initial_folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  prompts_.push_back(prompt);
  initial_folders_.push_back(initial_folder);
  return answer_;
}

// The getters return copies taken under the lock, so a test can read them while command threads
// are still appending.
std::vector<std::string> RecordingShell::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::pair<std::string, OJson>> RecordingShell::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<bool> RecordingShell::shortcuts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return shortcuts_;
}

std::vector<std::string> RecordingShell::prompts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return prompts_;
}

std::vector<std::string> RecordingShell::initial_folders() {
  std::lock_guard<std::mutex> lock(mutex_);
  return initial_folders_;
}

// Resets the recordings but keeps answer_, so a configured folder answer survives between phases
// of a test.
void RecordingShell::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  events_.clear();
  shortcuts_.clear();
  prompts_.clear();
  initial_folders_.clear();
}

void RecordingShell::answer_folders_with(std::optional<Result<std::optional<std::string>>> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(answer);
}

// The serialized list holds only p, so this replaces whatever the file held. The returned Profile
// carries the generated id and timestamp for the test to compare against.
Profile write_one_profile(const fs::path& file, AppKind kind, const std::string& name,
                          const std::string& data_dir) {
  Profile p;
  p.id = Uuid::new_v4();
  p.app_kind = kind;
  p.name = name;
  p.data_dir = data_dir;
  p.created_at = Timestamp::now();
  write_text(file, serialize_profiles({p}));
  return p;
}

namespace {

// An empty sub maps to root itself instead of root/"" with its trailing separator. For example,
// HomeLayout{""} makes the temporary folder the home.
fs::path below(const fs::path& root, const std::string& sub) {
  return sub.empty() ? root : root / sub;
}

}  // namespace

// Initialization follows declaration order. platform and shell come first, then dir_, from which
// home_ and data_ are derived, then paths_ from those. Last come the ScopedEnv members, which
// receive nullopt for XDG_DATA_HOME when no data folder is laid out.
TestCore::TestCore(Platform platform_in, HomeLayout layout)
    : platform(std::move(platform_in)),
      home_(below(dir_.path(), layout.home)),
      data_(layout.data ? std::optional<fs::path>(below(dir_.path(), *layout.data)) : std::nullopt),
      paths_(StoragePaths::for_home(platform.flavor, home_, data_ ? data_->string() : std::string())),
      home_env_("HOME", home_.string()),
      data_env_("XDG_DATA_HOME", data_ ? std::optional<std::string>(data_->string()) : std::nullopt) {}

// The context is reset in the body, before any member is destroyed, so the core shuts down while
// the environment and temporary folder still exist.
TestCore::~TestCore() {
  close();
}

// Opens the store directly on the fixture's paths without start_core. A store error becomes an
// exception carrying its display text. A second call replaces ctx_ and destroys the earlier
// context.
AppCtx& TestCore::open(size_t command_threads) {
  auto store = ProfileStore::open(paths_);
  if (!store) throw std::runtime_error("cannot open the store: " + store.error().display());
  ctx_ = std::make_unique<AppCtx>(platform, std::move(store).value(), shell, command_threads);
  return *ctx_;
}

// start_core returns a variant. A string holds the start-up failure reason; otherwise the
// unique_ptr alternative holds the new context.
AppCtx& TestCore::start() {
  auto started = start_core(platform, shell);
  if (auto* why = std::get_if<std::string>(&started)) throw std::runtime_error("start-up failed: " + *why);
  ctx_ = std::move(std::get<std::unique_ptr<AppCtx>>(started));
  return *ctx_;
}

void TestCore::close() {
  ctx_.reset();
}

// Throws instead of dereferencing null, so call() and ok() fail loudly when neither open() nor
// start() has run.
AppCtx& TestCore::ctx() {
  if (!ctx_) throw std::logic_error("the core is not running: call open() or start() first");
  return *ctx_;
}

Reply TestCore::call(std::string_view command, const OJson& args) {
  return dispatch(ctx(), command, args);
}

// Uses EXPECT rather than ASSERT, so a failed command is reported with its body and message while
// the test goes on with r.value as returned.
OJson TestCore::ok(std::string_view command, const OJson& args) {
  Reply r = call(command, args);
  EXPECT_EQ(r.status, Reply::Status::Ok) << command << ": " << r.body() << r.message;
  return r.value;
}

// Starts from extra_env and then overwrites HOME and XDG_DATA_HOME, so extra_env cannot redirect
// them. XDG_DATA_HOME is added only when a data folder is laid out.
std::map<std::string, std::string> TestCore::env() const {
  std::map<std::string, std::string> e = extra_env;
  e["HOME"] = home_.string();
  if (data_) e["XDG_DATA_HOME"] = data_->string();
  return e;
}

// Runs the CLI as "call <command> <compact JSON>" with env(), so the child process works on the
// same home as the in-process core.
CliRun TestCore::cli(const std::string& command, const OJson& args) const {
  return run_cli({"call", command, dump_compact(args)}, env());
}

}  // namespace lumenary::testing
