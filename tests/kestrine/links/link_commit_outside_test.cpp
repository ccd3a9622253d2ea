// The commit of a link whose linked repository's staged state holds changes
// outside what the link shows, over the merge world (A links B at
// "libs/core", B's source path "src/core"): a merge of B's branch that edits
// files inside and outside "src/core" is committed whole, the files outside
// keeping the contents the merge staged; A's working copy, whose paths are not
// B's, is never read for them.
#include <gtest/gtest.h>

#include <string>

#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/immutable/immutable.h"
#include "tests/kestrine/links/link_merge_world.h"

namespace kestrine::revision::links::testing {
namespace {

std::string content_at(const repository::RepositoryContext& repository, state::RevisionState& st,
                       std::string_view path) {
  const std::uint32_t id = node_at(st, path);
  if (id == node::NO_NODE) return "<missing>";
  const node::Node record = ok(run_coro(state::get_node(st, id)));
  if ((record.flags & node::flags::Staged) != 0) return "<still staged>";
  auto bytes = ok(run_coro(immutable::read_immutable_defragmented(repository.revision_store(), record.address,
                                                                   repository.make_read_options(), std::nullopt)));
  return std::string(bytes.begin(), bytes.end());
}

const Files LOCAL{{"src/core/z.txt", "z-mine"}};
const Files INCOMING{{"src/core/x.txt", "x-theirs"},
                     {"README.md", "readme-theirs"},
                     {"docs/guide/new.txt", "new-theirs"}};

TEST(CommitOutsideLinkSource, AMergeEditingInsideAndOutsideTheSourcePathIsCommittedWhole) {
  InsideWorld world({{"README.md", "readme-before"}}, LOCAL, INCOMING);
  // A's own files at B's paths: reading them as B's would store the wrong bytes.
  world.wc.write("README.md", "A's own readme");
  world.wc.write("docs/guide/new.txt", "A's own guide");
  Events events;
  const auto merged = world.merge_link(events);
  ASSERT_TRUE(merged) << merged.error().debug();

  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, *merged);
  auto committed = read_state(*world.a, *merged);
  auto entry = ok(run_coro(state::find_link_entry(*committed, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(ok(run_coro(state::get_node(*committed, world.a_core))).address.hash, entry->signature);
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, world.b_branch))), entry->signature);

  auto b_new = read_state(*world.b, entry->signature);
  EXPECT_EQ(b_new->header().parent, world.theirs);
  EXPECT_EQ(b_new->header().other_parent, world.mine);
  EXPECT_EQ(content_at(*world.b, *b_new, "src/core/x.txt"), "x-theirs");
  EXPECT_EQ(content_at(*world.b, *b_new, "src/core/z.txt"), "z-mine");
  EXPECT_EQ(content_at(*world.b, *b_new, "README.md"), "readme-theirs");
  EXPECT_EQ(content_at(*world.b, *b_new, "docs/guide/new.txt"), "new-theirs");

  // A's working copy: B's edits inside the link's folder, A's own files as they were.
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-theirs");
  EXPECT_EQ(world.wc.read_file("README.md"), "A's own readme");
  EXPECT_EQ(world.wc.read_file("docs/guide/new.txt"), "A's own guide");
  EXPECT_EQ(node_at(*committed, "README.md"), node::NO_NODE);
}

