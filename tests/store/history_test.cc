/*
 * Exercises the in-memory history log end to end. It checks the cap and ordering of entries, the
 * lowercase kind ids and the JSON shape of one entry, and the exact wording of every history_text
 * helper. It then runs list_history and clear_history through the dispatcher on a TestCore, and
 * runs the real CLI in a sandboxed home to show that nothing survives a process or reaches the
 * disk. Each test builds its own log, core or temp folder, so no state passes between them.
 */
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "store/history.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::run_cli;
using testing::TempDir;

// 201 appends into a log that keeps 200, so only the oldest entry, m1, is dropped, and list()
// returns the rest newest first.
TEST(History, KeepsTheNewest200NewestFirst) {
  HistoryLog log;
  for (int i = 1; i <= 201; ++i) {
    // Odd i gives Launched and even i gives Stopped, so the last entry listed (m2) must be
    // Stopped. Entry 201 alone has no profile name, which is why the front entry is checked
    // against nullopt.
    log.append(i % 2 ? HistoryKind::Launched : HistoryKind::Stopped,
               i == 201 ? std::nullopt : std::optional<std::string>("p" + std::to_string(i)),
               "m" + std::to_string(i));
  }
  auto entries = log.list();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().message, "m201");
  EXPECT_EQ(entries.front().profile_name, std::nullopt);
  EXPECT_EQ(entries.back().message, "m2");
  EXPECT_EQ(entries.back().kind, HistoryKind::Stopped);
  // GE rather than GT, because appends made in a tight loop may share a timestamp; only a step
  // backwards in time would fail.
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_GE(entries[i - 1].at, entries[i].at);
  log.clear();
  EXPECT_TRUE(log.list().empty());
}

TEST(History, EntryJsonAndKindIds) {
  const std::pair<HistoryKind, const char*> kinds[] = {
      {HistoryKind::Created, "created"},
      {HistoryKind::Renamed, "renamed"},
      {HistoryKind::ColorChanged, "colorchanged"},
      {HistoryKind::Deleted, "deleted"},
      {HistoryKind::Launched, "launched"},
      {HistoryKind::Stopped, "stopped"},
      {HistoryKind::LoginReset, "loginreset"},
      {HistoryKind::WrapperGenerated, "wrappergenerated"},
      {HistoryKind::OfficialOpened, "officialopened"},
      {HistoryKind::CachePurged, "cachepurged"},
      {HistoryKind::Error, "error"},
  };
  // Each id is the kind's name in lowercase with no separators, e.g. ColorChanged gives
  // "colorchanged".
  for (auto [kind, id] : kinds) EXPECT_EQ(history_kind_id(kind), id);

  // A fixed timestamp with milliseconds makes the serialized "at" exact; the expected string also
  // pins the key order at, kind, profileName, message.
  HistoryEntry e{*Timestamp::parse_rfc3339("2025-03-01T08:15:30.120Z"), HistoryKind::Renamed, "Work",
                 "renamed from A"};
  EXPECT_EQ(
      dump_compact(history_entry_json(e)),
      R"({"at":"2025-03-01T08:15:30.120Z","kind":"renamed","profileName":"Work","message":"renamed from A"})");
  e.profile_name.reset();
  // A missing profile name is kept as an explicit JSON null rather than an absent key.
  EXPECT_EQ(history_entry_json(e)["profileName"], nullptr);
}

TEST(History, MessageTexts) {
  // launched's second argument only matters when the first is true: (true, false) reads "via
  // launcher", while any call with false reads "directly".
  const std::pair<std::string, const char*> cases[] = {
      {history_text::created("Claude Code CLI", false), "created Claude Code CLI profile"},
      {history_text::created("Codex", true), "created Codex profile (imported default data)"},
      {history_text::renamed("Old"), "renamed from Old"},
      {history_text::color_changed("Purple"), "color set to Purple"},
      {history_text::deleted(false), "deleted"},
      {history_text::deleted(true), "deleted (data wiped)"},
      {history_text::launched(true), "launched via wrapper .app"},
      {history_text::launched(false), "launched directly"},
      {history_text::launched(true, false), "launched via launcher"},
      {history_text::launched(false, false), "launched directly"},
      {history_text::stopped(3), "stopped 3 process(es)"},
      {history_text::login_backed_up("/b/x"), "backed up to /b/x"},
      {history_text::login_cleared(), "cleared (no prior data)"},
      {history_text::wrapper_at("/w/A.app"), "wrapper at /w/A.app"},
      {history_text::wrappers_regenerated(2), "batch regenerated 2 wrapper(s)"},
      {history_text::official_opened("Claude Desktop"), "opened Claude Desktop"},
      {history_text::install_started("npm install -g x"), "started install: npm install -g x"},
      {history_text::cache_freed("1.2 MB"), "freed 1.2 MB"},
      {history_text::caches_batch_purged(4, "10 KB"), "batch purged 4 profile(s), freed 10 KB"},
      {history_text::cache_auto_purged("5 B"), "auto-purged 5 B after stop"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(History, Commands) {
  testing::TestCore core;
  AppCtx& ctx = core.open();
  ctx.history.append(HistoryKind::Created, "A", "first");
  ctx.history.append(HistoryKind::OfficialOpened, std::nullopt, "second");

  // Entries come back newest first, so index 0 holds the later "second" entry and index 1 the
  // earlier "created" one.
  Reply listed = dispatch(ctx, "list_history", OJson::object());
  ASSERT_EQ(listed.status, Reply::Status::Ok);
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0]["message"], "second");
  EXPECT_EQ(listed.value[0]["profileName"], nullptr);
  EXPECT_EQ(listed.value[1]["kind"], "created");
  EXPECT_TRUE(Timestamp::parse_rfc3339(listed.value[1]["at"].get<std::string>()).has_value());
  // The "at" text must parse back as RFC 3339 and end in 'Z', so it is written in UTC.
  EXPECT_EQ(listed.value[1]["at"].get<std::string>().back(), 'Z');

  Reply cleared = dispatch(ctx, "clear_history", OJson::object());
  ASSERT_EQ(cleared.status, Reply::Status::Ok);
  EXPECT_EQ(cleared.body(), "null");
  EXPECT_EQ(dispatch(ctx, "list_history", OJson::object()).body(), "[]");  // no entry for the clearing
}

// Runs two separate CLI processes with HOME and XDG_DATA_HOME inside the temp folder, so nothing
// outside the sandbox is read or written.
TEST(History, LivesOnlyInMemory) {
  TempDir dir;
  std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                            {"XDG_DATA_HOME", (dir / "data").string()}};
  // No history file: every process starts with an empty list.
  ASSERT_EQ(run_cli({"call", "update_preferences", R"({"preferences":{}})"}, env).exit_code, 0);
  // The first process changed preferences and so created its data folder; this second process
  // still lists an empty history.
  auto run = run_cli({"call", "list_history"}, env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[]\n");
  // Scans every path the CLI created for a name containing "history"; a match would mean the log
  // had been persisted.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find("history"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace lumenary
