// The merge inside a linked repository, through the single-link mode of a
// sync merge over the link fixture (A links B at "libs/core", B's source path
// "src/core"): B's branch and A's pin have both moved on from one revision
// of B, and the merge of the two lands under the link's folder of A's
// working copy, never at B's own paths from the working copy's root.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/merge/merge.h"
#include "tests/kestrine/links/link_fixture.h"
#include "kestrine/base/task_context.h"
#include "tests/kestrine/revision/remote/remote_fixture.h"

namespace kestrine::revision::links::testing {
namespace {

using revision::testing::FakeRemoteLink;
using revision::testing::RemoteCase;
namespace stdfs = std::filesystem;

using Files = std::map<std::string, std::string>;  // path below B's root -> content

struct Events {
  std::mutex mutex;
  std::vector<std::string> conflicts;
  std::vector<int> skips;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Events*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* e = api::event_payload<api::KestrineBranchMergeConflictFileEventData>(*event)) {
      self->conflicts.emplace_back(e->path.view());
    }
    if (auto* e = api::event_payload<api::KestrineBranchMergeLinkSkippedEventData>(*event)) {
      self->skips.push_back(e->reason);
    }
  }
};

base::Address stored(const repository::RepositoryContext& context, std::string_view content) {
  io::SharedBytes bytes = io::SharedBytes::copy_of(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  return ok(run_coro(immutable::write_immutable_content(context.revision_store(), context.make_write_options(),
                                                        std::move(bytes), context.id())));
}

// A revision of B made from `from`: each file set (its folders made), the
// folders above it given new content addresses as a commit records them
// (so that a diff enters them), numbered and parented as a commit would.
base::Hash b_revision(const repository::RepositoryContext& b, const base::Hash& from, const base::Hash& parent,
                      std::uint64_t number, const Files& files, std::uint8_t salt) {
  auto st = read_state(b, from);
  for (const auto& [path, content] : files) {
    std::uint32_t folder = 0;
    std::string walked;
    std::vector<std::uint32_t> folders{0};
    const stdfs::path split(path);
    for (auto it = split.begin(); std::next(it) != split.end(); ++it) {
      walked = walked.empty() ? it->string() : walked + "/" + it->string();
      std::uint32_t id = node_at(*st, walked);
      if (id == node::NO_NODE) id = add_dir(*st, folder, it->string());
      folder = id;
      folders.push_back(id);
    }
    const std::uint32_t existing = node_at(*st, path);
    if (existing == node::NO_NODE) {
      add_file(b, *st, folder, split.filename().string(), content);
    } else {
      ok(run_coro(state::update_node_content(*st, existing, content.size(), stored(b, content))));
    }
    for (const std::uint32_t id : folders) {
      base::Address changed;
      changed.hash.bytes.fill(static_cast<std::uint8_t>(salt + id % 13));
      ok(run_coro(state::update_node_content(*st, id, 0, changed)));
    }
  }
  st->set_parent(parent, number);
  return store_state(st);
}

struct InsideWorld : LinkWorld {
  FakeRemoteLink remote;
  std::shared_ptr<local_repository::LocalRepositoryContext> through;
  base::Hash common, mine, theirs;

  InsideWorld(const Files& before, const Files& local, const Files& incoming) {
    common = b_revision(*b, b_state, base::Hash{}, 1, before, 0x20);
    mine = b_revision(*b, common, common, 2, local, 0x40);
    theirs = b_revision(*b, common, common, 2, incoming, 0x60);
    // A pins B's local line; B's branch (here and on the fake) heads the other.
    auto as = read_state(*a, a_state);
    ok(run_coro(set_link_pin(*as, a_core, b->id(), mine, b_branch)));
    a_state = store_state(as);
    ok(run_coro(anchor::store_current_anchor(*a, a_state)));
    ok(run_coro(branch::set_branch_head(*b, b_branch, base::Hash{}, theirs, false)));
    kestrine::revision::v1::Branch known;
    known.set_id(std::string(reinterpret_cast<const char*>(b_branch.bytes.data()), 16));
    known.set_name("b-main");
    known.set_latest(std::string(reinterpret_cast<const char*>(theirs.bytes.data()), 32));
    remote.fake.put_branch(std::move(known));
    // The working copy shows A's pin of B under the link's folder.
    wc.write("a.txt", "a-content");
    Files shown{{"src/core/x.txt", "x-content"}};
    for (const Files* side : {&before, &local}) {
      for (const auto& [path, content] : *side) shown[path] = content;
    }
    for (const auto& [path, content] : shown) {
      if (path.rfind("src/core/", 0) == 0) wc.write("libs/core/" + path.substr(9), content);
    }
    wc.write("libs/core/vendor/c.txt", "c-content");
    wc.write("libs/core/vendor/more/m.txt", "m");
    through = wc.with_remote(remote.cell(RemoteCase::Reachable));
  }

  merge::MergeResult<base::Hash> merge_link(Events& events, bool suppress_commit = false, bool dry_run = false) {
    merge::SyncMergeArguments arguments;
    arguments.link = "libs/core";
    arguments.suppress_commit = suppress_commit;
    auto task = merge::sync_merge(through, b_branch, std::move(arguments));
    api::KestrineGlobalArgs globals{};
    globals.dry_run = dry_run ? 1 : 0;
    return in_call(globals, events, std::move(task));
  }

  // One library call of a signed-in user, its events drained before the result returns.
  template <class T>
  static T in_call(const api::KestrineGlobalArgs& globals, Events& events, boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    {
      auto relay = api::EventRelay::create(&Events::callback, &events, io.get_executor());
      auto call = api::make_call_context(globals, relay, "", false);
      call->set_user_identity("artist@example.test");
      base::TaskContextScope scope(call);
      result.emplace(run_coro(std::move(task)));
      relay->close();
    }
    io.run();
    return std::move(*result);
  }

  // Every regular file of the working copy below its root, the dot folder left out.
  std::map<std::string, std::string> files_on_disk() const {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(wc.work); it != stdfs::recursive_directory_iterator(); ++it) {
      const std::string relative = stdfs::relative(it->path(), wc.work).generic_string();
      if (relative.rfind(".kestrine", 0) == 0) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) out[relative] = wc.read_file(relative);
    }
    return out;
  }

  std::optional<base::Hash> staged_anchor() const { return ok(run_coro(anchor::load_staged_anchor(*a))); }
};

