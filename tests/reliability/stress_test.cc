// Several `lumenary call` processes, several threads of one process and several clients of one
// `lumenary serve` change one home at the same time. Afterwards every profile that was created
// and not deleted is there exactly once, under its last name, and the files parse.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "commands/dispatcher.h"
#include "process/runner.h"
#include "store/profile.h"
#include "support/core.h"
#include "support/sandbox.h"
#include "support/serve_process.h"

namespace lumenary {
namespace {

using testing::TempDir;

struct Expectation {
  std::mutex mutex;
  std::map<std::string, std::string> live;  // id -> name
  std::set<std::string> deleted;
};

const char* const kKinds[] = {"claude", "claude-cli", "codex", "codex-cli"};

// One actor's random mix: create, rename its own, recolour, reorder, list, delete its own,
// preferences. `call` runs one command and returns its status and result text.
template <typename Call>
void act(const std::string& who, int ops, uint64_t seed, Call call, Expectation& expect) {
  std::mt19937_64 gen(seed);
  std::vector<std::pair<std::string, std::string>> mine;  // id, name
  for (int i = 0; i < ops; ++i) {
    int pick = static_cast<int>(gen() % 10);
    if (mine.empty() || pick < 3) {
      std::string name = who + "-" + std::to_string(i);
      std::string kind = kKinds[gen() % 4];
      auto [ok, out] = call("create_profile", R"({"args":{"appKind":")" + kind + R"(","name":")" + name +
                                                  R"(","color":"blue"}})");
      ASSERT_TRUE(ok) << who << " create: " << out;
      std::optional<OJson> created = parse_json(std::string(out), nullptr);
      ASSERT_TRUE(created);
      const OJson& made = *created;
      std::string id = made.at("id").get<std::string>();
      mine.emplace_back(id, name);
      std::lock_guard<std::mutex> lock(expect.mutex);
      expect.live[id] = name;
    } else if (pick < 5) {
      auto& [id, name] = mine[gen() % mine.size()];
      std::string renamed = who + "-r" + std::to_string(i);
      auto [ok, out] = call("rename_profile", R"({"id":")" + id + R"(","name":")" + renamed + R"("})");
      ASSERT_TRUE(ok) << who << " rename: " << out;
      name = renamed;
      std::lock_guard<std::mutex> lock(expect.mutex);
      expect.live[id] = renamed;
    } else if (pick == 5) {
      auto& [id, name] = mine[gen() % mine.size()];
      auto [ok, out] = call("update_profile_color", R"({"id":")" + id + R"(","color":"green"})");
      ASSERT_TRUE(ok) << who << " colour: " << out;
    } else if (pick == 6) {
      size_t at = gen() % mine.size();
      std::string id = mine[at].first;
      auto [ok, out] = call("delete_profile", R"({"id":")" + id + R"(","wipeData":true})");
      ASSERT_TRUE(ok) << who << " delete: " << out;
      mine.erase(mine.begin() + static_cast<long>(at));
      std::lock_guard<std::mutex> lock(expect.mutex);
      expect.live.erase(id);
      expect.deleted.insert(id);
    } else if (pick == 7) {
      auto [ok, out] = call("reorder_profiles", R"({"kind":"codex","orderedIds":[]})");
      ASSERT_TRUE(ok) << who << " reorder: " << out;
    } else if (pick == 8) {
      auto [ok, out] = call("update_preferences", std::string(R"({"preferences":{"theme":")") +
                                                      (gen() % 2 ? "dark" : "light") + R"("}})");
      ASSERT_TRUE(ok) << who << " preferences: " << out;
    } else {
      auto [ok, out] = call("list_profiles", "{}");
      ASSERT_TRUE(ok) << who << " list: " << out;
      ASSERT_TRUE(parse_json(std::string(out), nullptr)) << out;
    }
  }
}

// The profiles a list_profiles answer holds, id -> name; a duplicated id fails the test.
std::map<std::string, std::string> listed_names(const std::string& answer, const std::string& who) {
  std::map<std::string, std::string> found;
  auto doc = parse_json(answer, nullptr);
  EXPECT_TRUE(doc && doc->is_array()) << who << ": " << answer;
  if (!doc || !doc->is_array()) return found;
  for (const auto& p : *doc) {
    std::string id = p["id"].get<std::string>();
    EXPECT_EQ(found.count(id), 0u) << who << ": duplicated " << id;
    found[id] = p["name"].get<std::string>();
  }
  return found;
}

