// The self-updater: checks the manifest endpoint, installs signed packages, restarts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/restart.h"
#include "app/update_port.h"
#include "update/fetch.h"
#include "update/manifest.h"

namespace lumenary {

struct UpdaterConfig {
  std::string endpoint;    // HTTPS address ending in "/latest.json"; empty: no update server
  std::string public_key;  // minisign public key; empty: no update server
  std::string current_version;
  std::string target;
  // The installed tree to replace; nullopt when the program was not installed from a package.
  std::optional<std::filesystem::path> installation;
  // True for a tree in a system prefix, which its package manager updates.
  bool system_managed = false;
  // The running program's file name below bin/ (lumenary, lumenary-desktop or lumenary-serve): the
  // one restarted.
  std::string program_name = "lumenary";
  // Where a restart is scheduled: the process's own schedule, which a module hands back to the
  // program that loaded it.
  std::function<void(const std::filesystem::path&)> schedule = [](const std::filesystem::path& p) {
    schedule_restart(p);
  };
  FetchOptions manifest_fetch{
      .max_bytes = 1 << 20, .timeout_seconds = 30, .connect_timeout_seconds = 15, .ca_file = {}};
  FetchOptions package_fetch{.max_bytes = uint64_t{512} << 20,
                             .timeout_seconds = 1800,
                             .connect_timeout_seconds = 15,
                             .ca_file = {}};

  // The build's settings and the running program's installation.
  static UpdaterConfig for_this_program();
};

class Updater : public UpdatePort {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  Result<OJson> check() override;
  Result<OJson> download_and_install(const std::function<void(uint64_t, uint64_t)>& progress) override;
  Result<OJson> restart(ShellPort& shell) override;

  bool installed() const;

 private:
  Status offers_updates() const;

  UpdaterConfig config_;
  mutable std::mutex mutex_;
  std::optional<UpdateManifest> offered_;
  bool installed_ = false;
  bool busy_ = false;
};

}  // namespace lumenary
