// Dirty marks of working-copy paths below a link (in B, or in C through
// B's link): A's link node is marked dirty-modified as a whole, keeps its pin
// and where the linked tree starts, and A's own tree gains no node below
// it. A path of A itself is marked in A as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/links/link_fixture.h"

namespace kestrine::revision::links::testing {
namespace {

namespace stdfs = std::filesystem;

enum class Disk { Edit, Create, Remove };
enum class Holder { A, B, C };

struct DirtyBelowLink {
  const char* name;
  Disk disk;
  const char* path;   // the user's path
  Holder holder;
  const char* inner;  // the path in A's state, for a path of A
  std::uint16_t mark;
};

class DirtyBelowLinkTest : public ::testing::TestWithParam<DirtyBelowLink> {
 protected:
  void SetUp() override {
    world.write_working_files();
  }
  void write(const std::string& path, const std::string& content) {
    stdfs::create_directories((world.wc.work / path).parent_path());
    storage::testing::write_bytes(world.wc.work / path, content);
  }
  LinkWorld world;
};

TEST_P(DirtyBelowLinkTest, APathBelowALinkMarksTheLinkAndNothingInsideIt) {
  const DirtyBelowLink& row = GetParam();
  if (row.disk == Disk::Remove) {
    stdfs::remove(world.wc.work / row.path);
  } else {
    write(row.path, "changed in the working copy");
  }
  auto base = read_state(*world.a, world.a_state);
  auto staged = read_state(*world.a, world.a_state);
  const base::Hash written =
      ok(run_coro(dirty::mark_dirty_paths_in_state({P(row.path)}, world.a, base, staged)));
  ASSERT_NE(written, world.a_state);
  auto a = read_state(*world.a, written);

  // A's tree: the same nodes, its link still the link into B's "src/core".
  EXPECT_EQ(ok(run_coro(state::list_child_ids(*a, 0))).size(), 2u);
  EXPECT_EQ(ok(run_coro(state::list_child_ids(*a, node_at(*a, "libs")))).size(), 1u);
  const node::Node link = ok(run_coro(state::get_node(*a, world.a_core)));
  ASSERT_NE(link.flags & node::flags::Link, 0) << link.flags;
  EXPECT_EQ(link.child, world.b_src_core);
  EXPECT_EQ(link.address.context, world.b->id());
  auto entry = ok(run_coro(state::find_link_entry(*a, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature, link.address.hash);

  if (row.holder == Holder::A) {
    EXPECT_EQ(link.flags & node::flags::Dirty, 0) << link.flags;
    const std::uint32_t at = node_at(*a, row.inner);
    ASSERT_TRUE(node::is_real_node(at)) << row.inner;
    const node::Node marked = ok(run_coro(state::get_node(*a, at)));
    EXPECT_TRUE(node::has_all(marked.flags, row.mark)) << marked.flags;
  } else {
    // The link is marked as a whole; its pin stays what was committed, so
    // that no revision of A can name a state of B that holds only marks.
    EXPECT_TRUE(node::has_all(link.flags, node::flags::DirtyModify)) << link.flags;
    EXPECT_EQ(link.flags & node::flags::Staged, 0) << link.flags;
    EXPECT_EQ(link.address.hash, world.b_state);
    EXPECT_TRUE(node::has_all(ok(run_coro(state::get_node(*a, node_at(*a, "libs")))).flags, node::flags::Dirty));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DirtyBelowLinkTest,
    ::testing::Values(
        DirtyBelowLink{"EditInA", Disk::Edit, "a.txt", Holder::A, "a.txt", node::flags::DirtyModify},
        DirtyBelowLink{"EditInB", Disk::Edit, "libs/core/x.txt", Holder::B, "src/core/x.txt", node::flags::DirtyModify},
        DirtyBelowLink{"NewFileInB", Disk::Create, "libs/core/new.txt", Holder::B, "src/core/new.txt",
                       node::flags::DirtyAdd},
        DirtyBelowLink{"NewFolderInB", Disk::Create, "libs/core/fresh/n.txt", Holder::B, "src/core/fresh/n.txt",
                       node::flags::DirtyAdd},
        DirtyBelowLink{"RemovedInB", Disk::Remove, "libs/core/x.txt", Holder::B, "src/core/x.txt",
                       node::flags::DirtyDelete},
        DirtyBelowLink{"EditInC", Disk::Edit, "libs/core/vendor/c.txt", Holder::C, "lib/c.txt",
                       node::flags::DirtyModify},
        DirtyBelowLink{"RemovedInC", Disk::Remove, "libs/core/vendor/more/m.txt", Holder::C, "lib/more/m.txt",
                       node::flags::DirtyDelete}),
    [](const ::testing::TestParamInfo<DirtyBelowLink>& info) { return std::string(info.param.name); });

// The link's folder itself, edited below: the link node is marked as a whole
// and never walked as a folder of A (its child field is where B's tree
// starts, not a child of A's).
TEST(DirtyLinkFolder, TheLinkFolderIsMarkedWholeAndKeepsItsStart) {
  LinkWorld world;
  stdfs::create_directories(world.wc.work / "libs/core");
  storage::testing::write_bytes(world.wc.work / "libs/core/x.txt", "changed");
  storage::testing::write_bytes(world.wc.work / "libs/core/new.txt", "new");
  auto base = read_state(*world.a, world.a_state);
  auto staged = read_state(*world.a, world.a_state);
  const base::Hash written = ok(run_coro(dirty::mark_dirty_paths_in_state({P("libs/core")}, world.a, base, staged)));
  auto a = read_state(*world.a, written);
  const node::Node link = ok(run_coro(state::get_node(*a, world.a_core)));
  ASSERT_NE(link.flags & node::flags::Link, 0) << link.flags;
  EXPECT_EQ(link.child, world.b_src_core);
  EXPECT_EQ(link.address.hash, world.b_state);
  EXPECT_EQ(ok(run_coro(state::list_child_ids(*a, node_at(*a, "libs")))).size(), 1u);
}

// Several paths below one link in one pass mark it once.
TEST(DirtyLinkFolder, PathsBelowOneLinkMarkItOnce) {
  LinkWorld world;
  stdfs::create_directories(world.wc.work / "libs/core/vendor");
  storage::testing::write_bytes(world.wc.work / "libs/core/x.txt", "changed");
  storage::testing::write_bytes(world.wc.work / "libs/core/new.txt", "new");
  storage::testing::write_bytes(world.wc.work / "libs/core/vendor/c.txt", "changed");
  auto base = read_state(*world.a, world.a_state);
  auto staged = read_state(*world.a, world.a_state);
  auto counts = std::make_shared<dirty::DirtyCounts>();
  ok(run_coro(dirty::mark_dirty_paths_in_state({P("libs/core/x.txt"), P("libs/core/new.txt"), P("libs/core/vendor/c.txt")},
                                               world.a, base, staged, nullptr, nullptr, counts)));
  EXPECT_EQ(counts->modified.load(), 1u);
  EXPECT_EQ(counts->added.load(), 0u);
  EXPECT_EQ(counts->deleted.load(), 0u);
}

// Edits below a link (in B, and in C through B's link) marked dirty but not
// staged, beside a staged edit of A's own: the commit makes a revision of A
// that still pins the states of B and C that were committed, moves neither
// B's nor C's head, and the edited files stay as the user left them.
TEST(DirtyLinkFolder, ACommitOverMarksBelowLinksPinsOnlyWhatWasCommitted) {
  LinkWorld world;
  const base::AddressContext main = keys::name_hash_id("main");
  ok(run_coro(branch::set_branch_head(*world.a, main, base::Hash{}, world.a_state, false)));
  ok(run_coro(anchor::store_current_anchor(*world.a, world.a_state)));
  ok(run_coro(anchor::store_current_anchor_branch(*world.a, main)));
  ok(run_coro(branch::set_branch_head(*world.b, world.b_branch, base::Hash{}, world.b_state, false)));
  ok(run_coro(branch::set_branch_head(*world.c, world.c_branch, base::Hash{}, world.c_state, false)));
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt", "a-edited"}, {"libs/core/x.txt", "x-edited"}, {"libs/core/vendor/c.txt", "c-edited"}}) {
    stdfs::create_directories((world.wc.work / path).parent_path());
    storage::testing::write_bytes(world.wc.work / path, content);
  }
  file_ops::StageRequest stage;
  stage.paths.push_back((world.wc.work / "a.txt").string());
  ok(run_coro(file_ops::stage_paths(world.a, std::move(stage))));
  const base::Hash staged_at = *ok(run_coro(anchor::load_staged_anchor(*world.a)));
  auto base = read_state(*world.a, world.a_state);
  auto staged = read_state(*world.a, staged_at);
  const base::Hash marked = ok(run_coro(dirty::mark_dirty_paths_in_state(
      {P("libs/core/x.txt"), P("libs/core/vendor/c.txt")}, world.a, base, staged)));
  ok(run_coro(anchor::store_staged_anchor(*world.a, marked)));

  commit::CommitRequest request;
  request.message = "A's edit";
  auto committed = run_coro(commit::commit(world.a, std::move(request)));
  ASSERT_TRUE(committed) << committed.error().debug();
  const base::Hash head = ok(run_coro(branch::load_branch_head(*world.a, main)));
  ASSERT_NE(head, world.a_state);
  auto revision = read_state(*world.a, head);
  const node::Node link = ok(run_coro(state::get_node(*revision, world.a_core)));
  ASSERT_NE(link.flags & node::flags::Link, 0) << link.flags;
  EXPECT_EQ(link.address.hash, world.b_state);
  EXPECT_EQ(link.child, world.b_src_core);
  EXPECT_EQ(ok(run_coro(state::list_child_ids(*revision, node_at(*revision, "libs")))).size(), 1u);
  // The mark stays on the link for the next status, its pin unmoved.
  const auto after = ok(run_coro(anchor::load_staged_anchor(*world.a)));
  if (after) {
    auto next = read_state(*world.a, *after);
    const node::Node still = ok(run_coro(state::get_node(*next, world.a_core)));
    EXPECT_EQ(still.address.hash, world.b_state);
    EXPECT_EQ(still.child, world.b_src_core);
  }
  auto entry = ok(run_coro(state::find_link_entry(*revision, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature, world.b_state);
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, world.b_branch))), world.b_state);
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.c, world.c_branch))), world.c_state);
  EXPECT_EQ(storage::testing::read_bytes(world.wc.work / "libs/core/x.txt"), "x-edited");
  EXPECT_EQ(storage::testing::read_bytes(world.wc.work / "libs/core/vendor/c.txt"), "c-edited");
}

}  // namespace
}  // namespace kestrine::revision::links::testing
