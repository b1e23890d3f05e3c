#include "shell/bridge_script.h"

namespace lumenary {

// Injected as a user script, so the page's content-security policy does not apply to it.
// invoke(command, args) -> Promise: resolves with the command's JSON result, rejects with the
// error text (a string). listen(event, handler) -> function that removes the handler; handlers
// receive {event, payload}. unlisten(event, handler) removes a handler too.
const char* const kBridgeScript = R"JS((() => {
  "use strict";
  if (window.lumenary) return;
  const channel = window.webkit.messageHandlers.lumenary;
  const listeners = new Map();

  function invoke(command, args) {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("listen needs a function");
    let forEvent = listeners.get(event);
    if (!forEvent) listeners.set(event, (forEvent = new Set()));
    // A wrapper per call, so the same function listening twice gets two deliveries and two
    // independent unlisten functions.
    const entry = (message) => handler(message);
    entry.original = handler;
    forEvent.add(entry);
    return () => forEvent.delete(entry);
  }

  function unlisten(event, handler) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const entry of [...forEvent]) if (entry.original === handler || entry === handler) forEvent.delete(entry);
  }

  function deliver(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const entry of [...forEvent]) {
      try {
        entry({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "lumenary", {
    value: Object.freeze({ invoke, listen, unlisten }),
  });
  Object.defineProperty(window, "__lumenaryDeliver", { value: deliver });
})();
)JS";

}  // namespace lumenary
