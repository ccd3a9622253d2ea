// Committing through links: a working copy A whose tree mounts a chain of
// nested repositories (A links R1 at "lib", R1 links R2 at "src/sub", R2
// links R3 at "src/sub"), all kept in A's own local stores. The nested
// states, their link nodes and link entries are built through the revision
// library; staging an edit inside a link is done as the stage's link steps
// leave it: every nested staged state serialised deepest first and each
// holding link node re-pointed at it, up to A's staged anchor.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/in_call.h"
#include "tests/kestrine/revision/local_working_copy.h"

namespace kestrine::revision::commit {
namespace {

using revision::testing::ok;
using revision::testing::P;

struct Events {
  std::mutex mutex;
  std::vector<api::KestrineRevisionCommitRevisionEventData> revisions;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Events*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* r = api::event_payload<api::KestrineRevisionCommitRevisionEventData>(*event)) {
      self->revisions.push_back(*r);
    }
  }
};

// The library's log records while it is alive.
struct LogRecords {
  std::mutex mutex;
  std::vector<std::string> messages;
  LogRecords() { base::set_host_log_callback(&LogRecords::hook, this); }
  ~LogRecords() { base::set_host_log_callback(nullptr, nullptr); }
  static void hook(std::uint32_t, const char*, std::size_t, const char* message, std::size_t size, void* user) {
    auto* self = static_cast<LogRecords*>(user);
    std::lock_guard lock(self->mutex);
    self->messages.emplace_back(message, size);
  }
  bool holds(std::string_view text) {
    std::lock_guard lock(mutex);
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  }
};

std::uint32_t add_node(state::RevisionState& state, std::uint32_t parent, const std::string& name,
                       std::uint16_t flags = 0) {
  node::Node child;
  child.flags = flags;
  child.name_hash = fsutil::folded_name_hash(name);
  return ok(run_coro(state::add_child_node(state, parent, name, child)));
}

// Points the link node `id` of `state` at `hash` (the nested state's address).
void point_link(state::RevisionState& state, std::uint32_t id, const base::Hash& hash) {
  auto block = ok(run_coro(state.load_node_block(node::node_block_index(id))));
  bool was_modified = false;
  {
    auto guard = node::block_write_lock(*block->entry);
    node::node_slot_mut(guard, node::node_slot_index(id)).address.hash = hash;
    was_modified = guard.set_modified();
  }
  if (!was_modified) state.record_dirty_node_block(block, node::node_block_index(id));
  state.mark_modified();
}

// One nested repository of the chain.
struct Level {
  base::AddressContext id = base::new_time_ordered_id();
  std::shared_ptr<repository::RepositoryContext> context;
  base::Hash pinned;  // its revision that the level above pins
  std::uint32_t src = 0, file = 0, link = 0;  // node ids: "src", "src/f{k}.txt", "src/sub"
  std::string file_name;
};

struct LinkedCopy : revision::testing::LocalWorkingCopy {
  base::AddressContext branch = keys::name_hash_id("main");
  std::vector<Level> levels;  // R1 .. Rn
  std::uint32_t lib = 0;      // A's link node at "lib"
  std::uint32_t top = 0;      // A's "top.txt"

  explicit LinkedCopy(std::size_t depth = 3) : levels(depth) {
    for (std::size_t k = depth; k-- > 0;) {
      Level& level = levels[k];
      level.context = ok(run_coro(context->repository()->context(level.id)));
      level.file_name = "f" + std::to_string(k + 1) + ".txt";
      auto built = ok(run_coro(state::read_state_data(*level.context, base::Hash{})));
      level.src = add_node(*built, 0, "src");
      level.file = add_node(*built, level.src, level.file_name, node::flags::File);
      if (k + 1 < depth) level.link = add_link(*built, level.src, "sub", levels[k + 1]);
      level.pinned = ok(run_coro(state::serialize_state(built)));
      ok(run_coro(branch::set_branch_head(*level.context, branch, base::Hash{}, level.pinned, false)));
    }
    auto root = ok(run_coro(state::read_state_data(*context, base::Hash{})));
    top = add_node(*root, 0, "top.txt", node::flags::File);
    lib = add_link(*root, 0, "lib", levels[0]);
    const base::Hash current = ok(run_coro(state::serialize_state(root)));
    ok(run_coro(branch::set_branch_head(*context, branch, base::Hash{}, current, false)));
    ok(run_coro(anchor::store_current_anchor(*context, current)));
    ok(run_coro(anchor::store_current_anchor_branch(*context, branch)));
    write("top.txt", "");
    for (std::size_t k = 0; k < depth; ++k) write(working_path(k) + "/" + levels[k].file_name, "");
  }

