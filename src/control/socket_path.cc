/*
 * Chooses the control socket's path from the environment and prepares the folder around it so that
 * only the current user owns and reaches it.
 */
#include "control/socket_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace lumenary {

namespace {

std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value is ignored, so a relative XDG_RUNTIME_DIR falls back to
  // HOME.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::optional<fs::path> control_socket_path() {
  if (auto runtime = absolute_variable("XDG_RUNTIME_DIR")) return *runtime / "lumenary" / "control.sock";
  if (auto home = absolute_variable("HOME")) return *home / ".cache" / "lumenary" / "run" / "control.sock";
  return std::nullopt;
}

bool fits_socket_address(const fs::path& socket) {
  // Strictly less than sun_path's size, leaving room for the terminating NUL.
  return socket.native().size() < sizeof(sockaddr_un{}.sun_path);
}

Status prepare_control_folder(const fs::path& folder) {
  // Parents other than the last are made as usual; only the socket's own folder must be private.
  if (folder.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return CommandError::io_errno(ec.value());
  }
  // An existing folder is accepted here and checked by the steps below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return CommandError::io_errno(errno);
  struct stat st {};
  // lstat does not follow links, so a link at the folder's place fails the S_ISDIR test and is
  // refused.
  if (::lstat(folder.c_str(), &st) != 0) return CommandError::io_errno(errno);
  if (!S_ISDIR(st.st_mode)) return CommandError::other("not a folder: " + path_text(folder));
  if (st.st_uid != ::geteuid()) return CommandError::other("folder of another user: " + path_text(folder));
  // The mask includes the setuid, setgid and sticky bits, so any of them also causes a chmod back
  // to exactly 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return CommandError::io_errno(errno);
  return ok_status();
}

}  // namespace lumenary
