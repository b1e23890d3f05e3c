/*
 * Tests the helpers that hand addresses and paths to the desktop. check_web_address gates what
 * open_external may launch, while file_uri and show_items_argv build the file-manager ShowItems
 * request. reveal_path either asks gdbus to show an item or falls back to xdg-open on the
 * containing folder. Each test points a Platform's tool paths, or PATH, at fake tools in a TempDir
 * that log their words, then reads the logs back. Detached launches are awaited with
 * wait_for_calls or wait_until rather than assumed done.
 */
#include "system_ui/desktop_open.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::fake_tool;
using testing::recorded_calls;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_for_calls;
using testing::wait_until;
using Calls = std::vector<std::vector<std::string>>;

// Passed to reveal_path as its runner; it calls the job on this thread, so anything the job starts
// has been started before reveal_path returns.
void inline_runner(std::function<void()> job) {
  job();
}

// Upper-case schemes pass, but a scheme with nothing after it, an empty authority, a bare
// "mailto:", option-like words and embedded space or newline are all refused.
TEST(DesktopOpen, OnlyWebAddressesAreOpened) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://claude.ai/download", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM/a?b=c#d", true},
      {"mailto:someone@example.com", true},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"/Applications/Calculator.app", false},
      {"", false},
      {"javascript:alert(1)", false},
      {"vscode://file/x", false},
      {"x-apple.systempreferences:com.apple.preference", false},
      {"https:", false},
      {"https:foo", false},
      {"https:///etc/passwd", false},
      {"mailto:", false},
      {"-a Terminal", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--args", false},
  };
  for (const auto& c : cases) {
    Status st = check_web_address(c.url);
    EXPECT_EQ(st.ok(), c.accepted) << c.url;
    if (!c.accepted) {
      // Every refusal uses one message that quotes the input verbatim, so the empty case reads
      // refusing to open "".
      EXPECT_EQ(st.error().display(), "refusing to open \"" + std::string(c.url) +
                                          "\": only web addresses (http, https, mailto) can be opened");
    }
  }
}

TEST(DesktopOpen, FileUrisEscapeEverythingButPlainBytes) {
  // Space becomes %20, the quote %27, the backslash %5C, and ü's two UTF-8 bytes C3 BC become
  // %C3%BC, while "/", "~", ".", "-" and "_" stay as they are.
  EXPECT_EQ(file_uri("/a b/c'd/e\\f/ü~x.-_"), "file:///a%20b/c%27d/e%5Cf/%C3%BC~x.-_");
  // Of the thirteen words, index 10 names the D-Bus method and index 11 is a one-element string
  // array holding the escaped URI.
  auto argv = show_items_argv("/usr/bin/gdbus", "/home/u/it's here");
  ASSERT_EQ(argv.size(), 13u);
  EXPECT_EQ(argv[11], "['file:///home/u/it%27s%20here']");
  EXPECT_EQ(argv[10], "org.freedesktop.FileManager1.ShowItems");
}

TEST(DesktopOpen, MacOsUsesOpenWithSeparateWords) {
  TempDir t;
  Platform mac = Platform::macos();
  mac.tools.open = fake_tool(t.path(), "open", t / "open.log").string();

  // The path need not exist. The expected log shows it arrives after -R as one word, and "-a" is
  // turned into "./-a" so open cannot read it as an option.
  ASSERT_TRUE(reveal_path(mac, "/no/such path/it's", inline_runner).ok());
  ASSERT_TRUE(open_external(mac, "https://chatgpt.com/codex").ok());
  EXPECT_FALSE(open_external(mac, "/System/Applications/Calculator.app").ok());
  ASSERT_TRUE(reveal_path(mac, "-a", inline_runner).ok());
  // Three calls: the refused Calculator.app address never reaches the tool.
  Calls calls = wait_for_calls(t / "open.log", 3);
  ASSERT_EQ(calls.size(), 3u);
  // Detached children may finish in any order.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{{"-R", "./-a"}, {"-R", "/no/such path/it's"}, {"https://chatgpt.com/codex"}}));

  // With open pointing at a missing file, the failed launch comes back as an io error carrying the
  // OS text for ENOENT.
  mac.tools.open = (t / "missing-open").string();
  Status st = reveal_path(mac, "/tmp", inline_runner);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "io error: No such file or directory (os error 2)");
}

