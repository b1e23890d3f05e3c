// The script every page load gets before its own scripts run: `window.lumenary`.
#pragma once

namespace lumenary {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kBridgeHandlerName = "lumenary";
// The page-side function the shell calls with (event name, payload) to deliver an event.
inline constexpr const char* kEventDeliveryFunction = "__lumenaryDeliver";

extern const char* const kBridgeScript;

}  // namespace lumenary
