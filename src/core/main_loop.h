// Handing work to the GLib main loop of the default context, shared by the window and the HTTP
// bridge.
#pragma once

#include <functional>

namespace lumenary {

// Queues `fn` to run once on the default main context's loop. Any thread; never runs `fn` before
// returning, also when called on the loop's own thread.
void post_to_main_loop(std::function<void()> fn);

}  // namespace lumenary
