// Where the control socket lives and the private folder around it.
#pragma once

#include <optional>

#include "core/error.h"
#include "core/fs.h"

namespace lumenary {

// $XDG_RUNTIME_DIR/lumenary/control.sock, or ~/.cache/lumenary/run/control.sock when
// XDG_RUNTIME_DIR is unset (or not absolute). nullopt when neither gives an absolute path.
std::optional<fs::path> control_socket_path();

// The longest path a unix socket address holds.
bool fits_socket_address(const fs::path& socket);

// Makes the socket's folder (and any missing parent) and leaves it 0700. Refused when it is not
// a real folder (a link, a file) or belongs to another user.
Status prepare_control_folder(const fs::path& folder);

}  // namespace lumenary
