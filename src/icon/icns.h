// Packing the icon set into an icns file: macOS hands it to iconutil.
#pragma once

#include "core/error.h"
#include "core/fs.h"
#include "core/platform.h"

namespace lumenary {

// Runs iconutil on the iconset folder and removes the folder afterwards.
Status pack_with_iconutil(const Platform& platform, const fs::path& iconset, const fs::path& icns_path);

}  // namespace lumenary
