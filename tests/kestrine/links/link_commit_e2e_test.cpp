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

// Holds two event collectors and two tests that work the links from A's side only, through disk
// paths under A's working folder. Each call runs inside run_in_call, which hands its events to a
// collector's static callback with the collector itself as user data. The tests then compare those
// events with states read straight from the linked repositories. The collectors' vectors are read
// without the lock, and only after the call has returned.
struct Revisions {
  std::mutex mutex;
  std::vector<api::KestrineRevisionCommitRevisionEventData> events;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Revisions*>(user_data);
    std::lock_guard lock(self->mutex);
    // The callback is handed events of other types too; event_payload gives null for those and
    // they are passed over.
    if (auto* r = api::event_payload<api::KestrineRevisionCommitRevisionEventData>(*event)) self->events.push_back(*r);
  }
};

TEST(LinkCommitEndToEnd, AnEditUnderALinkIsCommittedWithTheLinkMessageAndPinned) {
  LinkWorld world;
  const base::AddressContext main = keys::name_hash_id("main");
  // The zero hash is the head the branch is expected to have before the move, so this creates the
  // branch head.
  ok(run_coro(branch::set_branch_head(*world.a, main, base::Hash{}, world.a_state, false)));
  ok(run_coro(anchor::store_current_anchor(*world.a, world.a_state)));
  ok(run_coro(anchor::store_current_anchor_branch(*world.a, main)));
  // B's branch has to stand at the revision A pins: the commit moves this head on from b_state,
  // and the checks below compare the new head and its parent with it.
  ok(run_coro(branch::set_branch_head(*world.b, world.b_branch, base::Hash{}, world.b_state, false)));

  // The edit, staged by the public file-stage entry: B's staged state over
  // its pin, carried up to A's staged state.
  world.wc.write("libs/core/x.txt", "x-edited in A's tree");
  auto b_pinned = read_state(*world.b, world.b_state);
  // The node is looked up by B's own path, since B's state knows nothing of "libs/core". The id is
  // used again on B's new revision below, which relies on an edit keeping a file's node id.
  const std::uint32_t x = node_at(*b_pinned, "src/core/x.txt");
  file_ops::StageRequest stage_request;
  stage_request.paths.push_back((world.wc.work / "libs/core/x.txt").string());
  ok(run_coro(file_ops::stage_paths(world.a, std::move(stage_request))));

  commit::CommitRequest request;
  request.message = "A's message";
  // The key is the link's path in A's tree, not its source path in B.
  request.link_messages = {{"libs/core", "B's message"}};
  Revisions revisions;
  auto task = commit::commit(world.a, request);
  const auto committed =
      revision::testing::run_in_call(api::KestrineGlobalArgs{}, &Revisions::callback, &revisions, std::move(task));
  ASSERT_TRUE(committed) << committed.error().debug();

  // One event for B and one for A, B's first: A's revision pins the hash of B's, so B's must exist
  // before A's can be made.
  ASSERT_EQ(revisions.events.size(), 2u);
  EXPECT_EQ(revisions.events[0].repository, world.b->id());
  const base::Hash b_revision = revisions.events[0].revision;
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*world.b, world.b_branch))), b_revision);
  auto b_new = read_state(*world.b, b_revision);
  // The parent is the pinned revision. The staged state that staging stored in between must not
  // show up in B's history.
  EXPECT_EQ(b_new->header().parent, world.b_state);
  auto b_metadata = ok(run_coro(state::read_metadata(*world.b, b_new->metadata_address())));
  EXPECT_EQ(ok(metadata::metadata_get_string(b_metadata, "message")), "B's message");
  const node::Node x_new = ok(run_coro(state::get_node(*b_new, x)));
  // The content is read through B's store with B's read options, so the edited bytes must have
  // been stored for B although the file lies in A's tree.
  auto content = ok(run_coro(immutable::read_immutable_defragmented(world.b->revision_store(), x_new.address,
                                                                     world.b->make_read_options(), std::nullopt)));
  EXPECT_EQ(std::string(content.begin(), content.end()), "x-edited in A's tree");
  // B's own link into C was not touched: its pin stays.
  EXPECT_EQ(ok(run_coro(state::get_node(*b_new, world.b_vendor))).address.hash, world.c_state);

  auto a_new = read_state(*world.a, *committed);
  // A pin is kept in two places, the link node's address and the link entry's signature. Both must
  // name B's new revision, so each is checked on its own.
  EXPECT_EQ(ok(run_coro(state::get_node(*a_new, world.a_core))).address.hash, b_revision);
  auto entry = ok(run_coro(state::find_link_entry(*a_new, world.b->id(), world.a_core)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature, b_revision);
  EXPECT_EQ(entry->branch, world.b_branch);
  auto a_metadata = ok(run_coro(state::read_metadata(*world.a, a_new->metadata_address())));
  EXPECT_EQ(ok(metadata::metadata_get_string(a_metadata, "message")), "A's message");
}

