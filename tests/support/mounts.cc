/*
 * Wraps Linux mount calls for tests. One function moves the process into a private mount
 * namespace; Tmpfs mounts a tmpfs for its lifetime and can remount it read-only or writable.
 */
#include "support/mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumenary::testing {

std::optional<std::string> private_mounts_unavailable() {
  if (::geteuid() != 0) return "mounting a tmpfs needs root";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no private mount namespace: ") + std::strerror(errno);
  // MS_REC | MS_PRIVATE on / keeps later mounts from propagating back into the original namespace,
  // which unshare alone does not ensure.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  return std::nullopt;
}

Tmpfs::Tmpfs(const fs::path& at, const std::string& options) : at_(at) {
  fs::create_directories(at);
  // On failure the errno text is kept for error() and mounted_ stays false, so the destructor
  // unmounts nothing.
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = std::strerror(errno);
  }
}

Tmpfs::~Tmpfs() {
  // MNT_DETACH unmounts lazily, so this succeeds even when files below at_ are still open.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool Tmpfs::remount(bool read_only) {
  unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return ::mount(nullptr, at_.c_str(), nullptr, flags, nullptr) == 0;
}

}  // namespace lumenary::testing
