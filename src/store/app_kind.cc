/*
 * Keeps one table row of facts per AppKind and answers every per-kind query by indexing that row
 * with the enum's value. It also maps ProfileColor to ids and labels, and parses kinds and colours
 * from text or JSON. An unknown spelling gives a serialization error with the unknown-variant
 * text. A JSON value that is not a string gives a type error.
 */
#include "store/app_kind.h"

namespace lumenary {
namespace {

// One row per kind. Desktop rows leave command empty; command-line rows leave bundle, executable
// and bundle_id empty.
struct KindFacts {
  std::string_view id;
  AppFlavor flavor;
  std::string_view display;
  std::string_view label;
  std::string_view official;
  std::optional<std::string_view> install;
  std::string_view download;
  std::optional<EnvIsolationSpec> isolation;
  std::string_view bundle;
  std::string_view executable;
  std::string_view bundle_id;
  std::string_view command;
};

// Rows must stay in AppKind's value order (Claude 0, ClaudeCli 1, Codex 2, CodexCli 3), because
// facts() indexes by that value. Reordering them would give each kind another kind's facts.
const KindFacts kFacts[] = {
    {"claude", AppFlavor::Desktop, "Claude Desktop", "Claude", "Claude Desktop Official", std::nullopt,
     "https://claude.ai/download", std::nullopt, "Claude.app", "Claude", "com.anthropic.claudefordesktop",
     ""},
    {"claude-cli", AppFlavor::Cli, "Claude Code (CLI)", "Claude CLI", "Claude Code CLI",
     "npm install -g @anthropic-ai/claude-code", "https://docs.anthropic.com/en/docs/claude-code/setup",
     EnvIsolationSpec{"CLAUDE_CONFIG_DIR", "claude-home"}, "", "", "", "claude"},
    {"codex", AppFlavor::Desktop, "Codex", "Codex", "Codex Official", std::nullopt,
     "https://openai.com/codex/", EnvIsolationSpec{"CODEX_HOME", "CodexHome"}, "Codex.app", "Codex",
     "com.openai.codex", ""},
    {"codex-cli", AppFlavor::Cli, "Codex CLI", "Codex CLI", "Codex CLI", "npm install -g @openai/codex",
     "https://github.com/openai/codex", EnvIsolationSpec{"CODEX_HOME", "codex-home"}, "", "", "", "codex"},
};

const KindFacts& facts(AppKind k) {
  // There is no range check, so the AppKind must be one of the four declared values.
  return kFacts[static_cast<int>(k)];
}

// Only used as the list of accepted spellings in the error text: the four ids, then the two
// aliases.
constexpr std::string_view kKindSpellings[] = {"claude",    "claude-cli",     "codex",
                                               "codex-cli", "claude-desktop", "codex-desktop"};
// Indexed by ProfileColor's value, so both arrays must keep the order Orange 0 through Gray 4.
constexpr std::string_view kColorIds[] = {"orange", "blue", "green", "purple", "gray"};
constexpr std::string_view kColorLabels[] = {"Orange", "Blue", "Green", "Purple", "Gray"};

}  // namespace

std::string_view kind_id(AppKind kind) {
  return facts(kind).id;
}

Result<AppKind> parse_kind(std::string_view text) {
  // Matching is exact and case-sensitive. "codex-cli" gives CodexCli; "Codex" matches nothing and
  // falls through to the error.
  for (AppKind k : kAllKinds) {
    if (text == kind_id(k)) return k;
  }
  // The aliases are checked only after the four ids, and each maps to a desktop kind.
  if (text == "claude-desktop") return AppKind::Claude;
  if (text == "codex-desktop") return AppKind::Codex;
  return CommandError::serialization(unknown_variant_error(text, kKindSpellings));
}

Result<AppKind> kind_from_json(const OJson& value) {
  if (!value.is_string()) return CommandError::serialization(invalid_type_error(value, "a string"));
  return parse_kind(value.get_ref<const std::string&>());
}

AppFlavor kind_flavor(AppKind kind) {
  return facts(kind).flavor;
}
std::string_view flavor_id(AppFlavor flavor) {
  // Any value other than Desktop reads as "cli".
  return flavor == AppFlavor::Desktop ? "desktop" : "cli";
}
std::string_view display_name(AppKind kind) {
  return facts(kind).display;
}
std::string_view kind_label(AppKind kind) {
  return facts(kind).label;
}

std::string_view official_name(AppKind kind) {
  return facts(kind).official;
}
std::optional<std::string_view> install_command(AppKind kind) {
  return facts(kind).install;
}
std::string_view download_url(AppKind kind) {
  return facts(kind).download;
}
std::optional<EnvIsolationSpec> isolation(AppKind kind) {
  return facts(kind).isolation;
}
std::string_view bundle_folder_name(AppKind kind) {
  return facts(kind).bundle;
}
std::string_view default_executable(AppKind kind) {
  return facts(kind).executable;
}
std::string_view bundle_identifier(AppKind kind) {
  return facts(kind).bundle_id;
}
std::string_view command_name(AppKind kind) {
  return facts(kind).command;
}

std::string_view color_id(ProfileColor color) {
  return kColorIds[static_cast<int>(color)];
}
std::string_view color_label(ProfileColor color) {
  return kColorLabels[static_cast<int>(color)];
}

Result<ProfileColor> parse_color(std::string_view text) {
  // The bound 5 is the number of colours and must change together with ProfileColor and both
  // arrays.
  for (int i = 0; i < 5; ++i) {
    if (text == kColorIds[i]) return static_cast<ProfileColor>(i);
  }
  // The error lists the five colour ids as the accepted spellings.
  return CommandError::serialization(unknown_variant_error(text, kColorIds));
}

Result<ProfileColor> color_from_json(const OJson& value) {
  if (!value.is_string()) return CommandError::serialization(invalid_type_error(value, "a string"));
  return parse_color(value.get_ref<const std::string&>());
}

}  // namespace lumenary
