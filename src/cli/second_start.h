// A second `lumenary` with no arguments while the window runs: hand the start to that window.
#pragma once

namespace lumenary {

// Calls org.freedesktop.Application.Activate on the desktop program's application id, without
// auto-start, so the bus refuses it when nobody owns the name; the platform data is what
// GApplication's own remote activation sends (the folder, and the startup-notification and
// activation tokens from the environment), so the running window presents itself. True when the running
// program took the activation; false on no bus, no owner or any error, where starting the desktop program is
// still right. Bounded in time.
bool activate_running_desktop();

}  // namespace lumenary