  // A link node named `name` under `parent` mounting `target`'s "src", with its entry.
  std::uint32_t add_link(state::RevisionState& state, std::uint32_t parent, const std::string& name,
                         const Level& target) {
    node::Node link;
    link.flags = node::flags::Link;
    link.name_hash = fsutil::folded_name_hash(name);
    link.child = target.src;
    link.address = base::Address{target.pinned, target.id};
    const std::uint32_t id = ok(run_coro(state::add_child_node(state, parent, name, link)));
    state::LinkEntry entry;
    entry.id = target.id;
    entry.branch = branch;
    entry.signature = target.pinned;
    entry.local_node = id;
    ok(run_coro(state::upsert_link_entry(state, entry)));
    return id;
  }

  // Where level k's "src" is in A's working tree.
  static std::string working_path(std::size_t k) {
    std::string path = "lib";
    for (std::size_t i = 0; i < k; ++i) path += "/sub";
    return path;
  }

  // Edits level k's file (k < 0: A's own "top.txt" only) and stages the edit
  // as the stage's link steps do; `touch_top` also stages an edit of "top.txt".
  void stage_edit(int k, const std::string& content, bool touch_top = false) {
    base::Hash inner{};
    for (int j = k; j >= 0; --j) {
      Level& level = levels[static_cast<std::size_t>(j)];
      auto staged = state_at_in(level, level.pinned);
      if (j == k) {
        write(working_path(static_cast<std::size_t>(j)) + "/" + level.file_name, content);
        ok(run_coro(state::update_node_flags(*staged, level.file, node::flags::StagedModify, true)));
      } else {
        point_link(*staged, level.link, inner);
        ok(run_coro(state::update_node_flags(*staged, level.link, node::flags::StagedModify, true)));
      }
      staged->set_parent(level.pinned, staged->header().revision);
      inner = ok(run_coro(state::serialize_state(staged)));
    }
    auto staged = state_at(current_anchor());
    if (k >= 0) {
      point_link(*staged, lib, inner);
      ok(run_coro(state::update_node_flags(*staged, lib, node::flags::StagedModify, true)));
    }
    if (touch_top || k < 0) {
      write("top.txt", "top " + content);
      ok(run_coro(state::update_node_flags(*staged, top, node::flags::StagedModify, true)));
    }
    anchor_staged(staged);
  }

  state::RevisionStateHandle state_at_in(const Level& level, const base::Hash& address) {
    return ok(run_coro(state::read_state_data(*level.context, address)));
  }
  base::Hash level_head(std::size_t k) { return ok(run_coro(branch::load_branch_head(*levels[k].context, branch))); }

  CommitResult<base::Hash> commit_in_call(Events& events, std::map<std::string, std::string> link_messages = {},
                                          bool dry_run = false, std::optional<std::string> link = std::nullopt) {
    CommitRequest request;
    request.message = "outer message";
    request.link_messages = std::move(link_messages);
    request.link = std::move(link);
    api::KestrineGlobalArgs globals{};
    globals.dry_run = dry_run;
    auto task = commit(context, request);
    return revision::testing::run_in_call(globals, &Events::callback, &events, std::move(task));
  }

  // The pin a state holds for the link node `id`: the node's hash and its entry's signature.
  std::pair<base::Hash, base::Hash> pin_of(const state::RevisionStateHandle& state, std::uint32_t id,
                                           const base::AddressContext& linked) {
    const node::Node record = ok(run_coro(state::get_node(*state, id)));
    auto entry = ok(run_coro(state::find_link_entry(*state, linked, id)));
    return {record.address.hash, entry ? entry->signature : base::Hash{}};
  }
  std::string message_of(const repository::RepositoryContext& where, const state::RevisionStateHandle& state) {
    auto blob = ok(run_coro(state::read_metadata(where, state->metadata_address())));
    return ok(metadata::metadata_get_string(blob, "message"));
  }
  std::string content_of(const Level& level, const state::RevisionStateHandle& state) {
    const node::Node record = ok(run_coro(state::get_node(*state, level.file)));
    auto bytes = ok(run_coro(immutable::read_immutable_defragmented(
        level.context->revision_store(), record.address, level.context->make_read_options(), std::nullopt)));
    return std::string(bytes.begin(), bytes.end());
  }
};

