// What differs between the macOS and the Linux flavour. Both flavours are compiled
// everywhere so each can be tested here; the running program uses its own OS's.
#pragma once

#include <string>

namespace lumenary {

enum class Flavor { MacOS, Linux };

// The system tools the macOS flavour drives. Tests point them at small fake scripts.
struct ToolPaths {
  std::string ps = "/bin/ps";
  std::string kill = "/bin/kill";
  std::string open = "/usr/bin/open";
  std::string osascript = "/usr/bin/osascript";
  std::string mdfind = "/usr/bin/mdfind";
  std::string which = "/usr/bin/which";
  std::string iconutil = "/usr/bin/iconutil";
  std::string touch = "/usr/bin/touch";
  // Linux flavour helpers, looked up on PATH when empty.
  std::string xdg_open;
};

struct Platform {
  Flavor flavor = host_flavor();
  ToolPaths tools;

  static constexpr Flavor host_flavor() {
#if defined(__APPLE__)
    return Flavor::MacOS;
#else
    return Flavor::Linux;
#endif
  }
  static Platform host() {
    return Platform{};
  }
  static Platform macos() {
    return Platform{Flavor::MacOS, {}};
  }
  static Platform linux_flavor() {
    return Platform{Flavor::Linux, {}};
  }

  bool is_macos() const {
    return flavor == Flavor::MacOS;
  }
  // "macos" or "linux": the platform name reported to the page.
  const char* name() const {
    return is_macos() ? "macos" : "linux";
  }
};

}  // namespace lumenary
