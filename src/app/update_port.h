// What the update commands ask of the updater. The updater lives above the commands (it needs
// curl, libsodium and libarchive); a front door hands it in through set_update_port_factory.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"
#include "core/json.h"

namespace lumenary {

class ShellPort;

class UpdatePort {
 public:
  virtual ~UpdatePort() = default;
  // null when no newer version is offered; otherwise {version, currentVersion, date, body, rawJson}.
  // A program that offers no updates at all fails with Other whose text starts
  // "updates are not offered: " and goes on with why.
  virtual Result<OJson> check() = 0;
  // Downloads, verifies and installs the offered update; `progress` gets (bytes done, total).
  virtual Result<OJson> download_and_install(const std::function<void(uint64_t, uint64_t)>& progress) = 0;
  // Asks the front door to finish and replaces the process with the installed program.
  virtual Result<OJson> restart(ShellPort& shell) = 0;
};

using UpdatePortFactory = std::function<std::shared_ptr<UpdatePort>()>;
// Set once by the program before the core starts; without it the update commands say that
// this build offers no updates.
void set_update_port_factory(UpdatePortFactory factory);
std::shared_ptr<UpdatePort> make_update_port();

}  // namespace lumenary