// An edit three links deep: R3 is committed first, then R2 and R1 re-pin the
// level below, and A's revision pins R1's new head; each nested head moved
// from the pinned revision, each entry's signature the new head.
TEST(LinkCommit, AnEditThreeLinksDeepRepinsTheDeepestFirstThenUpToTheRoot) {
  LinkedCopy wc;
  wc.stage_edit(2, "deep change");
  Events events;
  const auto committed = wc.commit_in_call(events, {{"lib/sub/sub", "deep message"}});
  ASSERT_TRUE(committed) << committed.error().debug();

  ASSERT_EQ(events.revisions.size(), 4u);
  for (std::size_t k = 0; k < 3; ++k) {
    // Deepest first: R3, R2, R1, then A.
    EXPECT_EQ(events.revisions[k].repository, wc.levels[2 - k].id) << k;
  }
  EXPECT_EQ(events.revisions[3].repository, wc.context->id());
  EXPECT_EQ(events.revisions[3].revision, *committed);

  std::vector<base::Hash> heads;
  for (std::size_t k = 0; k < 3; ++k) {
    const base::Hash head = wc.level_head(k);
    EXPECT_NE(head, wc.levels[k].pinned) << k;
    EXPECT_EQ(events.revisions[2 - k].revision, head) << k;
    auto nested = wc.state_at_in(wc.levels[k], head);
    EXPECT_EQ(nested->header().parent, wc.levels[k].pinned) << k;
    EXPECT_EQ(nested->header().revision, 1u) << k;
    EXPECT_EQ(ok(run_coro(state::get_node(*nested, wc.levels[k].src))).flags & node::flags::StagedBits, 0) << k;
    heads.push_back(head);
  }
  for (std::size_t k = 0; k + 1 < 3; ++k) {
    auto nested = wc.state_at_in(wc.levels[k], heads[k]);
    const auto [hash, signature] = wc.pin_of(nested, wc.levels[k].link, wc.levels[k + 1].id);
    EXPECT_EQ(hash, heads[k + 1]) << k;
    EXPECT_EQ(signature, heads[k + 1]) << k;
  }
  auto outer = wc.state_at(*committed);
  const auto [hash, signature] = wc.pin_of(outer, wc.lib, wc.levels[0].id);
  EXPECT_EQ(hash, heads[0]);
  EXPECT_EQ(signature, heads[0]);
  EXPECT_EQ(ok(run_coro(state::get_node(*outer, wc.lib))).flags & node::flags::StagedBits, 0);
  EXPECT_EQ(wc.head(wc.branch), *committed);
  EXPECT_EQ(wc.staged_anchor(), std::nullopt);

  auto deepest = wc.state_at_in(wc.levels[2], heads[2]);
  EXPECT_EQ(wc.content_of(wc.levels[2], deepest), "deep change");
  // The link message goes to the link's own revision; the others keep the commit's.
  EXPECT_EQ(wc.message_of(*wc.levels[2].context, deepest), "deep message");
  EXPECT_EQ(wc.message_of(*wc.levels[1].context, wc.state_at_in(wc.levels[1], heads[1])), "outer message");
  EXPECT_EQ(wc.message_of(*wc.context, outer), "outer message");
}

// A staged link whose nested repository holds no change: nothing is written
// for it, its head stays, and the link node keeps its pin.
TEST(LinkCommit, AnUnchangedLinkIsSkippedAndWritesNothing) {
  LinkedCopy wc(1);
  auto staged = wc.state_at(wc.current_anchor());
  ok(run_coro(state::update_node_flags(*staged, wc.lib, node::flags::StagedModify, true)));
  wc.write("top.txt", "changed");
  ok(run_coro(state::update_node_flags(*staged, wc.top, node::flags::StagedModify, true)));
  wc.anchor_staged(staged);

  LogRecords logs;
  base::set_minimum_log_level(0);
  Events events;
  const auto committed = wc.commit_in_call(events);
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_TRUE(logs.holds("Link is unchanged, skipping rehash"));
  EXPECT_TRUE(logs.holds("Link hash is unchanged"));
  EXPECT_EQ(wc.level_head(0), wc.levels[0].pinned);
  ASSERT_EQ(events.revisions.size(), 1u);  // A's own revision only
  EXPECT_EQ(events.revisions[0].repository, wc.context->id());
  const auto [hash, signature] = wc.pin_of(wc.state_at(*committed), wc.lib, wc.levels[0].id);
  EXPECT_EQ(hash, wc.levels[0].pinned);
  EXPECT_EQ(signature, wc.levels[0].pinned);
}

