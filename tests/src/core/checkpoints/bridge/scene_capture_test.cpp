// Thumbnails, the per-turn capture and the project reload, over the fake scene; the readers and
// summaries of the extension's thumbnail answers; the bounded PNG encoding.
#include "src/core/checkpoints/bridge/scene_capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "src/core/checkpoints/bridge/png_buffer.h"
#include "src/core/checkpoints/bridge/scene_port_bridge.h"
#include "tests/fakes/blender_extension/fake_scene.h"
#include "tests/src/core/checkpoints/bridge/test_support.h"

namespace vellumo::core::checkpoints::bridge {
namespace {

namespace fs = std::filesystem;
using Fake = tests::fakes::FakeBlenderExtension;
using FakeJson = nlohmann::json;
using tests::fakes::FakeScene;
using testing::reports_named;

// Reads in binary so that image and scene bytes arrive unchanged. A file that cannot be opened
// gives an empty string instead of an error, so a match with non-empty content also proves that
// the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Owns a folder under the system's temporary directory for as long as the object lives. The name
// joins the process id with a counter, so test processes running side by side and two folders of
// one process get different paths.
class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() / ("vellumo-ckb-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
    // Process ids are reused, so a folder left behind by a killed run may carry the same name;
    // clearing it first gives the test an empty start.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The overload with an error code keeps a failed removal from throwing, since an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

// Puts a fake scene behind the fake extension of the base fixture, with the user's file and the
// checkpoint store in one temporary folder. The scene is held by pointer because its options need
// paths that are set in SetUp. Being declared last, it is destroyed before the folder is removed.
class SceneOverBridge : public testing::BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    user_file = folder.path() / "project.blend";
    store_root = folder.path() / "kestrine-checkpoints";
    FakeScene::Options options;
    options.user_file = user_file;
    // The size is asked for in SetUp and not in a constructor, where a virtual call would not yet
    // reach a derived fixture; this is how FullSizeScene gets its larger scene.
    options.scene_bytes = scene_bytes();
    scene = std::make_unique<FakeScene>(fake, options);
  }
  // 1u << 20 is 1048576 bytes, 1 MiB. A fixture that needs another size overrides this.
  virtual std::uint64_t scene_bytes() const { return 1u << 20; }

