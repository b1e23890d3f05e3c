#include "commands/dispatcher.h"

namespace lumenary {

void register_preference_commands(CommandTable& /*table*/) {}

}  // namespace lumenary
