#include "commands/dispatcher.h"

namespace lumenary {

void register_wrapper_commands(CommandTable& /*table*/) {}

}  // namespace lumenary
