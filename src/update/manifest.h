// The update manifest and version order, read from bytes with no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace lumenary {

// A semantic version: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]; a leading "v" is allowed.
struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
};
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 as a is older than, equal in precedence to, or newer than b (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // for the requested target
  std::string signature;  // for the requested target
  OJson raw;
};

// The manifest's entry for `target` (e.g. "linux-x86_64"): its "platforms" entry, else the
// top-level "url" and "signature". Errors name what is missing or malformed.
Result<UpdateManifest> parse_update_manifest(std::string_view json, std::string_view target);

// The running system's target name, "linux-x86_64", "darwin-aarch64", ...
std::string update_target();

}  // namespace lumenary
