// The verbs for people: `lumenary list`, `new`, `exec`, ... over the same commands as `call`.
#pragma once

#include <optional>

namespace lumenary {

// Runs the verb argv[1] names and returns the exit status; nullopt for `call` and `serve`,
// which the caller handles.
std::optional<int> run_verb(int argc, char** argv);

}  // namespace lumenary