// A staged node outside the source path that needs a working file cannot be
// committed: the commit fails before anything is committed.
TEST(CommitOutsideLinkSource, AChangeOutsideNeedingAWorkingFileFailsWithNothingCommitted) {
  struct Row {
    std::string_view name;
    std::function<void(InsideWorld&, state::RevisionState&)> stage;
    std::string_view failure;
  };
  const Row rows[] = {
      {"a file staged from a working file",
       [](InsideWorld& world, state::RevisionState& b_staged) {
         const std::uint32_t added = add_file(*world.b, b_staged, 0, "extra.txt", "extra");
         ok(run_coro(state::update_node_flags(b_staged, added, node::flags::StagedAdd, true)));
       },
       "Staged file extra.txt is outside what the link at libs/core shows"},
      {"a conflict left open",
       [](InsideWorld&, state::RevisionState& b_staged) {
         const std::uint32_t readme = node_at(b_staged, "README.md");
         ok(run_coro(state::update_node_flags(b_staged, readme, node::flags::StagedMergeConflict, true)));
       },
       "Conflict at README.md is outside what the link at libs/core shows"},
  };
  for (const Row& row : rows) {
    InsideWorld world({{"README.md", "readme-before"}}, LOCAL, INCOMING);
    world.wc.write("README.md", "A's own readme");
    world.wc.write("extra.txt", "A's own extra");
    Events events;
    const auto merged = world.merge_link(events, true);
    ASSERT_TRUE(merged) << row.name << ": " << merged.error().debug();
    // B's staged state, as the merge left it pinned by A's staged state, changed.
    auto a_staged = read_state(*world.a, *merged);
    auto b_staged = read_state(*world.b, ok(run_coro(state::get_node(*a_staged, world.a_core))).address.hash);
    row.stage(world, *b_staged);
    ok(run_coro(set_link_pin(*a_staged, world.a_core, world.b->id(), store_state(b_staged), world.b_branch)));
    const base::Hash staged = store_state(a_staged);
    ok(run_coro(anchor::store_staged_anchor(*world.a, staged)));

    commit::CommitRequest request;
    request.message = "merged";
    const auto committed = InsideWorld::in_call(api::KestrineGlobalArgs{}, events, commit::commit(world.a, request));
    ASSERT_FALSE(committed) << row.name;
    EXPECT_NE(committed.error().debug().find(row.failure), std::string::npos) << row.name << ": "
                                                                              << committed.error().debug();
    EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, world.a_state) << row.name;
    EXPECT_EQ(world.staged_anchor(), std::optional<base::Hash>(staged)) << row.name;
    EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, world.b_branch))), world.theirs) << row.name;
    EXPECT_EQ(world.wc.read_file("README.md"), "A's own readme") << row.name;
  }
}

// A deletion outside the source path that B's branch made reaches B's
// revision through the merge's commit; A's file at that path is A's own.
TEST(CommitOutsideLinkSource, ADeletionOutsideTheSourcePathIsCommitted) {
  InsideWorld world({{"README.md", "readme-before"}, {"docs/old.txt", "old"}}, LOCAL, {{"src/core/x.txt", "x-theirs"}});
  const base::Hash deleted = revision_with(*world.b, world.theirs, world.theirs, 3, "docs/old.txt", 0x70,
                                           [](state::RevisionState& st) {
                                             ok(run_coro(state::remove_node(st, node_at(st, "docs/old.txt"))));
                                           });
  move_b_branch(world, world.theirs, deleted);
  world.wc.write("docs/old.txt", "A's own old");
  Events events;
  const auto merged = world.merge_link(events);
  ASSERT_TRUE(merged) << merged.error().debug();

  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, *merged);
  auto committed = read_state(*world.a, *merged);
  auto entry = ok(run_coro(state::find_link_entry(*committed, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, world.b_branch))), entry->signature);
  auto b_new = read_state(*world.b, entry->signature);
  EXPECT_EQ(b_new->header().parent, deleted);
  EXPECT_EQ(content_at(*world.b, *b_new, "docs/old.txt"), "<missing>");
  EXPECT_EQ(content_at(*world.b, *b_new, "README.md"), "readme-before");
  EXPECT_EQ(content_at(*world.b, *b_new, "src/core/x.txt"), "x-theirs");
  EXPECT_EQ(content_at(*world.b, *b_new, "src/core/z.txt"), "z-mine");
  EXPECT_EQ(world.wc.read_file("docs/old.txt"), "A's own old");
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-theirs");
}

