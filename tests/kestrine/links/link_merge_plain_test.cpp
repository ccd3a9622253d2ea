// A link moved to another pin by what the working copy takes in: the plain
// mode of a sync merge (A's own branch re-pins the link while A's local line
// changed only itself) and a revision sync's realize of a target that
// re-pins it. The state takes the new pin and the link's folder shows it.
#include <gtest/gtest.h>

#include <string>

#include "kestrine/revision/dependency/resolve.h"
#include "kestrine/revision/fs/fs.h"
#include "tests/kestrine/links/link_merge_world.h"

namespace kestrine::revision::links::testing {
namespace {

// A's common revision pins B's local line; A's branch adds "a-theirs.txt"
// and re-pins the link to B's incoming line; A's local revision moved on
// from the common one without touching the link.
struct PlainRepinWorld : InsideWorld {
  base::Hash a_common, a_theirs;

  PlainRepinWorld()
      : InsideWorld({}, {{"src/core/z.txt", "z-mine"}}, {{"src/core/x.txt", "x-theirs"}}) {
    auto cs = read_state(*a, a_state);
    give_new_address(*cs, 0, 0x11);
    cs->set_parent(base::Hash{}, 1);
    a_common = store_state(cs);
    auto ts = read_state(*a, a_common);
    add_file(*a, *ts, 0, "a-theirs.txt", "from A's branch");
    ok(run_coro(set_link_pin(*ts, a_core, b->id(), theirs, b_branch)));
    give_new_address(*ts, node_at(*ts, "libs"), 0x14);
    give_new_address(*ts, 0, 0x12);
    ts->set_parent(a_common, 2);
    a_theirs = store_state(ts);
    auto ms = read_state(*a, a_common);
    give_new_address(*ms, 0, 0x13);
    ms->set_parent(a_common, 2);
    make_a_current(*this, store_state(ms));
  }
};

TEST(MergePlainWithALink, TheBranchsNewPinIsTakenAndTheLinkFolderShowsIt) {
  PlainRepinWorld world;
  Events events;
  merge::SyncMergeArguments arguments;
  arguments.message = "merged";
  arguments.merge_revision = world.a_theirs;
  const auto merged = world.merge(events, std::move(arguments));
  ASSERT_TRUE(merged) << merged.error().debug();
  const base::Hash head = ok(run_coro(anchor::load_current_anchor(*world.a))).hash;
  EXPECT_EQ(head, *merged);
  auto st = read_state(*world.a, head);
  auto entry = ok(run_coro(state::find_link_entry(*st, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature, world.theirs);
  EXPECT_NE(entry->signature, world.mine);
  const std::uint32_t link_node = node_at(*st, "libs/core");
  ASSERT_NE(link_node, node::NO_NODE);
  EXPECT_EQ(ok(run_coro(state::get_node(*st, link_node))).address.hash, world.theirs);
  EXPECT_EQ(world.wc.read_file("a-theirs.txt"), "from A's branch");
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-theirs");
  EXPECT_FALSE(world.wc.exists("libs/core/z.txt"));
  EXPECT_FALSE(world.wc.exists("src"));
  EXPECT_TRUE(events.conflicts.empty());
}

// The sync's realize from the common revision, which the working copy shows,
// to the branch's revision that re-pins the link.
TEST(RealizeALinkMovedToAnotherPin, TheLinkFolderComesToShowTheNewPin) {
  PlainRepinWorld world;
  auto source = fs::filesystem_source_of(*world.a);
  ASSERT_TRUE(source);
  auto provider = ok(run_coro(source->begin_operation()));
  dependency::RealizeTargetRequest request;
  request.context = world.a;
  request.provider = provider;
  request.source = read_state(*world.a, world.a_common);
  request.target = read_state(*world.a, world.a_theirs);
  Events events;
  auto realized = InsideWorld::in_call(api::KestrineGlobalArgs{}, events, dependency::realize_target(std::move(request)));
  fs::hand_over_pending_mtimes(*provider);
  ASSERT_TRUE(fs::finalize_fs_operation(*provider));
  ASSERT_TRUE(realized) << realized.error().debug();
  EXPECT_EQ(world.wc.read_file("a-theirs.txt"), "from A's branch");
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-theirs");
  EXPECT_FALSE(world.wc.exists("libs/core/z.txt"));
  EXPECT_EQ(world.wc.read_file("libs/core/vendor/c.txt"), "c-content");
  EXPECT_FALSE(world.wc.exists("src"));
}

}  // namespace
}  // namespace kestrine::revision::links::testing
