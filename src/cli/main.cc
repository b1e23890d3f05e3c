// The `lumenary` command: scripting access to the same commands the page calls.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "app/module_loader.h"
#include "app/restart.h"
#include "app/startup.h"
#include "commands/dispatcher.h"
#include "control/client.h"
#include "core/descriptors.h"
#include "front_door.h"
#include "run_command.h"
#include "second_start.h"
#include "verbs.h"

namespace {

using namespace lumenary;

// Exit statuses of `lumenary call`, relied on by scripts: 1 carries the command's error text on
// standard output; the others print to standard error only.
constexpr int kExitCommandFailed = 1;
constexpr int kExitStartup = 3;  // the store could not be opened; no command ran

// Events go to standard error, one line each, so standard output stays the bare result.
class CliShell : public ShellPort {
 public:
  void emit(std::string_view event, const OJson& payload) override {
    std::string line = "event " + std::string(event) + " " + dump_compact(payload) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

// Prints a reply as `lumenary call` does and returns the exit status.
int print_reply(const Reply& reply) {
  switch (reply.status) {
    case Reply::Status::BridgeError:
      std::cerr << "lumenary: " << reply.message << "\n";
      return kExitUsage;
    case Reply::Status::CommandFailed:
      std::cout << reply.body() << "\n";
      return kExitCommandFailed;
    case Reply::Status::Ok:
      std::cout << reply.body() << "\n";
      return 0;
  }
  return kExitCommandFailed;
}

int run_call(const std::string& command, const std::string& json_args) {
  std::string parse_error;
  auto args = parse_json(json_args, &parse_error);
  if (!args) {
    std::cerr << "lumenary: invalid JSON arguments: " << parse_error << "\n";
    return kExitUsage;
  }
  if (!args->is_object()) {
    std::cerr << "lumenary: invalid JSON arguments: " << invalid_type_error(*args, "a map of arguments")
              << "\n";
    return kExitUsage;
  }
  CliShell shell;
  CommandRun run = run_command(command, *args, shell, /*printed_only=*/true);
  if (run.startup_failure) {
    std::cerr << *run.startup_failure << "\n";
    return kExitStartup;
  }
  return print_reply(run.reply);
}

// The window lives in its own executable beside this one, so a command line never loads GTK or
// WebKit. Returns only when it cannot be started.
int start_desktop_program(char** argv) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "lumenary: cannot start the desktop program: the program's own path is unknown: "
              << ec.message() << "\n";
    return 1;
  }
  std::filesystem::path desktop = self.parent_path() / "lumenary-desktop";
  std::string program = desktop.string();
  argv[0] = program.data();
  ::execv(program.c_str(), argv);
  std::cerr << "lumenary: cannot start the desktop program " << program << ": " << std::strerror(errno)
            << "\n";
  return 1;
}

// `serve` is its own executable beside this one, the only one that links the HTTP server, started
// with the same arguments in this process: the address line, signals and exit status are its
// own. Returns only when it cannot be started.
int start_serve_program(char** argv) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "lumenary: cannot start lumenary serve: the program's own path is unknown: " << ec.message()
              << "\n";
    return 1;
  }
  std::string program = (self.parent_path() / "lumenary-serve").string();
  ::execv(program.c_str(), argv);
  std::cerr << "lumenary: cannot start " << program << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // No verb: the desktop program, or the one already running, which presents its window.
  // "--automation" (given by a WebDriver that starts the program) lets that driver control the
  // window's web view, so it always starts one.
  if (argc == 1) {
    if (activate_running_desktop()) return 0;
    return start_desktop_program(argv);
  }
  if (argc == 2 && std::string_view(argv[1]) == "--automation") return start_desktop_program(argv);
  // Every front door: `call`, `serve` and the verbs hold files, pipes and connections.
  raise_descriptor_limit();
  remember_program_arguments(argc, argv);
  install_module_ports();
  // The verbs for people; `call` and `serve` below.
  if (auto status = run_verb(argc, argv)) return *status;
  FrontDoor door;
  if (auto status = door.parse(argc, argv)) return *status;
  if (door.call->parsed()) return run_call(door.command, door.json_args);
  if (door.serve->parsed()) return start_serve_program(argv);
  return kExitUsage;
}
