/*
 * Checks how the bridge reads two kinds of answer from Blender: the information about the open
 * file, and the general response that becomes either a result or an error text. Both are tested on
 * values built in place, without a connection. Fields of the wrong type are expected to come out
 * empty, not to raise an error.
 */
#include "src/core/checkpoints/bridge/scene_requests.h"

#include <gtest/gtest.h>

namespace vellumo::core::checkpoints::bridge {
namespace {

TEST(ParseBlenderFileInfo, ReadsEachFieldOnlyWhenItHasItsType) {
  auto info = parse_blender_file_info(Value::parse(
      R"({"process_id": 4242, "blend_filepath": "  /s/a.blend ", "blender_version_string": "4.2.3", "is_saved": true})"));
  EXPECT_EQ(info.process_id, 4242u);
  EXPECT_EQ(info.filepath, "/s/a.blend");
  EXPECT_TRUE(info.has_filepath);
  EXPECT_EQ(info.blender_version, "4.2.3");
  EXPECT_EQ(info.is_saved, true);

  // "filepath" is read only when "blend_filepath" is missing.
  info = parse_blender_file_info(Value::parse(R"({"blend_filepath": "   ", "filepath": "/s/b.blend"})"));
  // A blank blend_filepath still hides filepath: the key is present, so the result is no path at
  // all.
  EXPECT_FALSE(info.filepath);
  EXPECT_FALSE(info.has_filepath);
  // The text "yes" is no boolean and -1 no valid process id, so both fields stay empty while the
  // path beside them is still read.
  info = parse_blender_file_info(Value::parse(R"({"filepath": "/s/b.blend", "is_saved": "yes", "process_id": -1})"));
  EXPECT_EQ(info.filepath, "/s/b.blend");
  EXPECT_FALSE(info.is_saved);
  EXPECT_FALSE(info.process_id);

  info = parse_blender_file_info(Value::parse("[1, 2]"));
  EXPECT_FALSE(info.filepath);
  EXPECT_FALSE(info.is_saved);
}

TEST(BridgeResponseIntoResult, SuccessGivesTheResultOtherwiseATextInOrder) {
  // Success without a result gives a null value, not an error.
  EXPECT_EQ(*bridge_response_into_result(BlenderResponse{"success", std::nullopt, std::nullopt, std::nullopt}),
            Value(nullptr));
  EXPECT_EQ(
      *bridge_response_into_result(BlenderResponse{"success", Value::parse(R"({"a":1})"), std::nullopt, std::nullopt}),
      Value::parse(R"({"a":1})"));
  // With both texts present the message "m" wins over the error "e".
  EXPECT_EQ(bridge_response_into_result(BlenderResponse{"error", std::nullopt, "m", "e"}).error(), "m");
  EXPECT_EQ(bridge_response_into_result(BlenderResponse{"error", std::nullopt, std::nullopt, "x"}).error(), "x");
  EXPECT_EQ(bridge_response_into_result(BlenderResponse{"error", std::nullopt, std::nullopt, std::nullopt}).error(),
            "Blender command failed");
}

}  // namespace
}  // namespace vellumo::core::checkpoints::bridge