// In a dry run every nested revision is still made and announced, but no
// head moves, neither the nested ones nor the working copy's.
TEST(LinkCommit, ADryRunMovesNoHead) {
  LinkedCopy wc(2);
  wc.stage_edit(1, "dry");
  const base::Hash outer_head = wc.head(wc.branch);
  Events events;
  const auto committed = wc.commit_in_call(events, {}, true);
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(events.revisions.size(), 3u);
  EXPECT_EQ(wc.level_head(0), wc.levels[0].pinned);
  EXPECT_EQ(wc.level_head(1), wc.levels[1].pinned);
  EXPECT_EQ(wc.head(wc.branch), outer_head);
}

// Another instance moves R1's head while the commit is under way (after the
// commit read it, before it moves it): the nested compare-and-swap fails, the
// commit fails with it, and the other instance's head stays.
TEST(LinkCommit, AHeadMovedByAnotherInstanceFailsTheNestedCommit) {
  LinkedCopy wc(2);
  wc.stage_edit(1, "raced");
  const base::Hash outer_head = wc.head(wc.branch);
  base::Hash other;
  other.bytes.fill(0x42);
  struct Race {
    LinkedCopy* wc;
    base::Hash other;
    std::string trigger;
    std::atomic<bool> done{false};
    static void hook(std::uint32_t, const char*, std::size_t, const char* message, std::size_t size, void* user) {
      auto* self = static_cast<Race*>(user);
      if (std::string_view(message, size) != self->trigger || self->done.exchange(true)) return;
      // The other instance writes from a thread of its own.
      std::thread writer([self] {
        ok(run_coro(branch::set_branch_head(*self->wc->levels[0].context, self->wc->branch,
                                            self->wc->levels[0].pinned, self->other, false)));
      });
      writer.join();
    }
  };
  // Logged inside R1's commit, after its head was read.
  Race race{&wc, other, fmt::format("Committing link node {} at lib/sub", wc.levels[1].src)};
  base::set_host_log_callback(&Race::hook, &race);
  base::set_minimum_log_level(0);
  Events events;
  const auto committed = wc.commit_in_call(events);
  base::set_host_log_callback(nullptr, nullptr);
  ASSERT_TRUE(race.done);
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().debug().find("Failed to store current branch latest"), std::string::npos)
      << committed.error().debug();
  EXPECT_EQ(wc.level_head(0), other);
  EXPECT_EQ(wc.head(wc.branch), outer_head);
}

// A link staged as added has nothing inside to commit: its marks go, its pin
// and entry stay, and its nested repository is not opened.
TEST(LinkCommit, ALinkStagedAsAddedOnlyLosesItsMarks) {
  LinkedCopy wc(1);
  auto staged = wc.state_at(wc.current_anchor());
  // Pointed at a state no store holds: opening it would fail the commit.
  base::Hash nowhere;
  nowhere.bytes.fill(0x5A);
  point_link(*staged, wc.lib, nowhere);
  ok(run_coro(state::update_node_flags(*staged, wc.lib, node::flags::StagedAdd, true)));
  wc.anchor_staged(staged);
  Events events;
  const auto committed = wc.commit_in_call(events);
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(events.revisions.size(), 1u);
  auto outer = wc.state_at(*committed);
  const node::Node record = ok(run_coro(state::get_node(*outer, wc.lib)));
  EXPECT_EQ(record.flags, node::flags::Link);
  EXPECT_EQ(record.address.hash, nowhere);
  EXPECT_EQ(wc.pin_of(outer, wc.lib, wc.levels[0].id).second, wc.levels[0].pinned);
}

