// What the verbs share: their arguments, commands run through run_command, profile lookup.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/app_kind.h"
#include "verb_docs.h"

namespace lumenary {

struct CommandRun;

// Exit statuses of the verbs.
constexpr int kVerbFailed = 1;  // a command failed
constexpr int kVerbUsage = 2;   // usage, a NAME that fits no profile or several
constexpr int kVerbStartup = 3;

// Ends the verb with `code` once its message is printed; caught by run_verb only.
struct VerbExit {
  int code;
};

struct VerbArgs {
  const VerbDoc* verb = nullptr;
  std::vector<std::string> positionals;
  std::map<std::string, std::string, std::less<>> values;  // options with a value
  std::set<std::string, std::less<>> switches;
  bool dash_dash = false;            // "--" was given
  std::vector<std::string> command;  // the words after "--"

  bool has(std::string_view flag) const { return switches.count(flag) > 0; }
  std::optional<std::string> value(std::string_view flag) const;
  std::optional<std::string> positional(size_t i) const;
  // The --kind option read as a kind; a usage error names the kinds.
  std::optional<AppKind> kind() const;
};

// Prints "lumenary: MESSAGE" on standard error and ends the verb with `code`.
[[noreturn]] void fail_verb(int code, const std::string& message);

// Runs a command through run_command: its result, or the verb ends (1 for a command error, 2
// for refused arguments, 3 when start-up failed) with the message printed.
OJson run_or_exit(std::string_view name, const OJson& args);
// What run_or_exit does with a finished run.
OJson reply_or_exit(const CommandRun& run);

// The list_profiles entry NAME means, of `kind` when given. None or several: the candidates are
// listed on standard error and the verb ends with status 2.
OJson resolve_profile(std::string_view word, std::optional<AppKind> kind);

// The compact JSON and a line feed on standard output.
void print_json(const OJson& value);

std::string text_of(const OJson& object, const char* key);

// exec.cc
int verb_exec(const VerbArgs& args);
int verb_shell(const VerbArgs& args);
int verb_env(const VerbArgs& args);
int verb_current(const VerbArgs& args);
int verb_bind(const VerbArgs& args);

// data_verbs.cc
int verb_export(const VerbArgs& args);
int verb_import(const VerbArgs& args);
int verb_backups(const VerbArgs& args);
int verb_restore(const VerbArgs& args);
int verb_storage(const VerbArgs& args);

}  // namespace lumenary
