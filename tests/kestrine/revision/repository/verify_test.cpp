// Repository verification through its public header, on real working copies
// in temporary folders. Damaged states are made by writing bad node records
// through the state's own block writers, storing the state and pointing an
// anchor at it, as a damaged disk or an older writer would leave it.
#include "kestrine/revision/repository/verify.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <iostream>
#include <ostream>
#include <sstream>
#include <random>
#include <mutex>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/revision/local_working_copy.h"
#include "tests/kestrine/revision/warning_records.h"
#include "tests/support/lock_holder.h"

namespace kestrine::revision::repository {
namespace {

using testing::LocalWorkingCopy;
using testing::ok;
using testing::P;

struct VerifyEvents {
  std::mutex mutex;
  int begins = 0;
  int rebuilt = 0;  // files the call wrote again (`repositoryFileRebuilt`)
  std::vector<base::Hash> ends;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<VerifyEvents*>(user_data);
    std::lock_guard lock(self->mutex);
    if (api::event_payload<api::KestrineRepositoryVerifyStateBeginEventData>(*event)) ++self->begins;
    if (api::event_payload<api::KestrineRepositoryFileRebuiltEventData>(*event)) ++self->rebuilt;
    if (auto* end = api::event_payload<api::KestrineRepositoryVerifyStateEndEventData>(*event)) {
      self->ends.push_back(end->healedStagedState);
    }
  }
};

// Runs `task` inside one library call whose events go to `events`; returns
// once every event has been delivered.
template <class T>
T in_call(VerifyEvents& events, boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  {
    auto relay = api::EventRelay::create(&VerifyEvents::callback, &events, io.get_executor());
    auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    base::TaskContextScope scope(call);
    result.emplace(run_coro(std::move(task)));
    relay->close();
  }
  io.run();
  return std::move(*result);
}

// A committed working copy: a.txt, dir/b.txt, dir/sub/c.txt.
struct Repository : LocalWorkingCopy {
  Repository() {
    write("a.txt", "alpha");
    write("dir/b.txt", "bravo");
    write("dir/sub/c.txt", "charlie");
    stage();
    commit::CommitRequest request;
    request.message = "first";
    ok(run_coro(commit::commit(context, request)));
    sync();
  }

  state::RevisionStateHandle current_state() { return state_at(current_anchor()); }
  std::uint32_t id_of(const state::RevisionStateHandle& state, std::string_view path) {
    return ok(run_coro(state::lookup_node(*state, 0, P(path))));
  }

  // Changes one stored node record in place, as the state's writers do.
  void edit_node(const state::RevisionStateHandle& state, std::uint32_t id, const std::function<void(node::Node&)>& edit) {
    auto item = ok(run_coro(state->load_block_names(node::node_block_index(id))));
    bool was_modified = false;
    {
      node::NodeBlockWriteGuard guard(*item->entry);
      edit(node::node_slot_mut(guard, node::node_slot_index(id)));
      was_modified = guard.set_modified();
    }
    if (!was_modified) state->record_dirty_node_block(item, node::node_block_index(id));
    state->mark_modified();
  }

  // A new node named `name` at the head of `parent`'s chain; its name hash is
  // the folded one unless `name_hash` says otherwise.
  std::uint32_t add_node(const state::RevisionStateHandle& state, std::uint32_t parent, std::string_view name,
                         std::uint16_t flags, std::optional<std::uint64_t> name_hash = std::nullopt) {
    node::Node record;
    record.flags = flags;
    record.name_hash = name_hash.value_or(fsutil::folded_name_hash(name));
    return ok(run_coro(state::add_child_node(*state, parent, name, record)));
  }

  // Stores `state` and makes it the current revision (no staged state).
  base::Hash store_as_current(const state::RevisionStateHandle& state) {
    const base::Hash address = ok(run_coro(state::serialize_state(state)));
    ok(run_coro(anchor::store_current_anchor(*context, address)));
    ok(run_coro(anchor::clear_staged_anchor(*context)));
    sync();
    return address;
  }
  // Stores `state` as the staged state over the current revision.
  base::Hash store_as_staged(const state::RevisionStateHandle& state) {
    state->set_parent(current_anchor(), 0);
    const base::Hash address = ok(run_coro(state::serialize_state(state)));
    ok(run_coro(anchor::store_staged_anchor(*context, address)));
    sync();
    return address;
  }

