// The single-link mode of a sync merge over the link fixture (A links B at
// "libs/core"): which links take part, and what a skipped one leaves. The
// working copy reaches the fake remote started in the test, seeded with B's
// branch, unless the row asks for no remote.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/merge/merge.h"
#include "tests/kestrine/links/link_fixture.h"
#include "tests/kestrine/revision/in_call.h"
#include "tests/kestrine/revision/remote/remote_fixture.h"

namespace kestrine::revision::links::testing {
namespace {

using revision::testing::FakeRemoteLink;
using revision::testing::RemoteCase;

struct Skips {
  std::mutex mutex;
  struct Skip {
    std::string path;
    base::AddressContext repository;
    int reason = 0;
  };
  std::vector<Skip> events;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Skips*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* e = api::event_payload<api::KestrineBranchMergeLinkSkippedEventData>(*event)) {
      self->events.push_back(Skip{std::string(e->linkPath.view()), e->repository, e->reason});
    }
  }
};

enum class Source { Pinned, Diverged, None };

struct MergeWorld : LinkWorld {
  FakeRemoteLink remote;
  std::shared_ptr<local_repository::LocalRepositoryContext> through;

  MergeWorld(RemoteCase which, Source source, std::uint32_t entry_flags) {
    if (entry_flags != 0) {
      // A's link entry with automatic following off.
      auto as = read_state(*a, a_state);
      auto entry = ok(run_coro(state::find_link_entry(*as, b->id(), a_core)));
      entry->link_value = entry_flags;
      ok(run_coro(state::upsert_link_entry(*as, *entry)));
      a_state = store_state(as);
    }
    ok(run_coro(anchor::store_current_anchor(*a, a_state)));
    if (source == Source::Pinned) seed_remote(remote.fake);
    if (source == Source::Diverged) {
      // B's branch moved on: a revision whose "src/core/x.txt" differs.
      auto moved = read_state(*b, b_state);
      add_file(*b, *moved, node_at(*moved, "src/core"), "y.txt", "y-new");
      // The folders record new content as a commit would, so that a diff enters them.
      for (const std::uint32_t folder : {0u, node_at(*moved, "src"), node_at(*moved, "src/core")}) {
        base::Address changed;
        changed.hash.bytes.fill(static_cast<std::uint8_t>(0x30 + folder % 7));
        ok(run_coro(state::update_node_content(*moved, folder, 0, changed)));
      }
      const base::Hash diverged = store_state(moved);
      ok(run_coro(branch::set_branch_head(*b, b_branch, base::Hash{}, diverged, false)));
      kestrine::revision::v1::Branch known;
      known.set_id(std::string(reinterpret_cast<const char*>(b_branch.bytes.data()), 16));
      known.set_name("b-main");
      known.set_latest(std::string(reinterpret_cast<const char*>(diverged.bytes.data()), 32));
      remote.fake.put_branch(std::move(known));
    }
    through = wc.with_remote(remote.cell(which));
  }

  merge::MergeResult<base::Hash> merge_link(Skips& skips, std::string path) {
    merge::SyncMergeArguments arguments;
    arguments.link = std::move(path);
    auto task = merge::sync_merge(through, b_branch, std::move(arguments));
    return revision::testing::run_in_call(api::KestrineGlobalArgs{}, &Skips::callback, &skips, std::move(task));
  }
};

TEST(SingleLinkMerge, WhichLinksTakePart) {
  struct Row {
    std::string_view name;
    std::string path;
    RemoteCase remote;
    Source source;
    std::uint32_t entry_flags;
    std::string_view failure;  // empty: skipped with `reason`
    int reason;
  };
  const Row rows[] = {
      {"not a link", "a.txt", RemoteCase::Reachable, Source::Pinned, 0, "link not found: a.txt", -1},
      {"auto-follow disabled", "libs/core", RemoteCase::Reachable, Source::Pinned, LINK_DISABLE_AUTO_FOLLOW,
       "Link libs/core has auto-follow disabled", -1},
      {"no remote", "libs/core", RemoteCase::None, Source::Pinned, 0, "", 1},
      {"remote refuses", "libs/core", RemoteCase::Failing, Source::Pinned, 0, "", 1},
      {"branch unknown there", "libs/core", RemoteCase::Reachable, Source::None, 0, "", 1},
      {"no content divergence", "libs/core", RemoteCase::Reachable, Source::Pinned, 0, "", 3},
      // Diverged: past every skip, into the merge of the link itself, which
      // finds no common revision of the two (unrelated) lines.
      {"diverged", "libs/core", RemoteCase::Reachable, Source::Diverged, 0, "merging link libs/core", -1},
  };
  for (const Row& row : rows) {
    MergeWorld world(row.remote, row.source, row.entry_flags);
    Skips skips;
    const auto merged = world.merge_link(skips, row.path);
    if (row.failure.empty()) {
      ASSERT_TRUE(merged) << row.name << ": " << merged.error().debug();
      EXPECT_EQ(*merged, world.a_state) << row.name;  // the working copy's state, nothing merged
      ASSERT_EQ(skips.events.size(), 1u) << row.name;
      EXPECT_EQ(skips.events[0].reason, row.reason) << row.name;
      EXPECT_EQ(skips.events[0].path, row.path) << row.name;
      EXPECT_EQ(skips.events[0].repository, world.b->id()) << row.name;
      EXPECT_EQ(ok(run_coro(anchor::load_staged_anchor(*world.a))), std::nullopt) << row.name;
    } else {
      ASSERT_FALSE(merged) << row.name << ": " << base::fmt_hash(*merged);
      EXPECT_NE(merged.error().debug().find(row.failure), std::string::npos) << row.name << ": "
                                                                             << merged.error().debug();
      EXPECT_TRUE(skips.events.empty()) << row.name;
    }
  }
}

