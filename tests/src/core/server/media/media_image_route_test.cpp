// The image route against a fake media API: a JPEG answer saved as a PNG with its digest, the
// source pictures, and the refusals with their reports.
#include "src/core/server/media/media_image_route.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "common/async/runtime.h"
#include "common/base64/base64.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/media/generated_image.h"
#include "src/core/server/screenshot_transport.h"
#include "tests/fakes/http_server/fake_http_server.h"

namespace vellumo::core::server::media {
namespace {

using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;
using Json = nlohmann::json;

// Width is widened before the multiplication so that the size is not computed in 32 bits. The
// bytes step by 7 and wrap at 256, which gives a picture that is not one flat colour. The result
// is dereferenced unchecked, so the sizes passed must be ones the encoder takes.
std::string make_jpeg(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
  return *core::server::detail::encode_jpeg(rgb.data(), width, height, 90);
}

// Reads in binary so that the digest is taken over the exact bytes; a file that can't be opened
// gives an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The type is passed apart from the bytes, so a test can label a JPEG as PNG or WebP.
FakeResponse image_answer(const std::string& bytes, std::string mime) {
  FakeResponse response;
  response.headers["Content-Type"] = "application/json";
  response.body = Json({{"image_base64", common::base64_encode(bytes)}, {"mime_type", mime}}).dump();
  return response;
}

// The route is given the threads folder and not the workspaces root, so `sdk-workspaces` has to
// lie beside `threads` for it to find `chat`.
class MediaImageRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    base = fs::temp_directory_path() / ("vellumo-image-route-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(seed()));
    root = base / "sdk-workspaces";
    fs::create_directories(root / "chat");
    fs::create_directories(base / "threads");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  std::shared_ptr<const MediaVideoSettings> settings(const FakeHttpServer& server) {
    auto made = std::make_shared<MediaVideoSettings>();
    made->threads_folder = base / "threads";
    made->session_token = [] { return std::optional<std::string>("session-token"); };
    made->services_base_url = server.base_url();
    made->client = client;
    return made;
  }
  // Blocks until the route has answered, so the saved files and the server's recorded requests can
  // be checked straight afterwards.
  Response generate(const FakeHttpServer& server, const Json& body) {
    return runtime.block_on(handle_media_image(settings(server), body.dump(), std::nullopt));
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "chat")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string chat() const { return (root / "chat").string(); }

  // Declared before `client`, whose initialiser takes its executor; the reverse order of
  // destruction also ends the client first.
  common::async::Runtime runtime{2, "image-route-test"};
  std::shared_ptr<utils::http_client::HttpClient> client = utils::http_client::HttpClient::create(runtime.executor());
  fs::path base, root;
};

// The fake answers with a JPEG, so the PNG signature on disk proves a conversion, and the digest
// must be that of the converted file, not of the bytes received.
TEST_F(MediaImageRoute, AJpegAnswerIsSavedAsPngWithTheDigestOfTheSavedFile) {
  const std::string jpeg = make_jpeg(64, 48);
  FakeHttpServer server([&](const FakeRequest&) { return image_answer(jpeg, "image/jpeg"); });
  auto response = generate(server, {{"prompt", "a red fox"}, {"output_dir", chat()}, {"quality", "high"}});
  ASSERT_EQ(response.status, 200u) << response.body;
  auto body = Json::parse(response.body);
  const std::string file = body.at("file");
  EXPECT_TRUE(file.starts_with("generated-") && file.ends_with(".png")) << file;
  EXPECT_EQ(entries(), std::vector<std::string>{file});  // no temporary left
  const std::string saved = file_bytes(root / "chat" / file);
  EXPECT_EQ(saved.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(body.at("sha256"), sha256_hex(saved));
  EXPECT_TRUE(std::string(body.at("image_data_url")).starts_with("data:image/"));
  auto sent = Json::parse(server.requests().at(0).body);
  // Equality of the whole object also shows that `output_dir` is not sent on to the media API.
  EXPECT_EQ(sent, Json({{"prompt", "a red fox"}, {"quality", "high"}}));
}

TEST_F(MediaImageRoute, SourcePicturesAreSentByKindAndCount) {
  const std::string jpeg = make_jpeg(8, 8);
  // A bare PNG signature followed by text can't be decoded, yet it is accepted as a source: it
  // goes by its leading bytes and is sent unchanged.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += "rest";
  std::ofstream(root / "chat" / "a.png", std::ios::binary) << png;
  std::ofstream(root / "chat" / "b.jpg", std::ios::binary) << jpeg;
  FakeHttpServer server([&](const FakeRequest&) { return image_answer(jpeg, "image/jpeg"); });
  struct Case {
    Json extra;
    std::string member;
    std::size_t count;
  };
  // A single PNG travels alone in `source_image`; a JPEG, or more than one picture, goes into the
  // list. The last row counts 1 + 2 = 3, so a.png given twice is sent twice.
  const Case cases[] = {
      {{{"source_image", "a.png"}}, "source_image", 1},
      {{{"source_image", "b.jpg"}}, "source_images_base64", 1},
      {{{"source_image", "a.png"}, {"source_images", {"b.jpg", "a.png"}}}, "source_images_base64", 3},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    Json request = {{"prompt", "p"}, {"output_dir", chat()}};
    request.update(c.extra);
    auto response = generate(server, request);
    ASSERT_EQ(response.status, 200u) << response.body;
    // One server collects the requests of all rows, so `seen` picks the one that this row caused.
    auto sent = Json::parse(server.requests().at(seen++).body);
    ASSERT_TRUE(sent.contains(c.member)) << sent.dump().substr(0, 200);
    if (c.member == "source_image") {
      EXPECT_EQ(sent.at("source_image"), common::base64_encode(png));
    } else {
      EXPECT_EQ(sent.at(c.member).size(), c.count);
    }
  }
}

TEST_F(MediaImageRoute, RefusalsAnswerTheirCodesAndReportAllButTwo) {
  const std::string jpeg = make_jpeg(8, 8);
  std::ofstream(root / "chat" / "a.jpg", std::ios::binary) << jpeg;
  std::ofstream(root / "chat" / "text.png") << "not a picture";
  fs::create_directory_symlink(root / "chat", root / "link");
  std::string digest = sha256_hex(jpeg);
  // The file's digest is given in upper case, so the "excluded" row also shows that the comparison
  // ignores case.
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  struct Case {
    std::string label;
    Json request;
    FakeResponse answer;
    unsigned status;
    std::string code;
    bool reported;
  };
  const Json plain = {{"prompt", "p"}, {"output_dir", chat()}};
  // Works on a copy of `plain`, so members added for one row don't reach the next.
  auto with = [&](Json extra) {
    Json request = plain;
    request.update(extra);
    return request;
  };
  // The API's code for this refusal is translated: `email_confirmation_required` comes back as
  // `email_verification_required`, while the throttled code below keeps its name.
  FakeResponse email;
  email.status = 403;
  email.body = R"({"error_code":"email_confirmation_required"})";
  FakeResponse throttled;
  throttled.status = 429;
  throttled.body = R"({"error_code":"image_provider_throttled"})";
  // The "four" row has 1 + 3 pictures, one more than the three accepted above. "folder part" names
  // a file that exists, so it is the path in the name that is refused. In "png is jpeg" the bytes
  // contradict their label, and that fails at saving, not at generation.
  const Case cases[] = {
      {"root", {{"prompt", "p"}, {"output_dir", root.string()}}, {}, 400, "invalid_output_dir", true},
      {"link", {{"prompt", "p"}, {"output_dir", (root / "link").string()}}, {}, 400, "invalid_output_dir", true},
      {"blank", {{"prompt", " "}, {"output_dir", chat()}}, {}, 400, "invalid_request", true},
      {"four", with({{"source_image", "a.jpg"}, {"source_images", {"a.jpg", "a.jpg", "a.jpg"}}}), {}, 400,
       "invalid_source_images", true},
      {"folder part", with({{"source_image", "../chat/a.jpg"}}), {}, 400, "invalid_source_image", true},
      {"text", with({{"source_image", "text.png"}}), {}, 400, "invalid_source_image", true},
      {"excluded", with({{"source_image", "a.jpg"}, {"exclude_source_sha256", {digest}}}), {}, 409,
       "generated_source_needs_followup", false},
      {"webp", plain, image_answer(jpeg, "image/webp"), 502, "image_generation_failed", true},
      {"png is jpeg", plain, image_answer(jpeg, "image/png"), 500, "image_save_failed", true},
      {"too wide", plain, image_answer(make_jpeg(4097, 1), "image/jpeg"), 500, "image_save_failed", true},
      {"empty", plain, image_answer("", "image/png"), 413, "generated_image_too_large", true},
      {"email", plain, email, 403, "email_verification_required", false},
      {"throttled", plain, throttled, 429, "image_provider_throttled", true},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const FakeRequest&) { return c.answer; });
    // Made anew for each row and before the request, so the count below covers this row's reports
    // alone: none for "excluded" and "email", one for the others.
    logging::ScopedRecordingSink reports;
    auto response = generate(server, c.request);
    EXPECT_EQ(response.status, c.status) << c.label << ": " << response.body;
    EXPECT_EQ(Json::parse(response.body).value("code", ""), c.code) << c.label;
    EXPECT_EQ(reports.events().size(), c.reported ? 1u : 0u) << c.label;
    // The two source files must be all that is left, so a refusal at the saving stage has to clear
    // its temporary as well.
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.jpg", "text.png"})) << c.label;  // nothing written
  }
}

}  // namespace
}  // namespace vellumo::core::server::media
