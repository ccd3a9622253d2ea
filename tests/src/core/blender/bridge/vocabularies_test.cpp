#include "src/core/blender/bridge/vocabularies.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vellumo::core::blender {
namespace {

TEST(Vocabularies, TextsAndCaptureCodes) {
  EXPECT_EQ(as_str(VideoJobState::expired), "expired");
  EXPECT_EQ(as_str(VideoJobState::submitting), "submitting");
  EXPECT_EQ(capture_failure_code("current_view capture failed: not_color_managed", true),
            CaptureFailureCode::not_color_managed);
  EXPECT_EQ(capture_failure_code("current_view capture failed: ambiguous_viewport", true),
            CaptureFailureCode::ambiguous_viewport);
  EXPECT_EQ(capture_failure_code("current_view capture failed: transport_failed", true),
            CaptureFailureCode::transport_failed);
  EXPECT_EQ(capture_failure_code("current_view capture failed: other", true), CaptureFailureCode::transport_failed);
  EXPECT_EQ(capture_failure_code("boom", true), CaptureFailureCode::transport_failed);
  EXPECT_EQ(capture_failure_code("current_view capture failed: not_color_managed", false),
            CaptureFailureCode::legacy_capture_failed);
  EXPECT_EQ(as_str(CaptureFailureCode::legacy_capture_failed), "legacy_capture_failed");
}

TEST(Vocabularies, AbsolutePaths) {
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  const std::string cwd = buffer;
  EXPECT_EQ(absolute_from_current_dir("/a/../b").string(), "/a/../b");
  EXPECT_EQ(absolute_from_current_dir("x/./y").string(), cwd + "/x/./y");
  EXPECT_EQ(absolute_from_current_dir("").string(), cwd + "/");
  EXPECT_EQ(absolute_from_current_dir("dir/").string(), cwd + "/dir/");
}

}  // namespace
}  // namespace vellumo::core::blender
