// Handing a path to the file manager and a web address to the default browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/platform.h"

namespace lumenary {

// Runs a job later, off the caller's thread (the command context's worker pool).
using BackgroundRunner = std::function<void(std::function<void()>)>;

// Shows `path` selected in the file manager without waiting for it. macOS: `open -R`. Linux:
// the desktop's org.freedesktop.FileManager1.ShowItems (through gdbus), falling back to xdg-open
// on the nearest existing parent folder, each waited for a few seconds at most. On macOS only a
// child that cannot be started is an error; on Linux also no file manager at all (neither
// answers), in an error that names the path and puts it on the clipboard where a clipboard tool
// runs. A missing path is not an error.
Status reveal_path(const Platform& platform, const std::string& path, const BackgroundRunner& background);

// Opens a web address with the default handler without waiting. Anything but http, https and
// mailto addresses is refused, so the page cannot start programs or open files through it.
Status open_external(const Platform& platform, const std::string& url);

// Other on anything open_external refuses.
Status check_web_address(std::string_view url);

// "file://" and the absolute path with every byte but unreserved ones and '/' percent-encoded.
std::string file_uri(const fs::path& absolute);

// The gdbus words that ask the session's file manager to show `absolute` selected.
std::vector<std::string> show_items_argv(const std::string& gdbus, const fs::path& absolute);

}  // namespace lumenary
