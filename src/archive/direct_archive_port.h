// The archive port done in this process with libarchive: zstd-compressed tar (pax) archives.
#pragma once

#include <memory>

#include "app/archive_port.h"

namespace lumenary {

std::shared_ptr<ArchivePort> make_direct_archive_port();

// Hands the direct implementation to every core this program starts.
void install_direct_archive_port();

}  // namespace lumenary
