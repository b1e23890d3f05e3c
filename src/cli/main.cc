// The `lumenary` command: scripting access to the same commands the page calls.
#include <unistd.h>

#include <CLI/CLI.hpp>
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
#include "run_command.h"
#include "serve/serve.h"
#include "verbs.h"

namespace {

using namespace lumenary;

// Exit statuses of `lumenary call`, relied on by scripts: 1 carries the command's error text on
// standard output; the others print to standard error only.
constexpr int kExitCommandFailed = 1;
constexpr int kExitUsage = 2;    // unknown command, unreadable arguments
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
  CommandRun run = run_command(command, *args, shell);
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

}  // namespace

int main(int argc, char** argv) {
  // No verb: the desktop program. "--automation" (given by a WebDriver that starts the program)
  // lets that driver control the window's web view.
  if (argc == 1 || (argc == 2 && std::string_view(argv[1]) == "--automation"))
    return start_desktop_program(argv);
  // Every front door: `call`, `serve` and the verbs hold files, pipes and connections.
  raise_descriptor_limit();
  remember_program_arguments(argc, argv);
  install_module_ports();
  // The verbs for people; `call` and `serve` below.
  if (auto status = run_verb(argc, argv)) return *status;
  CLI::App app{"Lumenary: several accounts of the same AI client, side by side"};
  app.require_subcommand(1);
  std::string command;
  std::string json_args = "{}";
  auto* call = app.add_subcommand("call", "Run one command and print its JSON result");
  call->add_option("COMMAND", command, "Command name, for example list_profiles")->required();
  call->add_option("JSON_ARGS", json_args, "Arguments as one JSON object (default {})");
  ServeOptions serve_options;
  auto* serve =
      app.add_subcommand("serve", "Serve the page and the commands on 127.0.0.1 until SIGINT or SIGTERM");
  serve->add_option("--port", serve_options.port, "Port to listen on (default: one the system picks)");
  // Development only: serve a page folder other than the built one.
  serve->add_option("--page-dir", serve_options.page_dir)->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  if (call->parsed()) return run_call(command, json_args);
  if (serve->parsed()) {
    int status = run_serve(serve_options);
    exec_scheduled_restart();
    return status;
  }
  return kExitUsage;
}