// There are three cases: ShowItems succeeds, gdbus exits 1, or gdbus is absent. Only the first one
// skips the xdg-open fallback.
TEST(DesktopOpen, LinuxRevealAsksTheFileManagerThenFallsBackToTheFolder) {
  struct Case {
    int gdbus_exit;
    bool gdbus_present;
  } cases[] = {{0, true}, {1, true}, {0, false}};
  for (const auto& c : cases) {
    TempDir t;
    fs::create_directories(t / "bin");
    fs::create_directories(t / "data/sub");
    // gdbus is found through PATH, set to bin below, while xdg-open is given to the Platform by
    // its path.
    if (c.gdbus_present) fake_tool(t / "bin", "gdbus", t / "gdbus.log", "", c.gdbus_exit);
    Platform linux_platform = Platform::linux_flavor();
    const fs::path xdg_open = fake_tool(t / "bin", "xdg-open", t / "xdg.log");
    linux_platform.tools.xdg_open = xdg_open.string();
    ScopedEnv path("PATH", (t / "bin").string());

    // The target does not exist, and the fallback is expected to open its parent, t/data/sub.
    fs::path target = t / "data/sub/missing file";
    ASSERT_TRUE(reveal_path(linux_platform, target.string(), inline_runner).ok());
    if (c.gdbus_present) {
      Calls gdbus = recorded_calls(t / "gdbus.log");
      ASSERT_EQ(gdbus.size(), 1u);
      // The first word is the program ("x" here). Dropping it leaves exactly the words the fake
      // gdbus logs.
      std::vector<std::string> want = show_items_argv("x", target);
      want.erase(want.begin());
      EXPECT_EQ(gdbus[0], want);
    }
    // With the job run inline, any fallback was started (and had begun running the fake) before
    // reveal_path returned; once no fake xdg-open runs, its record is whole or there is none. The
    // cases that fall back show the wait sees a record.
    ASSERT_TRUE(wait_until([&] { return testing::pids_mentioning(xdg_open.string()).empty(); }));
    // Only a successful ShowItems leaves no xdg-open record at all.
    if (c.gdbus_present && c.gdbus_exit == 0) {
      EXPECT_FALSE(fs::exists(t / "xdg.log"));
    } else {
      EXPECT_EQ(recorded_calls(t / "xdg.log"), (Calls{{(t / "data/sub").string()}}));
    }
  }
}

// No file manager answers (xdg-open missing, or failing, and no ShowItems): the user gets an
// error that names the folder, and the folder on the clipboard where a clipboard tool runs.
TEST(DesktopOpen, LinuxWithoutAFileManagerNamesThePath) {
  struct Case {
    std::string label;
    std::optional<int> xdg_open_exit;  // none: not installed
    bool gdbus_fails;
    bool clipboard;  // a fake xclip and a DISPLAY
  } cases[] = {
      {"no xdg-open", std::nullopt, false, false},
      {"xdg-open finds no handler", 3, false, false},
      {"no file manager on the bus, xdg-open fails", 4, true, false},
      {"no xdg-open, a clipboard", std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    fs::create_directories(t / "bin");
    fs::create_directories(t / "data it's");
    Platform linux_platform = Platform::linux_flavor();
    // With no exit code, xdg_open names a file that was never written, standing for "not
    // installed".
    if (c.xdg_open_exit) {
      linux_platform.tools.xdg_open =
          fake_tool(t / "bin", "xdg-open", t / "xdg.log", "", *c.xdg_open_exit).string();
    } else {
      linux_platform.tools.xdg_open = (t / "bin" / "no-xdg-open").string();
    }
    // In every other case gdbus is not on PATH at all.
    if (c.gdbus_fails) fake_tool(t / "bin", "gdbus", t / "gdbus.log", "", 1);
    const fs::path clip = t / "clipboard.txt";
    if (c.clipboard) {
      // The fake xclip writes stdin to a .new file and renames it, so the clipboard file only ever
      // appears whole to wait_for_file.
      testing::write_script(t / "bin" / "xclip", "/bin/cat > '" + clip.string() + ".new'\n/bin/mv '" +
                                                     clip.string() + ".new' '" + clip.string() + "'\n");
    }
    ScopedEnv path("PATH", (t / "bin").string());
    // DISPLAY is set only in the clipboard case and WAYLAND_DISPLAY is unset in all cases, so the
    // clipboard copy is expected only where DISPLAY is set.
    ScopedEnv display("DISPLAY", c.clipboard ? std::optional<std::string>(":99") : std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);

    const std::string folder = (t / "data it's").string();
    Status st = reveal_path(linux_platform, folder, inline_runner);
    ASSERT_FALSE(st.ok());
    std::string text = "no file manager could open " + folder + ": install xdg-utils and a file manager";
    if (c.clipboard) text += " (the path is copied to the clipboard)";
    EXPECT_EQ(st.error().display(), text);
    if (c.xdg_open_exit) {
      // xdg-open is handed t.path(), the parent of "data it's", while the error text names the
      // folder itself.
      EXPECT_EQ(recorded_calls(t / "xdg.log"), (Calls{{t.path().string()}}));
    }
    if (c.clipboard) {
      ASSERT_TRUE(testing::wait_for_file(clip));
      EXPECT_EQ(testing::read_text(clip), folder);
    }
  }
}

// Covers open_external on Linux through a configured xdg-open, and through a default Platform that
// must find xdg-open on PATH.
TEST(DesktopOpen, LinuxOpensAddressesWithXdgOpen) {
  TempDir t;
  Platform linux_platform = Platform::linux_flavor();
  linux_platform.tools.xdg_open = fake_tool(t.path(), "xdg-open", t / "xdg.log").string();
  ASSERT_TRUE(open_external(linux_platform, "https://claude.ai/download").ok());
  Status refused = open_external(linux_platform, "file:///bin/sh");
  EXPECT_FALSE(refused.ok());
  // Only the accepted address is recorded; the refused file: URI is never launched.
  EXPECT_EQ(wait_for_calls(t / "xdg.log"), (Calls{{"https://claude.ai/download"}}));

  Platform bare = Platform::linux_flavor();
  // PATH names a folder that does not exist, so the lookup finds nothing and the error says so.
  ScopedEnv path("PATH", (t / "empty").string());
  Status st = open_external(bare, "https://claude.ai/download");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "io error: xdg-open not found on PATH");
}

}  // namespace
}  // namespace lumenary
