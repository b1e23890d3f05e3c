// The window's menu, the texts of what it opens, the tray's tooltip and icon, and which way the
// global shortcuts go.
#include <gtest/gtest.h>

#include "shell/program_icon.h"
#include "shell/shortcuts.h"
#include "shell/tray_menu.h"
#include "shell/window_menu.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Reads a string attribute of one item; an absent attribute or one of another type gives "", and
// the GLib copy is freed once it has been copied out.
std::string menu_attribute(GMenuModel* model, int index, const char* name) {
  char* value = nullptr;
  if (!g_menu_model_get_item_attribute(model, index, name, "s", &value)) return "";
  std::string out = value;
  g_free(value);
  return out;
}

TEST(WindowMenu, ItemsNameTheApplicationsActionsInOrder) {
  GMenu* menu = build_window_menu();
  GMenuModel* model = G_MENU_MODEL(menu);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i)
    items.emplace_back(menu_attribute(model, i, G_MENU_ATTRIBUTE_LABEL),
                       menu_attribute(model, i, G_MENU_ATTRIBUTE_ACTION));
  // The menu is released as soon as its pairs are copied, before anything is checked.
  g_object_unref(menu);
  EXPECT_EQ(items,
            (std::vector<std::pair<std::string, std::string>>{{"Check for updates", "app.check-updates"},
                                                              {"About Lumenary", "app.about"},
                                                              {"Keyboard shortcuts", "app.shortcuts"},
                                                              {"Quit", "app.quit"}}));
  // Ctrl+Q quits wherever the focus is in the window.
  EXPECT_STREQ(kWindowMenu.back().accelerator, "<Primary>q");
}

TEST(WindowMenu, AboutNamesTheVersionTheLicenceAndTheDataFolder) {
  // The checks look for substrings, so the texts may carry more around the licence phrase and the
  // data folder path, which is shown as given.
  AboutText text = about_text("1.1.5", "/home/someone/.local/share/Lumenary");
  EXPECT_EQ(text.version, "1.1.5");
  EXPECT_NE(text.licence.find("Proprietary licence"), std::string::npos) << text.licence;
  EXPECT_NE(text.comments.find("Data folder: /home/someone/.local/share/Lumenary"), std::string::npos)
      << text.comments;
}

