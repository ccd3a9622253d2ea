// The per-turn checkpoint over the engine on the library: the preview events in their order,
// checkpoints:updated only for a new checkpoint, the finisher's one exchange of the
// scene-touched flag, and a capture still blocked in Blender that cancelling lets go of.
#include "src/app/turns/per_turn_snapshot.h"
#include "src/app/turns/turn_traces.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>

#include "common/async/runtime.h"
#include "src/app/checkpoint_preview/checkpoint_preview.h"
#include "src/core/blender/bridge/connection_state.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

using nlohmann::json;
namespace ckr = core::checkpoints::records;

// Captures the user's file as the staged scene, with a thumbnail; or fails; or blocks until let go.
class TurnScene final : public FakeScene {
 public:
  // The bytes of this file stand for the scene; changing them makes the next capture a different
  // scene.
  fs::path user_file;
  // While set, captures fail with this text. It stays set until a test resets it.
  std::optional<std::string> capture_failure;
  bool block = false;
  bool asked_current_view = false;

  // Counts the call and announces it, then waits while block is set. After that it either fails
  // without writing a file or copies the user's file to the staged path and writes a thumbnail.
  // The request must name a screenshot path, because it is dereferenced unchecked.
  std::expected<SceneCapture, std::string> capture(const SceneCaptureRequest& request) override {
    {
      // The lock is confined to this inner block. The failure branch locks the same mutex again
      // and would deadlock if it were still held.
      std::unique_lock lock(mutex_);
      ++captures_;
      asked_current_view = request.current_view;
      changed_.notify_all();
      // The wait releases the mutex, which lets let_go_failing() take it and clear block.
      changed_.wait(lock, [&] { return !block; });
    }
    if (capture_failure) {
      std::lock_guard lock(mutex_);
      ++failed_;
      changed_.notify_all();
      return std::unexpected(*capture_failure);
    }
    write_file(request.staged_blend, read_file(user_file));
    // The eight signature bytes followed by plain text are enough here; the test compares their
    // base64 form and decodes no image.
    write_file(*request.screenshot, std::string("\x89PNG\r\n\x1a\n", 8) + "thumbnail");
    return SceneCapture{request.staged_blend, request.screenshot, nlohmann::json::parse(R"({"objects":[{"name":"Cube"}]})")};
  }
  // Tests a counter, not the signal alone, so it also returns when the capture began before this
  // call.
  void wait_for_capture() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return captures_ > 0; });
  }
  // Lets a blocked capture fail, and waits until it did.
  void let_go_failing() {
    // The failure text is set before block is cleared, under one lock, so the woken capture cannot
    // slip through as a success.
    std::unique_lock lock(mutex_);
    capture_failure = "Blender response timed out after 30s";
    block = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return failed_ > 0; });
  }

 private:
  std::mutex mutex_;
  // One condition variable serves three conditions: capture begun, block cleared, capture failed.
  // Hence notify_all and a predicate at each wait.
  std::condition_variable changed_;
  int captures_ = 0;
  int failed_ = 0;
};

// One event as the code under test sent it, kept in order of arrival.
struct Emitted {
  std::string name;
  json payload;
};

class PerTurnSnapshot : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Resets state that lives outside the fixture object, so that a test does not start with what
    // an earlier one left.
    app::detail::reset_turn_snapshot_invariant_flag();
    scene->user_file = blend_;
    scene->open_file = blend_.string();
  }
  app::PerTurnSnapshotContext context() {
    app::PerTurnSnapshotContext made;
    // The fixture keeps ownership of the engine, so the deleter does nothing; a normal one would
    // delete it twice. A task using this context must end before the fixture does.
    made.engine = std::shared_ptr<CheckpointEngine>(engine_.get(), [](CheckpointEngine*) {});
    made.scene = scene;
    made.emit = [this](std::string_view name, const json& payload) -> std::expected<void, std::string> {
      // The cancellation test runs the turn on a runtime's threads, so appending needs the lock.
      std::lock_guard lock(emitted_mutex);
      emitted.push_back({std::string(name), payload});
      return {};
    };
    return made;
  }
  // The owner's ids are message, attempt and generation, in that order. Without an owner the turn
  // has no preview target.
  static app::PerTurnSnapshotInput input(bool with_owner) {
    app::PerTurnSnapshotInput made;
    made.turn_id = "t1";
    made.prompt = "edit 1";
    made.chat_id = "chat-1";
    if (with_owner) made.preview = app::TurnPreviewTarget{{"m1", "a1", "g1"}, "chat-1"};
    return made;
  }
  // Runs one turn to its end on the calling thread: io.run() returns when no work is left, and
  // get() rethrows an exception from the coroutine. The events of the previous turn are dropped
  // first.
  void run_turn(bool with_owner) {
    emitted.clear();
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, app::run_per_turn_snapshot(context(), input(with_owner)), boost::asio::use_future);
    io.run();
    done.get();
  }
  // "preview:PHASE[:REASON]" or the event's name.
  std::vector<std::string> sequence() const {
    // A skipped preview with the reason "unchanged" becomes "preview:skipped:unchanged"; an event
    // of another name is listed as it is. Reads without the lock, so the turn must have ended.
    std::vector<std::string> out;
    for (const auto& event : emitted) {
      if (event.name != "checkpoints:preview") {
        out.push_back(event.name);
        continue;
      }
      std::string text = "preview:" + event.payload["phase"].get<std::string>();
      if (event.payload.contains("reason")) text += ":" + event.payload["reason"].get<std::string>();
      out.push_back(text);
    }
    return out;
  }

  std::shared_ptr<TurnScene> scene = std::make_shared<TurnScene>();
  std::mutex emitted_mutex;
  std::vector<Emitted> emitted;
};