TEST(Stress, ProcessesAndThreadsNeverLoseOrDuplicateAProfile) {
  testing::TestCore core;
  const TempDir& home = core.dir();
  const std::map<std::string, std::string> env = core.env();
  Expectation expect;

  // The bridge runs in its own process on the same home, as it would beside the window.
  testing::ServeProcess serve(env);
  ASSERT_TRUE(serve.ok()) << serve.error();

  // The in-process actors share one core, as the window and the HTTP bridge do.
  AppCtx& ctx = core.open();
  auto in_process = [&ctx](const std::string& name, const std::string& args) {
    Reply r = dispatch(ctx, name, *parse_json(args, nullptr));
    return std::pair<bool, std::string>(r.status == Reply::Status::Ok, r.body());
  };
  auto by_cli = [&env](const std::string& name, const std::string& args) {
    auto run = testing::run_cli({"call", name, args}, env);
    std::string out = run.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return std::pair<bool, std::string>(run.exit_code == 0, out + run.err);
  };
  // 200 carries exactly what `lumenary call` prints; anything else is a failure with its text.
  auto by_http = [&serve](const std::string& name, const std::string& args) {
    auto reply = serve.invoke(name, args);
    std::string body = reply.body;
    if (reply.status == 200 && !body.empty() && body.back() == '\n') body.pop_back();
    if (reply.status != 200) body = "HTTP " + std::to_string(reply.status) + " " + reply.error + body;
    return std::pair<bool, std::string>(reply.status == 200, body);
  };

  std::vector<std::thread> actors;
  for (int t = 0; t < 4; ++t)
    actors.emplace_back([&, t] {
      act("thread" + std::to_string(t), 150, 100 + static_cast<uint64_t>(t), in_process, expect);
    });
  for (int p = 0; p < 3; ++p)
    actors.emplace_back(
        [&, p] { act("cli" + std::to_string(p), 25, 200 + static_cast<uint64_t>(p), by_cli, expect); });
  for (int h = 0; h < 3; ++h)
    actors.emplace_back(
        [&, h] { act("http" + std::to_string(h), 60, 300 + static_cast<uint64_t>(h), by_http, expect); });
  for (auto& a : actors) a.join();
  ctx.pool.wait_idle();

  auto listed = testing::run_cli({"call", "list_profiles"}, env);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::map<std::string, std::string> found = listed_names(listed.out, "call");
  EXPECT_EQ(found, expect.live);
  for (const auto& id : expect.deleted) EXPECT_EQ(found.count(id), 0u) << "deleted profile came back: " << id;
  // The long-lived bridge sees the same list as a fresh process, not one it kept from earlier.
  auto over_http = serve.invoke("list_profiles", "{}");
  ASSERT_EQ(over_http.status, 200) << over_http.error << over_http.body;
  EXPECT_EQ(listed_names(over_http.body, "serve"), expect.live);
  auto text = testing::read_text(home / "data" / "Lumenary" / "profiles.json");
  EXPECT_TRUE(parse_profiles_text(text)) << text;
  auto prefs = parse_json(testing::read_text(home / "data" / "Lumenary" / "preferences.json"), nullptr);
  EXPECT_TRUE(prefs && prefs->is_object());
  // Nothing is left running in it: SIGTERM ends it with status 0.
  EXPECT_EQ(serve.stop(), 0);
}

// SIGKILL at spread-out moments while commands save: both files always parse and hold either
// the content before or after the interrupted save.
TEST(Stress, KilledSavesLeaveTheOldOrTheNewFile) {
  TempDir home;
  const std::map<std::string, std::string> env = testing::home_env(home);
  auto created = testing::run_cli(
      {"call", "create_profile", R"({"args":{"appKind":"codex","name":"n0","color":"blue"}})"}, env);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  std::string id = (*parse_json(created.out, nullptr))["id"].get<std::string>();
  fs::path profiles = home / "data" / "Lumenary" / "profiles.json";
  fs::path prefs = home / "data" / "Lumenary" / "preferences.json";
  ASSERT_EQ(
      testing::run_cli({"call", "update_preferences", R"({"preferences":{"theme":"dark"}})"}, env).exit_code,
      0);

  std::vector<std::string> argv_env;
  for (const auto& [k, v] : env) argv_env.push_back(k + "=" + v);
  const char* cli = std::getenv("LUMENARY_CLI");
  ASSERT_NE(cli, nullptr);
  auto start_child = [&](const std::string& command, const std::string& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& e : argv_env) ::putenv(const_cast<char*>(e.c_str()));
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(cli, cli, "call", command.c_str(), args.c_str(), nullptr);
      ::_exit(127);
    }
    return pid;
  };
  // How long one save takes, to spread the kills over it.
  auto t0 = std::chrono::steady_clock::now();
  pid_t probe = start_child("rename_profile", R"({"id":")" + id + R"(","name":"probe"})");
  ::waitpid(probe, nullptr, 0);
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  std::string name = "probe";
  std::string theme = "dark";
  const int runs = 500;
  for (int i = 0; i < runs; ++i) {
    bool on_prefs = i % 2 == 1;
    std::string next_name = "n" + std::to_string(i);
    std::string next_theme = theme == "dark" ? "light" : "dark";
    pid_t pid =
        on_prefs ? start_child("update_preferences", R"({"preferences":{"theme":")" + next_theme + R"("}})")
                 : start_child("rename_profile", R"({"id":")" + id + R"(","name":")" + next_name + R"("})");
    std::this_thread::sleep_for(full * (i % 50) / 45);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    auto list = parse_profiles_text(testing::read_text(profiles));
    ASSERT_TRUE(list) << "run " << i << ": profiles.json does not parse";
    ASSERT_EQ(list->size(), 1u);
    std::string now_name = (*list)[0].name;
    ASSERT_TRUE(now_name == name || now_name == next_name) << "run " << i << ": " << now_name;
    name = now_name;
    auto p = parse_json(testing::read_text(prefs), nullptr);
    ASSERT_TRUE(p && p->is_object()) << "run " << i << ": preferences.json does not parse";
    std::string now_theme = (*p)["theme"].get<std::string>();
    ASSERT_TRUE(now_theme == theme || now_theme == next_theme) << "run " << i << ": " << now_theme;
    theme = now_theme;
  }
}

}  // namespace
}  // namespace lumenary
