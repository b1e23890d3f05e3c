/*
 * Performs HTTPS GET requests with libcurl, delivering the body either into a string or streamed
 * to a file descriptor. Both entry points fill a Sink and call transfer, which configures curl and
 * passes the Sink to the write and progress callbacks. on_data records why it stopped (size limit
 * or write error) in the Sink, and transfer reads those flags after curl_easy_perform to choose
 * the error. curl_global_init runs once per process through call_once.
 */
#include "update/fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace lumenary {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  uint64_t limit = 0;
  uint64_t received = 0;
  bool too_large = false;
  std::string* body = nullptr;
  int fd = -1;
  int write_errno = 0;
  const FetchProgress* progress = nullptr;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // The limit covers all chunks together. With the default limit of 1048576, received at 1048000
  // and n at 1000, the transfer stops. Returning a count other than n makes curl abort the
  // transfer.
  if (sink->received + n > sink->limit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  if (sink->body) {
    sink->body->append(data, n);
  } else {
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(sink->fd, data + done, n - done);
      // An interrupted write is retried, and a short write continues from where it stopped.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of 0 bytes sets no errno, so it is reported as EIO.
        sink->write_errno = w < 0 ? errno : EIO;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
  }
  sink->received += n;
  return n;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->progress && *sink->progress)
    (*sink->progress)(static_cast<uint64_t>(now), static_cast<uint64_t>(total > 0 ? total : 0));
  return 0;
}

Status transfer(const std::string& url, const FetchOptions& options, Sink& sink) {
  if (!is_https_url(url)) return CommandError::other("update address must use https: " + url);
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return CommandError::other("update download failed: could not start a transfer");
  CURL* h = curl.get();
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options.timeout_seconds);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  // Keeps libcurl from using signals for its timeouts, which is required when it runs in threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // HTTP status 400 and up become errors instead of bodies.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Lets curl refuse early when the server announces a size above the limit, while on_data catches
  // bodies whose size is not announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Lumenary-updater");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, sink.progress ? 0L : 1L);
  CURLcode rc = curl_easy_perform(h);
  // Checked first because the abort in on_data also surfaces as a curl error code.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return CommandError::other("update download failed: larger than " + std::to_string(sink.limit) +
                               " bytes");
  if (sink.write_errno) return CommandError::io_errno(sink.write_errno);
  if (rc != CURLE_OK) {
    // curl's detailed message is preferred, with its generic text for the code as the fallback.
    std::string why = error[0] ? error : curl_easy_strerror(rc);
    return CommandError::other("update download failed: " + why);
  }
  return ok_status();
}

}  // namespace

bool is_https_url(const std::string& url) {
  constexpr std::string_view prefix = "https://";
  if (url.size() <= prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

Result<std::string> https_get(const std::string& url, const FetchOptions& options) {
  std::string body;
  Sink sink;
  sink.limit = options.max_bytes;
  sink.body = &body;
  LUMENARY_TRY(transfer(url, options, sink));
  return body;
}

Status https_download(const std::string& url, int fd, const FetchOptions& options,
                      const FetchProgress& progress) {
  Sink sink;
  sink.limit = options.max_bytes;
  sink.fd = fd;
  // Kept by pointer, which is valid only during transfer.
  sink.progress = &progress;
  return transfer(url, options, sink);
}

}  // namespace lumenary
