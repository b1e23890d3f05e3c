// Timestamps of the window's start-up steps on stderr, when LUMENARY_TRACE_STARTUP=1.
#pragma once

namespace lumenary {

// Whether the trace is on (read once).
bool startup_trace_enabled();

// "[lumenary] startup +12.3 ms STEP": milliseconds since the program was started (exec). Does
// nothing when the trace is off.
void startup_mark(const char* step);

}  // namespace lumenary
