// The path and link rules of the shared unpack, and a chain of links that each stay inside
// while together they climb out.
#include <gtest/gtest.h>

#include "archive/unpack.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

TEST(UnpackRules, PathsAndLinkTargets) {
  struct PathCase {
    std::string path;
    bool safe;
  };
  // As the cases show, safe_segments refuses "..", absolute and empty paths but accepts "."
  // segments and doubled or trailing slashes.
  for (const PathCase& c : std::vector<PathCase>{{"data/a", true},
                                                 {"./data/./a", true},
                                                 {"data/../a", false},
                                                 {"..", false},
                                                 {"/etc/passwd", false},
                                                 {"", false},
                                                 {"data//a/", true}}) {
    EXPECT_EQ(safe_segments(c.path).has_value(), c.safe) << c.path;
  }
  struct LinkCase {
    std::vector<std::string> link;
    std::string target;
    bool inside;
  };
  // The target resolves from the link's folder: for d/e/l, "../x/../../y" goes d/e to d, then d/x,
  // back to d, up to the root, then y, so it stays inside.
  for (const LinkCase& c : std::vector<LinkCase>{{{"a"}, "b", true},
                                                 {{"d", "l"}, "../b", true},
                                                 {{"d", "l"}, "../../b", false},
                                                 {{"l"}, "..", false},
                                                 {{"l"}, "/tmp", false},
                                                 {{"d", "e", "l"}, "../x/../../y", true},
                                                 {{"l"}, "", false}}) {
    EXPECT_EQ(link_stays_inside(c.link, c.target), c.inside) << c.target;
  }
}

// Each link is checked against where the links before it lead, not only on its own text.
TEST(UnpackRules, ChainsOfLinksAreFollowedToTheEnd) {
  testing::TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "d");
  fs::create_symlink("..", tree / "d" / "up");
  // d/up points at "..", which from d is the tree's root, so the tree still passes.
  EXPECT_TRUE(links_stay_inside(tree, "refused: ", "the tree"));
  // Alone it stays inside; through d/up it leaves.
  fs::create_symlink("d/up/..", tree / "e");
  // e resolves through d/up to the root, and its ".." then leaves the tree; the error uses the
  // given prefix and place name and names the link relative to the tree.
  auto r = links_stay_inside(tree, "refused: ", "the tree");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "refused: link leaves the tree: e");
}

}  // namespace
}  // namespace lumenary
