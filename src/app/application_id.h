// The desktop program's application id: its name on the session bus, its desktop entry and
// icons. Kept apart from the window's code so the command line can find a running window
// without linking GTK.
#pragma once

namespace lumenary {

inline constexpr const char* kApplicationId = "com.lumenary.desktop";
// Where GApplication exports org.freedesktop.Application for that id.
inline constexpr const char* kApplicationObjectPath = "/com/lumenary/desktop";

}  // namespace lumenary
