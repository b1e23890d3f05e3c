/*
 * Builds the command-line parser that requires exactly one of two subcommands: `call`, with a
 * required command name and optional JSON arguments, or `serve`, with a port and a hidden page
 * folder. `parse` returns no value when a subcommand parsed, help's own exit status, or kExitUsage
 * on usage errors.
 */
#include "front_door.h"

namespace lumenary {

FrontDoor::FrontDoor() : app("Lumenary: several accounts of the same AI client, side by side") {
  app.require_subcommand(1);
  call = app.add_subcommand("call", "Run one command and print its JSON result");
  call->add_option("COMMAND", command, "Command name, for example list_profiles")->required();
  call->add_option("JSON_ARGS", json_args, "Arguments as one JSON object (default {})");
  serve = app.add_subcommand("serve", "Serve the page and the commands on 127.0.0.1 until SIGINT or SIGTERM");
  serve->add_option("--port", port, "Port to listen on (default: one the system picks)");
  // Development only: serve a page folder other than the built one.
  serve->add_option("--page-dir", page_dir)->group("");
}

std::optional<int> FrontDoor::parse(int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the error, but its status is dropped so every usage error exits with 2.
    app.exit(e);
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace lumenary