TEST(MergeInsideLink, LandsUnderTheLinkFolder) {
  struct Row {
    std::string_view name;
    Files before, local, incoming;
    bool suppress_commit;
    std::map<std::string, std::string> expected;  // files below "libs/core" that the row checks
    std::vector<std::string> conflicts;
  };
  const Row rows[] = {
      {"edits on both sides of different files",
       {},
       {{"src/core/z.txt", "z-mine"}},
       {{"src/core/x.txt", "x-theirs"}, {"src/core/deep/y.txt", "y-theirs"}, {"README.md", "outside the view"}},
       true,
       {{"x.txt", "x-theirs"}, {"deep/y.txt", "y-theirs"}, {"z.txt", "z-mine"}},
       {}},
      {"one file edited on both sides",
       {},
       {{"src/core/x.txt", "x-mine\n"}},
       {{"src/core/x.txt", "x-theirs\n"}},
       false,
       {{"x.txt~theirs", "x-theirs\n"}, {"x.txt~mine", "x-mine\n"}},
       {"libs/core/x.txt"}},
      {"one file edited on both sides in different lines",
       {{"src/core/x.txt", "1\n2\n3\n4\n5\n"}},
       {{"src/core/x.txt", "1-mine\n2\n3\n4\n5\n"}},
       {{"src/core/x.txt", "1\n2\n3\n4\n5-theirs\n"}},
       true,
       {{"x.txt", "1-mine\n2\n3\n4\n5-theirs\n"}},
       {}},
  };
  for (const Row& row : rows) {
    InsideWorld world(row.before, row.local, row.incoming);
    Events events;
    const auto merged = world.merge_link(events, row.suppress_commit);
    ASSERT_TRUE(merged) << row.name << ": " << merged.error().debug();
    const auto disk = world.files_on_disk();
    for (const auto& [path, content] : row.expected) {
      const auto found = disk.find("libs/core/" + path);
      ASSERT_NE(found, disk.end()) << row.name << ": libs/core/" << path;
      EXPECT_EQ(found->second, content) << row.name << ": libs/core/" << path;
    }
    // Nothing at B's own paths from the working copy's root.
    for (const auto& [path, content] : disk) {
      EXPECT_TRUE(path == "a.txt" || path.rfind("libs/core/", 0) == 0) << row.name << ": wrote " << path;
    }
    EXPECT_EQ(events.conflicts, row.conflicts) << row.name;
    for (const std::string& path : row.conflicts) {
      const auto found = disk.find(path);
      ASSERT_NE(found, disk.end()) << row.name << ": " << path;
      EXPECT_NE(found->second.find("<<<<<<<"), std::string::npos) << row.name << ": " << found->second;
    }
    EXPECT_TRUE(events.skips.empty()) << row.name;
    // A's staged state pins B's merged revision and records the merged link.
    const auto staged_address = world.staged_anchor();
    ASSERT_TRUE(staged_address) << row.name;
    EXPECT_EQ(*staged_address, *merged) << row.name;
    auto staged = read_state(*world.a, *staged_address);
    auto entry = ok(run_coro(state::find_link_entry(*staged, world.b->id(), world.a_core)));
    ASSERT_TRUE(entry) << row.name;
    EXPECT_NE(entry->signature, world.mine) << row.name;
    auto records = ok(run_coro(state::read_link_merge_state(*staged)));
    ASSERT_EQ(records.size(), 1u) << row.name;
    EXPECT_EQ(records[0].node, world.a_core) << row.name;
    EXPECT_EQ(records[0].link.signature, world.mine) << row.name;
    const bool open = (staged->header().flags & state::HEADER_CONFLICTS) != 0;
    EXPECT_EQ(open, !row.conflicts.empty()) << row.name;
    // B's merged revision holds both sides, what the link does not show included.
    auto b_merged = read_state(*world.b, entry->signature);
    EXPECT_EQ(b_merged->header().parent, world.theirs) << row.name;
    EXPECT_EQ(b_merged->header().other_parent, world.mine) << row.name;
    for (const Files* side : {&row.local, &row.incoming}) {
      for (const auto& [path, content] : *side) {
        EXPECT_NE(node_at(*b_merged, path), node::NO_NODE) << row.name << ": " << path;
      }
    }
  }
}

