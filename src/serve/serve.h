// `lumenary serve`: the page and the command surface over a loopback HTTP server.
#pragma once

#include <cstdint>
#include <filesystem>

namespace lumenary {

struct ServeOptions {
  // 0: an ephemeral port chosen by the system.
  uint16_t port = 0;
  // Serve the page from this folder instead of the installed or built page (development).
  std::filesystem::path page_dir;
};

// Starts the core, listens on 127.0.0.1, prints the address line and serves until SIGINT or
// SIGTERM. Returns the process exit status.
int run_serve(const ServeOptions& options);

}  // namespace lumenary
