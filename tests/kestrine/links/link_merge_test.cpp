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

}  // namespace
}  // namespace kestrine::revision::links::testing