TEST(MergeInsideLink, WithoutConflictsItIsCommitted) {
  InsideWorld world({}, {{"src/core/z.txt", "z-mine"}}, {{"src/core/x.txt", "x-theirs"}});
  Events events;
  const auto merged = world.merge_link(events);
  ASSERT_TRUE(merged) << merged.error().debug();
  const auto current = ok(run_coro(anchor::load_current_anchor(*world.a)));
  EXPECT_EQ(current.hash, *merged);
  EXPECT_NE(*merged, world.a_state);
  auto committed = read_state(*world.a, *merged);
  auto entry = ok(run_coro(state::find_link_entry(*committed, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  auto b_merged = read_state(*world.b, entry->signature);
  EXPECT_NE(node_at(*b_merged, "src/core/z.txt"), node::NO_NODE);
  EXPECT_EQ(world.wc.read_file("libs/core/x.txt"), "x-theirs");
}

// What stands in the way fails the merge before the working copy's staged
// state changes, and nothing is written outside the working copy.
TEST(MergeInsideLink, RefusedWithNothingStaged) {
  struct Row {
    std::string_view name;
    Files incoming;
    std::function<void(InsideWorld&, const stdfs::path& sentinel)> prepare;
    std::string_view failure;
    bool linked_merge_ran;  // the linked repository's own merge was staged before the refusal
  };
  const Row rows[] = {
      {"a link planted at the link's folder",
       {{"src/core/x.txt", "x-theirs"}},
       [](InsideWorld& world, const stdfs::path& sentinel) {
         stdfs::remove_all(world.wc.work / "libs/core");
         stdfs::create_directory_symlink(sentinel, world.wc.work / "libs/core");
       },
       "Failed to merge link at libs/core", false},
      {"a local edit of a file the branch edits",
       {{"src/core/x.txt", "x-theirs"}},
       [](InsideWorld& world, const stdfs::path&) { world.wc.write("libs/core/x.txt", "edited here"); },
       "LocalModifications", true},
      {"a name that is no path component",
       {{"src/core/bad\x01name", "hostile"}},
       [](InsideWorld&, const stdfs::path&) {},
       "InvalidPath", true},
  };
  for (const Row& row : rows) {
    InsideWorld world({}, {}, row.incoming);
    const stdfs::path sentinel = world.wc.temp.path() / "sentinel";
    stdfs::create_directories(sentinel);
    storage::testing::write_bytes(sentinel / "x.txt", "sentinel");
    row.prepare(world, sentinel);
    const auto before = world.files_on_disk();
    Events events;
    const auto merged = world.merge_link(events);
    ASSERT_FALSE(merged) << row.name;
    EXPECT_NE(merged.error().debug().find(row.failure), std::string::npos) << row.name << ": "
                                                                           << merged.error().debug();
    EXPECT_EQ(world.staged_anchor(), std::nullopt) << row.name;
    EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, world.a_state) << row.name;
    EXPECT_EQ(ok(run_coro(anchor::load_staged_anchor(*world.b))).has_value(), row.linked_merge_ran) << row.name;
    EXPECT_EQ(storage::testing::read_bytes(sentinel / "x.txt"), "sentinel") << row.name;
    EXPECT_EQ(std::distance(stdfs::directory_iterator(sentinel), stdfs::directory_iterator()), 1) << row.name;
    if (!stdfs::is_symlink(world.wc.work / "libs/core")) EXPECT_EQ(world.files_on_disk(), before) << row.name;
  }
}

TEST(MergeInsideLink, DryRunWritesNothing) {
  InsideWorld world({}, {{"src/core/z.txt", "z-mine"}}, {{"src/core/x.txt", "x-theirs"}});
  const auto before = world.files_on_disk();
  Events events;
  const auto merged = world.merge_link(events, false, true);
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_EQ(*merged, world.a_state);
  EXPECT_EQ(world.files_on_disk(), before);
  EXPECT_EQ(world.staged_anchor(), std::nullopt);
  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*world.a))).hash, world.a_state);
}

}  // namespace
}  // namespace kestrine::revision::links::testing