  RepositoryResult<StateVerification> verify(VerifyEvents& events, bool with_token,
                                             std::filesystem::path at = {}) {
    VerifyRepositoryRequest request;
    request.path = at.empty() ? work : at;
    if (with_token) request.write_token = context->write_token();
    return in_call(events, verify_repository_at_path(std::move(request)));
  }
  RepositoryResult<StateVerification> verify(bool with_token = true) {
    VerifyEvents events;
    return verify(events, with_token);
  }
};

bool holds_text(const LibraryErrorKind& error, std::string_view text) {
  return error.debug().find(text) != std::string::npos;
}

TEST(VerifyRepository, HealthyRepositoryPassesWithBeginAndZeroEnd) {
  Repository repo;
  VerifyEvents events;
  auto verified = repo.verify(events, true);
  ASSERT_TRUE(verified) << verified.error().debug();
  EXPECT_EQ(verified->healed_staged_state, base::Hash{});
  EXPECT_GT(verified->entries_checked, 0u);
  EXPECT_EQ(events.begins, 1);
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0], base::Hash{});
  EXPECT_FALSE(repo.staged_anchor());
}

// The store's own check reads every payload and finds one whose bytes were
// flipped; left out, nothing of the store's payloads is read (the tree and the
// presence of the state's content still are).
TEST(VerifyRepository, TheStoresOwnCheckCanBeLeftOut) {
  Repository repo;
  std::string content(200'000, '\0');
  std::mt19937_64 random(11);
  for (char& byte : content) byte = static_cast<char>(random());
  repo.write("big.bin", content);
  repo.stage();
  commit::CommitRequest request;
  request.message = "second";
  ok(run_coro(commit::commit(repo.context, request)));
  repo.sync();
  int flipped = 0;
  const std::string window = content.substr(100'000, 64);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(repo.work / ".kestrine")) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = storage::testing::read_bytes(entry.path());
    const std::size_t at = bytes.find(window);
    if (at == std::string::npos) continue;
    bytes[at + 32] = static_cast<char>(bytes[at + 32] ^ 0x20);
    storage::testing::write_bytes(entry.path(), bytes);
    ++flipped;
  }
  ASSERT_EQ(flipped, 1) << "the content is stored once, uncompressed";
  repo.crash_and_reopen();

  VerifyEvents events;
  auto skipped = in_call(events, verify_state(repo.context, std::nullopt, false, StoreCheck::skipped));
  ASSERT_TRUE(skipped) << skipped.error().debug();
  EXPECT_EQ(skipped->entries_checked, 0u);
  auto every = in_call(events, verify_state(repo.context, std::nullopt, false, StoreCheck::every_payload));
  ASSERT_FALSE(every);
  EXPECT_TRUE(holds_text(every.error(), "damaged payload")) << every.error().debug();
}

// Every index file of the immutable store (each group's level marker and bucket files, found at
// run time) emptied, cut to half, one byte flipped or deleted: the check that leaves the payloads
// out still reads the whole index, since the next commit puts its new pieces into whichever group
// their addresses fall in and a group that cannot be read refuses every one of them. It fails
// naming a bucket file, whether or not the anchored states have a piece there, and passes again
// once the file is back. A level marker is written again from its group's bucket files: the
// check passes, the call is sent the rebuild, and the marker is whole on disk.
TEST(VerifyRepository, TheCheckWithoutPayloadsReadsEveryIndexFile) {
  Repository repo;
  repo.write("dir/d.txt", std::string(70'000, 'd'));
  repo.stage();
  commit::CommitRequest request;
  request.message = "second";
  ok(run_coro(commit::commit(repo.context, request)));
  repo.sync();
  const std::filesystem::path index = repo.work / ".kestrine" / "immutable" / "index";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(index)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || entry.path().parent_path().parent_path() != index) continue;
    if (name == "level" || name.starts_with("index_")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 4u) << "a few groups hold entries";
  const char* const damages[] = {"emptied", "cut", "flipped", "deleted"};
  std::ostringstream matrix;
  matrix << "index files x damages, the check without payloads:\n";
  for (const auto& file : files) {
    const std::string original = storage::testing::read_bytes(file);
    const std::string shown = file.lexically_relative(index).string();
    matrix << "  " << shown;
    for (const std::string_view damage : damages) {
      if (damage == "emptied") storage::testing::write_bytes(file, "");
      if (damage == "cut") storage::testing::write_bytes(file, original.substr(0, original.size() / 2));
      if (damage == "flipped") {
        std::string bytes = original;
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
        storage::testing::write_bytes(file, bytes);
      }
      if (damage == "deleted") std::filesystem::remove(file);
      repo.crash_and_reopen();
      VerifyEvents events;
      auto damaged = in_call(events, verify_state(repo.context, std::nullopt, false, StoreCheck::skipped));
      if (file.filename() == "level") {
        EXPECT_TRUE(damaged) << shown << " " << damage << ": " << damaged.error().debug();
        EXPECT_EQ(events.rebuilt, 1) << shown << " " << damage;
        EXPECT_EQ(storage::testing::read_bytes(file), original) << shown << " " << damage << ": not written again whole";
        matrix << " " << damage << (damaged && events.rebuilt == 1 ? ":rebuilt" : ":FAILED");
        storage::testing::write_bytes(file, original);
        repo.crash_and_reopen();
        continue;
      }
      const bool named = !damaged && holds_text(damaged.error(), shown);
      EXPECT_TRUE(named) << shown << " " << damage << ": "
                         << (damaged ? std::string("passed") : damaged.error().debug());
      matrix << " " << damage << (named ? ":named" : ":PASSED");
      storage::testing::write_bytes(file, original);
      repo.crash_and_reopen();
      VerifyEvents again;
      auto back = in_call(again, verify_state(repo.context, std::nullopt, false, StoreCheck::skipped));
      EXPECT_TRUE(back) << shown << " back after " << damage << ": " << back.error().debug();
    }
    matrix << "\n";
  }
  std::cout << matrix.str() << std::flush;
}

TEST(VerifyRepository, PathInsideTheWorkingCopyFindsTheRepository) {
  Repository repo;
  VerifyEvents events;
  auto inside = repo.verify(events, false, repo.work / "dir" / "sub");
  ASSERT_TRUE(inside) << inside.error().debug();
  ASSERT_EQ(events.ends.size(), 1u);

  // A path below the working tree that names no node of the state.
  VerifyEvents missing_events;
  auto missing = repo.verify(missing_events, false, repo.work / "dir" / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(holds_text(missing.error(), "Invalid repository path")) << missing.error().debug();
  EXPECT_EQ(missing_events.begins, 1);
  EXPECT_TRUE(missing_events.ends.empty());
}

TEST(VerifyRepository, PathWithoutRepositoryAndForeignTokenAreRefused) {
  storage::testing::TempFolder elsewhere;
  VerifyRepositoryRequest nowhere;
  nowhere.path = elsewhere.path() / "a" / "b";
  auto none = run_coro(verify_repository_at_path(nowhere));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind_name(), "RepositoryNotFound");

  Repository repo;
  auto other = ok(run_coro(lock_write_token(acquire_write_token(elsewhere.path()))));
  VerifyRepositoryRequest foreign;
  foreign.path = repo.work;
  foreign.write_token = other;
  auto refused = run_coro(verify_repository_at_path(foreign));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind_name(), "InvalidArguments");
}

// Verification opens the repository like every command: it takes the
// repository's lock, so it waits while another process holds it (a writer
// there could be moving the anchors it reads) and goes on once that process
// is gone, leaving the lock free when it ends.
TEST(VerifyRepository, WaitsForTheProcessHoldingTheRepositoryLock) {
  Repository repo;
  const std::string lock_path = (*repo.context->dot_kestrine_folder() / "lock").string();
  vellumo::tests::LockHolder holder(lock_path);

  std::atomic<bool> done{false};
  std::optional<RepositoryResult<StateVerification>> verified;
  std::thread verifier([&] {
    verified.emplace(repo.verify(false));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  holder.kill();
  verifier.join();
  ASSERT_TRUE(*verified) << verified->error().debug();

  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the verification left the lock held";
  ::close(fd);
}

// Damage to a committed state that the node-tree check names; nothing is
// stored for a failed verification.
struct TreeDamage {
  std::string name;
  std::function<void(Repository&, const state::RevisionStateHandle&)> damage;
  std::vector<std::string> expected;
};

void PrintTo(const TreeDamage& damage, std::ostream* out) { *out << damage.name; }

class CommittedStateDamage : public ::testing::TestWithParam<TreeDamage> {};

TEST_P(CommittedStateDamage, VerificationFailsNamingIt) {
  Repository repo;
  auto state = repo.current_state();
  GetParam().damage(repo, state);
  repo.store_as_current(state);
  VerifyEvents events;
  auto verified = repo.verify(events, true);
  ASSERT_FALSE(verified) << "damage went unnoticed";
  for (const std::string& text : GetParam().expected) {
    EXPECT_TRUE(holds_text(verified.error(), text)) << text << " not in " << verified.error().debug();
  }
  EXPECT_EQ(events.begins, 1);
  EXPECT_TRUE(events.ends.empty());
  EXPECT_FALSE(repo.staged_anchor());
}

const TreeDamage TREE_DAMAGES[] = {
    {"ChildNamesItselfAsParent",
     [](Repository& repo, const state::RevisionStateHandle& state) {
       const std::uint32_t sub = repo.id_of(state, "dir/sub");
       repo.edit_node(state, sub, [sub](node::Node& n) { n.parent = sub; });
     },
     {"Invalid node hierarchy in revision state"}},
    {"DirectoryListsItselfAsItsChild",
     [](Repository& repo, const state::RevisionStateHandle& state) {
       const std::uint32_t sub = repo.id_of(state, "dir/sub");
       repo.edit_node(state, sub, [sub](node::Node& n) { n.child = sub; });
     },
     {"Invalid node hierarchy in revision state"}},
    {"SiblingLoopOfTwo",
     [](Repository& repo, const state::RevisionStateHandle& state) {
       const std::uint32_t a = repo.id_of(state, "a.txt");
       const std::uint32_t dir = repo.id_of(state, "dir");
       repo.edit_node(state, a, [dir](node::Node& n) { n.sibling = dir; });
       repo.edit_node(state, dir, [a](node::Node& n) { n.sibling = a; });
     },
     {"Invalid node hierarchy in revision state"}},
    {"ChildOfAnotherDirectory",
     [](Repository& repo, const state::RevisionStateHandle& state) {
       const std::uint32_t b = repo.id_of(state, "dir/b.txt");
       const std::uint32_t a = repo.id_of(state, "a.txt");
       repo.edit_node(state, b, [a](node::Node& n) { n.parent = a; });
     },
     {"Invalid node hierarchy in revision state"}},
    {"WrongNameHash",
     [](Repository& repo, const state::RevisionStateHandle& state) {
       repo.edit_node(state, repo.id_of(state, "dir/b.txt"), [](node::Node& n) { n.name_hash ^= 0x5a; });
     },
     {"Repository verification failed: Block 0 node ", " has invalid name hash for name: b.txt hash is ",
      fmt::format("hash is {:x} found {:x}", fsutil::folded_name_hash("b.txt"),
                  fsutil::folded_name_hash("b.txt") ^ 0x5a)}},
    {"StagedMarkWithoutStagedState",
     [](Repository& repo, const state::RevisionStateHandle& state) {
       repo.edit_node(state, repo.id_of(state, "dir/sub/c.txt"), [](node::Node& n) { n.flags |= node::flags::Staged; });
     },
     {"Repository verification failed: Block 0 node ", " has staged flag: dir/sub/c.txt 0x11)"}},
    {"DeletedMarkWithoutStagedState",
     [](Repository& repo, const state::RevisionStateHandle& state) {
       repo.edit_node(state, repo.id_of(state, "a.txt"), [](node::Node& n) { n.flags |= node::flags::StagedDelete; });
     },
     {" has deleted flag: a.txt 0x91)"}},
    {"DiscardedSlotInChain",
     [](Repository& repo, const state::RevisionStateHandle& state) {
       repo.edit_node(state, repo.id_of(state, "dir/b.txt"), [](node::Node& n) { n.flags |= node::flags::Discarded; });
     },
     {" is discarded: dir/b.txt 0x8001)"}},
};

INSTANTIATE_TEST_SUITE_P(Damages, CommittedStateDamage, ::testing::ValuesIn(TREE_DAMAGES),
                         [](const auto& info) { return info.param.name; });

TEST(VerifyRepository, StagedMarksPassInAStagedState) {
  Repository repo;
  auto staged = repo.current_state();
  repo.edit_node(staged, repo.id_of(staged, "dir/sub/c.txt"), [](node::Node& n) { n.flags |= node::flags::StagedModify; });
  const base::Hash address = repo.store_as_staged(staged);
  VerifyEvents events;
  auto verified = repo.verify(events, true);
  ASSERT_TRUE(verified) << verified.error().debug();
  EXPECT_EQ(verified->healed_staged_state, base::Hash{});
  EXPECT_EQ(repo.staged_anchor(), address);
}

TEST(VerifyRepository, StartPathLimitsTheCheckToItsSubtree) {
  Repository repo;
  auto state = repo.current_state();
  repo.edit_node(state, repo.id_of(state, "a.txt"), [](node::Node& n) { n.name_hash ^= 1; });
  repo.store_as_current(state);
  VerifyEvents events;
  EXPECT_TRUE(repo.verify(events, false, repo.work / "dir"));
  EXPECT_FALSE(repo.verify(events, false));
}

// A chain of directories deeper than a native stack could follow one frame
// per level.
TEST(VerifyRepository, VeryDeepChainIsWalkedWithoutRecursion) {
  constexpr int DEPTH = 150000;
  Repository repo;
  auto state = repo.current_state();
  std::uint32_t parent = repo.id_of(state, "dir");
  std::uint32_t deepest = 0;
  for (int level = 0; level < DEPTH; ++level) parent = deepest = repo.add_node(state, parent, "d", 0);
  repo.add_node(state, deepest, "leaf", node::flags::File);
  repo.store_as_current(state);
  auto healthy = repo.verify(false);
  ASSERT_TRUE(healthy) << healthy.error().debug();

  // The same chain with one bad hash at its bottom is still reached.
  auto damaged = repo.current_state();
  repo.edit_node(damaged, deepest, [](node::Node& n) { n.name_hash ^= 1; });
  repo.store_as_current(damaged);
  auto found = repo.verify(false);
  ASSERT_FALSE(found);
  EXPECT_TRUE(holds_text(found.error(), "has invalid name hash for name: d ")) << found.error().debug();
}

// Links rewired at random among the tree's nodes, the root, "no node" and a
// block the state does not have: every verification ends with an answer (no
// hang, no crash). A cut link leaves a smaller tree that may well pass; most
// rewirings break a chain and must not.
TEST(VerifyRepository, RandomlyRelinkedTreesAlwaysEndWithAnAnswer) {
  Repository repo;
  const base::Hash healthy = repo.current_anchor();
  auto base_state = repo.current_state();
  std::vector<std::uint32_t> ids = ok(run_coro(state::list_child_ids(*base_state, 0)));
  for (std::string_view path : {"dir/b.txt", "dir/sub", "dir/sub/c.txt"}) ids.push_back(repo.id_of(base_state, path));
  std::vector<std::uint32_t> targets = ids;
  targets.insert(targets.end(), {0u, node::NO_NODE, node::make_node_id(4000, 7)});
  std::mt19937 random(20261219);
  auto pick = [&random](const std::vector<std::uint32_t>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  int failed = 0;
  constexpr int ROUNDS = 60;
  for (int round = 0; round < ROUNDS; ++round) {
    auto state = repo.state_at(healthy);
    const int edits = std::uniform_int_distribution<int>(1, 3)(random);
    for (int e = 0; e < edits; ++e) {
      const std::uint32_t target = pick(targets);
      const int field = std::uniform_int_distribution<int>(0, 2)(random);
      repo.edit_node(state, pick(ids), [&](node::Node& n) {
        if (field == 0) n.child = target;
        if (field == 1) n.sibling = target;
        if (field == 2) n.parent = target;
      });
    }
    repo.store_as_current(state);
    if (!repo.verify(false)) ++failed;
  }
  EXPECT_GT(failed, ROUNDS / 2);
}

// More directories than chain checks may run at once.
TEST(VerifyRepository, WideTreeOfManyDirectoriesPasses) {
  Repository repo;
  auto state = repo.current_state();
  const std::uint32_t dir = repo.id_of(state, "dir");
  for (int i = 0; i < 3000; ++i) {
    const std::uint32_t folder = repo.add_node(state, dir, "f" + std::to_string(i), 0);
    repo.add_node(state, folder, "x", node::flags::File);
  }
  const std::uint32_t last = repo.add_node(state, dir, "last", 0);
  repo.store_as_current(state);
  EXPECT_TRUE(repo.verify(false));

  auto damaged = repo.current_state();
  repo.edit_node(damaged, last, [](node::Node& n) { n.flags |= node::flags::Staged; });
  repo.store_as_current(damaged);
  auto found = repo.verify(false);
  ASSERT_FALSE(found);
  EXPECT_TRUE(holds_text(found.error(), "has staged flag: dir/last 0x10)")) << found.error().debug();
}

// ---------------------------------------------------------------------------
// Names equal when letter case is ignored.

TEST(VerifyRepository, IdenticalNamesKeepTheLowerIdAndStoreTheRepair) {
  Repository repo;
  auto state = repo.current_state();
  const std::uint32_t dir = repo.id_of(state, "dir");
  const std::uint32_t original = repo.id_of(state, "dir/b.txt");
  // Added at the head of the chain: the twin comes first, with the higher id.
  const std::uint32_t twin = repo.add_node(state, dir, "b.txt", node::flags::File);
  ASSERT_GT(twin, original);
  const base::Hash damaged = repo.store_as_current(state);

  auto& warnings = testing::WarningRecords::installed();
  warnings.take();
  VerifyEvents events;
  auto verified = repo.verify(events, true);
  ASSERT_TRUE(verified) << verified.error().debug();
  ASSERT_NE(verified->healed_staged_state, base::Hash{});
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0], verified->healed_staged_state);
  EXPECT_EQ(repo.staged_anchor(), verified->healed_staged_state);
  EXPECT_EQ(warnings
                .take_holding({"Multiple nodes have identical name, unifying by selecting option 2",
                               fmt::format("1) dir/b.txt (node {})", twin),
                               fmt::format("2) dir/b.txt (node {})", original)})
                .size(),
            1u);

  auto healed = repo.state_at(verified->healed_staged_state);
  EXPECT_EQ(healed->header().parent, damaged);
  EXPECT_EQ(healed->header().revision, 0u);
  EXPECT_EQ(healed->header().other_parent, base::Hash{});
  EXPECT_TRUE(node::has_all(ok(run_coro(state::get_node(*healed, twin))).flags, node::flags::StagedDelete));
  EXPECT_FALSE(ok(run_coro(state::get_node(*healed, original))).flags & node::flags::Staged);

  // The repair holds: verified again, the staged state passes unchanged.
  VerifyEvents again_events;
  auto again = repo.verify(again_events, true);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->healed_staged_state, base::Hash{});
  EXPECT_EQ(repo.staged_anchor(), verified->healed_staged_state);
}

TEST(VerifyRepository, RepairOfAStagedStateKeepsItsOtherParentAndMetadata) {
  Repository repo;
  auto staged = repo.current_state();
  base::Hash other;
  other.bytes.fill(0x42);
  base::Hash metadata;
  metadata.bytes.fill(0x24);
  staged->set_other_parent(other);
  staged->set_metadata_address(metadata);
  const std::uint32_t twin = repo.add_node(staged, 0, "a.txt", node::flags::File);
  repo.store_as_staged(staged);
  auto verified = repo.verify(true);
  ASSERT_TRUE(verified) << verified.error().debug();
  ASSERT_NE(verified->healed_staged_state, base::Hash{});
  auto healed = repo.state_at(verified->healed_staged_state);
  EXPECT_EQ(healed->header().parent, repo.current_anchor());
  EXPECT_EQ(healed->header().other_parent, other);
  EXPECT_EQ(healed->header().metadata, metadata);
  EXPECT_TRUE(node::has_all(ok(run_coro(state::get_node(*healed, twin))).flags, node::flags::StagedDelete));
}

// The keyed store reads a lost bucket file as an empty bucket: a record it
// held reads as absent (as a stored zero does). The current anchor and the
// branch head then tell different histories, and verification names the one
// that was lost instead of passing a repository of no revisions.
TEST(VerifyRepository, ALostBranchHeadOrCurrentAnchorIsNamed) {
  const base::AddressContext main = keys::name_hash_id("main");
  using Lose = std::function<void(Repository&)>;
  const Lose head = [main](Repository& repo) {
    ok(run_coro(branch::store_mutable_value(*repo.context, branch::BRANCH_HEAD, main, base::Hash{})));
  };
  const Lose anchor = [](Repository& repo) { ok(run_coro(anchor::store_current_anchor(*repo.context, base::Hash{}))); };
  const Lose branch_record = [main, head](Repository& repo) {
    head(repo);
    ok(run_coro(branch::store_mutable_value(*repo.context, branch::BRANCH_METADATA, main, base::Hash{})));
  };
  struct Row {
    std::string name;
    std::vector<Lose> lost;
    std::string told;
  };
  const std::vector<Row> rows = {
      {"the branch head", {head}, "the head of branch " + base::fmt_context(main) + " is lost"},
      {"the current anchor", {anchor}, "the current anchor is lost"},
      {"the head and the anchor", {head, anchor}, "the head of branch " + base::fmt_context(main) + " is lost"},
      {"the branch's records", {branch_record}, "the branch " + base::fmt_context(main) + " of the current anchor is lost"},
  };
  // A branch made and not committed to has no head while the working copy
  // stands on the revision it was made from: nothing was lost there.
  {
    Repository repo;
    const base::AddressContext side = keys::name_hash_id("side");
    branch::CreateBranch args;
    args.name = "side";
    args.id = side;
    ok(run_coro(branch::create_branch(*repo.context, std::move(args))));
    ok(run_coro(anchor::store_current_anchor_branch(*repo.context, side)));
    repo.sync();
    auto verified = repo.verify();
    EXPECT_TRUE(verified) << verified.error().debug();
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Repository repo;
    ASSERT_TRUE(repo.verify());
    for (const Lose& lose : row.lost) lose(repo);
    repo.sync();
    for (const bool with_token : {true, false}) {
      auto verified = repo.verify(with_token);
      ASSERT_FALSE(verified) << "verification passed";
      EXPECT_TRUE(holds_text(verified.error(), row.told)) << verified.error().debug();
    }
  }
}

TEST(VerifyRepository, RepositoryWithoutRevisionsPasses) {
  LocalWorkingCopy empty;
  VerifyRepositoryRequest request;
  request.path = empty.work;
  request.write_token = empty.context->write_token();
  auto verified = run_coro(verify_repository_at_path(request));
  ASSERT_TRUE(verified) << verified.error().debug();
  EXPECT_EQ(verified->healed_staged_state, base::Hash{});
}

// A stored repair is acknowledged only once it is durable: a crash right
// after the verification returns keeps the healed staged state and its anchor.
TEST(VerifyRepository, StoredRepairSurvivesACrashAfterItIsReported) {
  Repository repo;
  std::uint32_t twin = 0;
  {
    auto state = repo.current_state();  // holds the stores while it lives
    twin = repo.add_node(state, repo.id_of(state, "dir"), "b.txt", node::flags::File);
    repo.store_as_current(state);
  }
  auto verified = repo.verify(true);
  ASSERT_TRUE(verified) << verified.error().debug();
  ASSERT_NE(verified->healed_staged_state, base::Hash{});
  repo.crash_and_reopen();
  EXPECT_EQ(repo.staged_anchor(), verified->healed_staged_state);
  auto healed = repo.state_at(verified->healed_staged_state);
  EXPECT_TRUE(node::has_all(ok(run_coro(state::get_node(*healed, twin))).flags, node::flags::StagedDelete));
}

TEST(VerifyRepository, ThreeIdenticalDirectoriesLeaveOneWithItsSubtree) {
  Repository repo;
  auto state = repo.current_state();
  const std::uint32_t root_sub = repo.id_of(state, "dir");
  const std::uint32_t original = repo.id_of(state, "dir/sub");
  std::vector<std::uint32_t> twins;
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t twin = repo.add_node(state, root_sub, "sub", 0);
    repo.add_node(state, twin, "inner.txt", node::flags::File);
    twins.push_back(twin);
  }
  repo.store_as_current(state);
  auto verified = repo.verify(true);
  ASSERT_TRUE(verified) << verified.error().debug();
  auto healed = repo.state_at(verified->healed_staged_state);
  EXPECT_FALSE(ok(run_coro(state::get_node(*healed, original))).flags & node::flags::Staged);
  for (std::uint32_t twin : twins) {
    EXPECT_TRUE(node::has_all(ok(run_coro(state::get_node(*healed, twin))).flags, node::flags::StagedDelete));
    const std::uint32_t inner = ok(run_coro(state::list_child_ids(*healed, twin))).at(0);
    EXPECT_TRUE(node::has_all(ok(run_coro(state::get_node(*healed, inner))).flags, node::flags::StagedDelete));
  }
}

