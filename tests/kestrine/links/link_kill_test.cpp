// A commit of an edit inside a link, killed: a child process opens the
// working copy of A and commits it, and kills itself just before its nth
// flush to stable storage (everything before it ran; what was written but
// not yet flushed stays, as after a crash of the process). The working copy reopened afterwards, and the commit run again
// when it did not land, ends consistent: A's head pins one revision of B,
// A's registry entry names that pin, B's branch head is that revision, B was
// committed once over its old head, and the edited file reads as that
// revision stores it. A realize of a working copy of A onto an empty folder
// (B's tree brought into the link's folder, the staged state registering
// the link, then the anchors), killed the same way and run again, ends with
// the link's files, its node's pin and its registry entry agreeing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <vector>
#include <filesystem>
#include <memory>
#include <string>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/repository/write_token.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/links/link_fixture.h"
#include "tests/kestrine/revision/in_call.h"

namespace kestrine::revision::links::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* KILL_DIR = "KESTRINE_TEST_LINK_KILL_DIR";
constexpr const char* KILL_AT = "KESTRINE_TEST_LINK_KILL_AT";
constexpr std::string_view EDITED = "x-edited in A's tree";

base::AddressContext main_branch() { return keys::name_hash_id("main"); }

boost::asio::awaitable<commit::CommitResult<base::Hash>> commit_link_edit(ContextHandle a) {
  commit::CommitRequest request;
  request.message = "A's message";
  request.link_messages = {{"libs/core", "B's message"}};
  auto committing = commit::commit(std::move(a), std::move(request));
  co_return co_await std::move(committing);
}

// Opens the working copy at `work` for writing inside `call`.
repository::RepositoryResult<ContextHandle> open_copy(revision::testing::RepositoryCall& call, const stdfs::path& work) {
  repository::WriteTokenHold token = ok(run_coro(repository::lock_write_token(repository::acquire_write_token(work))));
  return call.run(repository::open_repository(std::move(token), work.string(), repository::RepositoryAccess::Write));
}

// Run only as the child of the test below.
TEST(LinkKillChild, CommitTheLinkEdit) {
  const char* dir = std::getenv(KILL_DIR);
  const char* at = std::getenv(KILL_AT);
  if (dir == nullptr || at == nullptr) GTEST_SKIP() << "run by ACommitKilledAtEachFlushEndsConsistent";
  const stdfs::path work(dir);
  revision::testing::RepositoryCall call(work, true);
  auto a = open_copy(call, work);
  if (!a) {
    std::fprintf(stderr, "open: %s\n", a.error().debug().c_str());
    ::_exit(2);
  }
  io::faults::kill_at_nth(io::faults::FileStep::Sync, std::strtoull(at, nullptr, 10));
  auto committed = call.run(commit_link_edit(*a));
  // The flushes the whole commit took, for the parent's choice of kill points.
  const std::uint64_t flushes = io::faults::steps_seen(io::faults::FileStep::Sync);
  io::faults::reset();
  if (!committed) {
    std::fprintf(stderr, "commit: %s\n", committed.error().debug().c_str());
    ::_exit(3);
  }
  a->reset();
  storage::testing::write_bytes(work.parent_path() / "flushes", std::to_string(flushes));
  ::_exit(0);
}

// An empty working copy of A brought to A's head: the changes realized (the
// link's folder receiving B's pinned tree), the staged state written with
// the link registered, then the anchors; the stores flushed.
std::vector<stream::NodeChange> additions(const ContextHandle& context, const state::RevisionStateHandle& target) {
  std::vector<stream::NodeChange> changes;
  std::vector<std::pair<std::uint32_t, std::string>> pending{{0, ""}};
  while (!pending.empty()) {
    auto [dir, path] = pending.back();
    pending.pop_back();
    for (const std::uint32_t child : ok(run_coro(state::list_child_ids(*target, dir)))) {
      const std::string name = ok(run_coro(state::node_name_by_id(*target, child)));
      const std::string child_path = path.empty() ? name : path + "/" + name;
      stream::NodeChange change;
      change.action = stream::NodeChangeAction::Add;
      change.to.mapping.repository = context;
      change.to.mapping.state = target;
      change.to.mapping.path = P(child_path);
      change.to.mapping.node = child;
      change.from.mapping.node = node::NO_NODE;
      changes.push_back(change);
      const node::Node record = ok(run_coro(state::get_node(*target, child)));
      if ((record.flags & (node::flags::File | node::flags::Link)) == 0) pending.emplace_back(child, child_path);
    }
  }
  return changes;
}

