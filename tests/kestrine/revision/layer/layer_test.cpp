// The layer configuration file of a working copy through the public header.
#include "kestrine/revision/layer/layer.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::layer {
namespace {

using storage::testing::read_bytes;
using storage::testing::write_bytes;
using testing::LogRecords;
using testing::run;
using testing::WorkingCopy;

// Fills all the bytes with one value: 0xaa gives the identifier written as 32 letters "a" in the
// layer file.
base::AddressContext id_of(std::uint8_t fill) {
  base::AddressContext id;
  id.bytes.fill(fill);
  return id;
}
// The same for hashes, so 0x11 matches 64 digits "1" in the file.
base::Hash hash_of(std::uint8_t fill) {
  base::Hash hash;
  hash.bytes.fill(fill);
  return hash;
}

// Both layers name the same repository, once in upper and once in lower case, so only the target
// path tells them apart. The first also has an unknown key, and the second has no metadata, to
// show what a load and save keeps, drops or leaves unset.
const std::string kTwoLayers = R"(layers = [
  { target_path = "Assets/Shared", source_path = "lib", repository = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", metadata = "source-rev", current = ")" +
                               std::string(64, '1') + R"(", staged = ")" + std::string(64, '0') + R"(", colour = "blue" },
  { target_path = "Assets/Other", source_path = "", repository = ")" + std::string(32, 'a') + R"(", current = ")" +
                               std::string(64, '2') + R"(", staged = ")" + std::string(64, '3') + R"(" },
]
)";

TEST(LayerConfig, NoFileIsNoLayersAndNothingToUpdate) {
  WorkingCopy copy;
  auto config = run(load_layer_config(*copy.context));
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->layers.empty());
  // With no file there is no layer to match, so the update fails, and the check at the end shows
  // that it does not create the file either.
  auto staged = run(set_layer_staged(*copy.context, id_of(0xaa), "Assets/Shared", hash_of(9)));
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().holds<error_set::LayerNotFound>());
  EXPECT_EQ(staged.error().display(), "Layer not found");
  EXPECT_FALSE(std::filesystem::exists(copy.dot() / "layer.toml"));
}

TEST(LayerConfig, UpdatesTouchOnlyTheMatchingLayer) {
  WorkingCopy copy;
  write_bytes(copy.dot() / "layer.toml", kTwoLayers);
  // Has to exist before the update, since the message it looks for is logged during the save.
  LogRecords logs;
  ASSERT_TRUE(run(set_layer_staged(*copy.context, id_of(0xaa), "Assets/Shared", hash_of(9))));
  EXPECT_TRUE(logs.contains("Saved layer config: LayerConfig { layers: [Layer { target_path: \"Assets/Shared\""));
  auto config = run(load_layer_config(*copy.context));
  ASSERT_TRUE(config);
  ASSERT_EQ(config->layers.size(), 2u);
  EXPECT_EQ(config->layers[0].staged, hash_of(9).bytes);
  // The current hash and the metadata come through the rewrite unchanged; only the staged hash was
  // set.
  EXPECT_EQ(config->layers[0].current, hash_of(0x11).bytes);
  EXPECT_EQ(config->layers[0].metadata, "source-rev");
  EXPECT_EQ(config->layers[1].staged, hash_of(0x33).bytes);
  EXPECT_FALSE(config->layers[1].metadata);
  const std::string saved = read_bytes(copy.dot() / "layer.toml");
  EXPECT_EQ(saved.find("colour"), std::string::npos) << "unknown keys are not written back";
  EXPECT_NE(saved.find(std::string(32, 'a')), std::string::npos) << "identifiers are written in lower case";
  // The save must leave no temporary file beside the configuration.
  EXPECT_FALSE(std::filesystem::exists(copy.dot() / "layer.toml.tmp"));

  // Letter case of the target path matters.
  auto other_case = run(set_layer_staged(*copy.context, id_of(0xaa), "assets/shared", hash_of(1)));
  ASSERT_FALSE(other_case);
  EXPECT_TRUE(other_case.error().holds<error_set::LayerNotFound>());

  // Without a staged hash the stored one stays, here 0x33. The later call passes a zero hash,
  // which is a value of its own and overwrites it.
  ASSERT_TRUE(run(set_layer_current(*copy.context, id_of(0xaa), "Assets/Other", hash_of(4), std::nullopt)));
  config = run(load_layer_config(*copy.context));
  EXPECT_EQ(config->layers[1].current, hash_of(4).bytes);
  EXPECT_EQ(config->layers[1].staged, hash_of(0x33).bytes);
  ASSERT_TRUE(run(set_layer_current(*copy.context, id_of(0xaa), "Assets/Other", hash_of(5), base::Hash{})));
  config = run(load_layer_config(*copy.context));
  EXPECT_EQ(config->layers[1].current, hash_of(5).bytes);
  EXPECT_EQ(config->layers[1].staged, base::Hash{}.bytes);
  // The first layer still holds the hash staged at the start, after two more rewrites of the file
  // for the other layer.
  EXPECT_EQ(config->layers[0].staged, hash_of(9).bytes);
}

TEST(LayerConfig, MalformedFilesFailToLoad) {
  WorkingCopy copy;
  // Three separate faults: no list of layers, a layer without its current hash, and a repository
  // identifier of 31 digits where 32 are needed. Each must fail the whole load instead of skipping
  // the layer.
  for (std::string text : {std::string("other = 1\n"),
                           std::string("layers = [ { target_path = \"a\", source_path = \"b\", repository = \"") +
                               std::string(32, 'a') + "\", staged = \"" + std::string(64, '0') + "\" } ]\n",
                           std::string("layers = [ { target_path = \"a\", source_path = \"b\", repository = \"") +
                               std::string(31, 'a') + "\", current = \"" + std::string(64, '0') + "\", staged = \"" +
                               std::string(64, '0') + "\" } ]\n"}) {
    write_bytes(copy.dot() / "layer.toml", text);
    auto config = run(load_layer_config(*copy.context));
    ASSERT_FALSE(config) << text;
    EXPECT_TRUE(config.error().is_internal());
    EXPECT_NE(config.error().display().find("Failed to load configuration"), std::string::npos) << text;
  }
  // The last malformed file is still on disk, yet the error is now about invalid arguments, so a
  // context without its dot folder is told apart from a file that cannot be read. This comes last
  // because it changes the context for the rest of the test.
  copy.context->has_dot = false;
  auto config = run(load_layer_config(*copy.context));
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().holds<error_set::InvalidArguments>());
}

}  // namespace
}  // namespace kestrine::revision::layer
