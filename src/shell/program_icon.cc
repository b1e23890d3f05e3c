#include "shell/program_icon.h"

#include <glib.h>

#include "core/log.h"
#include "icon/letter_icon.h"

namespace lumenary {

std::optional<std::filesystem::path> program_icon_file() {
  static std::optional<std::filesystem::path> rendered;
  if (rendered) return rendered;
  std::filesystem::path file =
      std::filesystem::path(g_get_user_cache_dir()) / "lumenary" / "lumenary-256.png";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (auto made = render_letter_png("L", ProfileColor::Blue, 256, file); !made) {
      log_line("could not render the program icon: " + made.error().display());
      return std::nullopt;
    }
  }
  rendered = file;
  return rendered;
}

}  // namespace lumenary
