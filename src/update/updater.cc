/*
 * Implements the self-updater behind UpdatePort. check fetches and parses the manifest and
 * remembers a newer offer. download_and_install downloads that offer into a locked temporary file
 * beside the installation, verifies its minisign signature over the file's BLAKE2b hash, and
 * passes it to install_package. restart schedules the installed program and asks the shell to
 * quit. The offer and the busy and installed flags are shared between calls under mutex_, while
 * network and install work run without the lock. Downloads carry a prefix derived from the
 * installation folder's name, so leftovers of killed processes can be found and removed.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/restart.h"
#include "app/shell_port.h"
#include "core/fs.h"
#include "core/log.h"
#include "update/install.h"
#include "update/minisign.h"

#ifndef LUMENARY_UPDATE_ENDPOINT
#define LUMENARY_UPDATE_ENDPOINT ""
#endif
#ifndef LUMENARY_UPDATE_PUBKEY
#define LUMENARY_UPDATE_PUBKEY ""
#endif

namespace lumenary {

namespace {

// For root /opt/lumenary this gives ".lumenary.download-", the hidden prefix shared by
// TempFile::beside and clean_download_leftovers.
std::string download_prefix(const fs::path& root) {
  return "." + root.filename().string() + ".download-";
}

// Removes the downloaded package whatever happens to the install. The file stays locked while
// it is in use, so the cleaner of a killed download's leftovers never takes a live one.
class TempFile {
 public:
  static Result<TempFile> beside(const fs::path& root) {
    for (;;) {
      // mkostemp replaces the six X characters in place and needs a writable, NUL-terminated
      // buffer, hence the copy into buf.
      std::string templ = (root.parent_path() / (download_prefix(root) + "XXXXXX")).string();
      std::vector<char> buf(templ.begin(), templ.end());
      buf.push_back('\0');
      int fd = ::mkostemp(buf.data(), O_CLOEXEC);
      if (fd < 0) return CommandError::io_errno(errno);
      // Wrapping the fd before locking means a failed flock still closes and unlinks the new file
      // through the destructor.
      TempFile file(fd, fs::path(buf.data()));
      if (::flock(fd, LOCK_EX) != 0) return CommandError::io_errno(errno);
      // A cleaner may have taken the file between its creation and the lock.
      struct stat held {
      }, named{};
      // If the name no longer refers to the locked inode, a cleaner removed it. Clearing path_
      // keeps the destructor from unlinking a name this process no longer owns, and the loop tries
      // a fresh name.
      if (::fstat(fd, &held) == 0 && ::lstat(file.path_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return file;
      file.path_.clear();
    }
  }
  // The source's fd is set to -1 so only the moved-to object closes the file.
  TempFile(TempFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  TempFile(int fd, fs::path p) : fd_(fd), path_(std::move(p)) {}
  int fd_;
  fs::path path_;
};

Result<std::array<uint8_t, 64>> hash_file(int fd) {
  // The download wrote through this same fd, so the offset is rewound before the whole file is
  // read back.
  if (::lseek(fd, 0, SEEK_SET) < 0) return CommandError::io_errno(errno);
  Blake2b512 hash;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried; a zero-length read marks end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CommandError::io_errno(errno);
    if (n == 0) break;
    hash.update(buf.data(), static_cast<size_t>(n));
  }
  return hash.finish();
}

// Downloads a killed process left beside the installation. One still held by a running
// download is locked and left alone.
void clean_download_leftovers(const fs::path& root) {
  std::string prefix = download_prefix(root);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    // Only names strictly longer than the prefix count, so an entry named exactly the prefix is
    // skipped.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // O_NOFOLLOW and O_NONBLOCK stop a link or FIFO carrying the prefix from being followed or
    // from blocking the open.
    int fd = ::open(e.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // The non-blocking exclusive lock succeeds only when no running TempFile holds the file, so a
    // live download is never unlinked. The lock ends when fd is closed.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::unlink(e.path().c_str()) != 0 && errno != ENOENT)
        log_line("could not remove an unfinished download: " + os_error_text(errno));
    }
    ::close(fd);
  }
}

// Whole paths are compared: /usr/local matches, but /usr/local/lumenary does not.
bool in_system_prefix(const fs::path& root) {
  for (const char* p : {"/usr", "/usr/local", "/"})
    if (root == p) return true;
  return false;
}

}  // namespace

UpdaterConfig UpdaterConfig::for_this_program() {
  UpdaterConfig c;
  c.endpoint = LUMENARY_UPDATE_ENDPOINT;
  c.public_key = LUMENARY_UPDATE_PUBKEY;
  c.current_version = LUMENARY_VERSION;
  c.target = update_target();
  std::error_code ec;
  // If /proc/self/exe cannot be read, installation stays nullopt and program_name keeps its
  // default, so offers_updates reports a copy not installed from a package.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    c.installation = installation_root_of(self);
    c.program_name = self.filename().string();
  }
  // system_managed requires an installation, so a program run from a build tree is never marked
  // system managed.
  c.system_managed = c.installation && in_system_prefix(*c.installation);
  return c;
}

Status Updater::offers_updates() const {
  if (config_.endpoint.empty() || config_.public_key.empty())
    return CommandError::other("updates are not offered: this build has no update server");
  if (!config_.installation)
    return CommandError::other(
        "updates are not offered: this copy of Lumenary was not installed from a package");
  if (config_.system_managed)
    return CommandError::other(
        "updates are not offered: this copy is updated by the system's package manager");
  return ok_status();
}

bool Updater::installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installed_;
}

Result<OJson> Updater::check() {
  LUMENARY_TRY(offers_updates());
  clean_download_leftovers(*config_.installation);
  auto body = https_get(config_.endpoint, config_.manifest_fetch);
  if (!body) return body.error();
  auto manifest = parse_update_manifest(*body, config_.target);
  if (!manifest) return manifest.error();
  auto offered = parse_semver(manifest->version);
  auto current = parse_semver(config_.current_version);
  // The lock is taken only after the fetch and parse, so a slow network never holds mutex_.
  std::lock_guard<std::mutex> lock(mutex_);
  // An unparsable offered or current version, or an offer that is not newer, clears any earlier
  // offer, so a later download_and_install does not reuse it.
  if (!offered || !current || compare_semver(*offered, *current) <= 0) {
    offered_.reset();
    return OJson(nullptr);
  }
  OJson out = OJson::object();
  out["version"] = manifest->version;
  out["currentVersion"] = config_.current_version;
  out["date"] = manifest->pub_date.empty() ? OJson(nullptr) : OJson(manifest->pub_date);
  out["body"] = manifest->notes.empty() ? OJson(nullptr) : OJson(manifest->notes);
  out["rawJson"] = manifest->raw;
  offered_ = std::move(*manifest);
  return out;
}

Result<OJson> Updater::download_and_install(const std::function<void(uint64_t, uint64_t)>& progress) {
  LUMENARY_TRY(offers_updates());
  std::optional<UpdateManifest> offer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return CommandError::other("an update is already being installed");
    // The offer is copied under the lock, so a later check that replaces offered_ does not change
    // the one being installed.
    offer = offered_;
  }
  if (!offer) {
    // check locks mutex_ itself, so it runs here with no lock held.
    auto checked = check();
    if (!checked) return checked.error();
    std::lock_guard<std::mutex> lock(mutex_);
    offer = offered_;
  }
  if (!offer) return CommandError::other("no newer version is offered");
  {
    // busy_ is tested again because another call may have started since the first test; it is set
    // only here, under the same lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return CommandError::other("an update is already being installed");
    busy_ = true;
  }
  // From here on, Idle clears busy_ on every return, errors included.
  struct Idle {
    Updater* self;
    ~Idle() {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->busy_ = false;
    }
  } idle{this};

  // Both keys are read before anything is fetched: a bad setting or manifest costs no download.
  auto key = parse_minisign_public_key(config_.public_key);
  if (!key) return key.error();
  auto signature = parse_minisign_signature(offer->signature);
  if (!signature) return signature.error();
  clean_download_leftovers(*config_.installation);
  auto file = TempFile::beside(*config_.installation);
  if (!file) return file.error();
  LUMENARY_TRY(https_download(offer->url, file->fd(), config_.package_fetch, progress));
  // The hash is read back from the file on disk, so what is verified is exactly the file
  // install_package will unpack.
  auto digest = hash_file(file->fd());
  if (!digest) return digest.error();
  auto trusted = verify_minisign(*key, *signature, *digest);
  if (!trusted) return trusted.error();
  // The manifest's version is not signed: the package's own marker must agree with it.
  LUMENARY_TRY(install_package(file->path(), *config_.installation, {},
                               ExpectedVersion{offer->version, config_.current_version}));
  std::lock_guard<std::mutex> lock(mutex_);
  // installed_ is never reset, and restart requires it.
  installed_ = true;
  OJson out = OJson::object();
  out["version"] = offer->version;
  return out;
}

Result<OJson> Updater::restart(ShellPort& shell) {
  if (!installed()) return CommandError::other("no update has been installed; nothing to restart");
  // The same program again (the window restarts the window); a package without it still has
  // bin/lumenary, which opens the window when started without arguments.
  fs::path program = *config_.installation / "bin" / config_.program_name;
  std::error_code ec;
  // symlink_status does not follow links, so a program_name that is a link also falls back to
  // bin/lumenary.
  if (!fs::is_regular_file(fs::symlink_status(program, ec)))
    program = *config_.installation / "bin" / "lumenary";
  // The restart is scheduled before quitting is requested. If the shell refuses to quit, the
  // schedule is called again with an empty path before the error is returned.
  config_.schedule(program);
  if (!shell.request_quit()) {
    config_.schedule({});
    return CommandError::other("this front door cannot restart itself: start Lumenary again");
  }
  return OJson(nullptr);
}

}  // namespace lumenary
