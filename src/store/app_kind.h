// The four target apps and the facts attached to each.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace lumenary {

enum class AppKind { Claude = 0, ClaudeCli = 1, Codex = 2, CodexCli = 3 };
enum class AppFlavor { Desktop, Cli };

inline constexpr std::array<AppKind, 4> kAllKinds = {AppKind::Claude, AppKind::ClaudeCli, AppKind::Codex,
                                                     AppKind::CodexCli};

struct EnvIsolationSpec {
  std::string_view var;        // CLAUDE_CONFIG_DIR or CODEX_HOME
  std::string_view subfolder;  // below the profile's data folder
};

std::string_view kind_id(AppKind kind);
// Reads a kind id or one of the aliases "claude-desktop" / "codex-desktop" (exact, case-sensitive).
// On failure the error is the reader's unknown-variant text.
Result<AppKind> parse_kind(std::string_view text);
Result<AppKind> kind_from_json(const OJson& value);

AppFlavor kind_flavor(AppKind kind);
std::string_view flavor_id(AppFlavor flavor);
std::string_view display_name(AppKind kind);
// The short name in wrapper names and the tray: "Claude", "Claude CLI", "Codex", "Codex CLI".
std::string_view kind_label(AppKind kind);
std::string_view official_name(AppKind kind);
std::optional<std::string_view> install_command(AppKind kind);
std::string_view download_url(AppKind kind);
std::optional<EnvIsolationSpec> isolation(AppKind kind);
// Desktop kinds: "Claude.app" / "Codex.app", executable "Claude" / "Codex", bundle identifier.
std::string_view bundle_folder_name(AppKind kind);
std::string_view default_executable(AppKind kind);
std::string_view bundle_identifier(AppKind kind);
// Command-line kinds: "claude" / "codex".
std::string_view command_name(AppKind kind);

enum class ProfileColor { Orange = 0, Blue = 1, Green = 2, Purple = 3, Gray = 4 };

std::string_view color_id(ProfileColor color);
std::string_view color_label(ProfileColor color);  // "Orange", ...
Result<ProfileColor> parse_color(std::string_view text);
Result<ProfileColor> color_from_json(const OJson& value);

}  // namespace lumenary
