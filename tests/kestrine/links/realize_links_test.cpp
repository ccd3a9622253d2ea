// Realizing added links onto an empty working copy of A: the link's folder
// receives B's pinned "src/core" (and, through B's own link, C's "lib"),
// the staged state registers the link with the incoming entry's branch; an
// unreachable remote stages nothing of the link; and a hostile linked state
// (bad names, a link back into a repository already crossed, a chain too
// deep, a link planted on disk) ends with a clear error while a sentinel
// folder beside the working copy stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrine/revision/clone/clone.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/realize/realize_links.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/links/link_fixture.h"

namespace kestrine::revision::links::testing {
namespace {

namespace stdfs = std::filesystem;
using stream::NodeChange;
using stream::NodeChangeAction;

class RealizeLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(sentinel_);
    storage::testing::write_bytes(sentinel_ / "keep.txt", "sentinel");
    remote_ = std::make_shared<LinkRemote>();
    a_ = world.a_with_remote(remote_cell(RemoteKind::Reachable, remote_));
  }
  void TearDown() override {
    ASSERT_TRUE(stdfs::exists(sentinel_ / "keep.txt"));
    EXPECT_EQ(storage::testing::read_bytes(sentinel_ / "keep.txt"), "sentinel");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::recursive_directory_iterator(sentinel_)) ++entries;
    EXPECT_EQ(entries, 1u);
  }

  // The additions that bring an empty working copy to `state` of A: every
  // node below the root, parents first (links not entered).
  std::vector<NodeChange> additions(ContextHandle context, const state::RevisionStateHandle& state) {
    std::vector<NodeChange> changes;
    std::vector<std::pair<std::uint32_t, std::string>> pending{{0, ""}};
    while (!pending.empty()) {
      auto [dir, path] = pending.back();
      pending.pop_back();
      for (const std::uint32_t child : ok(run_coro(state::list_child_ids(*state, dir)))) {
        const std::string name = ok(run_coro(state::node_name_by_id(*state, child)));
        const std::string child_path = path.empty() ? name : path + "/" + name;
        NodeChange change;
        change.action = NodeChangeAction::Add;
        change.to.mapping.repository = context;
        change.to.mapping.state = state;
        change.to.mapping.path = P(child_path);
        change.to.mapping.node = child;
        change.from.mapping.node = node::NO_NODE;
        changes.push_back(change);
        const node::Node record = ok(run_coro(state::get_node(*state, child)));
        if ((record.flags & (node::flags::File | node::flags::Link)) == 0) pending.emplace_back(child, child_path);
      }
    }
    return changes;
  }

  realize::RealizeResult<void> realize(const base::Hash& a_state, const state::RevisionStateHandle& staged) {
    auto target = read_state(*a_, a_state);
    realize::RealizeSettings settings;
    settings.context = a_;
    settings.provider = fs::FilesystemProvider::make_os(world.wc.work);
    settings.staged = staged;
    auto changes = std::make_shared<const std::vector<NodeChange>>(additions(a_, target));
    return run_coro(realize::realize_changes(settings, changes));
  }

  std::string read(const std::string& path) const { return storage::testing::read_bytes(world.wc.work / path); }
  bool exists(const std::string& path) const { return stdfs::exists(stdfs::symlink_status(world.wc.work / path)); }

  // A version of B whose "src/core" also holds `extra` (a link or a file
  // with a raw name), and a state of A linking it at "libs/core".
  base::Hash a_linking(const state::RevisionStateHandle& b) {
    const base::Hash b_hash = store_state(b);
    auto as = empty_state(*world.a);
    add_file(*world.a, *as, 0, "a.txt", "a-content");
    const std::uint32_t libs = add_dir(*as, 0, "libs");
    add_link(*as, libs, "core", world.b->id(), b_hash, node_at(*b, "src/core"), world.b_branch);
    return store_state(as);
  }
  state::RevisionStateHandle b_copy() { return read_state(*world.b, world.b_state); }

  LinkWorld world;
  stdfs::path sentinel_ = world.wc.temp.path() / "sentinel";
  std::shared_ptr<LinkRemote> remote_;
  ContextHandle a_;
};