repository::RepositoryResult<void> realize_head(const ContextHandle& a) {
  const base::Hash head = ok(run_coro(branch::load_branch_head(*a, main_branch())));
  auto target = read_state(*a, head);
  auto staged = empty_state(*a);
  realize::RealizeSettings settings;
  settings.context = a;
  settings.provider = fs::FilesystemProvider::make_os(*a->working_tree_folder());
  settings.staged = staged;
  auto realized = run_coro(realize::realize_changes(
      settings, std::make_shared<const std::vector<stream::NodeChange>>(additions(a, target))));
  if (!realized) return std::unexpected(std::move(realized.error()));
  staged->set_parent(head, 0);
  const base::Hash written = ok(run_coro(state::serialize_state(staged)));
  ok(run_coro(repository::flush_stores(*a)));
  // The staged anchor is durable before the current one names the head: a
  // crash between them leaves the copy looking not yet realized.
  ok(run_coro(anchor::store_staged_anchor(*a, written)));
  ok(run_coro(repository::flush_stores(*a)));
  ok(run_coro(anchor::store_current_anchor(*a, head)));
  ok(run_coro(anchor::store_current_anchor_branch(*a, main_branch())));
  ok(run_coro(repository::flush_stores(*a)));
  return {};
}

// The opened context again, reaching a remote that grants every linked repository.
ContextHandle with_link_remote(const ContextHandle& opened) {
  auto local = std::dynamic_pointer_cast<local_repository::LocalRepositoryContext>(opened);
  if (!local) throw std::runtime_error("not a local working copy");
  local_repository::LocalRepositoryParts parts;
  parts.root = *local->working_tree_folder();
  parts.dot = *local->dot_kestrine_folder();
  parts.id = local->id();
  parts.instance = local->instance_id();
  parts.write_access = true;
  parts.write_token = local->write_token();
  parts.config = local->config();
  parts.stores = local->stores();
  parts.exclusive_access = local->exclusive_access();
  parts.remote = remote_cell(RemoteKind::Reachable);
  return local_repository::new_repository_context(std::move(parts));
}

TEST(LinkKillChild, RealizeTheLink) {
  const char* dir = std::getenv(KILL_DIR);
  const char* at = std::getenv(KILL_AT);
  if (dir == nullptr || at == nullptr) GTEST_SKIP() << "run by ARealizeKilledAtEachFlushEndsConsistent";
  const stdfs::path work(dir);
  revision::testing::RepositoryCall call(work, true);
  auto opened = open_copy(call, work);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().debug().c_str());
    ::_exit(2);
  }
  ContextHandle a = with_link_remote(*opened);
  io::faults::kill_at_nth(io::faults::FileStep::Sync, std::strtoull(at, nullptr, 10));
  auto realized = realize_head(a);
  const std::uint64_t flushes = io::faults::steps_seen(io::faults::FileStep::Sync);
  io::faults::reset();
  if (!realized) {
    std::fprintf(stderr, "realize: %s\n", realized.error().debug().c_str());
    ::_exit(3);
  }
  a.reset();
  opened->reset();
  storage::testing::write_bytes(work.parent_path() / "flushes", std::to_string(flushes));
  ::_exit(0);
}

// A world with the edit staged through the file stage entry and everything
// flushed; its contexts released so that another process can open it.
struct StagedEdit {
  LinkWorld world;
  stdfs::path work = world.wc.work;
  base::Hash a_state = world.a_state;
  base::Hash b_state = world.b_state;
  base::AddressContext b_id = world.b->id();
  base::AddressContext b_branch = world.b_branch;
  std::uint32_t a_core = world.a_core;

