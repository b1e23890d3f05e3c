// A second `lumenary` with no arguments while the window runs: hand the start to that window.
#pragma once

namespace lumenary {

// Asks the session bus whether the desktop program's application id has an owner and, if so,
// activates it as GApplication's own remote activation does (startup-notification and
// activation tokens from the environment in the platform data), so the running window presents
// itself. True when the running program took the activation; false on no bus, no owner or any
// error, where starting the desktop program is still right. Bounded in time.
bool activate_running_desktop();

}  // namespace lumenary
