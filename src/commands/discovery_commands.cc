#include "commands/dispatcher.h"

namespace lumenary {

void register_discovery_commands(CommandTable& /*table*/) {}

}  // namespace lumenary