// A staged link without its entry, or whose nested repository is unchanged
// while its pin is zero, fails the commit naming the link node commit; no
// head moves.
TEST(LinkCommit, ABrokenLinkFailsTheCommit) {
  struct Row {
    std::string_view name;
    bool drop_entry;
    std::string_view failure;
  };
  const Row rows[] = {
      {"missing entry", true, "Commit of link node failed"},
      {"zero pin", false, "Commit of link node failed"},
  };
  for (const Row& row : rows) {
    LinkedCopy wc(1);
    auto staged = wc.state_at(wc.current_anchor());
    if (row.drop_entry) {
      ok(run_coro(state::remove_link_entry(*staged, wc.levels[0].id, wc.lib)));
    } else {
      point_link(*staged, wc.lib, base::Hash{});
    }
    ok(run_coro(state::update_node_flags(*staged, wc.lib, node::flags::StagedModify, true)));
    wc.anchor_staged(staged);
    const base::Hash outer_head = wc.head(wc.branch);
    Events events;
    const auto committed = wc.commit_in_call(events);
    ASSERT_FALSE(committed) << row.name;
    EXPECT_NE(committed.error().debug().find(row.failure), std::string::npos) << row.name << ": "
                                                                               << committed.error().debug();
    EXPECT_EQ(wc.head(wc.branch), outer_head) << row.name;
    EXPECT_EQ(wc.level_head(0), wc.levels[0].pinned) << row.name;
  }
}

// The chain of nested repositories comes from the stores: eight links deep
// commits, a ninth link and a repository that links itself are refused
// before the nested repository is opened, and no head moves.
TEST(LinkCommit, NestingIsBoundedAndCyclesAreRefused) {
  {
    LinkedCopy wc(8);
    wc.stage_edit(7, "eight deep");
    Events events;
    const auto committed = wc.commit_in_call(events);
    ASSERT_TRUE(committed) << committed.error().debug();
    EXPECT_EQ(events.revisions.size(), 9u);
  }
  {
    LinkedCopy wc(9);
    wc.stage_edit(8, "nine deep");
    Events events;
    const auto committed = wc.commit_in_call(events);
    ASSERT_FALSE(committed);
    EXPECT_NE(committed.error().debug().find("Maximum link nesting depth exceeded"), std::string::npos)
        << committed.error().debug();
    for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(wc.level_head(k), wc.levels[k].pinned) << k;
  }
  {
    // R1's staged state links R1 itself, staged.
    LinkedCopy wc(1);
    Level& level = wc.levels[0];
    auto staged = wc.state_at_in(level, level.pinned);
    const std::uint32_t self = wc.add_link(*staged, level.src, "self", level);
    ok(run_coro(state::update_node_flags(*staged, self, node::flags::StagedModify, true)));
    staged->set_parent(level.pinned, staged->header().revision);
    const base::Hash nested = ok(run_coro(state::serialize_state(staged)));
    auto outer = wc.state_at(wc.current_anchor());
    point_link(*outer, wc.lib, nested);
    ok(run_coro(state::update_node_flags(*outer, wc.lib, node::flags::StagedModify, true)));
    wc.anchor_staged(outer);
    Events events;
    const auto committed = wc.commit_in_call(events);
    ASSERT_FALSE(committed);
    EXPECT_NE(committed.error().debug().find("Cyclic link nesting detected"), std::string::npos)
        << committed.error().debug();
    EXPECT_EQ(wc.level_head(0), level.pinned);
  }
}

// ---------------------------------------------------------------------------
// A request naming a link commits that link's repository alone.

