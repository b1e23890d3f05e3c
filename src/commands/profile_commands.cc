#include "commands/dispatcher.h"

namespace lumenary {

void register_profile_commands(CommandTable& /*table*/) {}

}  // namespace lumenary