  StagedEdit() {
    ok(run_coro(branch::set_branch_head(*world.a, main_branch(), base::Hash{}, world.a_state, false)));
    ok(run_coro(anchor::store_current_anchor(*world.a, world.a_state)));
    ok(run_coro(anchor::store_current_anchor_branch(*world.a, main_branch())));
    ok(run_coro(branch::set_branch_head(*world.b, world.b_branch, base::Hash{}, world.b_state, false)));
    world.wc.write("libs/core/x.txt", std::string(EDITED));
    file_ops::StageRequest stage;
    stage.paths.push_back((world.wc.work / "libs/core/x.txt").string());
    ok(run_coro(file_ops::stage_paths(world.a, std::move(stage))));
    world.wc.sync();
    std::weak_ptr<storage::MutableStore> store = world.a->mutable_store();
    world.a.reset();
    world.b.reset();
    world.c.reset();
    world.wc.context.reset();
    if (!store.expired()) throw std::runtime_error("a store outlived the working copy's contexts");
  }
};

// Runs the child with the kill at flush `n`: true when it was killed.
bool run_child(const stdfs::path& work, std::uint64_t n, const char* filter = "--gtest_filter=LinkKillChild.CommitTheLinkEdit") {
  const pid_t child = ::fork();
  if (child == 0) {
    // A fresh program: the I/O threads of this one do not survive a fork.
    ::setenv(KILL_DIR, work.c_str(), 1);
    ::setenv(KILL_AT, std::to_string(n).c_str(), 1);
    ::execl("/proc/self/exe", "kestrine_links_kill_test", filter, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_GT(child, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's work failed at flush " << n;
  return false;
}

// The reopened copy, with the commit run again when it did not land, ends
// as one whole commit of the edit; before that run, B's head is its old one
// or the one A's head pins.
void expect_consistent(const StagedEdit& edit) {
  revision::testing::RepositoryCall call(edit.work, true);
  auto reopened = open_copy(call, edit.work);
  ASSERT_TRUE(reopened) << reopened.error().debug();
  const ContextHandle a = *reopened;
  const ContextHandle b = linked_context(a, edit.b_id);
  base::Hash head = ok(run_coro(branch::load_branch_head(*a, main_branch())));
  // As the kill left it (the open rolled a journal forward): B's head is
  // its old one, or the revision A's head pins. No B revision becomes B's
  // head before A's commit that pins it is current.
  const base::Hash b_head = ok(run_coro(branch::load_branch_head(*b, edit.b_branch)));
  if (head == edit.a_state) {
    EXPECT_EQ(b_head, edit.b_state) << "B's head moved while A's commit did not land";
  } else {
    auto a_landed = read_state(*a, head);
    EXPECT_EQ(b_head, ok(run_coro(state::get_node(*a_landed, edit.a_core))).address.hash);
  }
  if (head == edit.a_state) {
    auto again = call.run(commit_link_edit(a));
    ASSERT_TRUE(again) << again.error().debug();
    head = ok(run_coro(branch::load_branch_head(*a, main_branch())));
  }
  ASSERT_NE(head, edit.a_state);
  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*a))).hash, head);

  auto a_new = read_state(*a, head);
  const base::Hash pin = ok(run_coro(state::get_node(*a_new, edit.a_core))).address.hash;
  auto entry = ok(run_coro(state::find_link_entry(*a_new, edit.b_id, edit.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature, pin);
  EXPECT_EQ(entry->branch, edit.b_branch);
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*b, edit.b_branch))), pin);
  auto b_new = read_state(*b, pin);
  EXPECT_EQ(b_new->header().parent, edit.b_state);  // B committed once, over its old head
  const node::Node x = ok(run_coro(state::get_node(*b_new, node_at(*b_new, "src/core/x.txt"))));
  auto content = ok(run_coro(immutable::read_immutable_defragmented(b->revision_store(), x.address,
                                                                     b->make_read_options(), std::nullopt)));
  EXPECT_EQ(std::string(content.begin(), content.end()), EDITED);
  EXPECT_EQ(storage::testing::read_bytes(edit.work / "libs/core/x.txt"), EDITED);
}

// The kill points: every flush of a commit of up to 48 flushes; beyond that
// every third one, and every one of the last 32 (where the heads, anchors
// and the journal are written).
std::vector<std::uint64_t> kill_points(std::uint64_t flushes) {
  std::vector<std::uint64_t> points;
  for (std::uint64_t n = 1; n <= flushes; ++n) {
    if (flushes <= 48 || n % 3 == 1 || n + 32 > flushes) points.push_back(n);
  }
  return points;
}

