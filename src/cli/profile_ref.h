// Which profiles a word on the command line means: an id, a name, or the start of either.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/app_kind.h"

namespace lumenary {

// The name as compared: Unicode compatibility forms joined (NFKC) and letter case folded.
std::string folded_name(std::string_view name);

// The indexes in `profiles` (list_profiles entries) that `word` fits, of `kind` when given: the
// profile with that id; else those with that name; else those whose id or name begins with it.
std::vector<size_t> match_profiles(const OJson& profiles, std::string_view word, std::optional<AppKind> kind);

}  // namespace lumenary
