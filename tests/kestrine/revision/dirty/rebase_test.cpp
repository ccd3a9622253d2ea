// The walk that lists a state's dirty paths, and a staged state's marks
// carried onto a new base state, on a repository created on disk.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/repository/write_token.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::dirty {
namespace {

namespace flags = node::flags;

// Unwraps a result or throws its error text. GoogleTest reports the exception as a failure of the
// running test, so a broken setup step cannot pass unseen; unlike the ASSERT macros, this also
// works in constructors and value-returning helpers.
template <class T, class E>
T ok(std::expected<T, E> result) {
  if (!result) throw std::runtime_error(result.error().debug());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

paths::RepoPath P(std::string_view text) { return paths::path_from_str(text); }

// One node of a hand-built tree: its path and its flags.
struct Entry {
  std::string path;
  std::uint16_t flags;
};

// Member order matters: root is built from folder, and context is destroyed before the temporary
// folder it uses.
struct Repository {
  storage::testing::TempFolder folder;
  std::filesystem::path root = folder.path() / "w";
  std::shared_ptr<repository::RepositoryContext> context;

  explicit Repository(std::string_view ignore_rules = "") {
    local_repository::CreateLocalRepository request;
    request.path = root;
    request.id = base::new_time_ordered_id();
    request.default_branch = keys::name_hash_id("main");
    request.write_token = run_coro(repository::lock_write_token(repository::acquire_write_token(root))).value();
    request.in_memory = false;
    auto created = run_coro(local_repository::create_local_repository(request));
    if (!created) throw std::runtime_error(created.error().display());
    context = *created;
    if (!ignore_rules.empty()) {
      // The filter is read when a context is opened.
      storage::testing::write_bytes(root / ".kestrineignore", std::string(ignore_rules));
      context = ok(run_coro(context->repository()->context(context->id())));
    }
  }

  void write(const std::string& path, const std::string& content) { storage::testing::write_bytes(root / path, content); }

  // A state holding the entries, each folder's children in the order listed
  // (a new child goes in front of its siblings, so they are added last first).
  state::RevisionStateHandle build(const std::vector<Entry>& entries, base::Hash from = {}) {
    auto state = ok(run_coro(state::read_state_data(*context, from)));
    std::map<std::string, std::uint32_t> ids{{"", 0}};
    // Folders are handled breadth first, so a parent's id is known before its children are added
    // and ids.at cannot miss. The entries themselves may come in any order, but one whose parent
    // folder is not listed is silently left out.
    std::deque<std::string> folders{""};
    while (!folders.empty()) {
      const std::string parent = folders.front();
      folders.pop_front();
      std::vector<const Entry*> children;
      for (const Entry& entry : entries) {
        if (paths::parent_text_or_empty(entry.path) == parent) children.push_back(&entry);
      }
      // Listed as z.txt, a, b.txt, siblings are added as b.txt, a, z.txt; each goes to the front,
      // which leaves the chain z.txt, a, b.txt.
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        const std::string name(paths::path_file_name((*it)->path));
        node::Node record;
        // The flags are stored as given, with nothing passed up to the folders, so a test can
        // build trees that marking would not leave behind, such as a clean folder over a dirty
        // file.
        record.flags = (*it)->flags;
        record.name_hash = fsutil::folded_name_hash(name);
        ids[(*it)->path] = ok(run_coro(state::add_child_node(*state, ids.at(parent), name, record)));
      }
      for (const Entry* child : children) {
        // Either low bit set means that the node is no folder, so it is not visited for children.
        if ((child->flags & 0x3) == 0) folders.push_back(child->path);
      }
    }
    return state;
  }

  std::vector<std::string> collect(state::RevisionStateHandle state,
                                   state::DirtySelection selection = state::DirtySelection::Changed) {
    std::vector<std::string> out;
    for (const paths::RepoPath& path : ok(run_coro(state::collect_dirty_paths(state, *context, selection)))) {
      out.emplace_back(path.text());
    }
    return out;
  }

  std::uint32_t id_at(const state::RevisionStateHandle& state, std::string_view path) {
    return ok(run_coro(state::lookup_node(*state, 0, P(path))));
  }
  std::uint16_t flags_at(const state::RevisionStateHandle& state, std::string_view path) {
    return ok(run_coro(state::get_node(*state, id_at(state, path)))).flags;
  }
  std::optional<base::Hash> staged_anchor() {
    auto staged = ok(run_coro(anchor::load_staged_anchor(*context)));
    // A cleared anchor may read as a default hash; it is reported like an absent one so that tests
    // need only compare with nullopt.
    if (staged && *staged == base::Hash{}) return std::nullopt;
    return staged;
  }
};

// Edits one node record in place.
template <class Edit>
void edit_node(const state::RevisionStateHandle& state, std::uint32_t id, Edit edit) {
  // An id splits into a block index and a slot inside that block. The guard is released when the
  // function returns, before the walk under test reads the block.
  auto block = ok(run_coro(state->load_node_block(node::node_block_index(id))));
  node::NodeBlockWriteGuard guard(*block->entry);
  edit(node::node_slot_mut(guard, node::node_slot_index(id)));
}

using Paths = std::vector<std::string>;

TEST(DirtyPaths, WhatTheWalkLists) {
  struct Row {
    std::string_view name;
    std::vector<Entry> tree;
    // changed is the list expected for DirtySelection::Changed, staged nodes included; unstaged is
    // the one expected without them.
    Paths changed;
    Paths unstaged;
  };
  const std::uint16_t file = flags::File;
  const std::uint16_t staged_modify = file | flags::StagedModify | flags::Dirty;
  // A folder without Dirty is neither listed nor entered, one with Dirty alone is entered but not
  // listed, and an added one is both. A move or delete stands for the whole subtree, so only the
  // folder is listed. In the staged row, d has no change of its own and appears in neither list,
  // yet it must be entered to reach d/u.txt, the one path that is in both.
  const Row rows[] = {
      {"a clean folder hides stale marks below it",
       {{"a", 0}, {"a/x.txt", file | flags::DirtyModify}},
       {},
       {}},
      {"a folder marked only dirty is passed through",
       {{"a", flags::Dirty}, {"a/b.txt", file | flags::DirtyModify}, {"a/c.txt", file}},
       {"a/b.txt"},
       {"a/b.txt"}},
      {"a folder with a change of its own is listed before what it holds",
       {{"a", flags::DirtyAdd}, {"a/b.txt", file | flags::DirtyAdd}},
       {"a", "a/b.txt"},
       {"a", "a/b.txt"}},
      {"a moved folder is listed, not entered",
       {{"d", flags::DirtyMove}, {"d/e.txt", file | flags::DirtyModify}},
       {"d"},
       {"d"}},
      {"a deleted folder is listed, not entered",
       {{"d", flags::DirtyDelete}, {"d/e.txt", file | flags::DirtyDelete}},
       {"d"},
       {"d"}},
      {"siblings in chain order, parents first",
       {{"z.txt", file | flags::DirtyModify},
        {"a", flags::Dirty},
        {"a/m", flags::DirtyAdd},
        {"a/m/n.txt", file | flags::DirtyAdd},
        {"b.txt", file | flags::DirtyDelete},
        {"c.txt", file}},
       {"z.txt", "a/m", "a/m/n.txt", "b.txt"},
       {"z.txt", "a/m", "a/m/n.txt", "b.txt"}},
      {"staged nodes go with a commit, their folders are still entered",
       {{"s.txt", staged_modify},
        {"d", flags::Dirty | flags::Staged},
        {"d/t.txt", staged_modify},
        {"d/u.txt", file | flags::DirtyModify}},
       {"s.txt", "d/t.txt", "d/u.txt"},
       {"d/u.txt"}},
      {"a link with a change is listed, never entered",
       {{"lnk", flags::Link | flags::DirtyModify}},
       {"lnk"},
       {"lnk"}},
  };
  for (const Row& row : rows) {
    Repository repo;
    auto state = repo.build(row.tree);
    EXPECT_EQ(repo.collect(state), row.changed) << row.name;
    EXPECT_EQ(repo.collect(state, state::DirtySelection::Unstaged), row.unstaged) << row.name;
  }
}

TEST(DirtyPaths, TheWalkStartsBelowAGivenNodeWithItsPath) {
  Repository repo;
  auto state = repo.build({{"a", flags::Dirty}, {"a/b", flags::Dirty}, {"a/b/c.txt", flags::File | flags::DirtyModify},
                           {"x.txt", flags::File | flags::DirtyModify}});
  paths::RepoPathBuf buffers = paths::new_path_buffers();
  // The walk appends to whatever the buffers hold, so this prefix takes the place of "a", the
  // start node's own path.
  paths::push_path_component(buffers, "shown/here");
  std::vector<paths::RepoPath> out;
  // Below a lie b and then c.txt, giving "shown/here" + "/b/c.txt". The dirty x.txt is a sibling
  // of a and is not reached.
  ok(run_coro(state::collect_dirty_paths(buffers, state, *repo.context, out, repo.id_at(state, "a"))));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text(), "shown/here/b/c.txt");
  EXPECT_EQ(buffers.cased, "shown/here");  // the buffers end as they began
  // A file as the start lists nothing; the none node is refused.
  out.clear();
  // x.txt is dirty itself, but the start node is not listed, only what is below it, and a file has
  // nothing below.
  ok(run_coro(state::collect_dirty_paths(buffers, state, *repo.context, out, repo.id_at(state, "x.txt"))));
  EXPECT_TRUE(out.empty());
  auto invalid = run_coro(state::collect_dirty_paths(buffers, state, *repo.context, out, node::NO_NODE));
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().debug().find("Invalid node"), std::string::npos) << invalid.error().debug();
}

