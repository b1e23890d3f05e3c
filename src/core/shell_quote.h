// The one quoting used in shell command lines and generated scripts.
#pragma once

#include <string>
#include <string_view>

namespace lumenary {

// 'text' with every apostrophe written as '\'' so the shell reads the text back unchanged.
std::string shell_quote(std::string_view text);
// The same for fish, whose single quotes take \' and \\ as escapes.
std::string fish_quote(std::string_view text);

}  // namespace lumenary
