// Merging link pins (which incoming pins are taken, kept or in conflict),
// moving a link to another pin on the working copy, whether a linked
// repository's remote lacks a branch, and whether two of its revisions
// differ in content.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/base/log.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/registry.h"
#include "tests/kestrine/links/link_fixture.h"

namespace kestrine::revision::links::testing {
namespace {

namespace stdfs = std::filesystem;

// The fixture derives two more revisions of B, both directly from world.b_state, so neither
// contains the other's change. Tests use b_state as the pin in place, b2 as the pin to move to,
// and b3 as a third pin that matches neither end of the move.
class PinsTest : public ::testing::Test {
 protected:
  // A second revision of B: "src/core/x.txt" edited, "src/core/y.txt" added.
  void SetUp() override {
    auto b = read_state(*world.b, world.b_state);
    const std::uint32_t core = node_at(*b, "src/core");
    // The edit of x.txt is a removal followed by an addition under the same name; adding first
    // would leave two nodes called x.txt below src/core.
    ok(run_coro(state::remove_node(*b, node_at(*b, "src/core/x.txt"))));
    add_file(*world.b, *b, core, "x.txt", "x-edited");
    add_file(*world.b, *b, core, "y.txt", "y-new");
    // The folders record new content as a commit would, so that a diff enters them.
    for (const std::uint32_t folder : {0u, node_at(*b, "src"), core}) {
      base::Address changed;
      // These hashes are made up, not computed from the children. Folder id 0 gets bytes of 0x30
      // and id 9 would get 0x32 (9 % 7 = 2); they only have to differ from what the folder
      // recorded before.
      changed.hash.bytes.fill(static_cast<std::uint8_t>(0x30 + folder % 7));
      ok(run_coro(state::update_node_content(*b, folder, 0, changed)));
    }
    b2 = store_state(b);
    // b3 starts again from world.b_state, not from b2, and adds a file at the root. What lies
    // below src/core is therefore the same as in b_state, and only the pin's hash tells the two
    // apart.
    auto b3s = read_state(*world.b, world.b_state);
    add_file(*world.b, *b3s, 0, "other.txt", "other");
    b3 = store_state(b3s);
  }

  // A state of A whose "libs/core" pins `pin` of `repository` with `branch`,
  // or has no link at all.
  state::RevisionStateHandle a_pinning(std::optional<base::Hash> pin, base::AddressContext branch,
                                       base::AddressContext repository = {}) {
    // A default argument cannot name the member world, so an empty context stands for B and is
    // replaced here. The cases below that pass "none" as repository therefore link to B.
    if (repository == base::AddressContext{}) repository = world.b->id();
    auto as = empty_state(*world.a);
    add_file(*world.a, *as, 0, "a.txt", "a-content");
    const std::uint32_t libs = add_dir(*as, 0, "libs");
    // Without a pin the folder "libs" is still there, so a state with no link differs from the
    // others in the link alone.
    if (pin) add_link(*as, libs, "core", repository, *pin, world.b_src_core, branch);
    // The state is stored and read back, so callers get one loaded from the repository instead of
    // the handle edited here.
    return read_state(*world.a, store_state(as));
  }

