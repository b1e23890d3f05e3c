/*
 * Turns each CommandError kind into the text shown to users. Most kinds put payload_ into a fixed
 * sentence, and a few also use extra_.
 */
#include "core/error.h"

#include <cstring>

namespace lumenary {

std::string os_error_text(int err) {
  // For err 2 this is strerror's text for 2 followed by " (os error 2)".
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

CommandError CommandError::io_errno(int err) {
  return io(os_error_text(err));
}

std::string CommandError::display() const {
  switch (kind_) {
    case Kind::ProfileNotFound:
      return "profile not found";
    case Kind::DuplicateName:
      return "a profile named '" + payload_ + "' already exists";
    case Kind::EmptyName:
      return "profile name cannot be empty";
    case Kind::OfficialAppMissing:
      // A non-empty extra_ only drops the LaunchServices hint; its text does not appear in the
      // message.
      if (!extra_.empty())
        return "could not locate " + payload_ + " on this system. install the official app.";
      return "could not locate " + payload_ +
             " on this system. install the official app, or open it once so macOS LaunchServices indexes it.";
    case Kind::CliBinaryMissing:
      return "could not find the `" + payload_ + "` command on PATH. install it with: " + extra_;
    case Kind::WrappersUnsupported:
      return "per-profile launcher generation is not yet supported on this platform";
    case Kind::Io:
      return "io error: " + payload_;
    case Kind::Serialization:
      return "serialization error: " + payload_;
    case Kind::Plist:
      return "plist error: " + payload_;
    case Kind::JobFailed:
      // payload_ names the job, and extra_ follows after " join: ".
      return payload_ + " join: " + extra_;
    case Kind::Other:
      return payload_;
  }
  // Reached only when kind_ holds a value outside the listed kinds.
  return payload_;
}

}  // namespace lumenary
