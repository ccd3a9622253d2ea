// Staging a path from a node record when its parent lies across links: the
// node is added in the innermost linked repository's state (the one the run
// shares through the changed repositories), and carrying the changes up
// re-pins every link on the way and marks each moved link as a staged change
// of its holder. Without a changed-repositories table the stage is refused
// and nothing changes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/stage/stage.h"
#include "tests/kestrine/links/link_fixture.h"

namespace kestrine::revision::links::testing {
namespace {

struct AcrossLinks {
  const char* path;
  int linked;  // 1: B, 2: C
  const char* inner;  // the path in the linked state
  std::uint16_t staged;  // the staged bits the node ends with
};

class StageFromNodeAcrossLinks : public ::testing::TestWithParam<AcrossLinks> {
 protected:
  node::Node file_template() {
    auto b = read_state(*world.b, world.b_state);
    node::Node x = ok(run_coro(state::get_node(*b, node_at(*b, "src/core/x.txt"))));
    x.flags = node::flags::File | node::flags::StagedModify;
    return x;
  }
  LinkWorld world;
};

TEST_P(StageFromNodeAcrossLinks, TheNodeLandsInTheLinkedStateAndThePinsFollow) {
  const AcrossLinks& c = GetParam();
  auto a_staged = read_state(*world.a, world.a_state);
  auto a_current = read_state(*world.a, world.a_state);
  auto changed = std::make_shared<stage::ChangedRepositories>();
  const stage::NodeRef ref =
      ok(run_coro(stage::stage_path_from_node(file_template(), P(c.path), world.a, a_staged,
                                              std::make_shared<stage::StageCounters>(), changed, 0)));
  const ContextHandle& linked = c.linked == 1 ? world.b : world.c;
  EXPECT_EQ(ref.repository, linked->id());
  auto entry = changed->find(linked->id());
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->changed);
  EXPECT_EQ(node_at(*entry->state, c.inner), ref.node);
  // A's own tree gained nothing at the path.
  EXPECT_FALSE(node::is_real_node(node_at(*a_staged, c.path)));

  std::vector<StagedLinkItem> items;
  for (const stage::ChangedRepositories::Entry& e : changed->entries()) {
    items.push_back(StagedLinkItem{e.state, e.linked, e.holder, e.link_node, e.changed});
  }
  ok(run_coro(update_staged_links(world.a, a_staged, a_current, std::move(items))));
  const node::Node a_link = ok(run_coro(state::get_node(*a_staged, world.a_core)));
  EXPECT_NE(a_link.address.hash, world.b_state);
  EXPECT_TRUE(node::has_all(a_link.flags, node::flags::StagedModify)) << a_link.flags;
  auto b = read_state(*world.b, a_link.address.hash);
  state::RevisionStateHandle inner = b;
  if (c.linked == 2) {
    const node::Node b_link = ok(run_coro(state::get_node(*b, world.b_vendor)));
    EXPECT_NE(b_link.address.hash, world.c_state);
    EXPECT_TRUE(node::has_all(b_link.flags, node::flags::StagedModify)) << b_link.flags;
    inner = read_state(*world.c, b_link.address.hash);
  }
  const node::Node added = ok(run_coro(state::get_node(*inner, node_at(*inner, c.inner))));
  EXPECT_TRUE(node::has_all(added.flags, c.staged)) << added.flags;
}

INSTANTIATE_TEST_SUITE_P(Paths, StageFromNodeAcrossLinks,
                         ::testing::Values(AcrossLinks{"libs/core/new.txt", 1, "src/core/new.txt", node::flags::StagedAdd},
                                           AcrossLinks{"libs/core/x.txt", 1, "src/core/x.txt", node::flags::StagedModify},
                                           AcrossLinks{"libs/core/vendor/new.txt", 2, "lib/new.txt", node::flags::StagedAdd},
                                           AcrossLinks{"libs/core/vendor/more/new.txt", 2, "lib/more/new.txt",
                                                       node::flags::StagedAdd}));

TEST(StageFromNodeAcrossLinksRefused, AMissingParentOrNoSharedTableChangesNothing) {
  LinkWorld world;
  auto b = read_state(*world.b, world.b_state);
  node::Node file = ok(run_coro(state::get_node(*b, node_at(*b, "src/core/x.txt"))));
  struct Case {
    const char* path;
    bool shared;
  };
  for (const Case& c : {Case{"libs/core/none/new.txt", true}, Case{"libs/core/vendor/none/new.txt", true},
                        Case{"libs/core/new.txt", false}}) {
    SCOPED_TRACE(c.path);
    auto a_staged = read_state(*world.a, world.a_state);
    auto changed = c.shared ? std::make_shared<stage::ChangedRepositories>() : nullptr;
    auto staged = run_coro(stage::stage_path_from_node(file, P(c.path), world.a, a_staged,
                                                       std::make_shared<stage::StageCounters>(), changed, 0));
    ASSERT_FALSE(staged);
    if (!c.shared) {
      EXPECT_TRUE(staged.error().holds<error_set::NotSupported>()) << staged.error().debug();
    } else {
      // A folder the linked repository does not hold: the caller's wrong path, named with its folder.
      const std::string folder(paths::parent_text_or_empty(c.path));
      EXPECT_EQ(staged.error().kind_name(), "InvalidPath") << staged.error().debug();
      EXPECT_EQ(staged.error().display(), std::string("invalid path: ") + c.path + " (its folder " + folder +
                                              " is not in the linked repository)");
      for (const auto& entry : changed->entries()) EXPECT_FALSE(entry.changed);
    }
    EXPECT_FALSE(a_staged->is_modified());
  }
}

}  // namespace
}  // namespace kestrine::revision::links::testing