TEST_F(PerTurnSnapshot, EventsFollowTheOutcomeInOrder) {
  write_file(blend_, "scene-1");
  run_turn(true);
  ASSERT_EQ(sequence(), (std::vector<std::string>{"preview:preview-ready", "preview:committed", "checkpoints:updated"}));
  // A reference into emitted, valid until the next run_turn() clears the vector.
  const json& ready = emitted[0].payload;
  // The base64 form of the 17 thumbnail bytes TurnScene writes: 24 characters, the last one
  // padding.
  EXPECT_EQ(ready["imageDataUrl"], "data:image/png;base64,iVBORw0KGgp0aHVtYm5haWw=");
  EXPECT_TRUE(scene->asked_current_view) << "a turn with a preview asks Blender for the live view";
  EXPECT_EQ(ready["owner"], (json{{"attemptId", "a1"}, {"generationId", "g1"}, {"messageId", "m1"}}));
  EXPECT_EQ(ready["turnId"], "t1");
  EXPECT_EQ(ready["chatId"], "chat-1");
  const json& committed = emitted[1].payload;
  const auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(committed["checkpointId"], rows[0].id);
  EXPECT_EQ(rows[0].prompt, "edit 1");
  EXPECT_EQ(rows[0].turn_id, "t1");
  ASSERT_TRUE(committed.contains("imagePath"));
  EXPECT_TRUE(fs::exists(committed["imagePath"].get<std::string>()));
  EXPECT_TRUE(committed["ts"].is_number_integer());
  // The committed event names the stored image by path and does not repeat the image data of the
  // first event.
  EXPECT_FALSE(committed.contains("imageDataUrl"));
  EXPECT_EQ(emitted[2].payload, json(nullptr));

  // arrange changes the scene before the turn; expected is the sequence() of that turn alone.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool with_owner;
    std::vector<std::string> expected;
  };
  // The rows depend on their order. "unchanged" relies on the checkpoint made above, and a capture
  // failure carries over to the following rows until it is replaced or reset.
  const std::vector<Case> cases = {
      // The same scene: no new checkpoint, so no checkpoints:updated.
      {"unchanged", [] {}, true, {"preview:preview-ready", "preview:skipped:unchanged"}},
      {"unchanged, no owner", [] {}, false, {}},
      {"capture failed", [this] { scene->capture_failure = "Blender response timed out after 30s"; }, true,
       {"preview:failed:snapshot_failed"}},
      {"capture failed, no owner", [] {}, false, {}},
      {"project changed", [this] { scene->capture_failure = "snapshot_project_changed"; }, true, {"preview:skipped"}},
      {"changed, no owner", [this] {
         // The failure of the row before is still set and has to go first. The new bytes then give
         // a new checkpoint, which is announced even without a preview owner.
         scene->capture_failure.reset();
         write_file(blend_, "scene-2");
       }, false, {"checkpoints:updated"}},
  };
  for (const auto& c : cases) {
    c.arrange();
    run_turn(c.with_owner);
    EXPECT_EQ(sequence(), c.expected) << c.name;
  }
  // One checkpoint for "scene-1" and one for "scene-2"; the unchanged and failed turns added none.
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(PerTurnSnapshot, CancellingLetsGoOfACaptureBlockedInBlender) {
  // Two threads, so one capture stuck in its wait cannot hold up the cancellation and the join.
  common::async::Runtime runtime(2, "turn-test");
  common::async::TaskSet tasks(runtime.executor());
  // Set before the task is spawned, so the capture cannot run through before the test blocks it.
  scene->block = true;
  tasks.spawn(app::run_per_turn_snapshot(context(), input(true)));
  // Makes sure the cancellation meets a capture that is already blocked, not a task that has yet
  // to start.
  scene->wait_for_capture();
  tasks.cancel_all();
  auto joined = boost::asio::co_spawn(runtime.executor(), tasks.join(), boost::asio::use_future);
  // The guard only bounds a failing run; the join itself returns at once.
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(tasks.size(), 0u);
  // The task is gone but the capture is still waiting inside the scene. It has to finish before
  // the runtime and the fixture are torn down.
  scene->let_go_failing();
  runtime.shutdown();
  // Neither the cancellation nor the late failure of the abandoned capture may send an event.
  EXPECT_TRUE(sequence().empty());
}

