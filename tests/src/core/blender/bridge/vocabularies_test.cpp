/*
 * Pins what the bridge vocabulary functions answer for literal inputs: enum texts, the code picked
 * from a capture failure message, paths joined to the working directory, and the two diagnostic
 * rows drawn from a loopback probe's outcome. Expected strings are mostly compared whole, so a
 * reworded detail fails here. The path test takes its expected prefix from getcwd, so it does not
 * depend on where the tests are started.
 */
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
  // A reason that is no known code, or a text without the prefix, falls back to transport_failed.
  EXPECT_EQ(capture_failure_code("current_view capture failed: other", true), CaptureFailureCode::transport_failed);
  EXPECT_EQ(capture_failure_code("boom", true), CaptureFailureCode::transport_failed);
  // With the flag false, the same message that gave not_color_managed above gives the legacy code.
  EXPECT_EQ(capture_failure_code("current_view capture failed: not_color_managed", false),
            CaptureFailureCode::legacy_capture_failed);
  EXPECT_EQ(as_str(CaptureFailureCode::legacy_capture_failed), "legacy_capture_failed");
}

TEST(Vocabularies, AbsolutePaths) {
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  const std::string cwd = buffer;
  // Joining is purely textual: dot segments stay as written, and an absolute path comes back
  // unchanged.
  EXPECT_EQ(absolute_from_current_dir("/a/../b").string(), "/a/../b");
  EXPECT_EQ(absolute_from_current_dir("x/./y").string(), cwd + "/x/./y");
  EXPECT_EQ(absolute_from_current_dir("").string(), cwd + "/");
  EXPECT_EQ(absolute_from_current_dir("dir/").string(), cwd + "/dir/");
}

}  // namespace
}  // namespace vellumo::core::blender

#include "src/core/blender/bridge/diagnostic_rows.h"
#include "src/core/records/records.h"

namespace vellumo::core::blender {
namespace {

TEST(DiagnosticRows, ByOutcome) {
  using Kind = LoopbackProbeOutcome::Kind;
  auto refused = bridge_diagnostic_rows({Kind::refused}, "127.0.0.1:9875");
  ASSERT_EQ(refused.size(), 2u);
  // A refusal proves that loopback answers, so the firewall row passes while the connection row
  // fails.
  EXPECT_EQ(::vellumo::core::records::to_compact(refused[1]),
            R"json({"id":"firewall","label":"Localhost port is not blocked","status":"pass","detail":"Loopback to 127.0.0.1:9875 reachable (connection refused, not filtered)","remedy":null})json");
  EXPECT_EQ(refused[0].status, records::DiagnosticStatus::fail);
  auto timed = bridge_diagnostic_rows({Kind::timed_out}, "127.0.0.2:1");
  EXPECT_EQ(timed[1].status, records::DiagnosticStatus::warn);
  EXPECT_NE(timed[1].remedy->find("127.0.0.1:9875"), std::string::npos);
  auto other = bridge_diagnostic_rows({Kind::other_error, common::OsErrorKind::host_unreachable}, "h:1");
  EXPECT_EQ(other[0].detail, "Connect to h:1 failed: host unreachable");
  EXPECT_EQ(other[1].detail, "Loopback probe returned host unreachable");
  EXPECT_EQ(bridge_diagnostic_rows({Kind::connected}, "a:1")[0].detail, "Connected to a:1");
}

}  // namespace
}  // namespace vellumo::core::blender