  LinkWorld world;
  base::Hash b2;
  base::Hash b3;
};

// The current side pins b_state and the incoming side b2 in all cases; the rest varies. A base
// equal to the current pin means only the incoming side moved, so its pin is taken. A base equal
// to the incoming pin means only this side moved, so nothing is taken. A base equal to neither is
// a conflict.
TEST_F(PinsTest, IncomingPinsAreTakenKeptOrInConflictByTheirBase) {
  const base::AddressContext branch = world.b_branch;
  struct Case {
    std::string name;
    std::optional<std::optional<base::Hash>> base;  // outer none: no base state; inner none: no link there
    base::AddressContext incoming_branch;
    base::AddressContext incoming_repository;
    bool owned;
    std::size_t taken;
    std::string conflict;
  };
  const base::AddressContext none{};
  // A plain nullopt leaves the outer optional empty, which means no base state. Wrapping it as
  // optional<Hash>(nullopt) fills the outer one with an empty inner one, which means a base state
  // without the link. The first takes the incoming pin, the second ends in the add/add conflict.
  const std::vector<Case> cases{
      {"no base", std::nullopt, branch, none, false, 1, ""},
      {"base = current", std::optional<base::Hash>(world.b_state), branch, none, false, 1, ""},
      {"base = incoming", std::optional<base::Hash>(b2), branch, none, false, 0, ""},
      {"both moved", std::optional<base::Hash>(b3), branch, none, false, 0, "flag change"},
      {"no link in base", std::optional<base::Hash>(std::nullopt), branch, none, false, 0, "add/add, no common base"},
      {"zero branch", std::nullopt, base::AddressContext{}, none, false, 0, ""},
      {"other repository", std::nullopt, branch, world.c->id(), false, 0, ""},
      {"owned node", std::nullopt, branch, none, true, 0, ""},
  };
  for (const Case& c : cases) {
    auto current = a_pinning(world.b_state, branch);
    auto incoming = a_pinning(b2, c.incoming_branch, c.incoming_repository);
    // The handle stays empty when the case has no base, and the call receives it that way. A base
    // state without the link is still a real state, built by a_pinning with an empty pin.
    state::RevisionStateHandle base;
    if (c.base) base = a_pinning(*c.base, branch);
    std::vector<std::uint32_t> owned;
    // Ownership is given by node id, looked up in the current state and not in the incoming one.
    if (c.owned) owned.push_back(node_at(*current, "libs/core"));
    auto result = run_coro(collect_merged_link_pins(world.a, current, incoming, base, owned));
    // A conflict fails the whole call instead of coming back as an entry in the list, so these
    // cases have no result to inspect and check the message, which must name the path, the kind of
    // conflict and both pins.
    if (!c.conflict.empty()) {
      ASSERT_FALSE(result) << c.name;
      const std::string text = result.error().debug();
      EXPECT_NE(text.find("Link pin conflict at libs/core (" + c.conflict + "): this branch pins " +
                          base::fmt_hash(world.b_state) + ", the merged branch pins " + base::fmt_hash(b2)),
                std::string::npos)
          << c.name << ": " << text;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().debug();
    ASSERT_EQ(result->size(), c.taken) << c.name;
    if (c.taken == 1) {
      EXPECT_EQ((*result)[0].path, "libs/core");
      EXPECT_EQ((*result)[0].current_pin, world.b_state);
      EXPECT_EQ((*result)[0].incoming_pin, b2);
      EXPECT_EQ((*result)[0].branch, branch);
    }
  }
}

TEST_F(PinsTest, MovingALinkRewritesItsFilesAndRestagesItsNode) {
  auto staged = read_state(*world.a, world.a_state);
  // The working copy shows the old pin.
  world.wc.write("a.txt", "a-content");
  world.wc.write("libs/core/x.txt", "x-content");
  world.wc.write("libs/core/vendor/c.txt", "c-content");
  world.wc.write("libs/core/vendor/more/m.txt", "m");
  // The change is filled in by hand instead of coming from collect_merged_link_pins, so this test
  // covers the applying step alone.
  PinChange change;
  change.path = "libs/core";
  change.node_id = world.a_core;
  change.node = ok(run_coro(state::get_node(*staged, world.a_core)));
  change.current_pin = world.b_state;
  change.incoming_pin = b2;
  // The branch is a value given only in the change, so finding it in the registry entry at the end
  // shows that it was carried over from there.
  change.branch = id_of(0x42);
  auto applied = ok(run_coro(apply_merged_link_pins(world.a, staged, {change}, false)));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].new_pin, b2);
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-edited");
  EXPECT_EQ(world.wc.read_file("libs/core/y.txt"), "y-new");
  // The node is found by path again instead of through world.a_core, so the checks below hold even
  // if restaging gives the link another id.
  const std::uint32_t core = node_at(*staged, "libs/core");
  EXPECT_EQ(ok(run_coro(state::get_node(*staged, core))).address.hash, b2);
  auto entry = ok(run_coro(state::find_link_entry(*staged, world.b->id(), core)));
  ASSERT_TRUE(entry);
  // The pin is kept twice, as the hash in the link node's address and as the signature of its
  // registry entry; a move has to update both.
  EXPECT_EQ(entry->signature, b2);
  EXPECT_EQ(entry->branch, id_of(0x42));
}

TEST_F(PinsTest, APinLackingTheSourcePathChangesNothing) {
  auto staged = read_state(*world.a, world.a_state);
  world.wc.write("libs/core/x.txt", "x-content");
  // This revision of B holds a single file at its root, so the folder the link shows, src/core,
  // does not exist in it.
  auto bare = empty_state(*world.b);
  add_file(*world.b, *bare, 0, "only.txt", "only");
  const base::Hash lacking = store_state(bare);
  LinkSubtreeMove move;
  move.link_path = P("libs/core");
  move.link_node = ok(run_coro(state::get_node(*staged, world.a_core)));
  move.old_pin = world.b_state;
  move.new_pin = lacking;
  move.branch = world.b_branch;
  move.holding = world.a;
  move.holding_staged = staged;
  move.linked = world.b;
  auto result = run_coro(resolve_link_subtree(move));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().holds<error_set::InvalidPath>()) << result.error().debug();
  // The message names the path inside the linked repository, not the link's own path libs/core.
  EXPECT_NE(result.error().debug().find("src/core"), std::string::npos);
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-content");
  EXPECT_EQ(ok(run_coro(state::get_node(*staged, world.a_core))).address.hash, world.b_state);
  // The state was freshly loaded and unmodified, so this fails if the move touches it before
  // finding out that the source path is missing.
  EXPECT_FALSE(staged->is_modified());
}