  TempFolder folder;
  fs::path user_file;
  fs::path store_root;
  std::unique_ptr<FakeScene> scene;
};

// --- Thumbnail answers and their summaries ------------------------------------------------------

TEST(CaptureFailureSummaries, LinesAndDetailsAreReducedToAFixedVocabulary) {
  struct Case {
    std::string_view line;
    std::optional<std::string> expected;
  };
  // The expected text keeps the strategy name, known words and finite numbers. In the first case
  // mean_luma=0.01 comes back with six decimals, while the NaN value and the key foo vanish. A
  // detail with nothing recognisable becomes "strategy failed", so the path in the fifth case does
  // not reach the summary. An unknown strategy name, or a line without the colon, gives no summary
  // at all.
  const Case cases[] = {
      {"_thumbnail_offscreen_gpu: near_black mean_luma=0.01 alpha_max=NaN foo=1",
       "_thumbnail_offscreen_gpu (near_black mean_luma=0.010000)"},
      {"_thumbnail_render_opengl: produced blank image", "_thumbnail_render_opengl (produced blank image)"},
      {"_thumbnail_camera_render: produced no file", "_thumbnail_camera_render (produced no file)"},
      {"_thumbnail_viewport_screenshot: x do_color_management unsupported here",
       "_thumbnail_viewport_screenshot (do_color_management unsupported)"},
      {"_thumbnail_viewport_screenshot: /home/me/secret path failed", "_thumbnail_viewport_screenshot (strategy failed)"},
      // Everything after the first separator is the detail, the second separator included.
      {"_thumbnail_offscreen_gpu: uniform: structured_samples=3", "_thumbnail_offscreen_gpu (strategy failed)"},
      {"_thumbnail_offscreen_gpu: uniform structured_samples=3 max_channel_spread=inf",
       "_thumbnail_offscreen_gpu (uniform structured_samples=3.000000)"},
      {"my_strategy: near_black", std::nullopt},
      {"_thumbnail_offscreen_gpu near_black", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_capture_failure_line(c.line), c.expected) << c.line;
  EXPECT_EQ(capture_strategy_label("_thumbnail_camera_render"), "_thumbnail_camera_render");
  // The name is matched with its case, and what does not match, the empty name included, turns
  // into the one word "unknown".
  EXPECT_EQ(capture_strategy_label("_THUMBNAIL_CAMERA_RENDER"), "unknown");
  EXPECT_EQ(capture_strategy_label(""), "unknown");
}

TEST(ParseThumbnailCapture, ReadsTypedKeysAndTheAcknowledgementChecksInOrder) {
  auto capture = parse_thumbnail_capture(Value::parse(
      R"({"capture_intent":"current_view","strategy":"_thumbnail_viewport_screenshot","color_managed":true,
          "width":800,"height":4294967296,"duration_ms":12,"view_hash":"abc","shading_mode":"solid",
          "attempts":[{"strategy":"_thumbnail_offscreen_gpu","error":"flat"},"_thumbnail_render_opengl: produced no file",7]})"));
  EXPECT_EQ(capture.width, 800u);
  // 4294967296 is 2^32, one more than the largest 32-bit value. The field stays empty instead of
  // wrapping round to 0.
  EXPECT_FALSE(capture.height);  // does not fit 32 bits
  EXPECT_EQ(capture.duration_ms, 12u);
  ASSERT_TRUE(capture.attempts);
  // The entry 7 is neither an object nor text, yet it still counts, so the list stays as long as
  // the one in the answer.
  ASSERT_EQ(capture.attempts->size(), 3u);
  // An attempt given as text is split at its separator: the strategy stands before the colon, the
  // error after it.
  EXPECT_EQ((*capture.attempts)[1].strategy, "_thumbnail_render_opengl");
  EXPECT_EQ((*capture.attempts)[1].error, "produced no file");
  // The acknowledgement rests on intent, strategy and colour management. The height that was too
  // large and the view_hash "abc", which is no hash, do not spoil it.
  EXPECT_TRUE(check_current_view_acknowledgement(capture));
  // An answer that is not an object gives a capture with empty fields instead of an exception.
  EXPECT_FALSE(parse_thumbnail_capture(Value::parse("[1]")).strategy);
  // Only 16 hex digits are a view hash, kept in lower case.
  const std::pair<const char*, std::optional<std::string>> hashes[] = {
      {"0123456789abcdef", "0123456789abcdef"}, {"0123456789ABCDEF", "0123456789abcdef"},
      {"0123456789abcde", std::nullopt},        {"0123456789abcdef0", std::nullopt},
      {"0123456789abcdeg", std::nullopt},       {"abc", std::nullopt}};
  for (const auto& [hash, expected] : hashes)
    EXPECT_EQ(parse_thumbnail_capture(Value{{"view_hash", hash}}).view_hash, expected) << hash;

  struct Case {
    const char* answer;
    const char* expected;
  };
  // Absent and wrong values are told apart: a missing intent, strategy or color_managed means
  // unsupported_addon, a wrong intent or strategy means invalid_acknowledgement. The fourth case
  // has both a wrong strategy and color_managed false and expects invalid_acknowledgement, so the
  // strategy must be judged before the colour.
  const Case cases[] = {
      {R"({"strategy":"_thumbnail_viewport_screenshot","color_managed":true})", "unsupported_addon"},
      {R"({"capture_intent":"legacy","strategy":"_thumbnail_viewport_screenshot","color_managed":true})",
       "invalid_acknowledgement"},
      {R"({"capture_intent":"current_view","color_managed":true})", "unsupported_addon"},
      {R"({"capture_intent":"current_view","strategy":"_thumbnail_offscreen_gpu","color_managed":false})",
       "invalid_acknowledgement"},
      {R"({"capture_intent":"current_view","strategy":"_thumbnail_viewport_screenshot"})", "unsupported_addon"},
      {R"({"capture_intent":"current_view","strategy":"_thumbnail_viewport_screenshot","color_managed":false})",
       "not_color_managed"},
  };
  for (const auto& c : cases) {
    auto checked = check_current_view_acknowledgement(parse_thumbnail_capture(Value::parse(c.answer)));
    ASSERT_FALSE(checked) << c.answer;
    EXPECT_EQ(checked.error(), std::string("current_view capture failed: ") + c.expected);
  }
}

TEST(FinalizeThumbnailCapture, FailuresAreClassifiedLoggedAndReportedSuccessesKept) {
  logging::ScopedRecordingSink reports;
  testing::LogLines log;
  // The fall-through report is sent once and then held back. Without this reset, an earlier test
  // in the same process could have used it up, and the count of one at the end would fail.
  reset_thumbnail_report_once();
  const fs::path shot = "/tmp/shot.png";
  struct Case {
    std::string message;
    bool current_view;
    std::string line;
  };
  // A current_view message keeps its reason if that reason is known; "something_else" becomes
  // transport_failed. In a legacy message the listed strategies are summarised one by one, so of
  // "_thumbnail_offscreen_gpu: flat; other: produced no file" the first part survives and the
  // unknown "other" is left out. When nothing survives, or the message has another form, a fixed
  // sentence takes its place.
  const Case cases[] = {
      {"current_view capture failed: screenshot_cancelled", true,
       "capture_intent=current_view failure=screenshot_cancelled detail=capture_intent=current_view "
       "failure=screenshot_cancelled"},
      {"current_view capture failed: something_else", true,
       "capture_intent=current_view failure=transport_failed detail=capture_intent=current_view failure=transport_failed"},
      {"scene thumbnail render failed: _thumbnail_offscreen_gpu: flat; other: produced no file", false,
       "capture_intent=legacy failure=legacy_capture_failed detail=strategies failed: _thumbnail_offscreen_gpu (flat)"},
      {"scene thumbnail render failed: other: x", false,
       "capture_intent=legacy failure=legacy_capture_failed detail=thumbnail command returned an error"},
      {"Connection closed by Blender before response", false,
       "capture_intent=legacy failure=legacy_capture_failed detail=thumbnail capture did not complete"},
  };
  for (const auto& c : cases) {
    const std::expected<ThumbnailCapture, std::string> outcome = std::unexpected(c.message);
    EXPECT_FALSE(finalize_thumbnail_capture(shot, outcome, "p", c.current_view));
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The last line is compared because the log keeps growing over the cases.
    EXPECT_EQ(lines.back(), "[checkpoints] thumbnail capture failed: " + c.line);
  }
  // Failures are not held back as repeats: five cases give five reports, though three of them
  // share the same failure name.
  EXPECT_EQ(reports_named(reports, "thumbnail_capture_failed").size(), 5u);

  // A capture that succeeded with its third choice of words to say: a winner, one skipped attempt
  // and no colour management. It is finalized twice below to tell what is repeated from what is
  // reported once.
  ThumbnailCapture fell;
  fell.strategy = "_thumbnail_render_opengl";
  fell.color_managed = false;
  fell.attempts = std::vector<CaptureAttempt>{{"_thumbnail_viewport_screenshot", "produced blank image"}};
  for (int i = 0; i < 2; ++i) {
    auto kept = finalize_thumbnail_capture(shot, fell, "p", false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->shot, shot);
  }
  EXPECT_EQ(log.count_starting("[checkpoints] thumbnail capture fell through: winner=_thumbnail_render_opengl; "
                               "skipped=_thumbnail_viewport_screenshot: produced blank image"),
            2);
  // Both rounds write the log line, but the second fall-through is not reported again. The missing
  // colour management has no such hold and is reported both times.
  EXPECT_EQ(reports_named(reports, "thumbnail_capture_fell_through").size(), 1u);
  EXPECT_EQ(reports_named(reports, "thumbnail_not_color_managed").size(), 2u);
}

// --- Bounded PNG encoding -------------------------------------------------------------------------

TEST(BoundedPngBuffer, ExactlyTheLimitFitsOneByteMoreIsRefusedAndLeavesTheBuffer) {
  BoundedPngBuffer buffer(10);
  const std::vector<std::uint8_t> six(6, 1), four(4, 2), one(1, 3);
  ASSERT_EQ(buffer.write(six), 6u);
  // 6 + 5 would make 11 bytes against a limit of 10. The write is refused as a whole: no part of
  // it is kept, so the size stays 6 and the next four bytes still fit exactly.
  auto over = buffer.write(std::vector<std::uint8_t>(5, 9));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "encoded PNG exceeds limit");
  EXPECT_EQ(buffer.size(), 6u);
  ASSERT_EQ(buffer.write(four), 4u);
  EXPECT_FALSE(buffer.write(one));
  EXPECT_EQ(buffer.size(), 10u);
}

TEST(EncodePng, AnEncodingOneByteOverTheLimitFailsAndTheLimitItselfFits) {
  auto image = decode_png(bytes_of(tests::fakes::make_test_png(64, 40, 3)));
  ASSERT_TRUE(image) << image.error();
  // A limit of 1 GiB is far beyond what a 64 by 40 image needs, so this run yields the natural
  // size of the encoding. The two limits below are set from it, which works because encoding the
  // same pixels again gives the same bytes.
  auto unlimited = encode_png(*image, std::size_t{1} << 30);
  ASSERT_TRUE(unlimited) << unlimited.error();
  const std::size_t size = unlimited->size();
  auto exact = encode_png(*image, size);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(*exact, *unlimited);
  // With size - 1 the last byte is the one that does not fit, and the whole encoding is given up
  // instead of returning a shortened file.
  auto over = encode_png(*image, size - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "encoded PNG exceeds limit");
  // The round trip keeps the pixels.
  auto back = decode_png(*exact);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, image->pixels);
}

