// The desktop program: one window showing the page, the tray, the global shortcuts.
#pragma once

namespace lumenary {

struct DesktopOptions {
  // Lets a WebDriver session drive the window's web view. Off unless the program is started
  // for that; never on in normal use.
  bool automation = false;
};

// Opens the store and runs the desktop program until the user quits; the exit status. A second
// start while one runs brings that one's window forward and returns 0.
int run_desktop_program(const DesktopOptions& options);

}  // namespace lumenary