// The link's pin moved after the sync was planned (another instance staged
// or merged it, node and entry, or the entry alone): the sync is refused
// before anything changes, on disk or in the state; the link gone or
// pointing elsewhere is LinkNotFound.
TEST_F(PinsTest, APinMovedMeanwhileIsRefusedAndNothingChanges) {
  enum class Moved { NodeAndEntry, EntryOnly, LinkGone };
  for (const Moved moved : {Moved::NodeAndEntry, Moved::EntryOnly, Moved::LinkGone}) {
    SCOPED_TRACE(static_cast<int>(moved));
    world.wc.write("libs/core/x.txt", "x-content");
    // The state is loaded anew from world.a_state in each pass, so the pin changed in one pass
    // does not leak into the next.
    auto staged = read_state(*world.a, world.a_state);
    // The node is copied before the change below, as a planner would have seen it; the move then
    // carries this outdated copy.
    const node::Node planned = ok(run_coro(state::get_node(*staged, world.a_core)));
    if (moved == Moved::NodeAndEntry) {
      ok(run_coro(set_link_pin(*staged, world.a_core, world.b->id(), b3, world.b_branch)));
    } else if (moved == Moved::EntryOnly) {
      // Only the registry entry moves to b3 while the node still shows b_state, so comparing the
      // node with the plan would find nothing wrong. The refusal has to come from the entry.
      ok(run_coro(state::update_link_entry(*staged, world.b->id(), world.a_core, b3, world.b_branch)));
    } else {
      ok(run_coro(state::remove_node(*staged, world.a_core)));
    }
    // Both values are taken after the change made in the meantime, which may itself have marked
    // the state as modified. The comparison at the end therefore covers only what the refused sync
    // did.
    const base::Hash before = staged->state_address();
    const bool modified = staged->is_modified();
    LinkSubtreeMove move;
    move.link_path = P("libs/core");
    move.link_node = planned;
    move.old_pin = world.b_state;
    move.new_pin = b2;
    move.branch = world.b_branch;
    move.holding = world.a;
    move.holding_staged = staged;
    move.linked = world.b;
    auto result = run_coro(resolve_link_subtree(move));
    ASSERT_FALSE(result);
    if (moved == Moved::LinkGone) {
      EXPECT_TRUE(result.error().holds<error_set::LinkNotFound>()) << result.error().debug();
    } else {
      EXPECT_NE(result.error().debug().find("was moved to"), std::string::npos) << result.error().debug();
      EXPECT_EQ(ok(run_coro(state::get_node(*staged, world.a_core))).address.hash,
                moved == Moved::NodeAndEntry ? b3 : world.b_state);
      auto entry = ok(run_coro(state::find_link_entry(*staged, world.b->id(), world.a_core)));
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->signature, b3);
    }
    EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-content");
    EXPECT_FALSE(world.wc.exists("libs/core/y.txt"));
    EXPECT_EQ(staged->state_address(), before);
    EXPECT_EQ(staged->is_modified(), modified);
  }
}

