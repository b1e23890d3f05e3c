#include "commands/dispatcher.h"

namespace lumenary {

void register_process_commands(CommandTable& /*table*/) {}

}  // namespace lumenary