TEST_F(RealizeLinksTest, AnAddedLinkShowsItsPinnedSourceTreeAndIsRegistered) {
  auto staged = empty_state(*a_);
  ok(realize(world.a_state, staged));
  EXPECT_EQ(read("a.txt"), "a-content");
  EXPECT_EQ(read("libs/core/x.txt"), "x-content");
  EXPECT_EQ(read("libs/core/vendor/c.txt"), "c-content");
  EXPECT_EQ(read("libs/core/vendor/more/m.txt"), "m");
  EXPECT_FALSE(exists("libs/core/README.md"));
  EXPECT_FALSE(exists("libs/core/src"));

  const std::uint32_t core = node_at(*staged, "libs/core");
  ASSERT_TRUE(node::is_real_node(core));
  const node::Node record = ok(run_coro(state::get_node(*staged, core)));
  EXPECT_NE(record.flags & node::flags::Link, 0);
  EXPECT_EQ(record.address.hash, world.b_state);
  auto entry = ok(run_coro(state::find_link_entry(*staged, world.b->id(), core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature, world.b_state);
  EXPECT_EQ(entry->branch, world.b_branch);
  // The linked repository was reached through the holding repository's remote.
  const auto granted = remote_->granted();
  EXPECT_NE(std::find(granted.begin(), granted.end(), world.b->id()), granted.end());

  // Staged and stored, the link resolves from the new state.
  auto stored = read_state(*a_, store_state(staged));
  auto found = ok(run_coro(find_link_at_path(a_, stored, P("libs/core"))));
  EXPECT_EQ(found.linked->id(), world.b->id());
}

TEST_F(RealizeLinksTest, AnUnreachableRemoteStagesNothingOfTheLink) {
  for (const RemoteKind kind : {RemoteKind::None, RemoteKind::Failing}) {
    a_ = world.a_with_remote(remote_cell(kind));
    auto staged = empty_state(*a_);
    auto result = realize(world.a_state, staged);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().debug().find("Failed to connect to link remote"), std::string::npos)
        << result.error().debug();
    EXPECT_EQ(node_at(*staged, "libs/core"), node::NO_NODE);
    EXPECT_TRUE(ok(run_coro(staged->link_list(false))).empty());
    EXPECT_FALSE(exists("libs/core/x.txt"));
  }
}

// A state that pins B at another revision already: one pin per repository.
TEST_F(RealizeLinksTest, ASecondPinOfOneRepositoryIsALinkDivergence) {
  auto staged = empty_state(*a_);
  const std::uint32_t other = add_dir(*staged, 0, "other");
  add_link(*staged, other, "core", world.b->id(), world.c_state, world.b_src_core);
  auto result = realize(world.a_state, staged);
  ASSERT_FALSE(result);
  const std::string text = result.error().debug();
  EXPECT_NE(text.find("Link divergence"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to add link " + base::fmt_context(world.b->id()) + " at libs/core to the link registry"),
            std::string::npos)
      << text;
}

// A deleted link goes with its files and its registry entry; the files
// beside it stay.
TEST_F(RealizeLinksTest, ADeletedLinkTakesItsFilesAndItsEntry) {
  auto staged = empty_state(*a_);
  ok(realize(world.a_state, staged));
  ASSERT_EQ(read("libs/core/vendor/c.txt"), "c-content");
  auto before = read_state(*a_, world.a_state);
  NodeChange change;
  change.action = NodeChangeAction::Delete;
  change.from.mapping.repository = a_;
  change.from.mapping.state = before;
  change.from.mapping.path = P("libs/core");
  change.from.mapping.node = world.a_core;
  change.from.flags = node::flags::Link;
  change.from.address = base::Address{world.b_state, world.b->id()};
  change.to.mapping.node = node::NO_NODE;
  change.to.mapping.path = P("libs/core");
  realize::RealizeSettings settings;
  settings.context = a_;
  settings.provider = fs::FilesystemProvider::make_os(world.wc.work);
  settings.staged = staged;
  ok(run_coro(realize::realize_changes(settings, std::make_shared<const std::vector<NodeChange>>(
                                                      std::vector<NodeChange>{change}))));
  EXPECT_FALSE(exists("libs/core"));
  EXPECT_EQ(read("a.txt"), "a-content");
  EXPECT_TRUE(ok(run_coro(staged->link_list(false))).empty());
  // A second deletion finds no entry and still succeeds.
  ok(run_coro(realize::realize_changes(settings, std::make_shared<const std::vector<NodeChange>>(
                                                      std::vector<NodeChange>{change}))));
}

// Points the node's name at `bytes`, unchecked.
void set_raw_name(const state::RevisionStateHandle& state, std::uint32_t id, std::string_view bytes) {
  auto block = ok(run_coro(state->load_block_names(node::node_block_index(id))));
  node::NodeBlockWriteGuard guard(*block->entry);
  const std::size_t offset = guard.names().as_slice().size();
  guard.names().extend_from_slice({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  node::Node& slot = node::node_slot_mut(guard, node::node_slot_index(id));
  slot.name_offset = static_cast<std::uint32_t>(offset);
  slot.name_length = static_cast<std::uint32_t>(bytes.size());
  if (!guard.set_modified()) state->record_dirty_node_block(block, node::node_block_index(id));
  state->mark_modified();
}

// A stored name that can be no path component ("..", '/', '\\', NUL, "." or
// nothing) fails the sync as a corrupt state; one with a control character
// fails it as a name no working copy receives. Neither is ever written.
TEST_F(RealizeLinksTest, AHostileNameInTheLinkedStateIsNeverWritten) {
  struct Case {
    std::string name;
    bool fails;
  };
  for (const Case& c : {Case{"..", true}, Case{"a/b", true}, Case{std::string("x\0y", 3), true},
                        Case{"back\\slash", true}, Case{"tab\tname", true}, Case{".", true}, Case{"", true},
                        Case{"bell\x07", true}}) {
    stdfs::remove_all(world.wc.work / "libs");
    auto b = b_copy();
    const std::uint32_t file = add_file(*world.b, *b, node_at(*b, "src/core"), "placeholder", "escaped");
    set_raw_name(b, file, c.name);
    const base::Hash a = a_linking(b);
    auto result = realize(a, empty_state(*a_));
    EXPECT_EQ(!result, c.fails) << c.name << ": " << (result ? std::string() : result.error().debug());
    if (!result) {
      EXPECT_NE(result.error().debug().find("Failed to sync link"), std::string::npos) << result.error().debug();
    }
    // Only B's own files stand in the link's folder; nothing holds the content anywhere.
    for (auto it = stdfs::recursive_directory_iterator(world.wc.temp.path()); it != stdfs::recursive_directory_iterator();
         ++it) {
      if (it->path().filename() == ".kestrine") {
        it.disable_recursion_pending();
      } else if (it->is_regular_file()) {
        EXPECT_NE(storage::testing::read_bytes(it->path()), "escaped") << it->path();
      }
    }
    EXPECT_FALSE(exists("libs/escaped"));
    EXPECT_FALSE(exists("escaped"));
  }
}

// A working copy's own stored state with a hostile name below "d": a name
// that can be no path component fails the folder's read and the diff that
// brings an empty working copy to the state, so nothing is realized; a
// control character reads as before and realize refuses to write it. A name
// that was always safe reads and realizes as before.
TEST_F(RealizeLinksTest, AHostileNameInAStoredStateFailsTheReadAndNothingIsRealized) {
  enum class Outcome { ReadFails, WriteRefused, Realized };
  struct Case {
    std::string name;
    Outcome outcome;
  };
  for (const Case& c : {Case{"..", Outcome::ReadFails}, Case{"a/b", Outcome::ReadFails},
                        Case{std::string("x\0y", 3), Outcome::ReadFails}, Case{"back\\slash", Outcome::ReadFails},
                        Case{".", Outcome::ReadFails}, Case{"", Outcome::ReadFails},
                        Case{"tab\tname", Outcome::WriteRefused}, Case{"del\x7f", Outcome::WriteRefused},
                        Case{"plain name.txt", Outcome::Realized}, Case{"\xc3\xa9t\xc3\xa9", Outcome::Realized}}) {
    SCOPED_TRACE(c.name);
    auto built = empty_state(*a_);
    add_file(*a_, *built, 0, "a.txt", "a-content");
    const std::uint32_t d = add_dir(*built, 0, "d");
    add_file(*a_, *built, d, "b.txt", "b-content");
    set_raw_name(built, add_file(*a_, *built, d, "placeholder", "escaped"), c.name);
    auto stored = read_state(*a_, store_state(built));

    auto cursor = ok(run_coro(state::NamedChildCursor::open(stored, node_at(*stored, "d"))));
    std::vector<std::string> names;
    state::StateResult<void> walked;
    while (true) {
      auto next = run_coro(cursor.next());
      if (!next) {
        walked = std::unexpected(std::move(next.error()));
        break;
      }
      if (!*next) break;
      names.push_back((*next)->name);
    }
    EXPECT_EQ(!walked, c.outcome == Outcome::ReadFails) << (walked ? std::string() : walked.error().debug());
    if (!walked) {
      EXPECT_NE(walked.error().debug().find("Corrupt revision state"), std::string::npos) << walked.error().debug();
    } else {
      EXPECT_EQ(names.size(), 2u);
    }

    auto from = run_coro(diff::lookup_node_side(a_, empty_state(*a_), paths::empty_path(), 0));
    auto to = run_coro(diff::lookup_node_side(a_, stored, paths::empty_path(), 0));
    auto changes = run_coro(diff::diff_sides_sorted(std::move(from), std::move(to), paths::empty_path(), a_, 0));
    EXPECT_EQ(!changes, c.outcome == Outcome::ReadFails);
    realize::RealizeResult<void> realized;
    if (!changes) {
      realized = std::unexpected(std::move(changes.error()));
    } else {
      realize::RealizeSettings settings;
      settings.context = a_;
      settings.provider = fs::FilesystemProvider::make_os(world.wc.work);
      settings.staged = empty_state(*a_);
      realized = run_coro(realize::realize_changes(
          settings, std::make_shared<const std::vector<NodeChange>>(std::move(*changes))));
    }
    EXPECT_EQ(!realized, c.outcome != Outcome::Realized) << (realized ? std::string() : realized.error().debug());
    if (c.outcome == Outcome::ReadFails) {
      EXPECT_FALSE(exists("a.txt"));
      EXPECT_FALSE(exists("d"));
    } else if (c.outcome == Outcome::Realized) {
      EXPECT_EQ(read("d/" + c.name), "escaped");
      EXPECT_EQ(read("d/b.txt"), "b-content");
    }
    for (auto it = stdfs::recursive_directory_iterator(world.wc.temp.path()); it != stdfs::recursive_directory_iterator();
         ++it) {
      if (it->path().filename() == ".kestrine") {
        it.disable_recursion_pending();
      } else if (c.outcome != Outcome::Realized && it->is_regular_file()) {
        EXPECT_NE(storage::testing::read_bytes(it->path()), "escaped") << it->path();
      }
    }
    stdfs::remove_all(world.wc.work / "d");
    stdfs::remove(world.wc.work / "a.txt");
  }
}

// B's source tree holding a link into B itself, or back into A: the clone
// would write without end.
TEST_F(RealizeLinksTest, ALinkBackIntoARepositoryAlreadyCrossedIsACycle) {
  for (const base::AddressContext back : {world.b->id(), world.a->id()}) {
    auto b = b_copy();
    add_link(*b, node_at(*b, "src/core"), "again", back, world.b_state, world.b_src_core);
    const base::Hash a = a_linking(b);
    auto result = realize(a, empty_state(*a_));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().debug().find("Cyclic link nesting detected"), std::string::npos) << result.error().debug();
  }
}

// The clone of a whole state carries the chain through its own link tasks.
TEST_F(RealizeLinksTest, ACloneOfAStateWithALinkCycleFails) {
  for (const base::AddressContext back : {world.b->id(), world.a->id()}) {
    auto b = b_copy();
    add_link(*b, node_at(*b, "src/core"), "again", back, world.b_state, world.b_src_core);
    clone::CloneRequest request;
    request.repository = a_;
    request.state = read_state(*a_, a_linking(b));
    request.provider = fs::FilesystemProvider::make_os(world.wc.work);
    request.target = P("out");
    request.dry_run = false;
    request.force = false;
    auto result = run_coro(clone::clone_revision(std::move(request)));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().debug().find("Cyclic link nesting detected"), std::string::npos) << result.error().debug();
    stdfs::remove_all(world.wc.work / "out");
  }
}

// A chain of links below "libs/core": `depth` links in all, counting A's.
base::Hash chain_of(LinkWorld& world, std::size_t depth) {
  base::Hash pinned;
  std::uint32_t source = 0;
  base::AddressContext pinned_id;
  for (std::size_t level = depth; level >= 1; --level) {
    ContextHandle repository = linked_context(world.a, id_of(static_cast<std::uint8_t>(0x20 + level)));
    auto s = empty_state(*repository);
    const std::uint32_t d = add_dir(*s, 0, "d");
    add_file(*repository, *s, d, "level.txt", std::to_string(level));
    if (level < depth) add_link(*s, d, "next", pinned_id, pinned, source);
    pinned = store_state(s);
    pinned_id = repository->id();
    source = d;
  }
  auto as = empty_state(*world.a);
  const std::uint32_t libs = add_dir(*as, 0, "libs");
  add_link(*as, libs, "core", pinned_id, pinned, source);
  return store_state(as);
}

TEST_F(RealizeLinksTest, EightLinksDeepAreRealizedAndANinthIsRefused) {
  ok(realize(chain_of(world, 8), empty_state(*a_)));
  EXPECT_EQ(read("libs/core/next/next/next/next/next/next/next/level.txt"), "8");

  stdfs::remove_all(world.wc.work / "libs");
  auto result = realize(chain_of(world, 9), empty_state(*a_));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().debug().find("Maximum link nesting depth exceeded"), std::string::npos)
      << result.error().debug();
}

// A link planted on disk where the link's folder goes would carry B's tree
// into the sentinel folder.
TEST_F(RealizeLinksTest, ALinkPlantedAtTheLinkFolderIsRefused) {
  struct Case {
    std::string planted;
    bool refused;
  };
  for (const Case& c : {Case{"libs/core", true}, Case{"libs", true}}) {
    stdfs::remove_all(world.wc.work / "libs");
    stdfs::create_directories((world.wc.work / c.planted).parent_path());
    stdfs::create_directory_symlink(sentinel_, world.wc.work / c.planted);
    auto result = realize(world.a_state, empty_state(*a_));
    EXPECT_EQ(!result, c.refused) << c.planted << ": " << (result ? std::string() : result.error().debug());
    EXPECT_FALSE(stdfs::exists(sentinel_ / "x.txt"));
    EXPECT_FALSE(stdfs::exists(sentinel_ / "core"));
    std::error_code ignored;
    stdfs::remove(world.wc.work / c.planted, ignored);
  }
}

}  // namespace
}  // namespace kestrine::revision::links::testing