// Another instance stored a staged state of its own while the sync was
// planned on the one loaded before: the sync is refused before any file is
// written or the worked-on state changes, and the other instance's anchor
// stays. A checkpoint that already pins the move's end (the caller's own,
// stored before the files move) lets the sync run.
TEST_F(PinsTest, AStagedAnchorMovedByAnotherInstanceRefusesTheSyncBeforeAnyWrite) {
  enum class Other { RepinnedTheLink, StagedAnotherFile, CheckpointAtTheMovesEnd };
  for (const Other other : {Other::RepinnedTheLink, Other::StagedAnotherFile, Other::CheckpointAtTheMovesEnd}) {
    SCOPED_TRACE(static_cast<int>(other));
    world.wc.write("libs/core/x.txt", "x-content");
    // The checkpoint case is the one that writes y.txt. Removing it here keeps the check for its
    // absence valid whatever order the cases run in.
    if (world.wc.exists("libs/core/y.txt")) stdfs::remove(world.wc.work / "libs/core/y.txt");
    auto staged = read_state(*world.a, world.a_state);
    // Both handles start from the same stored state but are edited separately, so what the other
    // instance does becomes visible to the sync only through the anchor.
    auto theirs = read_state(*world.a, world.a_state);
    if (other == Other::RepinnedTheLink) {
      ok(run_coro(set_link_pin(*theirs, world.a_core, world.b->id(), b3, world.b_branch)));
    } else if (other == Other::StagedAnotherFile) {
      // This leaves the link untouched, yet the sync must still be refused: a moved anchor counts
      // even when the link's own pin is unchanged.
      add_file(*world.a, *theirs, 0, "theirs.txt", "staged by the other instance");
    } else {
      ok(run_coro(set_link_pin(*theirs, world.a_core, world.b->id(), b2, world.b_branch)));
    }
    const base::Hash their_anchor = store_state(theirs);
    // Storing the state does not publish it; the anchor has to be pointed at it as well. The
    // anchor outlives the pass, and the next one overwrites it.
    ok(run_coro(anchor::store_staged_anchor(*world.a, their_anchor)));

    LinkSubtreeMove move;
    move.link_path = P("libs/core");
    move.link_node = ok(run_coro(state::get_node(*staged, world.a_core)));
    move.old_pin = world.b_state;
    move.new_pin = b2;
    move.branch = world.b_branch;
    move.holding = world.a;
    move.holding_staged = staged;
    move.linked = world.b;
    auto result = run_coro(resolve_link_subtree(move));
    // Checked before the outcomes part ways, because it holds for all three. Even a sync that
    // succeeds changes only the state it was given and leaves the anchor as it was.
    EXPECT_EQ(ok(run_coro(anchor::load_staged_anchor(*world.a))), std::optional<base::Hash>(their_anchor));
    if (other == Other::CheckpointAtTheMovesEnd) {
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(world.wc.read_file("libs/core/y.txt"), "y-new");
      EXPECT_EQ(ok(run_coro(state::get_node(*staged, world.a_core))).address.hash, b2);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().debug().find("The staged state was changed by another instance"), std::string::npos)
        << result.error().debug();
    EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-content");
    EXPECT_FALSE(world.wc.exists("libs/core/y.txt"));
    EXPECT_EQ(staged->state_address(), world.a_state);
    EXPECT_FALSE(staged->is_modified());
    EXPECT_EQ(ok(run_coro(state::get_node(*staged, world.a_core))).address.hash, world.b_state);
  }
}

