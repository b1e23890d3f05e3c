#pragma once

#include <string_view>

namespace lumenary {

// Writes "[lumenary] {text}" and a line feed to standard error in one write.
void log_line(std::string_view text);

}  // namespace lumenary
