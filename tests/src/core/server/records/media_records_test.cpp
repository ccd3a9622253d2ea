/*
 * Pins how the media records pass through JSON: requests and service answers are read from text,
 * views and failures are built and written out. `read_text` gives the record or an error, while
 * `error_text` turns the outcome into one string, which is `<read>` when reading succeeds. The
 * error cases compare whole messages, so a change in wording, field order or reported column shows
 * up here.
 */
#include "src/core/server/records/media_records.h"

#include <gtest/gtest.h>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::server::records {
namespace {

using layer::read_text;
using layer::to_compact;
using namespace layer::testing;

TEST(MediaRecords, ImageRequest) {
  // An explicit null for `model` reads the same as leaving it out, and the other optional fields
  // may be missing.
  auto request = read_text<MediaImageRequest>(
      R"({"prompt":"a cat","output_dir":"/w","source_images":["a.png"],"model":null})");
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->output_dir.value, "/w");
  EXPECT_FALSE(request->model);
  // An unknown key is refused as soon as it is read: column 38 is the closing quote of `"size"`,
  // before its value.
  EXPECT_EQ(error_text<MediaImageRequest>(R"({"prompt":"p","output_dir":"/w","size":1})"),
            "unknown field `size`, expected one of `prompt`, `output_dir`, `source_image`, `source_images`, "
            "`exclude_source_sha256`, `model`, `resolution`, `aspect_ratio`, `quality` at line 1 column 38");
  // A missing field can only be noticed when the object ends, so column 14 is the closing brace.
  EXPECT_EQ(error_text<MediaImageRequest>(R"({"prompt":"p"})"), "missing field `output_dir` at line 1 column 14");
  EXPECT_EQ(error_text<MediaImageRequest>(R"({"prompt":"p","output_dir":3})"),
            "invalid type: integer `3`, expected path string at line 1 column 28");
  // The positional form must fill all 9 places; optional fields are not filled in for a short
  // array.
  EXPECT_EQ(error_text<MediaImageRequest>(R"(["p","/w"])"),
            "invalid length 2, expected struct MediaImageRequest with 9 elements at line 1 column 10");
}