TEST(DirtyPaths, ExcludedPathsAreDroppedUnlessForced) {
  Repository repo("*.tmp\nbuild/\n");
  auto state = repo.build({{"a.tmp", flags::File | flags::DirtyAdd},
                           {"build", flags::DirtyAdd},
                           {"build/out.bin", flags::File | flags::DirtyAdd},
                           {"keep.txt", flags::File | flags::DirtyAdd}});
  EXPECT_EQ(repo.collect(state), (Paths{"keep.txt"}));
  api::KestrineGlobalArgs globals{};
  globals.force = 1;
  auto call = api::make_call_context(globals, nullptr, "", false);
  // collect has no force parameter: the walk takes the flag from the task context, which this
  // scope installs. It has to live until the collect call below is done.
  base::TaskContextScope scope(call);
  EXPECT_EQ(repo.collect(state), (Paths{"a.tmp", "build", "build/out.bin", "keep.txt"}));
}

TEST(DirtyPaths, ABrokenChildChainEndsTheWalk) {
  {
    // A child whose parent field names another folder.
    Repository repo;
    auto state = repo.build({{"a", flags::Dirty}, {"b", flags::Dirty}, {"a/x.txt", flags::File | flags::DirtyModify}});
    // b is a real folder, so the parent field holds a valid id that is only wrong for this chain;
    // the walk has to compare it with the folder it came from.
    const std::uint32_t other = repo.id_at(state, "b");
    edit_node(state, repo.id_at(state, "a/x.txt"), [&](node::Node& n) { n.parent = other; });
    EXPECT_FALSE(run_coro(state::collect_dirty_paths(state, *repo.context)));
  }
  {
    // A chain that comes back to itself.
    Repository repo;
    auto state = repo.build({{"a", flags::Dirty}, {"a/x.txt", flags::File | flags::DirtyModify},
                             {"a/y.txt", flags::File | flags::DirtyModify}});
    const std::uint32_t first = repo.id_at(state, "a/x.txt");
    // The chain becomes x.txt, y.txt, x.txt and so on. Both parents are right, so only a check for
    // repeated nodes or a bound on the steps ends the walk.
    edit_node(state, repo.id_at(state, "a/y.txt"), [&](node::Node& n) { n.sibling = first; });
    EXPECT_FALSE(run_coro(state::collect_dirty_paths(state, *repo.context)));
  }
}

