// Realizing changes that lie below a link into A's staged state: each is
// written at the user's path and staged in the linked repository that holds
// it (B, or C through B), the link nodes on the way stay links, and the run
// re-pins them up to A's staged state; A's own tree gains no node for them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/links/link_fixture.h"

namespace kestrine::revision::links::testing {
namespace {

namespace stdfs = std::filesystem;
using stream::NodeChange;
using stream::NodeChangeAction;
using stream::NodeChangeState;

// A side of a change: the node at `inner` of `state`, shown at `path`.
NodeChangeState side_of(const ContextHandle& context, const state::RevisionStateHandle& state, std::string_view inner,
                        std::string_view path) {
  NodeChangeState side;
  side.mapping.repository = context;
  side.mapping.state = state;
  side.mapping.path = P(path);
  side.mapping.node = node_at(*state, inner);
  const node::Node record = ok(run_coro(state::get_node(*state, side.mapping.node)));
  side.flags = record.flags;
  side.address = record.address;
  side.mode = record.mode;
  return side;
}

NodeChangeState absent_at(const ContextHandle& context, const state::RevisionStateHandle& state, std::string_view path) {
  NodeChangeState side;
  side.mapping.repository = context;
  side.mapping.state = state;
  side.mapping.path = P(path);
  side.mapping.node = node::NO_NODE;
  return side;
}

// What one row changes below the link, and what A's staged state and the
// working copy show afterwards.
struct BelowLink {
  const char* name;
  bool in_c;            // the change lies in C, through B's link at "src/core/vendor"
  NodeChangeAction action;
  const char* path;     // the user's path
  const char* inner;    // the path in the linked repository's state
  const char* content;  // the file's content afterwards (none: the path is gone)
};

class RealizeBelowLink : public ::testing::TestWithParam<BelowLink> {
 protected:
  void SetUp() override {
    world.write_working_files();
  }

  // B (or C) as it was, with the row's change made: x.txt (c.txt) edited,
  // "new/deeper/n.txt" added below the source node.
  state::RevisionStateHandle changed_linked(bool in_c) {
    const ContextHandle& linked = in_c ? world.c : world.b;
    auto state = read_state(*linked, in_c ? world.c_state : world.b_state);
    const std::uint32_t source = in_c ? world.c_lib : world.b_src_core;
    const std::uint32_t next = add_dir(*state, source, "new");
    const std::uint32_t deeper = add_dir(*state, next, "deeper");
    add_file(*linked, *state, deeper, "n.txt", "n-content");
    const std::uint32_t edited = node_at(*state, in_c ? "lib/c.txt" : "src/core/x.txt");
    const std::uint32_t fresh = add_file(*linked, *state, 0, "edited", in_c ? "c-edited" : "x-edited");
    const node::Node content = ok(run_coro(state::get_node(*state, fresh)));
    ok(run_coro(state::update_node_content(*state, edited, content.size, content.address)));
    return read_state(*linked, store_state(state));
  }

  std::vector<NodeChange> changes_of(const BelowLink& row) {
    const ContextHandle& linked = row.in_c ? world.c : world.b;
    auto before = read_state(*linked, row.in_c ? world.c_state : world.b_state);
    auto after = changed_linked(row.in_c);
    std::vector<NodeChange> changes;
    auto change = [&](NodeChangeAction action, std::string_view inner, std::string_view path) {
      NodeChange c;
      c.action = action;
      c.from = action == NodeChangeAction::Add ? absent_at(linked, before, path) : side_of(linked, before, inner, path);
      c.to = action == NodeChangeAction::Delete ? absent_at(linked, after, path) : side_of(linked, after, inner, path);
      if (action != NodeChangeAction::Add && action != NodeChangeAction::Delete) c.flags = stream::change_flags::Modify;
      changes.push_back(c);
    };
    if (row.action == NodeChangeAction::Add) {  // its two new folders first
      const std::string inner_deeper(paths::parent_text_or_empty(row.inner));
      const std::string path_deeper(paths::parent_text_or_empty(row.path));
      change(NodeChangeAction::Add, paths::parent_text_or_empty(inner_deeper), paths::parent_text_or_empty(path_deeper));
      change(NodeChangeAction::Add, inner_deeper, path_deeper);
    }
    change(row.action, row.inner, row.path);
    return changes;
  }

