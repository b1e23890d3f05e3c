/*
 * Keeps the program's arguments and a scheduled program path in statics guarded by one mutex. main
 * records the arguments, the updater schedules a program, and exec_scheduled_restart later
 * replaces the process through execv.
 */
#include "app/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace lumenary {

namespace {

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& saved_arguments() {
  static std::vector<std::string> args;
  return args;
}
std::filesystem::path& scheduled_program() {
  static std::filesystem::path p;
  return p;
}

}  // namespace

void remember_program_arguments(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(state_mutex());
  saved_arguments().assign(argv, argv + argc);
}

void schedule_restart(const std::filesystem::path& program) {
  std::lock_guard<std::mutex> lock(state_mutex());
  scheduled_program() = program;
}

bool restart_scheduled() {
  std::lock_guard<std::mutex> lock(state_mutex());
  return !scheduled_program().empty();
}

void exec_scheduled_restart() {
  std::vector<std::string> args;
  std::filesystem::path program;
  {
    std::lock_guard<std::mutex> lock(state_mutex());
    // Copies are taken under the lock, and the lock is released before execv, which does not
    // return on success.
    program = scheduled_program();
    args = saved_arguments();
  }
  if (program.empty()) return;
  if (args.empty()) args.push_back(program.string());
  // The first argument becomes the new program's path; with no saved arguments it is the only
  // argument.
  args[0] = program.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  log_line("restart after update failed: " + std::string(std::strerror(errno)));
}

}  // namespace lumenary