TEST(MediaRecords, VideoSubmitRequest) {
  auto request = read_text<MediaVideoSubmitRequest>(R"({"prompt":"p","output_dir":"/w","duration_seconds":null})");
  ASSERT_TRUE(request) << request.error().text();
  // A left-out `model` becomes an empty string, yet an explicit null is refused in the table
  // below, unlike `duration_seconds`, which takes null.
  EXPECT_EQ(request->model, "");
  EXPECT_FALSE(request->duration_seconds);
  struct Case {
    std::string extra;
    std::string expected;
  };
  // The base ends in a comma and is 32 characters long, so each extra must supply the last member
  // and the closing brace. Columns count on from there: `"model":null` fills 33 to 44.
  const std::string base = R"({"prompt":"p","output_dir":"/w",)";
  for (const Case& c : std::vector<Case>{
           {R"("model":null})", "invalid type: null, expected a string at line 1 column 44"},
           {R"("seed":4294967295})", "<read>"},
           {R"("seed":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
           {R"("seed":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 41"},
           {R"("seed":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 42"},
           {R"("generate_audio":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 55"},
           {R"("generate_audio":true})", "<read>"},
           {R"("extra":1})", "unknown field `extra`, expected one of `prompt`, `model`, `output_dir`, "
                              "`duration_seconds`, `reference_images`, `reference_video`, `first_frame`, "
                              "`last_frame`, `resolution`, `aspect_ratio`, `generate_audio`, `human_faces`, `seed` "
                              "at line 1 column 39"},
       }) {
    // `<read>` marks the cases that must be accepted, such as 4294967295, the largest u32; one
    // more is refused as a value, and 1.0 as a type.
    EXPECT_EQ(error_text<MediaVideoSubmitRequest>(base + c.extra), c.expected) << c.extra;
  }
  EXPECT_EQ(error_text<MediaVideoSubmitRequest>(R"({"output_dir":"/w"})"),
            "missing field `prompt` at line 1 column 19");
  EXPECT_EQ(error_text<MediaVideoSubmitRequest>(R"(["p","m","/w"])"),
            "invalid length 3, expected struct MediaVideoSubmitRequest with 13 elements at line 1 column 14");
}

TEST(MediaRecords, VideoStatusRequest) {
  auto positional = read_text<MediaVideoStatusRequest>(R"(["job-1","/w"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->job_id, "job-1");
  EXPECT_EQ(positional->output_dir.value, "/w");
  EXPECT_EQ(error_text<MediaVideoStatusRequest>(R"({"job_id":"j"})"),
            "missing field `output_dir` at line 1 column 14");
  // Two elements complete this record, so the surplus is reported where the third begins, at
  // column 11, and not as a wrong length.
  EXPECT_EQ(error_text<MediaVideoStatusRequest>(R"(["j","/w","x"])"), "trailing characters at line 1 column 11");
}

TEST(MediaRecords, ServicesAnswers) {
  auto video = read_text<ApiMediaVideoResponse>(
      R"({"job_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","status":"queued"})");
  ASSERT_TRUE(video) << video.error().text();
  // Upper-case input is accepted and printed in lower case.
  EXPECT_EQ(video->job_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_FALSE(video->created_at);
  // The plain, braced and `urn:uuid:` spellings all give the same value as the hyphenated one.
  EXPECT_EQ(Uuid::parse("67e5504410b1426f9247bb680e5fe0c8"), video->job_id);
  EXPECT_EQ(Uuid::parse("{67e55044-10b1-426f-9247-bb680e5fe0c8}"), video->job_id);
  EXPECT_EQ(Uuid::parse("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"), video->job_id);
  // Two positions appear in the message: `at 1` counts characters within the UUID text, and the
  // column counts within the JSON.
  EXPECT_EQ(error_text<ApiMediaVideoResponse>(R"({"job_id":"job-1","status":"queued"})"),
            "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
            "[0-9a-fA-F-], found `j` at 1 at line 1 column 17");
  EXPECT_EQ(error_text<ApiMediaVideoResponse>(R"({"job_id":"abc","status":"queued"})"),
            "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 column 15");
  EXPECT_EQ(error_text<ApiMediaVideoResponse>(R"({"job_id":5,"status":"queued"})"),
            "invalid type: integer `5`, expected a UUID string at line 1 column 11");
  auto image = read_text<ApiMediaImageResponse>(R"({"image_base64":"AA==","mime_type":"image/png"})");
  ASSERT_TRUE(image);
  EXPECT_EQ(error_text<ApiMediaImageResponse>(R"({"image_base64":"AA=="})"),
            "missing field `mime_type` at line 1 column 23");
  auto upstream = read_upstream_error(R"({"error_code":"quota_exceeded","message":"No credits"})");
  ASSERT_TRUE(upstream);
  EXPECT_EQ(upstream->error_code, "quota_exceeded");
  // A body that is not JSON gives an empty result, so a caller must be ready for an upstream
  // failure without a code.
  EXPECT_FALSE(read_upstream_error("<html>bad gateway</html>"));
  EXPECT_FALSE(read_upstream_error(R"({"error_code":5})"));
}

TEST(MediaRecords, Writers) {
  // Empty optionals are left out of the output and not written as null.
  EXPECT_EQ(to_compact(VideoJobStatusView{"j", "running", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
            R"({"jobId":"j","status":"running"})");
  EXPECT_EQ(to_compact(VideoJobStatusView{"j", "succeeded", "t", std::nullopt, "v.mp4", PathString{"/w/v.mp4"}}),
            R"({"jobId":"j","status":"succeeded","createdAt":"t","file":"v.mp4","path":"/w/v.mp4"})");
  EXPECT_EQ(to_compact(VideoJobStatusError{"video_job_not_found", 404}),
            R"({"code":"video_job_not_found","httpStatus":404})");
  // The argument is the upstream's own status: it stays 200 in the failure while the answer's
  // status is 413.
  const MediaFailure failure = video_too_large_failure(200);
  EXPECT_EQ(failure.status, 413);
  EXPECT_EQ(failure.code, "generated_video_too_large");
  EXPECT_EQ(failure.message, "The generated video is too large to save.");
  EXPECT_EQ(failure.reason, "content_too_large");
  EXPECT_EQ(failure.upstream_status, 200);
}

}  // namespace
}  // namespace vellumo::core::server::records
