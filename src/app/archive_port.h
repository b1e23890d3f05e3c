// What the maintenance operations ask of the archive code. Reading and writing archives needs
// libarchive, which the command line loads only when an archive is touched; a front door hands
// the implementation in through set_archive_port_factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"

namespace lumenary {

// How far a pack or an unpack has come; totals of 0 are not known yet.
struct ArchiveProgress {
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  uint64_t files_done = 0;
  uint64_t files_total = 0;
};
// Called often from the working thread; false asks the work to stop (it then fails with
// kArchiveCancelled).
using ArchiveProgressFn = std::function<bool(const ArchiveProgress&)>;

// The text an operation stopped through its progress callback fails with.
inline constexpr std::string_view kArchiveCancelled = "cancelled";

struct PackCounts {
  uint64_t files = 0;            // regular files stored
  uint64_t bytes = 0;            // their bytes
  uint64_t folders = 0;          // folders stored, the top one excluded
  uint64_t links = 0;            // symbolic links stored
  uint64_t skipped_special = 0;  // fifos, sockets and devices left out
  uint64_t skipped_links = 0;    // links leading out of the folder, left out
};

struct PackRequest {
  // Written first, as the entry named kProfileManifestEntry; it is handed the counts of the data
  // about to be stored (all zero without data).
  std::function<std::string(const PackCounts&)> manifest;
  // The folder whose tree is stored below "data/"; -1 stores the manifest alone. Stays open.
  int data_fd = -1;
  // Top-level names of the data folder that are left out.
  std::function<bool(std::string_view)> skip_top;
};

struct UnpackLimits {
  uint64_t max_entries = 500000;
  uint64_t max_total_bytes = uint64_t{8} << 30;
};

// The archive's first entry: the manifest of a profile archive.
inline constexpr std::string_view kProfileManifestEntry = "lumenary-profile.json";
inline constexpr std::string_view kProfileDataFolder = "data";

class ArchivePort {
 public:
  virtual ~ArchivePort() = default;
  // Writes a zstd-compressed tar to `out_fd` (which stays open and is not synced).
  virtual Result<PackCounts> pack(int out_fd, const PackRequest& request,
                                  const ArchiveProgressFn& progress) = 0;
  // The text of the first entry when it is the manifest (at most `limit` bytes); a damaged or
  // foreign archive is an error.
  virtual Result<std::string> read_manifest(const fs::path& archive, size_t limit) = 0;
  // Unpacks the "data/" part of a profile archive into the empty folder `into`, with the
  // updater's hardening; the manifest is skipped and any other entry refuses the archive. On
  // failure what was unpacked stays in `into` for the caller to remove.
  virtual Status unpack_profile_data(const fs::path& archive, const fs::path& into,
                                     const UnpackLimits& limits, const ArchiveProgressFn& progress) = 0;
};

using ArchivePortFactory = std::function<std::shared_ptr<ArchivePort>()>;
// Set once by the program before the core starts; without it the archive commands say that this
// program cannot read or write archives.
void set_archive_port_factory(ArchivePortFactory factory);
std::shared_ptr<ArchivePort> make_archive_port();

}  // namespace lumenary