TEST(LinkKill, ACommitKilledAtEachFlushEndsConsistent) {
  // A run to its end first: how many flushes the commit takes.
  std::uint64_t flushes = 0;
  {
    StagedEdit edit;
    ASSERT_FALSE(run_child(edit.work, std::numeric_limits<std::uint64_t>::max()));
    flushes = std::stoull(storage::testing::read_bytes(edit.work.parent_path() / "flushes"));
    expect_consistent(edit);
  }
  ASSERT_GT(flushes, 4u);
  for (const std::uint64_t n : kill_points(flushes)) {
    SCOPED_TRACE("killed before flush " + std::to_string(n) + " of " + std::to_string(flushes));
    StagedEdit edit;
    run_child(edit.work, n);
    if (::testing::Test::HasFailure()) return;
    expect_consistent(edit);
    if (::testing::Test::HasFailure()) return;
  }
}

// An empty working copy whose head is A's state, everything flushed and
// every context released.
struct EmptyCopy {
  LinkWorld world;
  stdfs::path work = world.wc.work;
  base::Hash a_state = world.a_state;
  base::Hash b_state = world.b_state;
  base::AddressContext b_id = world.b->id();
  base::AddressContext b_branch = world.b_branch;

  EmptyCopy() {
    ok(run_coro(branch::set_branch_head(*world.a, main_branch(), base::Hash{}, world.a_state, false)));
    world.wc.sync();
    std::weak_ptr<storage::MutableStore> store = world.a->mutable_store();
    world.a.reset();
    world.b.reset();
    world.c.reset();
    world.wc.context.reset();
    if (!store.expired()) throw std::runtime_error("a store outlived the working copy's contexts");
  }
};

void expect_realized(const EmptyCopy& copy) {
  revision::testing::RepositoryCall call(copy.work, true);
  auto reopened = open_copy(call, copy.work);
  ASSERT_TRUE(reopened) << reopened.error().debug();
  const ContextHandle a = with_link_remote(*reopened);
  if (ok(run_coro(anchor::load_current_anchor(*a))).hash != copy.a_state) {
    // The realize did not land: running it again over what it left finishes it.
    auto again = realize_head(a);
    ASSERT_TRUE(again) << again.error().debug();
  }
  ASSERT_EQ(ok(run_coro(anchor::load_current_anchor(*a))).hash, copy.a_state);
  auto staged_at = ok(run_coro(anchor::load_staged_anchor(*a)));
  ASSERT_TRUE(staged_at);
  auto staged = read_state(*a, *staged_at);
  const std::uint32_t core = node_at(*staged, "libs/core");
  ASSERT_TRUE(node::is_real_node(core));
  const node::Node link = ok(run_coro(state::get_node(*staged, core)));
  EXPECT_NE(link.flags & node::flags::Link, 0);
  EXPECT_EQ(link.address.hash, copy.b_state);
  auto entry = ok(run_coro(state::find_link_entry(*staged, copy.b_id, core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature, copy.b_state);
  EXPECT_EQ(entry->branch, copy.b_branch);
  EXPECT_EQ(storage::testing::read_bytes(copy.work / "a.txt"), "a-content");
  EXPECT_EQ(storage::testing::read_bytes(copy.work / "libs/core/x.txt"), "x-content");
  EXPECT_EQ(storage::testing::read_bytes(copy.work / "libs/core/vendor/c.txt"), "c-content");
  EXPECT_EQ(storage::testing::read_bytes(copy.work / "libs/core/vendor/more/m.txt"), "m");
  EXPECT_FALSE(stdfs::exists(copy.work / "libs/core/README.md"));
}

TEST(LinkKill, ARealizeKilledAtEachFlushEndsConsistent) {
  const char* filter = "--gtest_filter=LinkKillChild.RealizeTheLink";
  std::uint64_t flushes = 0;
  {
    EmptyCopy copy;
    ASSERT_FALSE(run_child(copy.work, std::numeric_limits<std::uint64_t>::max(), filter));
    flushes = std::stoull(storage::testing::read_bytes(copy.work.parent_path() / "flushes"));
    expect_realized(copy);
  }
  ASSERT_GT(flushes, 2u);
  for (const std::uint64_t n : kill_points(flushes)) {
    SCOPED_TRACE("killed before flush " + std::to_string(n) + " of " + std::to_string(flushes));
    EmptyCopy copy;
    run_child(copy.work, n, filter);
    if (::testing::Test::HasFailure()) return;
    expect_realized(copy);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace kestrine::revision::links::testing
