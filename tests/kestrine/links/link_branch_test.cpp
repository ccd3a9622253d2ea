// A branch created with `create_in_links` over the link fixture (A links B
// at "libs/core"), A's working copy reaching the fake remote started in the
// test: B gets the branch through the remote, A's link follows it, and the
// changed state is the new branch's first revision.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/proto/revision.pb.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/metadata/metadata.h"
#include "tests/kestrine/links/link_fixture.h"
#include "tests/kestrine/revision/remote/remote_fixture.h"

namespace kestrine::revision::links::testing {
namespace {

using revision::testing::FakeRemoteLink;
using revision::testing::RemoteCase;

std::string bytes_of(const base::AddressContext& id) {
  return std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
}

struct BranchWorld : LinkWorld {
  FakeRemoteLink remote;
  base::AddressContext main = keys::name_hash_id("main");
  std::shared_ptr<local_repository::LocalRepositoryContext> reaching;  // A through the fake remote

  BranchWorld() {
    // A's current revision, as a commit leaves it: with its metadata.
    auto revision = read_state(*a, a_state);
    metadata::MetadataBlob blob = metadata::new_metadata();
    ok(metadata::metadata_set_bytes(blob, "message", "first"));
    revision->set_metadata_address(ok(run_coro(state::write_metadata(*a, blob))));
    a_state = store_state(revision);
    ok(run_coro(branch::set_branch_head(*a, main, base::Hash{}, a_state, false)));
    ok(run_coro(anchor::store_current_anchor(*a, a_state)));
    ok(run_coro(anchor::store_current_anchor_branch(*a, main)));
    reaching = wc.with_remote(remote.cell(RemoteCase::Reachable));
  }

  // The linkBranchCreate events of the last `create`.
  struct LinkBranchEvents {
    std::mutex mutex;
    std::vector<api::KestrineLinkBranchCreateEventData> events;
    std::vector<std::string> texts;
    static void callback(const api::KestrineEvent* event, void* user_data) {
      auto* self = static_cast<LinkBranchEvents*>(user_data);
      std::lock_guard hold(self->mutex);
      if (auto* e = api::event_payload<api::KestrineLinkBranchCreateEventData>(*event)) {
        self->events.push_back(*e);
        self->texts.emplace_back(e->linkPath.view());
      }
    }
  };
  LinkBranchEvents link_events;