TEST(DecodePng, RefusesWhatIsNotAPngAndSidesOutOfRangeBeforeAllocating) {
  EXPECT_FALSE(decode_png(bytes_of("not a png at all")));
  // The width of 40 exceeds the limit of 39 while the height of 20 does not, so one side out of
  // range is enough for a refusal.
  EXPECT_FALSE(decode_png(bytes_of(tests::fakes::make_test_png(40, 20)), 39));
  auto png = tests::fakes::make_test_png(4, 4);
  // The closing IEND chunk of a PNG takes 12 bytes, so removing 20 also takes the 4 checksum bytes
  // of the chunk before it and 4 bytes of that chunk's data.
  png.resize(png.size() - 20);  // cut inside the image data
  EXPECT_FALSE(decode_png(bytes_of(png)));
  // The longer side sets the scale: 1600 to 800 is one half, which takes the height from 400 to
  // 200 and keeps the proportions.
  auto fitted = fit_within(*decode_png(bytes_of(tests::fakes::make_test_png(1600, 400))), 800);
  EXPECT_EQ(fitted.width, 800u);
  EXPECT_EQ(fitted.height, 200u);
}

// --- Operations over the fake scene ---------------------------------------------------------------

TEST_F(SceneOverBridge, PlainThumbnailLandsInTheStagingFolderWithMaxSize800) {
  // Without a project id the file name carries "preview" in its place, as the name check below
  // shows.
  auto first = runtime.block_on(capture_scene_thumbnail(*connection, store_root, std::nullopt, false));
  ASSERT_TRUE(first.capture) << first.capture.error();
  EXPECT_EQ(first.shot.parent_path(), store_root / ".tmp");
  EXPECT_TRUE(first.shot.filename().string().starts_with("checkpoint_shot_preview_"));
  EXPECT_EQ(read_all(first.shot), tests::fakes::make_test_png(96, 64));
  EXPECT_EQ(first.capture->strategy, "_thumbnail_viewport_screenshot");
  auto second = runtime.block_on(capture_scene_thumbnail(*connection, store_root, std::string("p"), true));
  ASSERT_TRUE(second.capture) << second.capture.error();
  EXPECT_NE(first.shot, second.shot);
  const auto calls = scene->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The whole parameter object is compared, so this also proves that a plain capture sends no
  // capture_intent key. The current-view call below differs by that one key.
  EXPECT_EQ(calls[0].params, (FakeJson{{"filepath", first.shot.string()}, {"max_size", 800}}));
  EXPECT_EQ(calls[1].params,
            (FakeJson{{"filepath", second.shot.string()}, {"max_size", 800}, {"capture_intent", "current_view"}}));

  // Success without a file written.
  scene->set_thumbnail_png("");
  auto missing = runtime.block_on(capture_scene_thumbnail(*connection, store_root, std::string("p"), false));
  ASSERT_FALSE(missing.capture);
  EXPECT_EQ(missing.capture.error(), "Blender reported success but no thumbnail was written to " + missing.shot.string());
  auto missing_view = runtime.block_on(capture_scene_thumbnail(*connection, store_root, std::string("p"), true));
  EXPECT_EQ(missing_view.capture.error(), "current_view capture failed: screenshot_no_output");
}