TEST(VerifyRepository, RepairWithoutWriteTokenIsNotStored) {
  Repository repo;
  auto state = repo.current_state();
  repo.add_node(state, repo.id_of(state, "dir"), "b.txt", node::flags::File);
  repo.store_as_current(state);
  VerifyEvents events;
  auto verified = repo.verify(events, false);
  ASSERT_TRUE(verified) << verified.error().debug();
  EXPECT_EQ(verified->healed_staged_state, base::Hash{});
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0], base::Hash{});
  EXPECT_FALSE(repo.staged_anchor());
}

TEST(VerifyRepository, DeletedTwinInAStagedStateNeverClashes) {
  Repository repo;
  auto staged = repo.current_state();
  const std::uint32_t twin = repo.add_node(staged, repo.id_of(staged, "dir"), "B.txt", node::flags::File);
  repo.edit_node(staged, twin, [](node::Node& n) { n.flags |= node::flags::StagedDelete; });
  const base::Hash address = repo.store_as_staged(staged);
  auto verified = repo.verify(true);
  ASSERT_TRUE(verified) << verified.error().debug();
  EXPECT_EQ(verified->healed_staged_state, base::Hash{});
  EXPECT_EQ(repo.staged_anchor(), address);
}

// Standard input replaced by a pipe holding `text`, for as long as it lives.
class StandardInputPipe {
 public:
  explicit StandardInputPipe(std::string_view text) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    read_end_ = ends[0];
    if (::write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write");
    }
    ::close(ends[1]);
    saved_ = ::dup(0);
    ::dup2(read_end_, 0);
  }
  ~StandardInputPipe() {
    ::dup2(saved_, 0);
    ::close(saved_);
    ::close(read_end_);
  }
  // What is still unread.
  std::string unread() {
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    std::string left;
    char buffer[64];
    for (ssize_t got; (got = ::read(read_end_, buffer, sizeof buffer)) > 0;) left.append(buffer, got);
    return left;
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
};