// The link three deep is committed; R2 and R1 get revisions re-pinning the
// level below; the working copy is not committed: its staged state pins R1's
// new head with the link node staged, and a later commit of the working copy
// takes that pin without committing R1 again.
TEST(LinkScopedCommit, CommitsTheLinkAndCarriesThePinUpToTheStagedState) {
  LinkedCopy wc;
  wc.stage_edit(2, "scoped change");
  const base::Hash outer_head = wc.head(wc.branch);
  Events events;
  const auto committed = wc.commit_in_call(events, {}, false, "lib/sub/sub");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(wc.level_head(2), *committed);
  auto deepest = wc.state_at_in(wc.levels[2], *committed);
  EXPECT_EQ(deepest->header().parent, wc.levels[2].pinned);
  EXPECT_EQ(wc.content_of(wc.levels[2], deepest), "scoped change");
  EXPECT_EQ(wc.message_of(*wc.levels[2].context, deepest), "outer message");

  // Inside out: R3's revision, then R2's and R1's re-pinning it.
  ASSERT_EQ(events.revisions.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(events.revisions[k].repository, wc.levels[2 - k].id) << k;
  std::vector<base::Hash> heads;
  for (std::size_t k = 0; k < 3; ++k) heads.push_back(wc.level_head(k));
  for (std::size_t k = 0; k + 1 < 3; ++k) {
    EXPECT_NE(heads[k], wc.levels[k].pinned) << k;
    auto level = wc.state_at_in(wc.levels[k], heads[k]);
    EXPECT_EQ(level->header().parent, wc.levels[k].pinned) << k;
    const auto [hash, signature] = wc.pin_of(level, wc.levels[k].link, wc.levels[k + 1].id);
    EXPECT_EQ(hash, heads[k + 1]) << k;
    EXPECT_EQ(signature, heads[k + 1]) << k;
  }

  // The working copy: no revision, its staged state pins R1's new head.
  EXPECT_EQ(wc.head(wc.branch), outer_head);
  ASSERT_TRUE(wc.staged_anchor());
  auto staged = wc.state_at(*wc.staged_anchor());
  const auto [hash, signature] = wc.pin_of(staged, wc.lib, wc.levels[0].id);
  EXPECT_EQ(hash, heads[0]);
  EXPECT_EQ(signature, heads[0]);
  EXPECT_NE(ok(run_coro(state::get_node(*staged, wc.lib))).flags & node::flags::Staged, 0);

  Events after;
  const auto outer = wc.commit_in_call(after);
  ASSERT_TRUE(outer) << outer.error().debug();
  EXPECT_EQ(wc.level_head(0), heads[0]);
  EXPECT_EQ(wc.pin_of(wc.state_at(*outer), wc.lib, wc.levels[0].id).first, heads[0]);
}

// A link directly in the working copy: only the nested repository is
// committed. In a dry run its revision is still made, but no head moves and
// the staged anchor stays.
TEST(LinkScopedCommit, ALinkOfTheWorkingCopyItselfAndADryRun) {
  for (bool dry_run : {false, true}) {
    LinkedCopy wc(1);
    wc.stage_edit(0, "first level");
    const auto staged_before = wc.staged_anchor();
    Events events;
    const auto committed = wc.commit_in_call(events, {}, dry_run, "lib");
    ASSERT_TRUE(committed) << committed.error().debug();
    ASSERT_EQ(events.revisions.size(), 1u) << dry_run;
    EXPECT_EQ(events.revisions[0].repository, wc.levels[0].id);
    EXPECT_EQ(events.revisions[0].revision, *committed);
    EXPECT_EQ(wc.content_of(wc.levels[0], wc.state_at_in(wc.levels[0], *committed)), "first level");
    if (dry_run) {
      EXPECT_EQ(wc.level_head(0), wc.levels[0].pinned);
      EXPECT_EQ(wc.staged_anchor(), staged_before);
    } else {
      EXPECT_EQ(wc.level_head(0), *committed);
      EXPECT_EQ(wc.pin_of(wc.state_at(*wc.staged_anchor()), wc.lib, wc.levels[0].id).first, *committed);
    }
  }
}

// Refused before anything is written: a path that is no link, a path that
// names nothing, a link whose pin is not staged, nothing staged at all.
TEST(LinkScopedCommit, RefusalsWriteNothing) {
  struct Row {
    std::string_view name;
    std::string link;
    int staged_level;  // -1: only "top.txt"; -2: nothing staged
    std::string_view failure;
  };
  const Row rows[] = {
      {"not a link", "top.txt", 0, "Path is not a link: top.txt"},
      {"no such path", "lib/nowhere/x", 0, "Link not found at path: lib/nowhere/x"},
      {"pin unchanged", "lib", -1, "Nothing staged for commit"},
      {"nothing staged", "lib", -2, "Nothing staged for commit"},
  };
  for (const Row& row : rows) {
    LinkedCopy wc(1);
    if (row.staged_level > -2) wc.stage_edit(row.staged_level, "edit");
    const auto staged_before = wc.staged_anchor();
    Events events;
    const auto committed = wc.commit_in_call(events, {}, false, row.link);
    ASSERT_FALSE(committed) << row.name;
    EXPECT_NE(committed.error().display().find(row.failure), std::string::npos)
        << row.name << ": " << committed.error().display();
    EXPECT_EQ(wc.level_head(0), wc.levels[0].pinned) << row.name;
    EXPECT_EQ(wc.staged_anchor(), staged_before) << row.name;
    EXPECT_TRUE(events.revisions.empty()) << row.name;
  }
}

}  // namespace
}  // namespace kestrine::revision::commit