TEST_F(PinsTest, SkippingTheWorkingCopyStillRestagesTheLink) {
  auto staged = read_state(*world.a, world.a_state);
  world.wc.write("libs/core/x.txt", "x-content");
  LinkSubtreeMove move;
  move.link_path = P("libs/core");
  move.link_node = ok(run_coro(state::get_node(*staged, world.a_core)));
  move.old_pin = world.b_state;
  move.new_pin = b2;
  move.branch = world.b_branch;
  move.holding = world.a;
  move.holding_staged = staged;
  move.linked = world.b;
  move.skip_working_copy = true;
  // The call returns the id of the link's node, and the entry is looked up under that id below.
  const std::uint32_t node = ok(run_coro(resolve_link_subtree(move)));
  // The file on disk keeps the old pin's content although the entry already names b2; with this
  // flag the two are meant to differ.
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-content");
  EXPECT_FALSE(world.wc.exists("libs/core/y.txt"));
  auto entry = ok(run_coro(state::find_link_entry(*staged, world.b->id(), node)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature, b2);
}

TEST_F(PinsTest, TwoRevisionsDivergeWhenTheirContentDiffers) {
  EXPECT_FALSE(run_coro(link_has_content_divergence(world.b, world.b_state, world.b_branch, world.b_state, world.b_branch)));
  EXPECT_TRUE(run_coro(link_has_content_divergence(world.b, world.b_state, world.b_branch, b2, world.b_branch)));
  // A revision that cannot be read counts as divergence, never as an error.
  base::Hash unknown;
  // No revision is stored under this made-up hash. The function answers with a plain bool and has
  // no way to report an error, so a failed read must turn into true.
  unknown.bytes.fill(0xEE);
  EXPECT_TRUE(run_coro(link_has_content_divergence(world.b, world.b_state, world.b_branch, unknown, world.b_branch)));
}

// Every record the library logs while a test runs.
struct LogCapture {
  LogCapture() {
    base::set_minimum_log_level(0);
    // The object passes its own address as user data, which is how the static callback finds its
    // way back to it.
    base::set_host_log_callback(&LogCapture::record, this);
  }
  // The callback is unset before the object goes away; otherwise a later record would be written
  // through a dangling pointer.
  ~LogCapture() { base::set_host_log_callback(nullptr, nullptr); }
  static void record(std::uint32_t, const char* target, std::size_t target_len, const char* message,
                     std::size_t message_len, void* user_data) {
    auto* self = static_cast<LogCapture*>(user_data);
    // Records may come from other threads than the test's, so the list is guarded.
    std::lock_guard hold(self->lock);
    self->lines.push_back(std::string(target, target_len) + ": " + std::string(message, message_len));
  }
  std::mutex lock;
  std::vector<std::string> lines;
};

// The linked repository's remote asked through the holding repository's
// connection to the fake remote; no log line holds the access token.
TEST(LinkBranchMissing, AnswersFromTheLinkedRepositorysRemote) {
  // Declared first and so destroyed last, the capture stays registered while the world, the fake
  // remote and the connections are torn down.
  LogCapture logs;
  LinkWorld world;
  vellumo::tests::fakes::FakeKestrineRemote fake;
  world.seed_remote(fake);
  auto resolved = transport::resolve_remote_url(fake.remote_url());
  ASSERT_TRUE(resolved);
  // The token given here is the text that the captured log lines are searched for at the end.
  auto credentials = std::make_shared<transport::SuppliedCredentials>("", "access-1");
  auto connection = std::make_shared<transport::Connection>(resolved->url, "alice", credentials, resolved->connector);
  // The cell is completed with success up front, so whatever waits on it finds an outcome already
  // there.
  connection->revision_cell->complete(transport::TransportOutcome<void>{});
  auto reachable = world.a_with_remote(remote_cell(RemoteKind::Reachable, std::make_shared<LinkRemote>(connection)));
  auto unreachable = world.a_with_remote(remote_cell(RemoteKind::Failing));

  state::LinkEntry entry;
  entry.id = world.b->id();
  state::LinkEntry no_follow = entry;
  no_follow.link_value = LINK_DISABLE_AUTO_FOLLOW;
  struct Case {
    std::string name;
    ContextHandle holding;
    state::LinkEntry entry;
    base::AddressContext branch;
    LinkBranchState answer;
  };
  // The first case uses the unreachable remote on purpose: if the remote were asked before the
  // entry's flag is read, the answer would be Missing instead of AutoFollowDisabled.
  const std::vector<Case> cases{
      {"auto follow disabled", unreachable, no_follow, world.b_branch, LinkBranchState::AutoFollowDisabled},
      {"no remote", world.a, entry, world.b_branch, LinkBranchState::Missing},
      {"remote unreachable", unreachable, entry, world.b_branch, LinkBranchState::Missing},
      {"branch unknown", reachable, entry, id_of(0x77), LinkBranchState::Missing},
      {"branch known", reachable, entry, world.b_branch, LinkBranchState::Present},
  };
  for (const Case& c : cases) {
    auto linked = linked_context(c.holding, world.b->id());
    EXPECT_EQ(run_coro(link_branch_missing(linked, c.entry, c.branch)), c.answer) << c.name;
  }
  // Only the two cases with the reachable remote get as far as asking it, one for the unknown
  // branch and one for the known one. The count is taken before the divergence check below uses
  // the same remote.
  EXPECT_EQ(fake.calls("BranchGet"), 2u);
  auto linked = linked_context(reachable, world.b->id());
  const base::Hash empty_revision{};  // the empty state
  EXPECT_TRUE(run_coro(link_has_content_divergence(linked, world.b_state, world.b_branch, empty_revision, world.b_branch)));
  // This lock is the last local, so it is released before the others are destroyed. The mutex is
  // not recursive, and a record logged on this thread while it is held would lock it a second
  // time.
  std::lock_guard hold(logs.lock);
  // With no captured lines the loop below would pass without checking anything.
  EXPECT_FALSE(logs.lines.empty());
  for (const std::string& line : logs.lines) EXPECT_EQ(line.find("access-1"), std::string::npos) << line;
}

}  // namespace
}  // namespace kestrine::revision::links::testing
