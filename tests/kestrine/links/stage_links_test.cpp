// Staging paths that lie inside linked repositories through the file stage
// operation: an edit two links deep is staged in C's state, C is written,
// B re-pinned to it and written, A's link re-pinned to that B; a deletion
// inside B is staged in B's state; a path outside the working tree is
// ignored with a `pathIgnore` event.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/api/envelope.h"
#include "kestrine/revision/links/resolve.h"
#include "tests/kestrine/revision/in_call.h"
#include "tests/kestrine/links/link_fixture.h"

namespace kestrine::revision::links::testing {
namespace {

class StageLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ok(run_coro(anchor::store_current_anchor(*world.a, world.a_state)));
    world.wc.write("a.txt", "a-content");
    world.wc.write("libs/core/x.txt", "x-content");
    world.wc.write("libs/core/vendor/c.txt", "c-content");
    world.wc.write("libs/core/vendor/more/m.txt", "m");
  }
  state::RevisionStateHandle stage(std::vector<std::string> paths) {
    file_ops::StageRequest request;
    // Outside a call a relative text has no folder to be relative to.
    for (const std::string& path : paths) request.paths.push_back((world.wc.work / path).string());
    const base::Hash staged = ok(run_coro(file_ops::stage_paths(world.a, std::move(request))));
    return read_state(*world.a, staged);
  }
  // The state a link pins, read through its repository.
  state::RevisionStateHandle pinned(const ContextHandle& linked, state::RevisionState& holder, std::string_view path) {
    const node::Node link = ok(run_coro(state::get_node(holder, node_at(holder, path))));
    EXPECT_NE(link.flags & node::flags::Link, 0) << path;
    return read_state(*linked, link.address.hash);
  }

  LinkWorld world;
};

TEST_F(StageLinksTest, AnEditTwoLinksDeepIsPinnedUpToTheRoot) {
  world.wc.write("libs/core/vendor/c.txt", "c-edited, longer");
  auto staged = stage({"libs/core/vendor/c.txt"});
  auto b = pinned(world.b, *staged, "libs/core");
  EXPECT_NE(b->state_address(), world.b_state);
  EXPECT_EQ(b->header().parent, world.b_state);
  auto c = pinned(world.c, *b, "src/core/vendor");
  EXPECT_NE(c->state_address(), world.c_state);
  const node::Node edited = ok(run_coro(state::get_node(*c, node_at(*c, "lib/c.txt"))));
  EXPECT_EQ(edited.size, std::string("c-edited, longer").size());
  // Each registry names the pin its node holds.
  auto a_entry = ok(run_coro(state::find_link_entry(*staged, world.b->id(), world.a_core)));
  ASSERT_TRUE(a_entry);
  EXPECT_EQ(a_entry->signature, b->state_address());
  auto b_entry = ok(run_coro(state::find_link_entry(*b, world.c->id(), world.b_vendor)));
  ASSERT_TRUE(b_entry);
  EXPECT_EQ(b_entry->signature, c->state_address());
  EXPECT_EQ(b_entry->branch, world.c_branch);
}

TEST_F(StageLinksTest, ADeletionInsideALinkIsStagedInTheLinkedState) {
  std::filesystem::remove(world.wc.work / "libs/core/x.txt");
  auto staged = stage({"libs/core/x.txt"});
  auto b = pinned(world.b, *staged, "libs/core");
  EXPECT_NE(b->state_address(), world.b_state);
  const std::uint32_t x = node_at(*b, "src/core/x.txt");
  if (node::is_real_node(x)) {
    const node::Node record = ok(run_coro(state::get_node(*b, x)));
    EXPECT_TRUE(node::has_all(record.flags, node::flags::StagedDelete)) << record.flags;
  }
  // C is untouched.
  auto c = pinned(world.c, *b, "src/core/vendor");
  EXPECT_EQ(c->state_address(), world.c_state);
}

struct Ignored {
  std::mutex lock;
  std::vector<std::pair<std::uint32_t, std::string>> events;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Ignored*>(user_data);
    std::lock_guard hold(self->lock);
    auto copy = *event;
    if (auto* i = api::event_payload<api::KestrinePathIgnoreEventData>(copy)) {
      self->events.emplace_back(event->tag, std::string(i->path.view()));
    }
  }
};

TEST(PathIgnored, AnIgnoredPathIsOneEventCarryingItsText) {
  Ignored seen;
  api::KestrineGlobalArgs globals{};
  auto emitting = []() -> boost::asio::awaitable<bool> {
    emit_path_ignored("../outside/the tree");
    emit_path_ignored("");
    co_return true;
  };
  EXPECT_TRUE(revision::testing::run_in_call(globals, &Ignored::callback, &seen, emitting()));
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0].first, PATH_IGNORE_EVENT);
  EXPECT_EQ(seen.events[0].second, "../outside/the tree");
  EXPECT_EQ(seen.events[1].second, "");
  // Outside a call the event is dropped, its text released.
  emit_path_ignored("no call");
}

}  // namespace
}  // namespace kestrine::revision::links::testing
