/*
 * Tests the updater end to end against a local HTTPS server, plus its version, manifest, signature
 * and install parts on their own. The UpdateServer suite starts once: it makes a self-signed
 * certificate and two minisign key pairs, then starts a Python HTTPS server in a child process
 * that reports its port on its first output line. Each test then gets a web folder named after
 * itself and a fresh 1.1.5 tree under its own temp directory, with a snapshot to compare against.
 * Tests call package() before manifest(), because the manifest carries the package's .minisig
 * text, and config() points an Updater at both. The standalone tests call parse_semver,
 * parse_update_manifest, the minisign decoders and install_package directly, and one of them kills
 * installs at spread-out moments.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "app/restart.h"
#include "app/shell_port.h"
#include "core/fs.h"
#include "process/runner.h"
#include "support/sandbox.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace lumenary {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Runs argv and records a non-fatal failure, with stderr or the spawn error, when it fails. It
// returns stdout on success and an empty string otherwise, so the caller goes on and any later
// check fails there.
std::string run_ok(const std::vector<std::string>& argv) {
  auto r = run_captured(argv);
  EXPECT_TRUE(r && r->success()) << argv[0] << ": " << (r ? r->err : r.error().display());
  return r ? r->out : std::string();
}

// A tool counts as present when find_on_path finds it. Tests use this to skip rather than fail on
// machines without it.
bool have(const char* tool) {
  return !find_on_path(tool).empty();
}

// Every file, folder and link below `root` with its content or target: two equal maps are the
// same tree byte for byte.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The error_code overloads keep the walk from throwing; the result is whatever the walk managed
  // to visit.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Keys are relative paths in an ordered map, so two trees compare equal whatever order the
    // directory walk visits them in.
    std::string rel = fs::relative(it->path(), root).string();
    // lstat examines a link itself and not its target, so a link is recorded as a link even when
    // its target exists.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // st_mode holds both the type bits and the permissions, so a lost executable bit makes
    // snapshots differ. For example, a regular file with 0755 gives 32768 + 493 = 33261.
    std::string mode = std::to_string(st.st_mode);
    // Links keep only their target text. Folders keep only their mode. Files keep their mode and
    // their whole content.
    if (S_ISLNK(st.st_mode))
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      out[rel] = "dir:" + mode;
    else
      out[rel] = "file:" + mode + ":" + read_text(it->path());
  }
  return out;
}

// Builds a minimal program tree: a launcher script, the installation marker and a page, each
// carrying `version`, so trees of two versions differ in content. `extra` maps relative paths to
// text, and parent folders are created as needed.
void make_tree(const fs::path& root, const std::string& version,
               const std::map<std::string, std::string>& extra) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "lumenary" / "page");
  write_text(root / "bin" / "lumenary", "#!/bin/sh\necho lumenary " + version + "\n");
  // The mode is part of the snapshot, so trees built here and trees unpacked from a package must
  // agree on this bit.
  fs::permissions(root / "bin" / "lumenary", fs::perms(0755));
  // The marker is what installation_root_of looks for (see
  // InstallationRootIsFoundOnlyForInstalledTrees), and its version is what install checks.
  write_text(root / kInstallationMarker, "{\"version\": \"" + version + "\"}\n");
  write_text(root / "share" / "lumenary" / "page" / "index.html", "<p>" + version + "</p>\n");
  for (const auto& [rel, text] : extra) {
    fs::create_directories((root / rel).parent_path());
    write_text(root / rel, text);
  }
}

// Keeps NullShell's request_quit. With it, restart fails with the "cannot restart itself" message.
class NoQuit : public NullShell {};
// Accepts the quit request and records that it was asked; restart succeeds only through a shell
// like this one.
class QuitsOnRequest : public NullShell {
 public:
  bool request_quit() override {
    asked = true;
    return true;
  }
  bool asked = false;
};

// One HTTPS server, one CA, two signing keys and an old and a new program tree for the suite.
class UpdateServer : public ::testing::Test {
 protected:
  // If a tool is missing this returns early and leaves dir_ null, which makes every SetUp skip its
  // test. The rest runs in order: certificate, keys, web root, server.
  static void SetUpTestSuite() {
    if (!have("openssl") || !have("minisign") || !have("python3")) return;
    dir_ = new TempDir();
    fs::path d = dir_->path();
    run_ok({find_on_path("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (d / "key.pem").string(),
            "-out", (d / "cert.pem").string()});
    // "good" is the key that config() trusts; "other" signs packages that must be refused. -W
    // makes keys without a password, so signing never prompts.
    for (const char* name : {"good", "other"}) {
      run_ok({find_on_path("minisign"), "-G", "-W", "-p", (d / (std::string(name) + ".pub")).string(), "-s",
              (d / (std::string(name) + ".key")).string()});
    }
    fs::create_directories(d / "www");
    int out_pipe[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd server. dup2 onto fd 1 makes a copy without
    // that flag, so only stdout reaches the pipe.
    ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    server_ = ::fork();
    // In the child, stdout goes to the pipe and the script gets the web root, certificate and key.
    // _exit(127) after a failed exec keeps the child from running the test process's exit
    // handlers.
    if (server_ == 0) {
      ::dup2(out_pipe[1], 1);
      std::string script = std::string(UPDATE_TEST_DIR) + "/https_server.py";
      std::string root = (d / "www").string(), cert = (d / "cert.pem").string(),
                  key = (d / "key.pem").string();
      ::execlp("python3", "python3", script.c_str(), root.c_str(), cert.c_str(), key.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    // The parent has closed its write end, so if the server dies before writing, read returns 0
    // and the loop ends instead of hanging.
    std::string line;
    char c = 0;
    for (;;) {
      // Reads one byte at a time up to the first newline, which holds the port. EINTR is retried;
      // EOF or an error ends the line early.
      ssize_t n = ::read(out_pipe[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    ::close(out_pipe[0]);
    // An empty line means the server wrote nothing. The ASSERT only leaves this function, and
    // port_ stays 0, so SetUp's ASSERT_GT then fails each test.
    ASSERT_FALSE(line.empty()) << "the test server did not start";
    // atoi yields 0 for text that is not a number, which the same ASSERT_GT in SetUp catches.
    port_ = std::atoi(line.c_str());
  }

  static void TearDownTestSuite() {
    // server_ stays -1 when setup returned early, so nothing is killed then. SIGKILL then waitpid
    // reaps the child so no zombie is left.
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    delete dir_;
    dir_ = nullptr;
  }

  // Runs per test, after the suite setup. The web subfolder uses the test's name, so tests never
  // serve each other's packages or manifests.
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "openssl, minisign or python3 is missing (scripts/bootstrap.sh installs them)";
    ASSERT_GT(port_, 0);
    www_ = dir_->path() / "www" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(www_);
    // The installation sits alone in an "opt" folder, so tests can list that folder and see any
    // staging or download left beside it.
    install_ = tmp_.path() / "opt" / "lumenary";
    // old-only.txt lets a test see that the old tree was replaced whole and not merged into.
    make_tree(install_, "1.1.5", {{"share/lumenary/old-only.txt", "gone after the update\n"}});
    before_ = snapshot(install_);
  }

  // The server's root is the web folder, so this URL leads into this test's subfolder.
  std::string base() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + www_.filename().string();
  }

  // Packs `tree` (the new program, whose marker says `version`) with one hostile entry of `kind`,
  // signs it with `key`.
  fs::path package(const std::string& kind = "none", const std::string& key = "good",
                   const std::string& version = "1.2.0") {
    // A tree is built only when missing, so a test can prebuild new-tree-1.2.0 with its own
    // contents and package() packs that one (RestartStartsTheSameProgramFromTheNewTree relies on
    // this).
    fs::path tree = tmp_.path() / ("new-tree-" + version);
    if (!fs::exists(tree)) make_tree(tree, version, {{"share/lumenary/new-only.txt", "new\n"}});
    // Every call writes the same file name, replacing the last package; manifest() always points
    // its URL here.
    fs::path pkg = www_ / "lumenary.tar.gz";
    run_ok({find_on_path("python3"), std::string(UPDATE_TEST_DIR) + "/make_tar.py", pkg.string(),
            tree.string(), kind});
    // minisign writes pkg.minisig beside the package, which tests read for manifest(). The trusted
    // comment stays the same whatever `version` the tree's marker holds.
    run_ok({find_on_path("minisign"), "-S", "-s", (dir_->path() / (key + ".key")).string(), "-m",
            pkg.string(), "-t", "lumenary 1.2.0"});
    return pkg;
  }

  // `version` is only what the manifest offers; the package's own marker can say something else,
  // which the refusal tests use.
  void manifest(const std::string& version, const std::string& signature_text) {
    OJson m = OJson::object();
    m["version"] = version;
    m["notes"] = "Faster launches";
    m["pub_date"] = "2026-12-01T10:00:00Z";
    m["platforms"] = OJson::object();
    // Only update_target()'s platform entry is written, so the updater must pick its own platform.
    m["platforms"][update_target()] = {{"url", base() + "/lumenary.tar.gz"}, {"signature", signature_text}};
    write_text(www_ / "latest.json", m.dump(2));
  }

  UpdaterConfig config(const std::string& endpoint = {}) const {
    UpdaterConfig c;
    // An empty endpoint means this test's latest.json;
    // ManifestsFromUnsafeOrOversizedSourcesAreRefused passes other addresses.
    c.endpoint = endpoint.empty() ? base() + "/latest.json" : endpoint;
    // Only the "good" key is trusted, so packages signed with "other" fail.
    c.public_key = read_text(dir_->path() / "good.pub");
    // This matches the 1.1.5 tree that SetUp builds.
    c.current_version = "1.1.5";
    c.target = update_target();
    c.installation = install_;
    // Both fetches trust the test CA; a test can clear either one to see the self-signed server
    // refused.
    c.manifest_fetch.ca_file = (dir_->path() / "cert.pem").string();
    c.package_fetch.ca_file = c.manifest_fetch.ca_file;
    return c;
  }

  // These are shared by every test of the suite and live until TearDownTestSuite. A null dir_
  // means the tools were missing.
  static inline TempDir* dir_ = nullptr;
  static inline pid_t server_ = -1;
  static inline int port_ = 0;
  // tmp_ is a fresh directory per test. It holds the installation, the new trees and the expected
  // trees.
  TempDir tmp_;
  fs::path www_;
  fs::path install_;
  // before_ is the snapshot of the freshly built 1.1.5 tree, the baseline that refused updates
  // must leave intact.
  std::map<std::string, std::string> before_;
};

TEST_F(UpdateServer, NewerSignedPackageReplacesTheTreeWholeAndAsksForARestart) {
  fs::path pkg = package();
  manifest("1.2.0", read_text(pkg.string() + ".minisig"));
  Updater up(config());
  auto offered = up.check();
  ASSERT_TRUE(offered) << offered.error().display();
  // dump_compact gives JSON text, so string values come back with their quotes.
  EXPECT_EQ(dump_compact((*offered)["version"]), "\"1.2.0\"");
  EXPECT_EQ(dump_compact((*offered)["currentVersion"]), "\"1.1.5\"");
  EXPECT_EQ(dump_compact((*offered)["date"]), "\"2026-12-01T10:00:00Z\"");
  EXPECT_EQ(dump_compact((*offered)["body"]), "\"Faster launches\"");
  EXPECT_EQ((*offered)["rawJson"]["version"], "1.2.0");

  NoQuit cli;
  // Before any install, restart refuses regardless of which shell it is given.
  EXPECT_EQ(up.restart(cli).error().display(), "no update has been installed; nothing to restart");

  uint64_t last_done = 0;
  auto installed = up.download_and_install([&](uint64_t done, uint64_t) { last_done = done; });
  ASSERT_TRUE(installed) << installed.error().display();
  // The last progress call reports the package's full size, so the whole file was counted.
  EXPECT_EQ(last_done, fs::file_size(pkg));
  // The expected tree is built with the same helper, so the comparison also covers modes and file
  // contents.
  make_tree(tmp_.path() / "expected", "1.2.0", {{"share/lumenary/new-only.txt", "new\n"}});
  EXPECT_EQ(snapshot(install_), snapshot(tmp_.path() / "expected"));
  EXPECT_FALSE(fs::exists(install_ / "share/lumenary/old-only.txt"));
  // Nothing left beside the installation: no staging folder, no download.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(install_.parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"lumenary"});

  // A successful install does not make restart work through a shell that will not quit, and
  // nothing gets scheduled.
  EXPECT_EQ(up.restart(cli).error().display(), "this front door cannot restart itself: start Lumenary again");
  EXPECT_FALSE(restart_scheduled());
  QuitsOnRequest window;
  ASSERT_TRUE(up.restart(window));
  EXPECT_TRUE(window.asked);
  EXPECT_TRUE(restart_scheduled());
  // This resets what restart_scheduled reports, so later tests (such as the EXPECT_FALSE in the
  // restart test) start with nothing scheduled.
  schedule_restart({});
}

// The restart starts the running program again from the new tree: the window its
// lumenary-desktop, or bin/lumenary (which opens the window when given no arguments) when the
// new tree has none; the command line bin/lumenary.
TEST_F(UpdateServer, RestartStartsTheSameProgramFromTheNewTree) {
  struct Case {
    std::string name;
    bool new_tree_has_desktop;
    std::string running;
    std::string started;
  };
  // `running` is the program name given to the updater; `started` is the path under the
  // installation that must be scheduled.
  const Case cases[] = {
      {"window", true, "lumenary-desktop", "bin/lumenary-desktop"},
      {"window, new tree without its executable", false, "lumenary-desktop", "bin/lumenary"},
      {"serve", true, "lumenary", "bin/lumenary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds both trees, because the previous case already installed 1.2.0 over
    // install_.
    fs::remove_all(install_);
    make_tree(install_, "1.1.5", {});
    fs::path tree = tmp_.path() / "new-tree-1.2.0";
    fs::remove_all(tree);
    std::map<std::string, std::string> extra;
    if (c.new_tree_has_desktop) extra["bin/lumenary-desktop"] = "#!/bin/sh\necho window\n";
    // This tree sits at the path package() checks, so package() packs it as it is, with or without
    // the desktop executable.
    make_tree(tree, "1.2.0", extra);
    fs::path pkg = package();
    manifest("1.2.0", read_text(pkg.string() + ".minisig"));
    UpdaterConfig config = this->config();
    config.program_name = c.running;
    std::vector<fs::path> scheduled;
    // The schedule hook records the path instead of scheduling a real restart, so
    // restart_scheduled() stays false below.
    config.schedule = [&](const fs::path& program) { scheduled.push_back(program); };
    Updater up(config);
    auto installed = up.download_and_install([](uint64_t, uint64_t) {});
    ASSERT_TRUE(installed) << installed.error().display();
    QuitsOnRequest window;
    ASSERT_TRUE(up.restart(window));
    // The path lies under the installation, so the program that gets started comes from the new
    // tree.
    EXPECT_EQ(scheduled, std::vector<fs::path>{install_ / c.started});
    EXPECT_FALSE(restart_scheduled());
  }
}

TEST_F(UpdateServer, RefusedUpdatesLeaveTheInstallationAsItWas) {
  struct Case {
    std::string name;
    std::string kind;  // hostile archive entry
    std::string key;   // signing key
    bool tamper;       // change a byte after signing
    std::string endpoint_suffix;
    std::string expected;
    std::string version = "1.2.0";  // what the signed package says of itself
  };
  // The manifest always offers 1.2.0. `version` sets only the package's own marker, so the last
  // two cases are signed correctly yet announced wrongly.
  const std::vector<Case> cases = {
      {"tampered package", "none", "good", true, "", "update signature does not match the package"},
      {"another key", "none", "other", false, "", "update signature was made by another key"},
      {"parent folder entry", "dotdot", "good", false, "", "update package refused: unsafe path"},
      {"absolute path", "absolute", "good", false, "", "update package refused: unsafe path"},
      {"link to outside", "link-out", "good", false, "", "update package refused: link leaves the package"},
      {"device file", "device", "good", false, "", "update package refused: not a file, folder or link"},
      {"chain of links to outside", "link-chain", "good", false, "",
       "update package refused: link leaves the package: e"},
      // An old signed package offered by a manifest that calls it new: the manifest is not signed.
      {"older package announced as newer", "none", "good", false, "",
       "update package refused: it holds version 1.0.0, not the offered 1.2.0", "1.0.0"},
      {"package of the installed version", "none", "good", false, "",
       "update package refused: it holds version 1.1.5, not the offered 1.2.0", "1.1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same package file in www_.
    fs::path pkg = package(c.kind, c.key, c.version);
    manifest("1.2.0", read_text(pkg.string() + ".minisig"));
    // Tampering comes after signing and after the manifest, so the signature text is valid for the
    // untouched file only.
    if (c.tamper) {
      std::string bytes = read_text(pkg);
      // Flipping the lowest bit of the middle byte changes the content; for a 1000-byte package
      // that is byte 500.
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
      write_text(pkg, bytes);
    }
    Updater up(config());
    // An empty progress callback is accepted.
    auto installed = up.download_and_install({});
    ASSERT_FALSE(installed);
    // Matching a substring lets the message carry detail after the reason, such as the name of the
    // link that is refused.
    EXPECT_NE(installed.error().display().find(c.expected), std::string::npos) << installed.error().display();
    // A refusal leaves the installation identical to the baseline, whichever check refused it.
    EXPECT_EQ(snapshot(install_), before_);
    // These two paths lie outside the installation and must not exist after a refused install.
    EXPECT_FALSE(fs::exists(tmp_.path() / "planted"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "outside"));
    // installed() stays false after a refusal, so restart would still say nothing is installed.
    EXPECT_FALSE(up.installed());
  }
}

// A download killed midway leaves its file beside the installation; the next check removes it.
// One a running download holds (locked) is left alone, and so is anything else.
TEST_F(UpdateServer, ChecksRemoveTheLeftoversOfKilledDownloads) {
  fs::path pkg = package();
  manifest("1.2.0", read_text(pkg.string() + ".minisig"));
  const fs::path beside = install_.parent_path();
  // Hidden files named `.` + installation name + `.download-` + suffix are the leftovers a check
  // may remove. The other three names differ in prefix or in not being hidden and must stay.
  write_text(beside / ".lumenary.download-a1B2c3", "half a package");
  write_text(beside / ".lumenary.download-Zz9yX8", "a running download");
  write_text(beside / ".other.download-a1B2c3", "another program's");
  write_text(beside / "lumenary.download-a1B2c3", "not hidden: not ours");
  int live = ::open((beside / ".lumenary.download-Zz9yX8").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // flock locks belong to the open file description, so this lock counts against any other open of
  // the file, even in this process. That models a download still running.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  Updater up(config());
  // The lock is held only during the check and released by the close just after.
  auto offered = up.check();
  ::close(live);
  ASSERT_TRUE(offered) << offered.error().display();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(beside)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // The sorted listing shows only the unlocked leftover of this program removed.
  EXPECT_EQ(left, (std::vector<std::string>{".lumenary.download-Zz9yX8", ".other.download-a1B2c3", "lumenary",
                                            "lumenary.download-a1B2c3"}));
  EXPECT_EQ(snapshot(install_), before_);
  // The install itself leaves nothing of its own download behind.
  fs::remove(beside / ".lumenary.download-Zz9yX8");
  // The locked file was removed by hand above, so any download left after this install is the
  // install's own.
  ASSERT_TRUE(up.download_and_install({}));
  left.clear();
  for (const auto& e : fs::directory_iterator(beside)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".other.download-a1B2c3", "lumenary", "lumenary.download-a1B2c3"}));
}

TEST_F(UpdateServer, ManifestsFromUnsafeOrOversizedSourcesAreRefused) {
  fs::path pkg = package();
  manifest("1.2.0", read_text(pkg.string() + ".minisig"));
  std::string https = base() + "/latest.json";
  // Plain HTTP to the same server, which a check must refuse.
  std::string http =
      "http://127.0.0.1:" + std::to_string(port_) + "/" + www_.filename().string() + "/latest.json";
  // /redirect and /huge.json are served from the server's root, outside the per-test folder.
  std::string root = "https://127.0.0.1:" + std::to_string(port_);
  // The cases are: a plain http address, an https redirect that leads to http, and a manifest over
  // the size limit in the message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {http, "update address must use https"},
      {root + "/redirect?to=" + http, "update download failed"},
      {root + "/huge.json", "update download failed: larger than 1048576 bytes"},
  };
  for (const auto& [endpoint, expected] : cases) {
    SCOPED_TRACE(endpoint);
    Updater up(config(endpoint));
    auto checked = up.check();
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().display().find(expected), std::string::npos) << checked.error().display();
    // With no accepted offer, install also fails, whatever the reason the check gave.
    EXPECT_FALSE(up.download_and_install({}));
    EXPECT_EQ(snapshot(install_), before_);
  }
  // A redirect to HTTPS is followed.
  Updater follows(config(root + "/redirect?to=" + https));
  EXPECT_TRUE(follows.check());
  // Without the test's CA the self-signed server is not trusted.
  UpdaterConfig untrusted = config();
  // Only the manifest fetch loses the test CA, so this check fails on the manifest download alone.
  untrusted.manifest_fetch.ca_file.clear();
  EXPECT_FALSE(Updater(untrusted).check());
}

TEST_F(UpdateServer, OnlyNewerVersionsAreOffered) {
  fs::path pkg = package();
  // None of these is newer than 1.1.5. 1.0.99 loses on the minor number, 0 < 1, and 1.1.5-rc.1 is
  // a pre-release, which ranks before 1.1.5.
  for (const char* version : {"1.1.5", "1.1.4", "1.0.99", "1.1.5-rc.1"}) {
    SCOPED_TRACE(version);
    manifest(version, read_text(pkg.string() + ".minisig"));
    Updater up(config());
    auto checked = up.check();
    ASSERT_TRUE(checked) << checked.error().display();
    // "Nothing newer" is a successful check that returns JSON null, not an error.
    EXPECT_TRUE(checked->is_null());
    EXPECT_EQ(up.download_and_install({}).error().display(), "no newer version is offered");
  }
}

TEST(UpdateVersions, SemanticVersionOrder) {
  // Ordering is numeric per part (1.1.10 > 1.1.9, 2 < 10). A leading v and +build metadata are
  // ignored. A release ranks above its pre-releases. More pre-release fields rank higher, numeric
  // identifiers rank below alphanumeric ones, and numeric identifiers compare as numbers (beta.2 <
  // beta.11).
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"1.1.10", "1.1.9", 1},
      {"1.2.0-beta.1", "1.1.5", 1},
      {"1.2.0-beta.1", "1.2.0", -1},
      {"1.1.5", "1.1.5", 0},
      {"v1.1.5", "1.1.5+build.7", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"2.0.0", "10.0.0", -1},
  };
  for (const auto& [a, b, expected] : cases) {
    auto va = parse_semver(a), vb = parse_semver(b);
    ASSERT_TRUE(va && vb) << a << " " << b;
    EXPECT_EQ(compare_semver(*va, *vb), expected) << a << " vs " << b;
    // Each pair is also checked reversed, so comparison must be antisymmetric.
    EXPECT_EQ(compare_semver(*vb, *va), -expected) << b << " vs " << a;
  }
  // Refused forms: missing or extra parts, leading zeros, an empty pre-release or build, a numeric
  // pre-release with a leading zero, a non-numeric part, and an empty identifier.
  for (const char* bad :
       {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1.2.3+", "1.2.3-a..b"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(UpdateManifestReader, PlatformEntryThenTopLevelPackage) {
  // When the target has a platform entry, its url and signature win over the top-level ones.
  auto m = parse_update_manifest(
      R"({"version":"1.2.0","notes":"n","pub_date":"d","url":"https://x/all.tgz","signature":"s0",
          "platforms":{"linux-x86_64":{"url":"https://x/l.tgz","signature":"s1"}}})",
      "linux-x86_64");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->url, "https://x/l.tgz");
  EXPECT_EQ(m->signature, "s1");
  // A target without a platform entry falls back to the top-level package.
  auto other = parse_update_manifest(R"({"version":"1.2.0","url":"https://x/all.tgz","signature":"s0"})",
                                     "darwin-aarch64");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->url, "https://x/all.tgz");
  // 1e999 overflows a double, and the manifest reader reports that as an invalid manifest.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"[]", "expected a JSON object"},
      {"{", "invalid update manifest"},
      {R"({"version":"1.2"})", "missing or malformed \"version\""},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"u"}}})", "lacks url or signature"},
      {R"({"version":"1.2.0"})", "no package for linux-x86_64"},
      {R"({"version":1e999})", "invalid update manifest"},
  };
  for (const auto& [text, expected] : bad) {
    auto r = parse_update_manifest(text, "linux-x86_64");
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().display().find(expected), std::string::npos) << r.error().display();
  }
}

TEST(UpdateSignatures, DecodersAreStrict) {
  // minisign is the only tool this test needs, so it skips alone.
  if (!have("minisign")) GTEST_SKIP() << "minisign is missing (scripts/bootstrap.sh installs it)";
  TempDir t;
  run_ok({find_on_path("minisign"), "-G", "-W", "-p", (t / "k.pub").string(), "-s", (t / "k.key").string()});
  write_text(t / "f", "package bytes");
  run_ok({find_on_path("minisign"), "-S", "-s", (t / "k.key").string(), "-m", (t / "f").string(), "-t",
          "trusted"});
  std::string pub = read_text(t / "k.pub");
  std::string sig = read_text(t / "f.minisig");
  // This skips the untrusted comment line and keeps the 56-character base64 key line.
  std::string key_line = pub.substr(pub.find('\n') + 1, 56);

  // Every accepted form of the key gives the same key.
  auto from_file = parse_minisign_public_key(pub);
  ASSERT_TRUE(from_file);
  auto from_line = parse_minisign_public_key(key_line);
  ASSERT_TRUE(from_line);
  // The third accepted form is base64 of the whole .pub file, on one line.
  auto from_b64 = parse_minisign_public_key(run_ok({"/usr/bin/base64", "-w0", (t / "k.pub").string()}));
  ASSERT_TRUE(from_b64);
  EXPECT_EQ(from_file->key, from_line->key);
  EXPECT_EQ(from_file->key, from_b64->key);

  auto parsed = parse_minisign_signature(sig);
  ASSERT_TRUE(parsed);
  // The signature is prehashed, so verify takes the BLAKE2b-512 digest of the content; 13 is the
  // length of "package bytes".
  Blake2b512 h;
  h.update("package bytes", 13);
  auto digest = h.finish();
  // On success, verify returns the trusted comment.
  auto trusted = verify_minisign(*from_file, *parsed, digest);
  ASSERT_TRUE(trusted) << trusted.error().display();
  EXPECT_EQ(*trusted, "trusted");

  // A changed trusted comment fails the global signature.
  MinisignSignature forged = *parsed;
  // The global signature covers the trusted comment, so editing only the comment must fail.
  forged.trusted_comment = "trusted!";
  EXPECT_EQ(verify_minisign(*from_file, forged, digest).error().display(),
            "update signature's trusted comment does not verify");

  // The second line of the .minisig file holds the base64 signature.
  std::string sig_line = sig.substr(sig.find('\n') + 1);
  sig_line = sig_line.substr(0, sig_line.find('\n'));
  auto replace_line = [&](const std::string& with) {
    std::string s = sig;
    return s.replace(s.find(sig_line), sig_line.size(), with);
  };
  // Extra padding, a leading space and a stray character all fail strict decoding of the 74-byte
  // signature. Changing the opening characters names a non-prehashed algorithm, and text without
  // the comment line or an empty text is not a signature.
  const std::vector<std::pair<std::string, std::string>> bad_sigs = {
      {replace_line(sig_line + "="), "expected 74 bytes"},
      {replace_line(" " + sig_line), "expected 74 bytes"},
      {replace_line(sig_line.substr(0, 40) + "*" + sig_line.substr(41)), "expected 74 bytes"},
      {replace_line("RWQ" + sig_line.substr(3)), "only prehashed (ED) signatures"},
      {sig.substr(sig.find('\n') + 1), "not a minisign signature"},
      {"", "not a minisign signature"},
  };
  for (const auto& [text, expected] : bad_sigs) {
    auto r = parse_minisign_signature(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().display().find(expected), std::string::npos) << r.error().display();
  }
  // The bad keys are one character short, one extra, and the right length with invalid characters.
  for (const std::string& bad_key :
       {key_line.substr(1), key_line + "A", std::string("RWQ") + std::string(53, '*')})
    EXPECT_FALSE(parse_minisign_public_key(bad_key)) << bad_key;
}

TEST(UpdateAvailability, BuildsAndCopiesWithoutAnUpdateSourceSaySo) {
  // Each config adds one thing to the previous: none has no endpoint; not_installed has an
  // endpoint and key but no installation; system is marked system_managed.
  UpdaterConfig none;
  none.current_version = "1.1.5";
  UpdaterConfig not_installed = none;
  not_installed.endpoint = "https://updates.example/latest.json";
  not_installed.public_key = "RWQ";
  UpdaterConfig system = not_installed;
  system.installation = "/usr";
  system.system_managed = true;
  // Every such answer starts with the same words, so a caller can tell "not offered" from a
  // failed check, and the reason follows them.
  const std::pair<UpdaterConfig, std::string> cases[] = {
      {none, "this build has no update server"},
      {not_installed, "this copy of Lumenary was not installed from a package"},
      {system, "this copy is updated by the system's package manager"},
  };
  for (const auto& [config, reason] : cases) {
    Updater updater(config);
    // The whole error must match, not just a substring.
    EXPECT_EQ(updater.check().error(), CommandError::other("updates are not offered: " + reason));
    EXPECT_EQ(updater.download_and_install({}).error(),
              CommandError::other("updates are not offered: " + reason));
  }
  // The command surface says the same from a build tree.
  testing::TempDir home;
  // A fresh HOME and XDG_DATA_HOME keep the command away from the user's own data.
  auto run = testing::run_cli({"call", "update_check"},
                              {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "\"updates are not offered: this build has no update server\"\n");
  auto restart = testing::run_cli({"call", "update_restart"}, {{"HOME", home.path().string()},
                                                               {"XDG_DATA_HOME", (home / "data").string()}});
  EXPECT_EQ(restart.exit_code, 1);
  EXPECT_EQ(restart.out, "\"no update has been installed; nothing to restart\"\n");
}

TEST(UpdateInstall, InstallationRootIsFoundOnlyForInstalledTrees) {
  TempDir t;
  make_tree(t / "prefix", "1.1.5", {});
  fs::create_directories(t / "links");
  fs::create_symlink(t / "prefix" / "bin" / "lumenary", t / "links" / "lumenary");
  // The link is resolved first, so the root is the canonical prefix holding bin/, found through
  // its marker.
  EXPECT_EQ(installation_root_of(t / "links" / "lumenary"), fs::canonical(t / "prefix"));
  // Without the marker the same tree is not an installation.
  fs::remove(t / "prefix" / kInstallationMarker);
  EXPECT_FALSE(installation_root_of(t / "prefix" / "bin" / "lumenary"));
}

// Links that each stay inside the package but lead out through one another. Nothing of the
// package is installed and nothing outside changes.
TEST(UpdateInstall, LinksAreFollowedThroughOtherLinksBeforeInstalling) {
  if (!have("python3")) GTEST_SKIP() << "python3 is missing (scripts/bootstrap.sh installs it)";
  TempDir t;
  make_tree(t / "new", "1.2.0", {});
  struct Case {
    std::string kind;     // link set of make_tar.py
    std::string refused;  // the link named in the refusal; empty: installed
  } cases[] = {
      {"link-chain", "e"},          {"link-chain-reversed", "e"},
      {"link-chain-three", "x"},    {"link-chain-nested", "share/lumenary/out"},
      {"link-to-package-top", "e"}, {"hardlink-to-link", "h"},
      {"link-chain-inside", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::path pkg = t / (c.kind + ".tar.gz");
    run_ok({find_on_path("python3"), std::string(UPDATE_TEST_DIR) + "/make_tar.py", pkg.string(),
            (t / "new").string(), c.kind});
    fs::path root = t / c.kind / "lumenary";
    make_tree(root, "1.1.5", {});
    // The snapshot covers the case's folder, so it also catches changes beside the installation.
    auto before = snapshot(t / c.kind);
    auto installed = install_package(pkg, root);
    // An empty `refused` means the chain stays inside the package and must install.
    if (c.refused.empty()) {
      ASSERT_TRUE(installed) << installed.error().display();
      EXPECT_EQ(read_text(root / "pages" / "index.html"), "<p>1.2.0</p>\n");
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().display(), "update package refused: link leaves the package: " + c.refused);
    EXPECT_EQ(snapshot(t / c.kind), before);
  }
}

// The version a package carries in its own marker (signed with it) decides, not the manifest's.
TEST(UpdateInstall, PackageVersionMustBeTheOfferedOneAndNewer) {
  struct Case {
    std::string label;
    std::string marker;  // the package's marker text
    std::string offered;
    std::string expected;  // empty: installed
  } cases[] = {
      {"the offered newer version", R"({"version": "1.2.0"})", "1.2.0", ""},
      {"the offered version spelled with a v", R"({"version": "v1.2.0"})", "1.2.0", ""},
      {"a downgrade, offered as such", R"({"version": "1.1.0"})", "1.1.0",
       "update package refused: it holds version 1.1.0, not newer than the installed 1.1.5"},
      {"the installed version again", R"({"version": "1.1.5"})", "1.1.5",
       "update package refused: it holds version 1.1.5, not newer than the installed 1.1.5"},
      {"a pre-release of the installed version", R"({"version": "1.1.5-rc.1"})", "1.1.5-rc.1",
       "update package refused: it holds version 1.1.5-rc.1, not newer than the installed 1.1.5"},
      {"older than the offer", R"({"version": "1.0.0"})", "1.2.0",
       "update package refused: it holds version 1.0.0, not the offered 1.2.0"},
      {"newer than the offer", R"({"version": "9.0.0"})", "1.2.0",
       "update package refused: it holds version 9.0.0, not the offered 1.2.0"},
      {"a marker without a version", "{}", "1.2.0",
       "update package refused: its installation marker names no version"},
      {"a marker that is not JSON", "1.2.0", "1.2.0",
       "update package refused: its installation marker names no version"},
      {"a version that is no version", R"({"version": "latest"})", "1.2.0",
       "update package refused: it holds version latest, not the offered 1.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    make_tree(t / "new", "1.2.0", {});
    write_text(t / "new" / kInstallationMarker, c.marker);
    fs::path pkg = t / "new.tar.gz";
    // Plain tar is used here, so the package's only special content is the marker under test.
    run_ok({"/bin/tar", "-C", (t / "new").string(), "-czf", pkg.string(), "."});
    fs::path root = t / "inst" / "lumenary";
    make_tree(root, "1.1.5", {});
    auto before = snapshot(root);
    // ExpectedVersion carries the offered version and the installed one. The package's marker must
    // parse, match the offer (a leading v is ignored) and be newer than the installed version.
    auto installed = install_package(pkg, root, {}, ExpectedVersion{c.offered, "1.1.5"});
    if (c.expected.empty()) {
      ASSERT_TRUE(installed) << installed.error().display();
      // The marker is installed exactly as packed, including the v spelling.
      EXPECT_EQ(read_text(root / kInstallationMarker), c.marker);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().display(), c.expected);
      EXPECT_EQ(snapshot(root), before);
    }
    // Success or refusal, nothing is left beside the installation.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(t / "inst")) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"lumenary"});
  }
}

// SIGKILL at spread-out moments of an install: the installation is always the old tree or the
// new one, complete, and the next install cleans up what the killed one left.
TEST(UpdateInstall, KilledInstallsLeaveTheOldOrTheNewTree) {
  TempDir t;
  std::map<std::string, std::string> many;
  // 1500 files of 900 bytes each make the install long enough for the kills below to land at
  // distinct moments.
  for (int i = 0; i < 1500; ++i)
    many["share/lumenary/page/assets/f" + std::to_string(i) + ".js"] = std::string(900, 'x');
  make_tree(t / "new", "1.2.0", many);
  fs::path pkg = t / "new.tar.gz";
  run_ok({"/bin/tar", "-C", (t / "new").string(), "-czf", pkg.string(), "."});
  make_tree(t / "old", "1.1.5", {{"share/lumenary/old-only.txt", "old\n"}});
  auto old_tree = snapshot(t / "old");
  auto new_tree = snapshot(t / "new");

  fs::path root = t / "inst" / "lumenary";
  // Resets the installation to a fresh copy of the old tree before each run.
  auto measure = [&] {
    fs::remove_all(t / "inst");
    fs::create_directories(t / "inst");
    fs::copy(t / "old", root, fs::copy_options::recursive);
  };
  measure();
  auto start = std::chrono::steady_clock::now();
  // One full run is timed to scale the kill delays, and its result must be exactly the new tree.
  ASSERT_EQ(run_and_wait({INSTALL_PROBE, pkg.string(), root.string()}).value(), 0);
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(snapshot(root), new_tree);

  int saw_old = 0, saw_new = 0;
  const int runs = 50;
  // The delay is full * (i + 1) / 45, so the first kill comes at 1/45 of the measured time and the
  // last at 50/45, about 1.11 times it. The last kills can land after the install has finished.
  for (int i = 0; i < runs; ++i) {
    measure();
    // The probe is exec'd directly, not through a shell, so SIGKILL hits the installing process
    // itself.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(INSTALL_PROBE, INSTALL_PROBE, pkg.c_str(), root.c_str(), nullptr);
      ::_exit(127);
    }
    // Moments spread from the start to a little past the measured install time.
    std::this_thread::sleep_for(full * (i + 1) / (runs - 5));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Any state other than the complete old or new tree fails the run.
    auto now = snapshot(root);
    if (now == old_tree) {
      ++saw_old;
    } else {
      ASSERT_EQ(now, new_tree) << "run " << i << ": neither the old nor the new tree";
      ++saw_new;
    }
    // The cleanup removes whatever the killed install left; after it, the installation is the only
    // entry in its folder.
    clean_install_leftovers(root);
    for (const auto& e : fs::directory_iterator(t / "inst")) EXPECT_EQ(e.path(), root);
  }
  // Every run must have ended as the old tree or the new tree.
  EXPECT_EQ(saw_old + saw_new, runs);
}

}  // namespace
}  // namespace lumenary