// The base revision: a.txt and b.txt stored; then the working tree, and a
// staged state over the base marking a.txt modified and n.txt added.
struct Rebase : Repository {
  base::Hash base_address;
  base::Hash staged_address;

  Rebase() {
    write("a.txt", "alpha, edited");
    write("b.txt", "beta");
    write("n.txt", "new");
    base_address = ok(run_coro(state::serialize_state(build({{"a.txt", flags::File}, {"b.txt", flags::File}}))));
    // Loaded afresh from its address so that marking changes this copy and the stored base stays
    // as it was.
    auto staged = ok(run_coro(state::read_state_data(*context, base_address)));
    ok(run_coro(state::mark_dirty_upward(*staged, id_at(staged, "a.txt"), flags::DirtyModify, true)));
    node::Node added;
    added.flags = flags::File;
    added.name_hash = fsutil::folded_name_hash("n.txt");
    // The node has to be linked before it is marked: marking goes upward from its id to the
    // folders above it.
    const std::uint32_t n = ok(run_coro(state::add_child_node(*staged, 0, "n.txt", added)));
    ok(run_coro(state::mark_dirty_upward(*staged, n, flags::DirtyAdd, true)));
    // Set before serializing, because the stored header is what tells which state the marks were
    // made on.
    staged->set_parent(base_address, 0);
    staged_address = ok(run_coro(state::serialize_state(staged)));
  }
  // A new base: the old one with c.txt added.
  base::Hash new_base() {
    write("c.txt", "gamma");
    // Starts from the clean base, not from the staged state, so next holds a.txt, b.txt and c.txt,
    // but no n.txt and no marks.
    auto next = ok(run_coro(state::read_state_data(*context, base_address)));
    node::Node file;
    file.flags = flags::File;
    file.name_hash = fsutil::folded_name_hash("c.txt");
    ok(run_coro(state::add_child_node(*next, 0, "c.txt", file)));
    return ok(run_coro(state::serialize_state(next)));
  }
};