// Links a merge brings in: two into one repository may not show
// overlapping source paths (one folder and a folder below it, or the root
// and anything), and are refused before any file is written; the same
// folder twice, a sibling whose name merely begins alike, or links into
// different repositories pass.
TEST(IncomingLinks, OverlappingSourcePathsIntoOneRepositoryAreRefused) {
  LinkWorld world;
  ok(run_coro(anchor::store_current_anchor(*world.a, world.a_state)));
  // Realizing an added link reaches the linked repository's remote.
  const ContextHandle a = world.a_with_remote(remote_cell(RemoteKind::Reachable));
  // B as pinned by the incoming links: "src/core" and a sibling "src/corex".
  auto bs = read_state(*world.b, world.b_state);
  const std::uint32_t src = node_at(*bs, "src");
  const std::uint32_t corex = add_dir(*bs, src, "corex");
  const std::uint32_t core = node_at(*bs, "src/core");
  const base::Hash pinned = store_state(bs);
  // A's own link into B pins that revision too: one repository, one pin.
  auto current = read_state(*world.a, world.a_state);
  ok(run_coro(set_link_pin(*current, world.a_core, world.b->id(), pinned, world.b_branch)));
  world.a_state = store_state(current);
  ok(run_coro(anchor::store_current_anchor(*world.a, world.a_state)));
  const std::uint32_t c_lib = world.c_lib;
  struct Row {
    std::string_view name;
    std::uint32_t first, second;  // source nodes of libs/one and libs/two in B
    bool second_into_c;
    std::string_view refusal;  // empty: passes this check
  };
  const Row rows[] = {
      {"a folder and one below it", core, src, false,
       "incoming source path src overlaps incoming source path src/core in the same repository"},
      {"the root and a folder", 0, core, false,
       "incoming source path src/core overlaps incoming source path  in the same repository"},
      {"the same folder twice", core, core, false, ""},
      {"a sibling named alike", core, corex, false, ""},
      {"different repositories", core, c_lib, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    auto incoming = read_state(*world.a, world.a_state);
    const std::uint32_t libs = node_at(*incoming, "libs");
    const std::uint32_t one = add_link(*incoming, libs, "one", world.b->id(), pinned, row.first);
    const std::uint32_t two = row.second_into_c
                                  ? add_link(*incoming, libs, "two", world.c->id(), world.c_state, row.second)
                                  : add_link(*incoming, libs, "two", world.b->id(), pinned, row.second);
    incoming->set_parent(world.a_state, 2);
    const base::Hash incoming_address = store_state(incoming);
    incoming = read_state(*world.a, incoming_address);
    auto target = read_state(*world.a, world.a_state);
    merge::BranchDiff diff;
    diff.base = world.a_state;
    diff.source = incoming_address;
    diff.target = world.a_state;
    for (const auto& [path, id] : {std::pair<std::string_view, std::uint32_t>{"libs/two", two}, {"libs/one", one}}) {
      stream::NodeChange change;
      change.action = stream::NodeChangeAction::Add;
      change.from.mapping.repository = a;
      change.from.mapping.state = target;
      change.from.mapping.path = P(path);
      change.from.mapping.node = node::NO_NODE;
      change.to.mapping.repository = a;
      change.to.mapping.state = incoming;
      change.to.mapping.path = P(path);
      change.to.mapping.node = id;
      change.to.flags = ok(run_coro(state::get_node(*incoming, id))).flags;
      diff.changes.push_back(change);
    }
    merge::MergeBranchRequest request;
    request.diff = std::move(diff);
    request.context = a;
    request.target_branch = world.b_branch;
    auto merged = run_coro(merge::merge_branch(std::move(request)));
    if (row.refusal.empty()) {
      EXPECT_TRUE(merged) << merged.error().debug();
      continue;
    }
    ASSERT_FALSE(merged);
    EXPECT_TRUE(merged.error().holds<error_set::InvalidArguments>()) << merged.error().debug();
    EXPECT_NE(merged.error().debug().find(std::string(row.refusal)), std::string::npos) << merged.error().debug();
    EXPECT_NE(merged.error().debug().find("checking incoming link source paths"), std::string::npos);
    // Refused before the merge was recorded: the staged anchor stays unset.
    EXPECT_FALSE(ok(run_coro(anchor::load_staged_anchor(*world.a))));
  }
}

}  // namespace
}  // namespace kestrine::revision::links::testing