TEST_F(SceneOverBridge, ReloadReadsRevertedAndTheMissingImageCount) {
  struct Case {
    FakeJson result;
    std::expected<std::optional<std::uint64_t>, std::string> expected;
  };
  // Only the boolean true counts as reverted; the text "true" and a missing key are failures. The
  // image count is extra information: when it is absent or negative the reload still succeeds,
  // with an empty count.
  const std::vector<Case> cases = {
      {{{"reverted", "true"}}, std::unexpected(std::string("restore_reload_failed"))},
      {{{"reverted", false}}, std::unexpected(std::string("restore_reload_failed"))},
      {FakeJson::object(), std::unexpected(std::string("restore_reload_failed"))},
      {{{"reverted", true}}, std::optional<std::uint64_t>{}},
      {{{"reverted", true}, {"missing_external_images", 3}}, std::optional<std::uint64_t>{3}},
      {{{"reverted", true}, {"missing_external_images", -3}}, std::optional<std::uint64_t>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    // The handler takes its own copy of the result, since the fake goes on holding it after this
    // round of the loop.
    fake.set_handler("revert_mainfile_if_project", [result = c.result](const FakeJson&) {
      return Fake::Action::reply({{"status", "success"}, {"result", result}});
    });
    EXPECT_EQ(runtime.block_on(reload_project_scene(*connection, user_file)), c.expected);
  }
  EXPECT_EQ(fake.commands().back()["params"], (FakeJson{{"expected_filepath", user_file.string()}}));
  // Taken before the two unusable paths, so that the unchanged count afterwards proves they were
  // refused without sending a command.
  const int sent = fake.count("revert_mainfile_if_project");
  EXPECT_EQ(runtime.block_on(reload_project_scene(*connection, "   ")).error(), "restore_project_unavailable");
  // The byte 0xff cannot occur in UTF-8, so this path cannot be put into a JSON command as text.
  EXPECT_EQ(runtime.block_on(reload_project_scene(*connection, std::string("\xff.blend"))).error(),
            "restore_project_unavailable");
  EXPECT_EQ(fake.count("revert_mainfile_if_project"), sent);
}

TEST_F(SceneOverBridge, EditsThenReloadBringBackTheUsersFile) {
  const std::string saved = read_all(user_file);
  // The scene starts out equal to the file on disk, which makes "saved" the state that the reload
  // has to bring back.
  ASSERT_EQ(scene->bytes(), saved);
  // The code holds two lines and each is one edit, hence the count of 2. The growth of exactly
  // 4096 bytes comes from the insert, so scatter changes content without changing the length.
  Value params = {{"code", "scatter 7\ninsert 100 4096"}};
  ASSERT_TRUE(runtime.block_on(checkpoint_bridge_call(*connection, std::string("execute_code"), std::move(params))));
  EXPECT_EQ(scene->edits(), 2);
  EXPECT_EQ(scene->bytes().size(), saved.size() + 4096);
  EXPECT_TRUE(scene->dirty());

  BridgeScenePort port(connection, runtime);
  auto reloaded = port.reload_project_file(user_file);
  ASSERT_TRUE(reloaded) << reloaded.error();
  // The outer value says that the reload worked; the inner one is a count that was really reported
  // as 0, which is not the same as an empty count.
  EXPECT_EQ(*reloaded, std::optional<std::uint64_t>{0});
  EXPECT_EQ(scene->bytes(), saved);
  EXPECT_FALSE(scene->dirty());
  // Another file is not reverted.
  EXPECT_EQ(port.reload_project_file(folder.path() / "other.blend").error(), "restore_reload_failed");

  // Save writes the edited scene to the user's file.
  ASSERT_TRUE(scene->apply_edit("byte 20 255"));
  ASSERT_TRUE(port.save());
  EXPECT_EQ(read_all(user_file), scene->bytes());
  // The offset lies far beyond the end of a scene of about 1 MiB, so the edit is refused; the next
  // one fails because its word is unknown.
  EXPECT_FALSE(scene->apply_edit("byte 99999999999 1"));
  EXPECT_FALSE(scene->apply_edit("explode"));

  // A recorded command replays through the port the way the agent's route sends it; Blender's
  // refusal comes back as its text.
  const int edits = scene->edits();
  Value replayed = {{"code", "insert 0 16"}};
  auto ran = port.run_command("execute_code", replayed);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(scene->edits(), edits + 1);
  Value refused = {{"code", "explode"}};
  auto failed = port.run_command("execute_code", refused);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(scene->edits(), edits + 1);
}

class FullSizeScene : public SceneOverBridge {
 protected:
  // 64ull << 20 is 67108864 bytes, 64 MiB; the capture test finds the same number as byte_count in
  // the scene graph.
  std::uint64_t scene_bytes() const override { return 64ull << 20; }
};

TEST_F(FullSizeScene, CaptureThroughThePortWritesTheStagedSceneGraphAndThumbnail) {
  BridgeScenePort port(connection, runtime);
  auto info = port.get_info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->filepath, user_file.string());
  EXPECT_EQ(info->blender_version, "4.2.3");
  // This edit makes the open scene differ from the file on disk. Without it, the last comparison
  // of file and scene could not show that the capture took the open scene and left the user's file
  // alone.
  ASSERT_TRUE(scene->apply_edit("scatter 3"));

  fs::create_directories(store_root / ".tmp");
  // One number goes into all three names, so the staged scene, picture and graph can be recognised
  // as belonging together.
  const auto number = next_capture_number();
  kestrine::engine::SceneCaptureRequest request{checkpoint_blend_tmp_path(store_root, "turn", number),
                                                checkpoint_shot_tmp_path(store_root, "turn", number),
                                                checkpoint_graph_tmp_path(store_root, "turn", number)};
  auto capture = port.capture(request);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->staged_blend, request.staged_blend);
  // The staged copy has to hold the scene with its unsaved edit, not the state of the user's file.
  EXPECT_EQ(read_all(capture->staged_blend), scene->bytes());
  ASSERT_TRUE(capture->scene_graph);
  EXPECT_EQ((*capture->scene_graph)["byte_count"], 64ull << 20);
  // The graph comes back checked, as a value; the file Blender wrote is gone.
  EXPECT_FALSE(fs::exists(*request.scene_graph));
  ASSERT_TRUE(capture->screenshot);
  auto thumbnail = decode_png(bytes_of(read_all(*capture->screenshot)));
  ASSERT_TRUE(thumbnail) << thumbnail.error();
  EXPECT_EQ(thumbnail->width, 96u);
  // The user's file is not touched by a capture.
  EXPECT_NE(read_all(user_file), scene->bytes());

  const auto sent = scene->calls().back();
  ASSERT_EQ(sent.type, "capture_checkpoint");
  EXPECT_EQ(sent.params["expected_filepath"], user_file.string());
  EXPECT_EQ(sent.params["expected_process_id"], 4242);
  // The key is sent with an explicit null and not left out.
  EXPECT_EQ(sent.params["managed_filepath"], nullptr);
  EXPECT_EQ(sent.params["current_view"], false);
}