TEST(StagedRebase, TheMarksFollowOntoTheNewBase) {
  Rebase repo;
  const base::Hash next = repo.new_base();
  ok(run_coro(anchor::store_staged_anchor(*repo.context, repo.staged_address)));
  ok(run_coro(rebase_staged_anchor(repo.context, next)));

  const std::optional<base::Hash> anchored = repo.staged_anchor();
  ASSERT_TRUE(anchored);
  EXPECT_NE(*anchored, next);
  auto rebased = ok(run_coro(state::read_state_data(*repo.context, *anchored)));
  EXPECT_EQ(rebased->header().parent, next);
  EXPECT_EQ(repo.flags_at(rebased, "a.txt"), flags::File | flags::DirtyModify);
  EXPECT_EQ(repo.flags_at(rebased, "n.txt"), flags::File | flags::DirtyAdd);
  // Files without a mark gain none: b.txt was in both bases, and c.txt is already part of the new
  // one, so it is not taken for an addition.
  EXPECT_EQ(repo.flags_at(rebased, "b.txt"), flags::File);
  EXPECT_EQ(repo.flags_at(rebased, "c.txt"), flags::File);
  // The new base itself is unchanged.
  auto base = ok(run_coro(state::read_state_data(*repo.context, next)));
  EXPECT_EQ(repo.flags_at(base, "a.txt"), flags::File);
  EXPECT_FALSE(run_coro(state::lookup_node(*base, 0, P("n.txt"))));
}

