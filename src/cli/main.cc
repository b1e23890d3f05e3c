// The `lumenary` command: scripting access to the same commands the page calls.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "app/startup.h"
#include "archive/direct_archive_port.h"
#include "commands/dispatcher.h"
#include "core/descriptors.h"
#include "serve/serve.h"
#include "shell/desktop.h"
#include "update/restart.h"
#include "update/updater.h"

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
  std::variant<std::unique_ptr<AppCtx>, std::string> started;
  try {
    started = start_core(Platform::host(), shell);
  } catch (const std::exception& e) {
    started = std::string("failed to start Lumenary: ") + e.what();
  }
  if (auto* message = std::get_if<std::string>(&started)) {
    std::cerr << *message << "\n";
    return kExitStartup;
  }
  auto& ctx = *std::get<std::unique_ptr<AppCtx>>(started);
  Reply reply = dispatch(ctx, command, *args);
  // Jobs the command left running (a purge after a stop) finish before the process ends.
  ctx.pool.wait_idle();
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

}  // namespace

int main(int argc, char** argv) {
  // Every front door: the window, `call` and `serve` all hold files, pipes and connections.
  raise_descriptor_limit();
  remember_program_arguments(argc, argv);
  install_program_updater();
  install_direct_archive_port();
  // No verb: the desktop program. "--automation" (given by a WebDriver that starts the program)
  // lets that driver control the window's web view.
  if (argc == 1 || (argc == 2 && std::string_view(argv[1]) == "--automation")) {
    int status = lumenary::run_desktop_program({.automation = argc == 2});
    // After an installed update the window has closed and the core has stopped: start the new program.
    exec_scheduled_restart();
    return status;
  }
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