TEST(TurnTraceInput, PromptAndPreviewOwner) {
  EXPECT_EQ(app::checkpoint_prompt("  edit 1 \n"), "edit 1");
  const std::string long_prompt(250, 'x');
  EXPECT_EQ(app::checkpoint_prompt(long_prompt).size(), 200u);
  std::string accented;
  for (int i = 0; i < 210; ++i) accented += "\xc3\xa9";  // é, two bytes each
  // 210 characters are 420 bytes and the result is 400, so the limit counts 200 characters, not
  // bytes, and splits none.
  EXPECT_EQ(app::checkpoint_prompt(accented), accented.substr(0, 400));

  const json owner = {{"messageId", "m"}, {"attemptId", "a"}, {"generationId", "g"}};
  // turn comes last with a default, so just the row with a blank turn id has to name it.
  struct Case {
    std::optional<std::string> chat;
    std::optional<json> owner;
    bool target;
    std::string turn = "t1";
  };
  // A target needs a turn id and a chat id that are not blank, and an owner object with exactly
  // the three string ids. A missing, numeric or additional entry refuses it, as does an array.
  const std::vector<Case> cases = {
      {" chat-1 ", owner, true},
      {"chat-1", owner, false, "  "},
      {std::nullopt, owner, false},
      {"   ", owner, false},
      {"chat-1", std::nullopt, false},
      {"chat-1", json{{"messageId", "m"}, {"attemptId", "a"}}, false},
      {"chat-1", json{{"messageId", "m"}, {"attemptId", "a"}, {"generationId", 3}}, false},
      {"chat-1", json{{"messageId", "m"}, {"attemptId", "a"}, {"generationId", "g"}, {"extra", "x"}}, false},
      {"chat-1", json::array({"m", "a", "g"}), false},
  };
  for (const auto& c : cases) {
    auto target = app::turn_preview_target(c.turn, c.chat, c.owner);
    EXPECT_EQ(target.has_value(), c.target) << (c.owner ? c.owner->dump() : "no owner");
    if (target) {
      // The first row passes " chat-1 ", so the id is stored trimmed.
      EXPECT_EQ(target->chat_id, "chat-1");
      EXPECT_EQ(target->owner.generation_id, "g");
    }
  }

  auto parsed = app::parse_finish_turn_trace_input(
      json{{"turnId", "t"}, {"status", "ok"}, {"events", json::array()}, {"prompt", "p"}, {"chatId", nullptr}});
  ASSERT_TRUE(parsed) << parsed.error();
  // A null chatId is accepted and treated as absent, whereas missing events or a numeric turnId
  // below fail the parse.
  EXPECT_FALSE(parsed->chat_id);
  EXPECT_FALSE(app::parse_finish_turn_trace_input(json{{"turnId", "t"}, {"status", "ok"}, {"prompt", "p"}}));
  EXPECT_FALSE(app::parse_finish_turn_trace_input(json{{"turnId", 1}, {"status", "ok"}, {"events", json::array()}, {"prompt", "p"}}));
}

// Only a set flag starts a task, and the finisher takes the flag back in the same step; without a
// set flag the preview queue stays as it was.
TEST(TurnTraceFinisher, TakesTheSceneTouchedFlagOnce) {
  platform::webview::Application app{platform::webview::ApplicationConfig{}};
  core::blender::ScenePreviewFlag flag;
  core::blender::ScenePreviewQueue queue;
  // The application gets copies of the flag and the queue, but their contents sit behind pointers,
  // so the test sees the changes through its own objects.
  app.manage(flag);
  app.manage(queue);
  queue.entries->items.push_back(json("recorded"));
  const json input = {{"turnId", "t1"}, {"status", "ok"}, {"events", json::array()}, {"prompt", "edit"}};

  ASSERT_TRUE(app::finish_turn_trace(app, input));
  // The flag is still unset, so the recorded entry stays in the queue.
  EXPECT_EQ(queue.entries->items.size(), 1u);

  flag.flag->store(true);
  ASSERT_TRUE(app::finish_turn_trace(app, input));
  // The call has swapped the flag back to false and emptied the queue, so another finish would
  // find nothing to do.
  EXPECT_FALSE(flag.flag->load());
  EXPECT_TRUE(queue.entries->items.empty());
  // Status, events and prompt are missing, so the input is refused.
  EXPECT_FALSE(app::finish_turn_trace(app, json{{"turnId", "t1"}}));
  EXPECT_EQ(app::start_turn_trace(app, "t1"), "");
  EXPECT_FALSE(app::cancel_turn_snapshots(app));
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
