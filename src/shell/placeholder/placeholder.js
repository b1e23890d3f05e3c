// Stand-in page until the real one is built: shows what the core answers and every event.
"use strict";

function show(id, text) {
  document.getElementById(id).textContent = text;
}

for (const name of ["global-shortcut", "tray-action", "profile-import-busy", "cache-purged"]) {
  window.lumenary.listen(name, ({ event, payload }) => {
    const item = document.createElement("li");
    item.textContent = event + " " + JSON.stringify(payload);
    document.getElementById("events").appendChild(item);
  });
}

window.lumenary
  .invoke("app_metadata")
  .then((metadata) => {
    show("status", "Lumenary " + metadata.version + " on " + metadata.platform);
    show("reply", JSON.stringify(metadata, null, 2));
    document.body.dataset.ready = "true";
  })
  .catch((error) => {
    show("status", "The core refused: " + error);
    document.body.dataset.ready = "error";
  });
