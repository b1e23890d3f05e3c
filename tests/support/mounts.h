// Small file systems for tests, mounted where nothing outside the test process can see them.
#pragma once

#include <optional>
#include <string>

#include "core/fs.h"

namespace lumenary::testing {

// Gives this process a mount namespace of its own, so its mounts never show on the machine and
// vanish with it even when a test dies halfway; children started afterwards inherit it. Must run
// before any thread starts. nullopt when done, else why it cannot be (not root, no namespaces).
std::optional<std::string> private_mounts_unavailable();

// A tmpfs at `at` (created) for the object's life, with the given mount options.
class Tmpfs {
 public:
  explicit Tmpfs(const fs::path& at, const std::string& options = "size=16m,mode=0755");
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount failed.
  const std::string& error() const { return error_; }
  bool remount(bool read_only);

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace lumenary::testing