// Names that differ only in letter case: the working copy never keeps both
// (the second is left out of staging with a warning), so a state holding
// both is damaged; which file to give up is not the library's to guess, and
// no console is asked (an answer waiting on standard input stays unread).
TEST(VerifyRepository, CaseOnlyPairFailsWithoutAskingAndStoresNothing) {
  Repository repo;
  auto staged = repo.current_state();
  const std::uint32_t dir = repo.id_of(staged, "dir");
  // An identical pair in the same folder too: whatever was unified in
  // memory is not stored, because the verification as a whole fails.
  repo.add_node(staged, dir, "sub", 0);
  const std::uint32_t upper = repo.add_node(staged, dir, "B.txt", node::flags::File);
  const base::Hash address = repo.store_as_staged(staged);

  auto& warnings = testing::WarningRecords::installed();
  warnings.take();
  StandardInputPipe console("1\n");
  VerifyEvents events;
  auto verified = repo.verify(events, true);
  EXPECT_EQ(console.unread(), "1\n");
  ASSERT_FALSE(verified);
  EXPECT_TRUE(holds_text(verified.error(), "Name case clash")) << verified.error().debug();
  EXPECT_TRUE(holds_text(verified.error(), "Nodes have same name with only case variations"));
  EXPECT_TRUE(events.ends.empty());
  EXPECT_EQ(repo.staged_anchor(), address);
  EXPECT_EQ(warnings.take_holding({"differ only by case", fmt::format("dir/B.txt (node {})", upper), "dir/b.txt"}).size(),
            1u);
}

}  // namespace
}  // namespace kestrine::revision::repository
