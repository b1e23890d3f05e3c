/*
 * Turns an icon set into an icns file in one of two ways: pack_with_iconutil runs iconutil on an
 * iconset folder and deletes the folder afterwards, and pack_icns assembles the container in
 * memory from PNG entries.
 */
#include "icon/icns.h"

#include "icon/letter_icon.h"
#include "process/runner.h"

namespace lumenary {
namespace {

// Most significant byte first, as the container's length fields require.
void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::string exit_description(const CapturedOutput& run) {
  // A run with no exit code is treated as ended by a signal; the SIG name is added only when one
  // is known for that number.
  if (run.exit_code) return "exit status: " + std::to_string(*run.exit_code);
  std::string text = "signal: " + std::to_string(run.term_signal);
  if (auto abbrev = signal_abbreviation(run.term_signal); !abbrev.empty())
    text += " (SIG" + std::string(abbrev) + ")";
  return text;
}

}  // namespace

Status pack_with_iconutil(const Platform& platform, const fs::path& iconset, const fs::path& icns_path) {
  auto run =
      run_captured({platform.tools.iconutil, "-c", "icns", iconset.string(), "-o", icns_path.string()});
  (void)lumenary::remove_all(iconset);
  if (!run) {
    const CommandError& e = run.error();
    return CommandError::other("iconutil failed: " +
                               (e.kind() == CommandError::Kind::Io ? e.payload() : e.display()));
  }
  if (!run->success()) return CommandError::other("iconutil exited with " + exit_description(*run));
  return ok_status();
}

std::string pack_icns(const std::vector<IcnsEntry>& entries) {
  std::string body;
  for (const auto& entry : entries) {
    // Type codes are padded with spaces or cut so they are always exactly four bytes.
    std::string type = entry.type;
    type.resize(4, ' ');
    body += type;
    // Each entry's length counts its own 8-byte header, so a 1000-byte PNG gives 1008.
    put_be32(body, static_cast<std::uint32_t>(entry.png.size() + 8));
    body += entry.png;
  }
  std::string out = "icns";
  // The total also counts the 8-byte file header: entries of 1008 and 508 bytes give 1524.
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

}  // namespace lumenary
