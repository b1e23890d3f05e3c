// The `call` and `serve` command lines, parsed the same way by `lumenary` and by the serve
// program it hands `serve` to, so usage, help and errors read alike from both.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumenary {

struct FrontDoor {
  FrontDoor();
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  // Parses argv; an exit status when the parse ended the run (help, a usage error).
  std::optional<int> parse(int argc, char** argv);

  CLI::App app;
  CLI::App* call = nullptr;
  CLI::App* serve = nullptr;
  std::string command;
  std::string json_args = "{}";
  // 0: an ephemeral port chosen by the system.
  uint16_t port = 0;
  std::filesystem::path page_dir;
};

// Unknown command, unreadable arguments or command line.
constexpr int kExitUsage = 2;

}  // namespace lumenary