// A turn's preview asks for the live view; the kept thumbnail comes back with what Blender said of it.
TEST_F(FullSizeScene, ACurrentViewCaptureCarriesTheThumbnailReport) {
  BridgeScenePort port(connection, runtime);
  ASSERT_TRUE(port.get_info());
  fs::create_directories(store_root / ".tmp");
  const auto number = next_capture_number();
  kestrine::engine::SceneCaptureRequest request{checkpoint_blend_tmp_path(store_root, "turn", number),
                                                checkpoint_shot_tmp_path(store_root, "turn", number),
                                                checkpoint_graph_tmp_path(store_root, "turn", number)};
  // The flag is false unless it is set, as the capture test above sees in the command it sent.
  request.current_view = true;
  auto capture = port.capture(request);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(scene->calls().back().params["current_view"], true);
  ASSERT_TRUE(capture->screenshot);
  ASSERT_TRUE(capture->thumbnail);
  EXPECT_EQ(capture->thumbnail->capture_intent, "current_view");
  EXPECT_EQ(capture->thumbnail->strategy, "_thumbnail_viewport_screenshot");
  EXPECT_EQ(capture->thumbnail->duration_ms, 12u);
}

TEST_F(SceneOverBridge, AThumbnailWhoseEncodingIsOneByteOverIsDroppedAndTheCaptureStands) {
  scene->set_thumbnail_png(tests::fakes::make_test_png(1000, 500, 9));  // larger than 800: scaled down
  // Repeats by hand what the port does to the picture: decode, scale from 1000 by 500 to 800 by
  // 400, encode. The resulting size is the exact limit at which the picture is still kept, and one
  // byte less must drop it.
  auto fitted = fit_within(*decode_png(bytes_of(tests::fakes::make_test_png(1000, 500, 9))), kThumbnailMaxSize);
  const std::size_t encoded = encode_png(fitted, std::size_t{1} << 30)->size();

  const std::pair<std::size_t, bool> limits[] = {{encoded, true}, {encoded - 1, false}};
  for (const auto& [limit, kept] : limits) {
    SCOPED_TRACE(limit);
    // The fixture's sink lives through both rounds; emptying it makes the count of one below
    // belong to this round alone.
    reports.sink().clear();
    // The limits are handed over on construction, so each round needs a port of its own.
    BridgeScenePort port(connection, runtime, ThumbnailLimits{kThumbnailMaxSize, limit, kEncodedPngLimit});
    fs::create_directories(store_root / ".tmp");
    const auto number = next_capture_number();
    kestrine::engine::SceneCaptureRequest request{checkpoint_blend_tmp_path(store_root, "turn", number),
                                                  checkpoint_shot_tmp_path(store_root, "turn", number), std::nullopt};
    auto capture = port.capture(request);
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_TRUE(fs::is_regular_file(capture->staged_blend));
    EXPECT_FALSE(capture->scene_graph);
    EXPECT_EQ(capture->screenshot.has_value(), kept);
    if (kept) {
      // The file at the shot path has the size of the new encoding, so the picture was rewritten
      // there in its scaled form.
      EXPECT_EQ(fs::file_size(*capture->screenshot), encoded);
      EXPECT_EQ(decode_png(bytes_of(read_all(*capture->screenshot)))->width, 800u);
    } else {
      // Dropping the picture also removes the file that Blender had written; the report below is
      // what remains to tell why there is none.
      EXPECT_FALSE(fs::exists(*request.screenshot));
      auto dropped = reports_named(reports, "thumbnail_encode_failed");
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(dropped[0].extras.at("detail"), "encoded PNG exceeds limit");
    }
    // No stray scene-graph file is left for the output that was not asked for.
    for (const auto& entry : fs::directory_iterator(store_root / ".tmp")) {
      EXPECT_EQ(entry.path().string().find(".unasked"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(SceneOverBridge, ACaptureOfAnotherOpenFileOrProcessIsRefused) {
  BridgeScenePort port(connection, runtime);
  // The port remembers the file named here. The switch to another file comes afterwards, so the
  // first capture still expects the old one.
  ASSERT_TRUE(port.get_info());
  scene->set_open_file(folder.path() / "other.blend");
  fs::create_directories(store_root / ".tmp");
  const auto number = next_capture_number();
  kestrine::engine::SceneCaptureRequest request{checkpoint_blend_tmp_path(store_root, "turn", number), std::nullopt,
                                                std::nullopt};
  auto capture = port.capture(request);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "snapshot_project_changed");
  EXPECT_EQ(port.last_capture_class(), DeliveryClass::other);

  // The next capture asks again which file is open and follows it.
  auto again = port.capture(request);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(scene->calls().back().params["expected_filepath"], (folder.path() / "other.blend").string());
}

TEST_F(SceneOverBridge, ACaptureThatCannotAskWhichFileIsOpenTakesTheClassOfThatStep) {
  // A loopback port nothing listens on any more.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  // The zeroed port number lets the system pick a free port when binding, and getsockname then
  // reads back which one it was. Once the socket is closed, a connection to that port finds no
  // listener.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // getsockname reads the size of the buffer from this variable and writes the used length back,
  // so it has to be set before the call.
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  blender::BlenderConnection gone = settings;
  gone.port = ntohs(address.sin_port);
  auto unreachable = std::make_shared<blender::SharedBlenderConnection>(false, gone);
  // Starts as "other" so that the check two lines below proves that the call has set a different
  // class. The class found by this direct call is then the one expected from the port, without
  // naming it here.
  DeliveryClass asked = DeliveryClass::other;
  ASSERT_FALSE(runtime.block_on(bridge_get_info(*unreachable, asked)));
  ASSERT_NE(asked, DeliveryClass::other);

  BridgeScenePort port(unreachable, runtime);
  fs::create_directories(store_root / ".tmp");
  const auto number = next_capture_number();
  kestrine::engine::SceneCaptureRequest request{checkpoint_blend_tmp_path(store_root, "turn", number), std::nullopt,
                                                std::nullopt};
  ASSERT_FALSE(port.capture(request));
  // The capture stops at the question of which file is open, and the class of that failed step is
  // passed on as the capture's own. The cause is the name of the same class.
  EXPECT_EQ(port.last_capture_class(), asked);
  EXPECT_EQ(port.last_capture_cause(), blender::delivery_class_name(asked));
}

TEST_F(SceneOverBridge, CaptureRepliesAreCheckedInOrderAndThumbnailOrGraphTroubleNeverFailsIt) {
  fs::create_directories(store_root / ".tmp");
  // The command that every case starts from. Its paths are fixed, so the files of one round have
  // to be cleared before the next.
  CheckpointCaptureCommand asked;
  asked.expected_filepath = user_file.string();
  asked.expected_process_id = 4242;
  asked.staged_path = store_root / ".tmp" / "s.blend";
  asked.scene_graph_path = store_root / ".tmp" / "g.json";
  asked.thumbnail_path = store_root / ".tmp" / "t.png";
  const std::string png = tests::fakes::make_test_png(8, 8);
  const FakeJson good_thumbnail = {{"strategy", "_thumbnail_offscreen_gpu"}, {"color_managed", true}};

  // A case is a change to a good reply, the files the fake writes and the outcome. "error" is the
  // failure of the whole capture; "graph_read" and "thumbnail_error" describe a capture that
  // succeeded with one part missing.
  struct Case {
    const char* name;
    FakeJson reply;  // merged over a good reply
    bool write_staged, write_graph, write_thumbnail, current_view;
    std::string graph_bytes;
    std::optional<std::string> error;   // the capture's
    bool graph_read;
    std::optional<std::string> thumbnail_error;
  };
  // A wrong file, process or staged scene fails the capture, while trouble with graph or picture
  // costs just that part. The paths in the reply count as well as the files: with "staged path
  // elsewhere" the file is written where it was asked for, yet the capture is refused. A separator
  // added at the end of the user's path still means the same file.
  const std::vector<Case> cases = {
      {"good", FakeJson::object(), true, true, true, false, R"({"objects":[]})", std::nullopt, true, std::nullopt},
      {"other file", {{"blend_filepath", "/x/other.blend"}}, true, true, true, false, "{}", "snapshot_project_changed",
       false, std::nullopt},
      {"same file, other separators", {{"blend_filepath", user_file.string() + "/"}}, true, true, true, false, "{}",
       std::nullopt, true, std::nullopt},
      {"no process id", {{"process_id", nullptr}}, true, true, true, false, "{}", "snapshot_project_changed", false,
       std::nullopt},
      {"other process", {{"process_id", 7}}, true, true, true, false, "{}", "snapshot_project_changed", false,
       std::nullopt},
      {"staged file missing", FakeJson::object(), false, true, true, false, "{}", "snapshot_staging_missing", false,
       std::nullopt},
      {"staged path elsewhere", {{"staged_path", "/x/s.blend"}}, true, true, true, false, "{}",
       "snapshot_staging_missing", false, std::nullopt},
      {"graph with error", FakeJson::object(), true, true, true, false, R"({"error":"no"})", std::nullopt, false,
       std::nullopt},
      {"graph not an object", FakeJson::object(), true, true, true, false, "[1]", std::nullopt, false, std::nullopt},
      {"graph elsewhere", {{"scene_graph_path", "/x/g.json"}}, true, true, true, false, "{}", std::nullopt, false,
       std::nullopt},
      {"thumbnail missing", {{"thumbnail", nullptr}}, true, true, true, false, "{}", std::nullopt, true,
       "thumbnail_capture_failed"},
      {"thumbnail error", {{"thumbnail", {{"error", "scene thumbnail render failed: x"}}}}, true, true, true, false,
       "{}", std::nullopt, true, "scene thumbnail render failed: x"},
      {"thumbnail file missing", FakeJson::object(), true, true, false, false, "{}", std::nullopt, true,
       "thumbnail_capture_failed"},
      {"current view without acknowledgement", FakeJson::object(), true, true, true, true, "{}", std::nullopt, true,
       "current_view capture failed: unsupported_addon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file from the round before would otherwise hide that this round writes none, and the cases
    // with a missing file would succeed.
    for (const auto& path : {asked.staged_path, asked.scene_graph_path, asked.thumbnail_path}) fs::remove(path);
    FakeJson reply = {{"blend_filepath", user_file.string()},
                      {"process_id", 4242},
                      {"staged_path", asked.staged_path.string()},
                      {"scene_graph_path", asked.scene_graph_path.string()},
                      {"thumbnail", good_thumbnail}};
    // A merge patch changes the named keys, removes those set to null and goes into nested
    // objects. The case "thumbnail error" therefore keeps the good strategy beside its error,
    // which shows that the error decides.
    reply.merge_patch(c.reply);
    if (c.reply.contains("process_id") && c.reply["process_id"].is_null()) reply.erase("process_id");
    if (c.reply.contains("thumbnail") && c.reply["thumbnail"].is_null()) reply.erase("thumbnail");
    // The files are written while the command is being answered. Each stream is a temporary that
    // closes at the end of its statement, so the content is complete before the reply goes out.
    fake.set_handler("capture_checkpoint", [&, reply](const FakeJson&) {
      if (c.write_staged) std::ofstream(asked.staged_path) << "BLENDER";
      if (c.write_graph) std::ofstream(asked.scene_graph_path) << c.graph_bytes;
      if (c.write_thumbnail) std::ofstream(asked.thumbnail_path, std::ios::binary) << png;
      return Fake::Action::reply({{"status", "success"}, {"result", reply}});
    });
    // The call takes the command by move, so each round hands over a copy and "asked" stays whole
    // for the paths used by the handler.
    CheckpointCaptureCommand command = asked;
    command.current_view = c.current_view;
    DeliveryClass delivery_class = DeliveryClass::other;
    auto captured = runtime.block_on(capture_checkpoint_via_bridge(*connection, std::move(command), delivery_class));
    if (c.error) {
      ASSERT_FALSE(captured);
      EXPECT_EQ(captured.error(), *c.error);
      // A failed capture has no graph or thumbnail to look at, so the remaining checks do not
      // apply.
      continue;
    }
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->scene_graph.has_value(), c.graph_read);
    if (c.thumbnail_error) {
      ASSERT_FALSE(captured->thumbnail);
      EXPECT_EQ(captured->thumbnail.error(), *c.thumbnail_error);
    } else {
      ASSERT_TRUE(captured->thumbnail) << captured->thumbnail.error();
      EXPECT_EQ(captured->thumbnail->strategy, "_thumbnail_offscreen_gpu");
    }
  }
}

TEST(ReadCapturedSceneGraph, AGraphOfExactlyTheLimitIsReadOneByteMoreIsRefused) {
  TempFolder folder;
  const fs::path graph = folder.path() / "g.json";
  // The text is 6 + 100 + 2 = 108 bytes long and valid JSON, so the size alone decides: a limit of
  // 108 reads it, 107 refuses it.
  const std::string body = R"({"a":")" + std::string(100, 'x') + R"("})";
  std::ofstream(graph) << body;
  const Value reported = graph.string();
  EXPECT_TRUE(read_captured_scene_graph(graph, reported, body.size()));
  EXPECT_FALSE(read_captured_scene_graph(graph, reported, body.size() - 1));
  // The path that Blender reported must be text naming the graph; the number 7 is refused although
  // the file and the limit are fine.
  EXPECT_FALSE(read_captured_scene_graph(graph, Value(7), body.size()));
}

TEST(BoundThumbnailPng, ALinkAtTheShotIsNotFollowedAndItsTargetStaysUntouched) {
  TempFolder folder;
  const fs::path target = folder.path() / "elsewhere.png";
  // Wider than 800 on purpose: if the link were followed, the picture would be scaled and the
  // target's bytes would change, which the comparison below would show.
  const std::string png = tests::fakes::make_test_png(1200, 30);
  {
    // The inner block closes the stream, so the whole picture is on disk before the link to it is
    // used.
    std::ofstream out(target, std::ios::binary);
    out << png;
  }
  const fs::path shot = folder.path() / "shot.png";
  fs::create_symlink(target, shot);
  EXPECT_EQ(bound_thumbnail_png(shot).error(), "thumbnail is not a regular file");
  EXPECT_EQ(read_all(target), png);

  // The same bytes as a plain file are scaled to the thumbnail size in place.
  fs::remove(shot);
  fs::copy_file(target, shot);
  ASSERT_TRUE(bound_thumbnail_png(shot));
  auto fitted = decode_png(bytes_of(read_all(shot)));
  ASSERT_TRUE(fitted);
  // 1200 to 800 is a factor of two thirds, which takes the height from 30 to 20.
  EXPECT_EQ(fitted->width, 800u);
  EXPECT_EQ(fitted->height, 20u);
  EXPECT_EQ(read_all(target), png);
}

// The comparison works on the text alone, as these paths need not exist. A separator at the end is
// ignored, but case, the leading separator and the number of components count, so a folder is not
// the same as a path below it.
TEST(SamePathText, ComparesComponentsWithEitherSeparator) {
  EXPECT_TRUE(same_path_text("/a/b/c.blend", "/a/b/c.blend"));
  EXPECT_TRUE(same_path_text("/a/b/", "/a/b"));
  EXPECT_TRUE(same_path_text("C:\\a\\b.blend", "C:/a/b.blend"));
  EXPECT_FALSE(same_path_text("/a/B.blend", "/a/b.blend"));
  EXPECT_FALSE(same_path_text("/a/b", "a/b"));
  EXPECT_FALSE(same_path_text("/a/b", "/a/b/c"));
}

TEST(CaptureNumbers, TwoInOneMillisecondDifferAndNameTheStagedFiles) {
  const auto a = next_capture_number();
  const auto b = next_capture_number();
  EXPECT_NE(a, b);
  // The upper 64 bits may stay equal or grow but must not go back, so a later number does not sort
  // before an earlier one on that half.
  EXPECT_EQ(static_cast<std::uint64_t>(b >> 64) >= static_cast<std::uint64_t>(a >> 64), true);
  // 2^64 is 18446744073709551616, and 5 more ends in 621. A conversion that cut the number to 64
  // bits would print "5".
  EXPECT_EQ(capture_number_text((static_cast<unsigned __int128>(1) << 64) + 5), "18446744073709551621");
  EXPECT_EQ(checkpoint_shot_tmp_path("/r", "p", 7), fs::path("/r/.tmp/checkpoint_shot_p_7.png"));
  EXPECT_EQ(checkpoint_graph_tmp_path("/r", "p", 7), fs::path("/r/.tmp/checkpoint_graph_p_7.json"));
}

}  // namespace
}  // namespace vellumo::core::checkpoints::bridge