TEST(WindowMenu, ShortcutLinesShowTheKeysAsBoundOrWhyNot) {
  struct Case {
    std::string name;
    GlobalShortcutsState state;
    // For toggle-app, then launch-last: the accelerator drawn as keys, and the note beside it.
    std::vector<std::pair<std::string, std::string>> global;
  };
  // Each state is the backend name, its bindings as action and keys, and an optional reason the
  // shortcuts are unavailable.
  GlobalShortcutsState x11{
      "x11", {{"toggle-app", "Super+Shift+P"}, {"launch-last", "Super+Shift+L"}}, std::nullopt};
  GlobalShortcutsState portal{"portal", {{"launch-last", "Ctrl+Alt+L"}}, kShortcutsNoKeys};
  GlobalShortcutsState off{"x11", {}, kShortcutsTurnedOff};
  // X11 keys are redrawn in accelerator form, e.g. Super+Shift+P becomes <Super><Shift>P with no
  // note; on the portal the keys stay as text in the note, an action without a binding shows "not
  // bound: " and the reason, and turned-off shortcuts mark both actions that way.
  const Case cases[] = {
      {"x11, both grabbed", x11, {{"<Super><Shift>P", ""}, {"<Super><Shift>L", ""}}},
      {"portal, one assigned",
       portal,
       {{"", std::string("not bound: ") + kShortcutsNoKeys}, {"", "Ctrl+Alt+L"}}},
      {"turned off",
       off,
       {{"", std::string("not bound: ") + kShortcutsTurnedOff},
        {"", std::string("not bound: ") + kShortcutsTurnedOff}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShortcutLine> lines = shortcut_lines(c.state);
    std::vector<std::pair<std::string, std::string>> window;
    std::vector<std::pair<std::string, std::string>> global;
    for (const ShortcutLine& line : lines) {
      // Lines fall in two groups; any line outside Window must belong to the desktop group.
      if (line.group == "Window") {
        window.emplace_back(line.title, line.accelerator);
      } else {
        EXPECT_EQ(line.group, "Anywhere on the desktop");
        global.emplace_back(line.accelerator, line.note);
      }
    }
    // The five window lines do not depend on the shortcuts state.
    EXPECT_EQ(window,
              (std::vector<std::pair<std::string, std::string>>{{"New profile", "<Primary>n"},
                                                                {"Settings", "<Primary>comma"},
                                                                {"Refresh", "<Primary>r"},
                                                                {"Keyboard shortcuts", "<Primary>question"},
                                                                {"Quit", "<Primary>q"}}));
    EXPECT_EQ(global, c.global);
  }
}

TEST(GlobalShortcutsState, HasTheShapeThePageReads) {
  GlobalShortcutsState bound{"portal", {{"toggle-app", "Logo+Shift+P"}}, std::nullopt};
  // Bindings keep their list order, and a missing reason is written as null rather than left out.
  EXPECT_EQ(
      dump_compact(bound.to_json()),
      R"({"backend":"portal","bindings":[{"action":"toggle-app","keys":"Logo+Shift+P"}],"unavailableReason":null})");
  GlobalShortcutsState none{"none", {}, "no X11 display"};
  EXPECT_EQ(dump_compact(none.to_json()),
            R"({"backend":"none","bindings":[],"unavailableReason":"no X11 display"})");
}

TEST(GlobalShortcuts, BackendFollowsTheDisplayUnlessThePortalIsAskedFor) {
  struct Case {
    const char* display;
    const char* forced;
    ShortcutBackend expected;
  };
  // Only an exact "portal" forces the portal; any other forced value, like x11-please, leaves the
  // choice to the display, and a display that is neither X11 nor Wayland, or none at all, gives no
  // backend.
  const Case cases[] = {
      {"GdkX11Display", "", ShortcutBackend::X11},
      {"GdkWaylandDisplay", "", ShortcutBackend::Portal},
      {"GdkX11Display", "portal", ShortcutBackend::Portal},
      {"GdkBroadwayDisplay", "", ShortcutBackend::None},
      {"", "", ShortcutBackend::None},
      {"GdkX11Display", "x11-please", ShortcutBackend::X11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.display) + " / " + c.forced);
    EXPECT_EQ(pick_shortcut_backend(c.display, c.forced), c.expected);
  }
}

TEST(TrayIcon, TooltipCountsTheRunningProfiles) {
  // Zero reads "no profile", one takes the singular and larger counts the plural.
  EXPECT_EQ(tray_tooltip(0), "Lumenary \u2014 no profile running");
  EXPECT_EQ(tray_tooltip(1), "Lumenary \u2014 1 profile running");
  EXPECT_EQ(tray_tooltip(3), "Lumenary \u2014 3 profiles running");
}

TEST(TrayIcon, SymbolicIconInstalledBesideTheProgramElseTheBuildTree) {
  TempDir dir;
  const fs::path below = fs::path("hicolor") / "symbolic" / "apps" / "com.lumenary.desktop-symbolic.svg";
  const fs::path program = dir / "prefix" / "bin" / "lumenary";
  // The installed icon is looked for under share/icons beside the program's bin folder:
  // prefix/bin/lumenary leads to prefix/share/icons/hicolor/symbolic/apps/.
  const fs::path installed = dir / "prefix" / "share" / "icons" / below;
  const fs::path build_tree = dir / "build" / "icons";
  // Neither file exists yet, so there is no icon.
  EXPECT_EQ(tray_icon_file_for(program, build_tree), std::nullopt);
  testing::write_text(build_tree / below, "<svg/>");
  EXPECT_EQ(tray_icon_file_for(program, build_tree), build_tree / below);
  testing::write_text(installed, "<svg/>");
  // Once both exist the installed copy wins.
  EXPECT_EQ(tray_icon_file_for(program, build_tree), installed);
  // An empty program path skips the installed lookup and uses only the build tree.
  EXPECT_EQ(tray_icon_file_for("", build_tree), build_tree / below);
}

}  // namespace
}  // namespace lumenary