struct FileEvents {
  std::mutex mutex;
  std::vector<api::KestrineFileInfoEventData> infos;
  std::vector<std::string> info_paths;
  std::vector<std::string> written;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<FileEvents*>(user_data);
    std::lock_guard lock(self->mutex);
    // Payload and path are pushed under one lock, so infos[i] and info_paths[i] belong to the same
    // event. The path is copied into a string of its own because the payload holds it as a view.
    if (auto* f = api::event_payload<api::KestrineFileInfoEventData>(*event)) {
      self->infos.push_back(*f);
      self->info_paths.emplace_back(f->path.view());
    }
    if (auto* w = api::event_payload<api::KestrineFileWriteEventData>(*event)) self->written.emplace_back(w->path.view());
  }
};

// A path inside a link, two links deep too, is read from the linked
// repository's state: file info reports its node, file write writes its
// stored content out.
TEST(FilesInsideALink, InfoAndWriteReadTheLinkedRepositorysNode) {
  LinkWorld world;
  ok(run_coro(anchor::store_current_anchor(*world.a, world.a_state)));
  world.write_working_files();
  // Written after the fixture's files, so that x.txt is the one file whose disk content differs
  // from its stored content.
  world.wc.write("libs/core/x.txt", "x edited on disk");
  auto b_pinned = read_state(*world.b, world.b_state);
  const node::Node x = ok(run_coro(state::get_node(*b_pinned, node_at(*b_pinned, "src/core/x.txt"))));
  auto c_pinned = read_state(*world.c, world.c_state);
  // A's "libs/core/vendor/c.txt" crosses two links: "libs/core" leads to B's "src/core", and the
  // "vendor" link there leads to C's "lib", which gives "lib/c.txt" in C.
  const node::Node c_file = ok(run_coro(state::get_node(*c_pinned, node_at(*c_pinned, "lib/c.txt"))));

  FileEvents info_events;
  file_ops::FileInfoRequest info;
  info.paths = {(world.wc.work / "libs/core/x.txt").string(), (world.wc.work / "libs/core/vendor/c.txt").string()};
  info.local = true;
  auto informed = revision::testing::run_in_call(api::KestrineGlobalArgs{}, &FileEvents::callback, &info_events,
                                                 file_ops::file_info(world.a, std::move(info)));
  ASSERT_TRUE(informed) << informed.error().debug();
  ASSERT_EQ(info_events.infos.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const api::KestrineFileInfoEventData& seen = info_events.infos[i];
    // Events are matched by path, so the test does not depend on the order in which the two files
    // are reported.
    const bool is_x = info_events.info_paths[i] == "libs/core/x.txt";
    EXPECT_TRUE(is_x || info_events.info_paths[i] == "libs/core/vendor/c.txt") << info_events.info_paths[i];
    const node::Node& expected = is_x ? x : c_file;
    EXPECT_TRUE(seen.isFile);
    // Hash and size are those of the stored node, even for x.txt, whose text on disk is now the 16
    // bytes of "x edited on disk". The edit shows in flagModified alone.
    EXPECT_EQ(seen.hash, expected.address.hash);
    EXPECT_EQ(seen.size, expected.size);
    EXPECT_EQ(seen.flagModified, is_x) << info_events.info_paths[i];  // only x was edited on disk
  }

  storage::testing::TempFolder outside;
  // The first row expects "x-content" although the disk holds the edited text, which shows that
  // the bytes come from the store. The second goes through both links and then into a folder of C.
  const struct {
    std::string path;
    std::string content;
  } rows[] = {{"libs/core/x.txt", "x-content"}, {"libs/core/vendor/more/m.txt", "m"}};
  for (const auto& row : rows) {
    // A new collector for each row keeps the count of write events below to that row's call.
    FileEvents write_events;
    file_ops::FileWriteRequest request;
    request.path = (world.wc.work / row.path).string();
    request.output = (outside.path() / "out.txt").string();
    api::KestrineGlobalArgs globals{};
    // Both rows write to the same out.txt, so the second call meets the file the first one left.
    globals.force = 1;
    auto written = revision::testing::run_in_call(globals, &FileEvents::callback, &write_events,
                                                  file_ops::write_file(world.a, std::move(request)));
    ASSERT_TRUE(written) << row.path << ": " << written.error().debug();
    EXPECT_EQ(storage::testing::read_bytes(outside.path() / "out.txt"), row.content) << row.path;
    EXPECT_EQ(write_events.written.size(), 1u);
  }
  // A path the linked state does not hold is still not found.
  FileEvents missing_events;
  file_ops::FileWriteRequest missing;
  // The link itself resolves here; it is B's "src/core" that has no none.txt.
  missing.path = (world.wc.work / "libs/core/none.txt").string();
  missing.output = (outside.path() / "none.txt").string();
  auto refused = revision::testing::run_in_call(api::KestrineGlobalArgs{}, &FileEvents::callback, &missing_events,
                                                file_ops::write_file(world.a, std::move(missing)));
  ASSERT_FALSE(refused);
  // The error is checked by its type, so another failure, such as one in opening the linked
  // repository, would not pass for a missing file.
  EXPECT_TRUE(refused.error().holds<error_set::FileNotFound>()) << refused.error().debug();
}

}  // namespace
}  // namespace kestrine::revision::links::testing
