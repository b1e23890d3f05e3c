// The `lumenary` command: scripting access to the same commands the page calls.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "commands/dispatcher.h"
#include "commands/startup.h"
#include "serve/serve.h"

namespace {

using namespace lumenary;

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
    return 2;
  }
  CliShell shell;
  auto started = start_core(Platform::host(), shell);
  if (auto* message = std::get_if<std::string>(&started)) {
    std::cerr << *message << "\n";
    return 1;
  }
  auto& ctx = *std::get<std::unique_ptr<AppCtx>>(started);
  Reply reply = dispatch(ctx, command, *args);
  // Jobs the command left running (a purge after a stop) finish before the process ends.
  ctx.pool.wait_idle();
  switch (reply.status) {
    case Reply::Status::BridgeError:
      std::cerr << "lumenary: " << reply.message << "\n";
      return 2;
    case Reply::Status::CommandFailed:
      std::cout << reply.body() << "\n";
      return 1;
    case Reply::Status::Ok:
      std::cout << reply.body() << "\n";
      return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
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
    return 2;
  }
  if (call->parsed()) return run_call(command, json_args);
  if (serve->parsed()) return run_serve(serve_options);
  return 2;
}
