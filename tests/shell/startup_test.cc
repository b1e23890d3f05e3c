// The desktop program's start-up failures: each ends the process with its message, no window.
#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::run_cli;
using testing::TempDir;

TEST(DesktopStartup, FailuresEndTheProcessWithTheirMessage) {
  struct Case {
    std::string name;
    std::string profiles_json;  // empty: no file
    std::string message;
  };
  const Case cases[] = {
      {"damaged store", "[{\"id\": ", "failed to initialize Lumenary profile store: serialization error: "},
      {"no display", "", "failed to run Lumenary desktop shell: cannot open the display"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.profiles_json.empty())
      testing::write_text(dir / "xdg" / "Lumenary" / "profiles.json", c.profiles_json);
    // No display of any kind; GTK's own allocations on its failed start are not the program's.
    auto run = run_cli({}, {{"HOME", dir.path().string()},
                            {"XDG_DATA_HOME", (dir / "xdg").string()},
                            {"DISPLAY", ""},
                            {"WAYLAND_DISPLAY", ""},
                            {"GDK_BACKEND", "x11"},
                            {"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    if (!c.profiles_json.empty()) {
      EXPECT_EQ(testing::read_text(dir / "xdg" / "Lumenary" / "profiles.json"), c.profiles_json);
    }
  }
}

}  // namespace
}  // namespace lumenary
