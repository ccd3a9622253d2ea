// The scene preview: the staged PNG's limits and checks, and the publication's diagnostics (one
// line per preview with ids only as hashes, one failure report per run, the callback only for a
// ready preview).
#include "src/core/checkpoints/commands/scene_preview.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>

#include "src/core/logging/handled_report.h"

namespace vellumo::core::checkpoints {
namespace {

namespace fs = std::filesystem;

// The length is given explicitly and is what the size cases below subtract from the limit.
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// Swaps spdlog's process-wide default logger for one that writes into a string, and puts the
// former one back when it goes out of scope. It must therefore be constructed before the code
// whose lines a test reads.
class CapturedLog {
 public:
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("preview", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    // A new spdlog logger starts at info and would drop lines of a lower level.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // Runs before the members are destroyed, so the default logger no longer points at a sink that
  // writes to out_ when that stream goes away.
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

class ScenePreviewFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder = fs::temp_directory_path() / ("scene-preview-" + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned. Binary mode keeps the signature's line-end bytes as they are, and a second
    // write under the same name replaces the first.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path folder;
};

TEST_F(ScenePreviewFiles, ThePngReadKeepsItsLimitsAndChecksTheSignature) {
  // The signature's 8 bytes plus limit - 8 give exactly the limit, and plus limit - 7 one byte
  // more. The far larger file holds limit + 1008 bytes yet reports limit + 1, which shows that the
  // reader counts what it read and not the file's size.
  const struct {
    const char* what;
    std::string bytes;
    const char* code;  // empty: accepted
    // Expected in the result when the file is accepted and in the error when it is refused.
    std::uint64_t count;
  } cases[] = {
      {"exactly the limit", kSignature + std::string(kPreviewPngLimit - 8, 'x'), "", kPreviewPngLimit},
      {"one byte over", kSignature + std::string(kPreviewPngLimit - 7, 'x'), "too_large", kPreviewPngLimit + 1},
      {"far over, read stops past the limit", kSignature + std::string(kPreviewPngLimit + 1000, 'x'), "too_large",
       kPreviewPngLimit + 1},
      {"seven bytes", kSignature.substr(0, 7), "invalid_png", 7},
      {"not a png", "GIF89a-and-more", "invalid_png", 15},
  };
  for (const auto& c : cases) {
    const auto read = read_png_data_url(write("shot.png", c.bytes));
    if (*c.code == '\0') {
      ASSERT_TRUE(read) << c.what;
      EXPECT_EQ(read->byte_count, c.count) << c.what;
      EXPECT_EQ(read->image_hash.size(), 16u);
      // rfind from position 0 tests for a prefix without searching the long URL. The 16 base64
      // characters after the comma encode 12 bytes: the signature and the first four 'x'.
      EXPECT_EQ(read->data_url.rfind("data:image/png;base64,iVBORw0KGgp4eHh4", 0), 0u) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().code, c.code) << c.what;
      EXPECT_EQ(read.error().byte_count, c.count) << c.what;
    }
  }
  const auto missing = read_png_data_url(folder / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "open_failed");
  // The byte count is optional: a file that could not be opened has none, which is different from
  // a count of 0.
  EXPECT_FALSE(missing.error().byte_count);
  // The image hash is the file's SHA-256, cut to 16 digits ("abc" after the signature).
  EXPECT_EQ(read_png_data_url(write("a.png", kSignature + "abc"))->image_hash,
            read_png_data_url(write("b.png", kSignature + "abc"))->image_hash);
  // An id hash is the first 32 hex digits of the SHA-256, twice as long as an image hash.
  EXPECT_EQ(id_hash("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(PublishScenePreview, AReadyPreviewLogsItsDiagnosticsAndGoesToTheCallbackOnly) {
  CapturedLog log;
  logging::ScopedRecordingSink sink;
  ScenePreviewReady ready;
  // "AAAA" decodes to three bytes while the count says 4, so the byte_count=4 expected in the log
  // can only come from this field.
  ready.image = PngDataUrl{"data:image/png;base64,AAAA", "0011223344556677", 4};
  ready.capture_intent = "current_view";
  ready.strategy = "_thumbnail_viewport_screenshot";
  // A provenance outside the known values must not reach the log as given; the line below expects
  // "unknown" in its place.
  ready.selection_provenance = "made_up";
  ready.shading_mode = "solid";
  ready.width = 800;
  const ScenePreviewIds ids{id_hash("turn-1"), id_hash("chat-1")};
  std::atomic<bool> reported{false};
  std::vector<std::string> delivered;
  publish_scene_preview(ready, 31, ids, [&](std::string url) { delivered.push_back(std::move(url)); }, reported);
  // Comparing the whole list also proves that the callback ran exactly once.
  ASSERT_EQ(delivered, std::vector<std::string>{"data:image/png;base64,AAAA"});
  // One search for the whole run of fields pins their order as well as their values. Height and
  // capture duration were never set and appear as 0, and the view hash as "unknown".
  EXPECT_NE(log.text().find("[checkpoints] diagnostic_schema=scene_preview_v1 scene preview ready: turn_id_hash=" +
                            ids.turn_id_hash + " chat_id_hash=" + ids.chat_id_hash +
                            " image_hash=0011223344556677 capture_intent=current_view "
                            "strategy=_thumbnail_viewport_screenshot selection_provenance=unknown shading_mode=solid "
                            "width=800 height=0 capture_duration_ms=0 byte_count=4 duration_ms=31 view_hash=unknown"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("turn-1"), std::string::npos);
  ASSERT_EQ(sink.sink().breadcrumbs().size(), 1u);
  EXPECT_EQ(sink.sink().breadcrumbs()[0].message, "scene preview ready");

  // Without a callback nothing is delivered, the line and the breadcrumb stay.
  ready.capture_intent.reset();
  publish_scene_preview(ready, 5, ids, {}, reported);
  // "legacy" stands in the line for a capture intent that is absent.
  EXPECT_NE(log.text().find("capture_intent=legacy"), std::string::npos);
  EXPECT_EQ(sink.sink().breadcrumbs().size(), 2u);
  EXPECT_TRUE(sink.events().empty());
}

TEST(PublishScenePreview, FailedPreviewsAreLoggedEachTimeAndReportedOnce) {
  CapturedLog log;
  logging::ScopedRecordingSink sink;
  const ScenePreviewIds ids{id_hash(""), id_hash("chat")};
  // The caller owns this flag and hands the same one to both calls. The first failure sets it and
  // the second finds it set, which is what limits the reports to one.
  std::atomic<bool> reported{false};
  int delivered = 0;
  auto callback = [&](std::string) { ++delivered; };
  publish_scene_preview(ScenePreviewFailed{"read", "too_large", 8388609}, 40, ids, callback, reported);
  publish_scene_preview(ScenePreviewFailed{"capture", "snapshot_thumbnail_failed", std::nullopt}, 7, ids, callback,
                        reported);
  EXPECT_EQ(delivered, 0);
  EXPECT_NE(log.text().find("scene preview failed: turn_id_hash=" + ids.turn_id_hash + " chat_id_hash=" +
                            ids.chat_id_hash + " stage=read reason=too_large byte_count=8388609 duration_ms=40"),
            std::string::npos);
  // A failure without a byte count is logged with 0, so the line keeps the same fields. The second
  // failure still gets its line although it is not reported.
  EXPECT_NE(log.text().find("stage=capture reason=snapshot_thumbnail_failed byte_count=0 duration_ms=7"),
            std::string::npos);
  const auto events = sink.events();
  // Two failures leave one event, and the stage and reason checked below show that it describes
  // the first.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].area, "scene_preview");
  EXPECT_EQ(events[0].failure, "preview_capture_failed");
  EXPECT_FALSE(events[0].keep_context);
  EXPECT_EQ(events[0].tags.at("diagnostic_schema"), "scene_preview_v1");
  EXPECT_EQ(events[0].tags.at("failure_stage"), "read");
  EXPECT_EQ(events[0].tags.at("reason"), "too_large");
  // The id hash travels in the extras, apart from the stage and reason, which are tags.
  EXPECT_EQ(events[0].extras.at("turn_id_hash"), ids.turn_id_hash);
  EXPECT_TRUE(reported.load());
}

}  // namespace
}  // namespace vellumo::core::checkpoints