TEST(StagedRebase, WhenNothingIsLeftTheAnchorEndsCleared) {
  {
    // No staged anchor, or one equal to the new state: nothing happens.
    Rebase repo;
    const base::Hash next = repo.new_base();
    ok(run_coro(rebase_staged_anchor(repo.context, next)));
    EXPECT_EQ(repo.staged_anchor(), std::nullopt);
    ok(run_coro(anchor::store_staged_anchor(*repo.context, next)));
    ok(run_coro(rebase_staged_anchor(repo.context, next)));
    // Here the anchor stays where it is; it already names the new state and is not cleared.
    EXPECT_EQ(repo.staged_anchor(), next);
  }
  {
    // A staged state whose root has no dirty child.
    Rebase repo;
    const base::Hash next = repo.new_base();
    ok(run_coro(anchor::store_staged_anchor(*repo.context, repo.base_address)));
    ok(run_coro(rebase_staged_anchor(repo.context, next)));
    EXPECT_EQ(repo.staged_anchor(), std::nullopt);
    // Called directly, the function says by an empty optional that there is no state to store; the
    // anchor version turns this into a cleared anchor.
    EXPECT_EQ(ok(run_coro(rebase_staged_state(repo.base_address, next, repo.context))), std::nullopt);
  }
  {
    // The marks give the base back: the added file is gone from the working
    // tree and the modified one is no longer a file of the base.
    Rebase repo;
    std::filesystem::remove(repo.root / "n.txt");
    std::filesystem::remove(repo.root / "a.txt");
    // This base holds b.txt only. n.txt was a pending add whose file is now gone, and a.txt is
    // neither in the base nor on disk, so neither path leaves a mark.
    const base::Hash empty_base = ok(run_coro(state::serialize_state(repo.build({{"b.txt", flags::File}}))));
    ok(run_coro(anchor::store_staged_anchor(*repo.context, repo.staged_address)));
    ok(run_coro(rebase_staged_anchor(repo.context, empty_base)));
    EXPECT_EQ(repo.staged_anchor(), std::nullopt);
  }
}

// Split around a move of the current anchor: detached, the staged anchor is
// gone and its state given back; reattached, the marks follow onto the new
// base as with the whole rebase.
TEST(StagedRebase, DetachedTheAnchorIsGoneAndReattachedTheMarksFollow) {
  Rebase repo;
  const base::Hash next = repo.new_base();
  ok(run_coro(anchor::store_staged_anchor(*repo.context, repo.staged_address)));
  // The staged address is returned because the anchor no longer holds it: the caller must keep it,
  // or the marks cannot be reattached.
  const std::optional<base::Hash> detached = ok(run_coro(detach_staged_anchor(repo.context, next)));
  EXPECT_EQ(detached, std::optional<base::Hash>(repo.staged_address));
  EXPECT_EQ(repo.staged_anchor(), std::nullopt);
  ok(run_coro(reattach_staged_anchor(repo.context, detached, next)));
  const std::optional<base::Hash> anchored = repo.staged_anchor();
  ASSERT_TRUE(anchored);
  auto rebased = ok(run_coro(state::read_state_data(*repo.context, *anchored)));
  EXPECT_EQ(rebased->header().parent, next);
  EXPECT_EQ(repo.flags_at(rebased, "a.txt"), flags::File | flags::DirtyModify);
  // Nothing to detach: no anchor, or one naming the new revision already.
  EXPECT_EQ(ok(run_coro(detach_staged_anchor(repo.context, *anchored))), std::nullopt);
  EXPECT_EQ(repo.staged_anchor(), anchored);
}

TEST(StagedRebase, AnUnreadableStagedStateFailsWithTheAnchorCleared) {
  Rebase repo;
  base::Hash missing;
  // No state was stored under this address, so reading it fails.
  missing.bytes.fill(0x5A);
  ok(run_coro(anchor::store_staged_anchor(*repo.context, missing)));
  EXPECT_FALSE(run_coro(rebase_staged_anchor(repo.context, repo.base_address)));
  // The anchor is cleared even though the rebase failed, so a caller cannot take the old staged
  // state for one that matches the new base.
  EXPECT_EQ(repo.staged_anchor(), std::nullopt);
}

}  // namespace
}  // namespace kestrine::revision::dirty
