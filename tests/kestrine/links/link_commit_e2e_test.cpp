// An edit inside a link committed end to end through the public headers,
// over the shared link fixture (A links B at "libs/core", B's "src/core"):
// the working file is edited, B's staged state made and carried up to A's
// staged state by the link staging step, and A committed with a message for
// the link. B's revision carries that message and A's revision pins it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/links/link_fixture.h"
#include "tests/kestrine/revision/in_call.h"

namespace kestrine::revision::links::testing {
namespace {

struct Revisions {
  std::mutex mutex;
  std::vector<api::KestrineRevisionCommitRevisionEventData> events;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Revisions*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* r = api::event_payload<api::KestrineRevisionCommitRevisionEventData>(*event)) self->events.push_back(*r);
  }
};

TEST(LinkCommitEndToEnd, AnEditUnderALinkIsCommittedWithTheLinkMessageAndPinned) {
  LinkWorld world;
  const base::AddressContext main = keys::name_hash_id("main");
  ok(run_coro(branch::set_branch_head(*world.a, main, base::Hash{}, world.a_state, false)));
  ok(run_coro(anchor::store_current_anchor(*world.a, world.a_state)));
  ok(run_coro(anchor::store_current_anchor_branch(*world.a, main)));
  ok(run_coro(branch::set_branch_head(*world.b, world.b_branch, base::Hash{}, world.b_state, false)));

  // The edit, staged by the public file-stage entry: B's staged state over
  // its pin, carried up to A's staged state.
  world.wc.write("libs/core/x.txt", "x-edited in A's tree");
  auto b_pinned = read_state(*world.b, world.b_state);
  const std::uint32_t x = node_at(*b_pinned, "src/core/x.txt");
  file_ops::StageRequest stage_request;
  stage_request.paths.push_back((world.wc.work / "libs/core/x.txt").string());
  ok(run_coro(file_ops::stage_paths(world.a, std::move(stage_request))));

  commit::CommitRequest request;
  request.message = "A's message";
  request.link_messages = {{"libs/core", "B's message"}};
  Revisions revisions;
  auto task = commit::commit(world.a, request);
  const auto committed =
      revision::testing::run_in_call(api::KestrineGlobalArgs{}, &Revisions::callback, &revisions, std::move(task));
  ASSERT_TRUE(committed) << committed.error().debug();

  ASSERT_EQ(revisions.events.size(), 2u);
  EXPECT_EQ(revisions.events[0].repository, world.b->id());
  const base::Hash b_revision = revisions.events[0].revision;
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, world.b_branch))), b_revision);
  auto b_new = read_state(*world.b, b_revision);
  EXPECT_EQ(b_new->header().parent, world.b_state);
  auto b_metadata = ok(run_coro(state::read_metadata(*world.b, b_new->metadata_address())));
  EXPECT_EQ(ok(metadata::metadata_get_string(b_metadata, "message")), "B's message");
  const node::Node x_new = ok(run_coro(state::get_node(*b_new, x)));
  auto content = ok(run_coro(immutable::read_immutable_defragmented(world.b->revision_store(), x_new.address,
                                                                     world.b->make_read_options(), std::nullopt)));
  EXPECT_EQ(std::string(content.begin(), content.end()), "x-edited in A's tree");
  // B's own link into C was not touched: its pin stays.
  EXPECT_EQ(ok(run_coro(state::get_node(*b_new, world.b_vendor))).address.hash, world.c_state);

  auto a_new = read_state(*world.a, *committed);
  EXPECT_EQ(ok(run_coro(state::get_node(*a_new, world.a_core))).address.hash, b_revision);
  auto entry = ok(run_coro(state::find_link_entry(*a_new, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature, b_revision);
  EXPECT_EQ(entry->branch, world.b_branch);
  auto a_metadata = ok(run_coro(state::read_metadata(*world.a, a_new->metadata_address())));
  EXPECT_EQ(ok(metadata::metadata_get_string(a_metadata, "message")), "A's message");
}

}  // namespace
}  // namespace kestrine::revision::links::testing
