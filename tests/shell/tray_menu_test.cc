// The tray menu's items and their order, and what each item does.
#include <gtest/gtest.h>

#include "shell/tray_menu.h"

namespace lumenary {
namespace {

// Profile P<n> of the given kind with a data folder named after it; a null launched_at leaves
// last_launched_at unset, which the menu treats as never launched.
Profile profile(int n, AppKind kind, std::optional<int64_t> launched_at) {
  Profile p;
  p.id = Uuid::new_v4();
  p.app_kind = kind;
  p.name = "P" + std::to_string(n);
  p.data_dir = "/data/" + p.name;
  p.created_at = Timestamp{1'700'000'000, 0};
  if (launched_at) p.last_launched_at = Timestamp{*launched_at, 0};
  return p;
}

// Titles only, so whole menus can be compared in order.
std::vector<std::string> titles(const std::vector<TrayItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.title);
  return out;
}

TEST(TrayMenu, TenProfilesMostRecentFirstThenNeverLaunchedInStoreOrder) {
  const AppKind kinds[] = {AppKind::Claude, AppKind::ClaudeCli, AppKind::Codex, AppKind::CodexCli};
  // Launch times by store position; P3 and P7 share a time, so they keep their store order.
  const std::optional<int64_t> launched[] = {std::nullopt, 500, std::nullopt, 900,          std::nullopt,
                                             std::nullopt, 100, 900,          std::nullopt, std::nullopt};
  std::vector<Profile> profiles;
  // Kinds cycle with i % 4, so P3 and P7 are Codex CLI, P1 is Claude CLI and P6 is Codex.
  for (int i = 0; i < 10; ++i) profiles.push_back(profile(i, kinds[i % 4], launched[i]));

  std::vector<TrayItem> items = tray_menu_items(profiles);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(titles(items), (std::vector<std::string>{"Show Lumenary", "Recently used", "Check for updates",
                                                     "Quit Lumenary"}));
  EXPECT_EQ(items[0].id, "tray-show");
  EXPECT_EQ(items[1].id, "tray-recent");
  EXPECT_EQ(items[1].kind, TrayItem::Kind::Submenu);
  EXPECT_EQ(items[2].id, "tray-check-updates");
  EXPECT_EQ(items[3].kind, TrayItem::Kind::Quit);

  // Launched profiles by time, latest first (P3 and P7 at 900, P1 at 500, P6 at 100), then the
  // never-launched ones in store order; the list stops at eight entries, leaving out P8 and P9.
  const std::vector<int> expected_order = {3, 7, 1, 6, 0, 2, 4, 5};
  const auto& recent = items[1].children;
  ASSERT_EQ(recent.size(), expected_order.size());
  for (size_t i = 0; i < recent.size(); ++i) {
    const Profile& p = profiles[static_cast<size_t>(expected_order[i])];
    EXPECT_EQ(recent[i].id, "tray-launch:" + p.id.to_string()) << i;
    EXPECT_EQ(recent[i].kind, TrayItem::Kind::Item);
    EXPECT_TRUE(recent[i].children.empty());
  }
  // Each title is the kind's label, a middle dot, then the profile name.
  EXPECT_EQ(titles(recent),
            (std::vector<std::string>{"Codex CLI \u00b7 P3", "Codex CLI \u00b7 P7", "Claude CLI \u00b7 P1",
                                      "Codex \u00b7 P6", "Claude \u00b7 P0", "Codex \u00b7 P2",
                                      "Claude \u00b7 P4", "Claude CLI \u00b7 P5"}));
}

TEST(TrayMenu, NoProfilesNoSubmenu) {
  // With no profiles the recent submenu is left out rather than shown empty.
  EXPECT_EQ(titles(tray_menu_items({})),
            (std::vector<std::string>{"Show Lumenary", "Check for updates", "Quit Lumenary"}));
}

TEST(TrayMenu, ChoicesShowTheWindowAndHandTheRestToThePage) {
  struct Case {
    std::string id;
    bool show;
    bool emit;
    std::string payload;
  };
  // Every recognised id shows the window; only those that hand work to the page emit, and
  // tray-show carries a null payload.
  const Case cases[] = {
      {"tray-show", true, false, "null"},
      {"tray-check-updates", true, true, R"({"kind":"check-updates","payload":null})"},
      {"tray-launch:0b7f4c2e-1111-4222-8333-444455556666", true, true,
       R"({"kind":"launch-profile","payload":"0b7f4c2e-1111-4222-8333-444455556666"})"},
      {"tray-launch:", true, true, R"({"kind":"launch-profile","payload":""})"},
      {"tray-show-extra", false, false, "null"},
      {"Tray-show", false, false, "null"},
      {"", false, false, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Ids must match exactly: a suffix, another case or an empty id gives neither a shown window
    // nor an event, while whatever follows "tray-launch:", even nothing, becomes the payload.
    TrayChoice choice = tray_choice(c.id);
    EXPECT_EQ(choice.show_window, c.show);
    EXPECT_EQ(choice.emit, c.emit);
    EXPECT_EQ(dump_compact(choice.payload), c.payload);
  }
}

}  // namespace
}  // namespace lumenary