// A link B holds outside the source path, re-pinned by B's branch: B's
// revision keeps it with the new pin (node and registry entry alike), stored
// only; nothing of it reaches A's working copy, whose file at that path is
// A's own.
TEST(CommitOutsideLinkSource, ALinkOutsideTheSourcePathIsCommittedStoredOnly) {
  InsideWorld world({}, LOCAL, {{"src/core/x.txt", "x-theirs"}});
  const ContextHandle d = linked_context(world.a, id_of(0xD0));
  const base::AddressContext d_branch = id_of(0xD1);
  auto ds = empty_state(*d);
  const std::uint32_t d_lib = add_dir(*ds, 0, "lib");
  add_file(*d, *ds, d_lib, "d.txt", "d1");
  const base::Hash d1 = store_state(ds);
  const base::Hash d2 = b_revision(*d, d1, d1, 2, {{"lib/d.txt", "d2"}}, 0x30);
  auto place = [&](const base::Hash& pin) {
    return [&d, &d_branch, d_lib, pin](state::RevisionState& st) {
      std::uint32_t ext = node_at(st, "ext");
      if (ext == node::NO_NODE) ext = add_dir(st, 0, "ext");
      const std::uint32_t at = node_at(st, "ext/d");
      if (at == node::NO_NODE) {
        add_link(st, ext, "d", d->id(), pin, d_lib, d_branch);
      } else {
        ok(run_coro(set_link_pin(st, at, d->id(), pin, d_branch)));
      }
    };
  };
  // B's line from a revision holding the link at d1: A pins B's own edit,
  // B's branch re-pins the link to d2.
  const base::Hash common = revision_with(*world.b, world.common, world.common, 2, "ext/d", 0x11, place(d1));
  const base::Hash mine = revision_with(*world.b, world.mine, common, 3, "ext/d", 0x11, place(d1));
  const base::Hash theirs = revision_with(*world.b, world.theirs, common, 3, "ext/d", 0x77, place(d2));
  pin_b(world, mine);
  move_b_branch(world, world.theirs, theirs);
  world.wc.write("ext/d/d.txt", "A's own d");
  Events events;
  const auto merged = world.merge_link(events);
  ASSERT_TRUE(merged) << merged.error().debug();

  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, *merged);
  auto committed = read_state(*world.a, *merged);
  auto entry = ok(run_coro(state::find_link_entry(*committed, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, world.b_branch))), entry->signature);
  auto b_new = read_state(*world.b, entry->signature);
  EXPECT_EQ(b_new->header().parent, theirs);
  EXPECT_EQ(b_new->header().other_parent, mine);
  const std::uint32_t link = node_at(*b_new, "ext/d");
  ASSERT_NE(link, node::NO_NODE);
  const node::Node record = ok(run_coro(state::get_node(*b_new, link)));
  EXPECT_NE(record.flags & node::flags::Link, 0);
  EXPECT_EQ(record.flags & node::flags::Staged, 0);
  EXPECT_EQ(record.address.hash, d2);
  auto d_entry = ok(run_coro(state::find_link_entry(*b_new, d->id(), link)));
  ASSERT_TRUE(d_entry);
  EXPECT_EQ(d_entry->signature, d2);
  EXPECT_EQ(content_at(*world.b, *b_new, "src/core/x.txt"), "x-theirs");
  EXPECT_EQ(content_at(*world.b, *b_new, "src/core/z.txt"), "z-mine");
  // A's working copy: B's edit inside the link's folder, nothing of D.
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-theirs");
  for (const auto& [path, content] : world.files_on_disk()) {
    EXPECT_TRUE(path == "a.txt" || path == "ext/d/d.txt" ||
                (path.rfind("libs/core/", 0) == 0 && path.rfind("libs/core/ext", 0) != 0))
        << "wrote " << path;
  }
  EXPECT_EQ(world.wc.read_file("ext/d/d.txt"), "A's own d");
}

}  // namespace
}  // namespace kestrine::revision::links::testing