  LinkWorld world;
};

TEST_P(RealizeBelowLink, TheChangeIsStagedInTheLinkedRepositoryAndTheLinksArePinnedToIt) {
  const BelowLink& row = GetParam();
  auto staged = read_state(*world.a, world.a_state);
  realize::RealizeSettings settings;
  settings.context = world.a;
  settings.provider = fs::FilesystemProvider::make_os(world.wc.work);
  settings.staged = staged;
  auto changes = std::make_shared<const std::vector<NodeChange>>(changes_of(row));
  ok(run_coro(realize::realize_changes(settings, changes)));

  // The working copy, at the user's path.
  if (row.content) {
    EXPECT_EQ(storage::testing::read_bytes(world.wc.work / row.path), row.content);
  } else {
    EXPECT_FALSE(stdfs::exists(world.wc.work / row.path));
  }
  EXPECT_EQ(storage::testing::read_bytes(world.wc.work / "a.txt"), "a-content");

  // A: "libs/core" is still the link into B, pinned (node and entry) to a
  // new state of B, and marked as a staged change; "libs" holds nothing else.
  const node::Node link = ok(run_coro(state::get_node(*staged, node_at(*staged, "libs/core"))));
  ASSERT_NE(link.flags & node::flags::Link, 0) << link.flags;
  EXPECT_EQ(link.address.context, world.b->id());
  EXPECT_EQ(link.child, world.b_src_core);
  EXPECT_NE(link.address.hash, world.b_state);
  EXPECT_TRUE(node::has_all(link.flags, node::flags::StagedModify)) << link.flags;
  auto entry = ok(run_coro(state::find_link_entry(*staged, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature, link.address.hash);
  EXPECT_EQ(ok(run_coro(state::list_child_ids(*staged, node_at(*staged, "libs")))).size(), 1u);
  EXPECT_EQ(ok(run_coro(state::list_child_ids(*staged, 0))).size(), 2u);

  // The repository that holds the path.
  auto b = read_state(*world.b, link.address.hash);
  state::RevisionStateHandle holder = b;
  if (row.in_c) {
    const node::Node vendor = ok(run_coro(state::get_node(*b, node_at(*b, "src/core/vendor"))));
    ASSERT_NE(vendor.flags & node::flags::Link, 0) << vendor.flags;
    EXPECT_NE(vendor.address.hash, world.c_state);
    EXPECT_TRUE(node::has_all(vendor.flags, node::flags::StagedModify)) << vendor.flags;
    auto b_entry = ok(run_coro(state::find_link_entry(*b, world.c->id(), world.b_vendor)));
    ASSERT_TRUE(b_entry);
    EXPECT_EQ(b_entry->signature, vendor.address.hash);
    holder = read_state(*world.c, vendor.address.hash);
  }
  const std::uint32_t at = node_at(*holder, row.inner);
  ASSERT_TRUE(node::is_real_node(at)) << row.inner;
  const node::Node staged_node = ok(run_coro(state::get_node(*holder, at)));
  const std::uint16_t expected = row.action == NodeChangeAction::Add      ? node::flags::StagedAdd
                                 : row.action == NodeChangeAction::Delete ? node::flags::StagedDelete
                                                                          : node::flags::StagedModify;
  EXPECT_TRUE(node::has_all(staged_node.flags, expected)) << staged_node.flags;
  if (row.action == NodeChangeAction::Keep) {
    const NodeChangeState wanted = changes->back().to;
    EXPECT_EQ(staged_node.address, wanted.address);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RealizeBelowLink,
    ::testing::Values(
        BelowLink{"EditInB", false, NodeChangeAction::Keep, "libs/core/x.txt", "src/core/x.txt", "x-edited"},
        BelowLink{"AddInNewFoldersOfB", false, NodeChangeAction::Add, "libs/core/new/deeper/n.txt",
                  "src/core/new/deeper/n.txt", "n-content"},
        BelowLink{"DeleteInB", false, NodeChangeAction::Delete, "libs/core/x.txt", "src/core/x.txt", nullptr},
        BelowLink{"EditInC", true, NodeChangeAction::Keep, "libs/core/vendor/c.txt", "lib/c.txt", "c-edited"},
        BelowLink{"AddInNewFoldersOfC", true, NodeChangeAction::Add, "libs/core/vendor/new/deeper/n.txt",
                  "lib/new/deeper/n.txt", "n-content"},
        BelowLink{"DeleteInC", true, NodeChangeAction::Delete, "libs/core/vendor/more/m.txt", "lib/more/m.txt",
                  nullptr}),
    [](const ::testing::TestParamInfo<BelowLink>& info) { return std::string(info.param.name); });

// A move below a link, realized: within one linked repository it is staged
// there as a move (the node keeps its id and leaves its old path); from one
// repository into another it is a deletion in the one and an addition in
// the other. The file is at its new path in the working copy either way.
struct MovedBelowLink {
  const char* name;
  bool from_c, to_c;  // which repository holds each side (else B)
  const char* from_path;
  const char* from_inner;
  const char* to_path;
  const char* to_inner;
  const char* content;
};

class RealizeMoveBelowLink : public ::testing::TestWithParam<MovedBelowLink> {
 protected:
  void SetUp() override {
    world.write_working_files();
  }
  LinkWorld world;
};

TEST_P(RealizeMoveBelowLink, AMoveWithinOneLinkedRepositoryKeepsItsIdentity) {
  const MovedBelowLink& row = GetParam();
  const ContextHandle& from_repo = row.from_c ? world.c : world.b;
  const ContextHandle& to_repo = row.to_c ? world.c : world.b;
  auto before = read_state(*from_repo, row.from_c ? world.c_state : world.b_state);
  const std::uint32_t moved_id = node_at(*before, row.from_inner);
  // The destination's state: the file at its new place, its old one gone.
  auto after_edit = read_state(*to_repo, row.to_c ? world.c_state : world.b_state);
  const std::string to_parent(paths::parent_text_or_empty(row.to_inner));
  add_file(*to_repo, *after_edit, node_at(*after_edit, to_parent), std::string(paths::path_file_name(P(row.to_inner))),
           row.content);
  auto after = read_state(*to_repo, store_state(after_edit));

  NodeChange move;
  move.action = NodeChangeAction::Move;
  move.from = side_of(from_repo, before, row.from_inner, row.from_path);
  move.to = side_of(to_repo, after, row.to_inner, row.to_path);
  auto staged = read_state(*world.a, world.a_state);
  realize::RealizeSettings settings;
  settings.context = world.a;
  settings.provider = fs::FilesystemProvider::make_os(world.wc.work);
  settings.staged = staged;
  ok(run_coro(realize::realize_changes(settings, std::make_shared<const std::vector<NodeChange>>(std::vector{move}))));

  EXPECT_EQ(storage::testing::read_bytes(world.wc.work / row.to_path), row.content);
  EXPECT_FALSE(stdfs::exists(world.wc.work / row.from_path));
  EXPECT_EQ(ok(run_coro(state::list_child_ids(*staged, node_at(*staged, "libs")))).size(), 1u);

  // B as A now pins it, and C as that B pins it.
  const node::Node link = ok(run_coro(state::get_node(*staged, world.a_core)));
  ASSERT_NE(link.flags & node::flags::Link, 0) << link.flags;
  auto b = read_state(*world.b, link.address.hash);
  const node::Node vendor = ok(run_coro(state::get_node(*b, world.b_vendor)));
  ASSERT_NE(vendor.flags & node::flags::Link, 0) << vendor.flags;
  auto c = read_state(*world.c, vendor.address.hash);
  auto& from_holder = row.from_c ? c : b;
  auto& to_holder = row.to_c ? c : b;

  const std::uint32_t at = node_at(*to_holder, row.to_inner);
  ASSERT_TRUE(node::is_real_node(at)) << row.to_inner;
  const node::Node landed = ok(run_coro(state::get_node(*to_holder, at)));
  if (row.from_c == row.to_c) {
    EXPECT_EQ(at, moved_id);
    EXPECT_TRUE(node::has_all(landed.flags, node::flags::StagedMove)) << landed.flags;
    EXPECT_EQ(node_at(*from_holder, row.from_inner), node::NO_NODE);
  } else {
    EXPECT_TRUE(node::has_all(landed.flags, node::flags::StagedAdd)) << landed.flags;
    const std::uint32_t left = node_at(*from_holder, row.from_inner);
    ASSERT_TRUE(node::is_real_node(left)) << row.from_inner;
    EXPECT_TRUE(node::has_all(ok(run_coro(state::get_node(*from_holder, left))).flags, node::flags::StagedDelete));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, RealizeMoveBelowLink,
    ::testing::Values(
        MovedBelowLink{"RenamedInB", false, false, "libs/core/x.txt", "src/core/x.txt", "libs/core/renamed.txt",
                       "src/core/renamed.txt", "x-content"},
        MovedBelowLink{"IntoAFolderOfC", true, true, "libs/core/vendor/c.txt", "lib/c.txt",
                       "libs/core/vendor/more/c.txt", "lib/more/c.txt", "c-content"},
        MovedBelowLink{"FromBIntoC", false, true, "libs/core/x.txt", "src/core/x.txt", "libs/core/vendor/x.txt",
                       "lib/x.txt", "x-content"}),
    [](const ::testing::TestParamInfo<MovedBelowLink>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrine::revision::links::testing