  branch::BranchResult<base::AddressContext> create(const repository::RepositoryContext& through,
                                                   const base::AddressContext& id) {
    branch::CreateBranch args;
    args.name = "feature";
    args.id = id;
    args.stack.push_back(branch::BranchPoint{main, a_state});
    args.create_in_links = true;
    // Inside a call with an identity, as the branch create command runs it.
    boost::asio::io_context io;
    std::optional<branch::BranchResult<base::AddressContext>> result;
    {
      auto relay = api::EventRelay::create(&LinkBranchEvents::callback, &link_events, io.get_executor());
      auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
      call->set_user_identity("artist@example.test");
      base::TaskContextScope scope(call);
      result.emplace(run_coro(branch::create_branch(through, std::move(args))));
      relay->close();
    }
    io.run();
    return std::move(*result);
  }
  std::vector<kestrine::revision::v1::BranchCreateRequest> branch_creates() const {
    std::vector<kestrine::revision::v1::BranchCreateRequest> out;
    for (const auto& received : remote.fake.received()) {
      if (received.method.find("BranchCreate") == std::string::npos) continue;
      out.emplace_back().ParseFromString(received.request);
    }
    return out;
  }
};

// B's branch is made through the remote at the pinned revision, A's link
// entry follows it, and A's new branch starts at a new revision over A's
// current one that carries the changed link; B's own items name the branch.
TEST(LinkBranch, TheBranchIsMadeInTheLinkedRepositoryAndTheLinkFollowsIt) {
  BranchWorld world;
  const base::AddressContext id = base::new_time_ordered_id();
  ok(world.create(*world.reaching, id));

  const auto creates = world.branch_creates();
  ASSERT_EQ(creates.size(), 1u);  // A links B only; B's own link is B's business
  EXPECT_EQ(creates[0].name(), "feature");
  EXPECT_EQ(creates[0].id(), bytes_of(id));
  ASSERT_EQ(creates[0].stack_size(), 1);
  EXPECT_EQ(creates[0].stack(0).branch_id(), bytes_of(world.b_branch));
  EXPECT_EQ(creates[0].stack(0).revision_signature(),
            std::string(reinterpret_cast<const char*>(world.b_state.bytes.data()), 32));

  const base::Hash head = ok(run_coro(branch::load_branch_head(*world.a, id)));
  ASSERT_NE(head, world.a_state);
  auto revision = read_state(*world.a, head);
  EXPECT_EQ(revision->header().parent, world.a_state);
  auto entry = ok(run_coro(state::find_link_entry(*revision, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->branch, id);
  EXPECT_EQ(entry->signature, world.b_state);
  EXPECT_EQ(ok(run_coro(state::get_node(*revision, world.a_core))).address.hash, world.b_state);
  EXPECT_EQ(ok(run_coro(anchor::load_staged_anchor(*world.a))), std::optional<base::Hash>(head));
  auto message = ok(run_coro(state::read_metadata(*world.a, revision->metadata_address())));
  EXPECT_EQ(ok(metadata::metadata_get_string(message, "message")), "first");

  EXPECT_EQ(ok(run_coro(branch::resolve_branch_name(*world.b, "feature"))), id);
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, id))), world.b_state);
  // One linkBranchCreate for B: the branch made there, at the pinned revision, not reused.
  ASSERT_EQ(world.link_events.events.size(), 1u);
  const api::KestrineLinkBranchCreateEventData& made = world.link_events.events[0];
  EXPECT_EQ(world.link_events.texts[0], "feature");
  EXPECT_EQ(made.linkRepository, world.b->id());
  EXPECT_EQ(made.branch, id);
  EXPECT_EQ(made.revision, world.b_state);
  EXPECT_FALSE(made.reused);
}

// A name B already uses gets the new id appended there.
TEST(LinkBranch, ANameTakenInTheLinkedRepositoryGetsTheIdAppended) {
  BranchWorld world;
  ok(run_coro(branch::store_branch_name_mapping(*world.b, "feature", base::new_time_ordered_id())));
  const base::AddressContext id = base::new_time_ordered_id();
  ok(world.create(*world.reaching, id));
  const auto creates = world.branch_creates();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].name(), "feature-" + base::fmt_context(id));
  EXPECT_EQ(ok(run_coro(branch::resolve_branch_name(*world.b, "feature-" + base::fmt_context(id)))), id);
  ASSERT_EQ(world.link_events.texts.size(), 1u);
  EXPECT_EQ(world.link_events.texts[0], "feature-" + base::fmt_context(id));
}

// Without a remote for the linked repository nothing is made: the branch
// creation fails naming B, and A has no branch of that name.
TEST(LinkBranch, AnUnreachableLinkedRepositoryFailsBeforeAnythingIsMade) {
  BranchWorld world;
  const base::AddressContext id = base::new_time_ordered_id();
  const auto created = world.create(*world.a, id);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().debug().find("Failed to connect to link repository " + base::fmt_context(world.b->id())),
            std::string::npos)
      << created.error().debug();
  EXPECT_FALSE(run_coro(branch::resolve_branch_name(*world.a, "feature")));
  EXPECT_FALSE(run_coro(branch::resolve_branch_name(*world.b, "feature")));
  EXPECT_TRUE(world.branch_creates().empty());
  EXPECT_TRUE(world.link_events.events.empty());
}

}  // namespace
}  // namespace kestrine::revision::links::testing
