// HTTPS transfers for the updater: HTTPS only, redirects only to HTTPS, certificates verified,
// bounded in size and time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace lumenary {

struct FetchOptions {
  uint64_t max_bytes = 1 << 20;
  long timeout_seconds = 60;
  long connect_timeout_seconds = 15;
  // Extra trusted certificate authorities (a PEM file); empty: the system's.
  std::string ca_file;
};

// Bytes done and the total when the server told it (0 otherwise).
using FetchProgress = std::function<void(uint64_t done, uint64_t total)>;

bool is_https_url(const std::string& url);

// The body of a 2xx answer.
Result<std::string> https_get(const std::string& url, const FetchOptions& options);

// Streams the body of a 2xx answer into `fd`.
Status https_download(const std::string& url, int fd, const FetchOptions& options,
                      const FetchProgress& progress);

}  // namespace lumenary
