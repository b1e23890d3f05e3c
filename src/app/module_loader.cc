/*
 * Opens liblumenary-update.so with dlopen at most once per process and checks its ABI number, its
 * program version and its updater factory. The outcome is kept in a static and returned to every
 * later caller. install_module_ports registers factories that put off that opening. The update
 * port is a proxy that loads the module on its first call and keeps the module's port. Each
 * archive request loads the module and falls back to a port that returns the load error on every
 * call.
 */
#include "app/module_loader.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <utility>

#include "app/archive_port.h"
#include "app/restart.h"
#include "app/update_port.h"

#ifndef LUMENARY_VERSION
// Without a build-defined version, the module is accepted only when its program_version is empty
// or null.
#define LUMENARY_VERSION ""
#endif

namespace lumenary {

namespace {

constexpr const char* kModuleFile = "liblumenary-update.so";

void host_schedule_restart(const char* program) {
  // A null pointer from the module becomes an empty path, which leaves restart_scheduled false.
  schedule_restart(program ? program : "");
}

// Static, so the address handed to the module's entry stays valid for the life of the process.
const ModuleHost kHost{.abi_version = kModuleAbiVersion, .schedule_restart = host_schedule_restart};

CommandError module_error(const std::filesystem::path& file, const std::string& why) {
  return CommandError::other("the update module " + file.string() + " cannot be used: " + why);
}

Result<const ModuleExports*> open_module() {
  std::filesystem::path file = program_module_path();
  if (file.empty())
    return CommandError::other("the update module cannot be found: the program's own path is unknown");
  // RTLD_LOCAL: the module's copies of the lower layers never stand in for the program's own.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror may return null, and then the file's path is reported instead.
    const char* why = ::dlerror();
    return CommandError::other("the update module cannot be loaded: " +
                               std::string(why ? why : file.string() + ": it could not be opened"));
  }
  void* entry = ::dlsym(handle, kModuleEntry);
  if (!entry) return module_error(file, "it has no entry " + std::string(kModuleEntry));
  auto fn = reinterpret_cast<ModuleEntryFn>(entry);
  const ModuleExports* exports = fn(&kHost);
  if (!exports) return module_error(file, "its entry refused this program");
  if (exports->abi_version != kModuleAbiVersion)
    return module_error(file, "it speaks version " + std::to_string(exports->abi_version) + ", the program " +
                                  std::to_string(kModuleAbiVersion));
  // A null program_version compares as empty text.
  std::string version = exports->program_version ? exports->program_version : "";
  if (version != LUMENARY_VERSION)
    return module_error(file, "it belongs to Lumenary " + version + ", not " + LUMENARY_VERSION);
  // make_update_port is required here; make_archive_port may be null and is checked in
  // module_archive_port.
  if (!exports->make_update_port) return module_error(file, "it serves no updater");
  // Never closed: the ports it made, and their code, live until the process ends.
  return exports;
}

// Stands in for the module's updater until an update command needs it.
class ModuleUpdatePort : public UpdatePort {
 public:
  Result<OJson> check() override {
    auto p = port();
    if (!p) return p.error();
    return (*p)->check();
  }
  Result<OJson> download_and_install(const std::function<void(uint64_t, uint64_t)>& progress) override {
    auto p = port();
    if (!p) return p.error();
    return (*p)->download_and_install(progress);
  }
  Result<OJson> restart(ShellPort& shell) override {
    auto p = port();
    if (!p) return p.error();
    return (*p)->restart(shell);
  }

 private:
  // Under the mutex, loads the module and asks it for an updater until one is made. A null updater
  // leaves port_ empty, so the next call asks again, while a load failure repeats the first cached
  // error.
  Result<std::shared_ptr<UpdatePort>> port() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!port_) {
      auto module = load_program_module();
      if (!module) return module.error();
      port_ = (*module)->make_update_port();
      if (!port_) return CommandError::other("the update module made no updater");
    }
    return port_;
  }

  std::mutex mutex_;
  std::shared_ptr<UpdatePort> port_;
};

// What the archive commands get when the module cannot serve them: its reason, on every call.
class UnavailableArchivePort : public ArchivePort {
 public:
  explicit UnavailableArchivePort(CommandError why) : why_(std::move(why)) {}
  Result<PackCounts> pack(int, const PackRequest&, const ArchiveProgressFn&) override { return why_; }
  Result<std::string> read_manifest(const fs::path&, size_t) override { return why_; }
  Status unpack_profile_data(const fs::path&, const fs::path&, const UnpackLimits&,
                             const ArchiveProgressFn&) override {
    return why_;
  }

 private:
  CommandError why_;
};

// Called for each archive command. A module that fails to load, or has no archive factory, yields
// an UnavailableArchivePort carrying the reason instead of null.
std::shared_ptr<ArchivePort> module_archive_port() {
  auto module = load_program_module();
  if (!module) return std::make_shared<UnavailableArchivePort>(module.error());
  std::shared_ptr<ArchivePort> port = (*module)->make_archive_port ? (*module)->make_archive_port() : nullptr;
  if (!port)
    return std::make_shared<UnavailableArchivePort>(
        CommandError::other("the update module made no archive reader"));
  return port;
}

}  // namespace

std::filesystem::path program_module_path() {
  std::error_code ec;
  // /proc/self/exe names the running executable; on failure the empty path makes open_module
  // report the program's path as unknown.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  // Example: /usr/bin/lumenary gives /usr/lib/lumenary/liblumenary-update.so.
  return self.parent_path().parent_path() / "lib" / "lumenary" / kModuleFile;
}

Result<const ModuleExports*> load_program_module() {
  static std::once_flag once;
  // call_once replaces this placeholder with open_module's result before any caller reads it.
  static Result<const ModuleExports*> outcome = CommandError::other("the update module was not opened");
  std::call_once(once, [] { outcome = open_module(); });
  return outcome;
}

void install_module_ports() {
  // Only a proxy is built here; the module stays closed until an update command calls it.
  set_update_port_factory([] { return std::make_shared<ModuleUpdatePort>(); });
  // Asked for by each archive command, so the module opens with the first archive touched.
  set_archive_port_factory(module_archive_port);
}

}  // namespace lumenary
