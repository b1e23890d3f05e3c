// The page-file reader never leaves its root, whatever the request path says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/page_assets.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

struct PageTree {
  PageTree() {
    write_text(root / "index.html", "<!doctype html>");
    write_text(root / "assets" / "app.js", "console.log(1)");
    write_text(root / "assets" / "deep" / "x.css", "body{}");
    write_text(dir / "secret.txt", "secret");
    write_text(dir / "outside" / "a.js", "outside");
    fs::create_symlink(dir / "secret.txt", root / "assets" / "link.js");
    fs::create_symlink(dir / "outside", root / "linked-dir");
    fs::create_symlink("index.html", root / "relative-link.html");
    ::mkfifo((root / "assets" / "pipe.js").c_str(), 0600);
  }
  TempDir dir;
  fs::path root = dir / "page";
};

TEST(PageFiles, ServesFilesBelowTheRoot) {
  PageTree tree;
  struct Case {
    std::string path;
    std::string body;
    std::string type_prefix;
  };
  const Case cases[] = {
      {"/", "<!doctype html>", "text/html"},
      {"", "<!doctype html>", "text/html"},
      {"/index.html", "<!doctype html>", "text/html"},
      {"/assets/app.js", "console.log(1)", "text/javascript"},
      {"/assets/app.js?v=3", "console.log(1)", "text/javascript"},
      {"/assets/app.js#top", "console.log(1)", "text/javascript"},
      {"/assets/deep/x.css", "body{}", "text/css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = read_page_file(tree.root, c.path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body, c.body);
    EXPECT_EQ(file->media_type.substr(0, c.type_prefix.size()), c.type_prefix);
  }
}

TEST(PageFiles, RefusesEveryWayOut) {
  PageTree tree;
  const std::string refused[] = {
      "/../secret.txt",
      "/assets/../../secret.txt",
      "/assets/../index.html",  // even a way back inside: ".." is never walked
      "/..",
      "/.",
      "/./index.html",
      "//index.html",
      "/assets//app.js",
      "/assets/",
      "index.html",          // not absolute
      "/%2e%2e/secret.txt",  // percent signs are never decoded here
      "/assets/..%2f..%2fsecret.txt",
      "/assets\\..\\..\\secret.txt",
      "/..\\secret.txt",
      std::string("/index.html\0.js", 15),
      "/assets/link.js",      // symbolic link to a file outside
      "/linked-dir/a.js",     // symbolic link to a folder outside
      "/relative-link.html",  // no link is followed, even one that stays inside
      "/assets",              // a folder
      "/assets/pipe.js",      // not a regular file (and opening it must not block)
      "/missing.js",
      "/assets/missing/x.js",
      std::string(tree.root.string() + "/index.html"),  // a root-relative absolute path is still below root
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    auto file = read_page_file(tree.root, path);
    EXPECT_FALSE(file) << file->body;
  }
  EXPECT_FALSE(read_page_file(tree.dir / "no-such-root", "/index.html"));
}

TEST(PageFiles, RootIsFoundInstalledOrInTheBuildTree) {
  TempDir dir;
  fs::path program = dir / "prefix" / "bin" / "lumenary";
  fs::path built = dir / "build" / "page";
  EXPECT_FALSE(page_root_for(program, built));
  write_text(built / "index.html", "built");
  EXPECT_EQ(page_root_for(program, built), built);
  write_text(dir / "prefix" / "share" / "lumenary" / "page" / "index.html", "installed");
  EXPECT_EQ(page_root_for(program, built), dir / "prefix" / "share" / "lumenary" / "page");
}

}  // namespace
}  // namespace lumenary
