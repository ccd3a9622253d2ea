// The metadata a commit writes: key order, identity keys, typed extra
// entries and their refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrine/revision/commit/commit.h"

namespace kestrine::revision::commit {
namespace {

using metadata::MetadataBlob;

// The smallest set of inputs: no identity and no changelist. Tests add what they need, and `extra`
// stays unset unless given.
MetadataInputs inputs_with(std::optional<ExtraMetadata> extra = std::nullopt) {
  MetadataInputs inputs;
  inputs.message = "first";
  inputs.branch.bytes.fill(0x42);
  inputs.timestamp_ms = 1'700'000'000'000;
  inputs.extra = std::move(extra);
  return inputs;
}

// Returns the keys in the order the blob holds them, so comparing the list checks order as well as
// presence.
std::vector<std::string> keys_of(const MetadataBlob& blob) {
  std::vector<std::string> keys;
  metadata::MetadataEntries entries(blob);
  while (auto entry = entries.next()) keys.emplace_back(entry->key);
  return keys;
}

// The marker keeps a missing key distinct from one stored with an empty value.
std::string text_of(const MetadataBlob& blob, std::string_view key) {
  auto value = metadata::metadata_get_string(blob, key);
  return value ? *value : std::string("<absent>");
}

TEST(RevisionMetadata, FillsTheCommitKeysInOrder) {
  auto inputs = inputs_with();
  // A single identity fills both created-by and committed-by on a blob that has neither.
  inputs.identity = "ada@example.org";
  inputs.p4_changelist = "1234";
  auto blob = set_revision_metadata(metadata::new_metadata(), inputs);
  ASSERT_TRUE(blob) << blob.error().display();
  EXPECT_EQ(keys_of(*blob), (std::vector<std::string>{"branch", "timestamp", "message", "created-by", "committed-by",
                                                      "p4-changelist"}));
  EXPECT_EQ(*metadata::metadata_get_u64(*blob, "timestamp"), inputs.timestamp_ms);
  EXPECT_EQ(*metadata::metadata_branch(*blob), inputs.branch);
  EXPECT_EQ(text_of(*blob, "message"), "first");
}

TEST(RevisionMetadata, WithoutIdentityNoIdentityKeys) {
  auto blob = set_revision_metadata(metadata::new_metadata(), inputs_with());
  ASSERT_TRUE(blob);
  EXPECT_EQ(keys_of(*blob), (std::vector<std::string>{"branch", "timestamp", "message"}));
}

TEST(RevisionMetadata, KeepsAnEarlierCreatorButReplacesAnEmptyOne) {
  auto inputs = inputs_with();
  inputs.identity = "now";
  MetadataBlob earlier = metadata::new_metadata();
  ASSERT_TRUE(metadata::metadata_set_bytes(earlier, "created-by", "before"));
  ASSERT_TRUE(metadata::metadata_set_bytes(earlier, "committed-by", "before"));
  // The two identity keys follow different rules: a creator already on record stays, while the
  // committer is replaced by the current identity.
  auto kept = set_revision_metadata(earlier, inputs);
  ASSERT_TRUE(kept);
  EXPECT_EQ(text_of(*kept, "created-by"), "before");
  EXPECT_EQ(text_of(*kept, "committed-by"), "now");

  MetadataBlob empty = metadata::new_metadata();
  // The key is present but empty, so looking for its presence is not enough: an empty creator
  // counts as none.
  ASSERT_TRUE(metadata::metadata_set_bytes(empty, "created-by", ""));
  auto replaced = set_revision_metadata(empty, inputs);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(text_of(*replaced, "created-by"), "now");
}

TEST(RevisionMetadata, UnequalExtraListsAreRefusedBeforeAnythingIsSet) {
  // Keys, values and types are parallel lists. Each case makes one of them differ in length from
  // the others: 2/1/2, 1/2/1 and 1/1/0.
  const ExtraMetadata cases[] = {
      {{"a", "b"}, {"1"}, {6, 6}},
      {{"a"}, {"1", "2"}, {6}},
      {{"a"}, {"1"}, {}},
  };
  for (const auto& extra : cases) {
    MetadataBlob blob = metadata::new_metadata();
    auto result = set_revision_metadata(blob, inputs_with(extra));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().holds<error_set::InvalidArguments>()) << result.error().display();
  }
}

// One extra entry as text with its type number, and either the bytes it must be stored as or the
// expectation that it is refused.
struct ValueCase {
  std::string text;
  std::uint32_t type;
  std::vector<std::uint8_t> stored;  // empty with `fails`
  bool fails = false;
};

// Type 2 stores one byte and turns unrecognised text into 0 instead of failing. Type 5 is an
// unsigned 64-bit number, low byte first: 258 is 0x0102, hence 2, 1 and six zeros. A leading plus
// is accepted; a minus, an empty text and 2^64 are refused. Types 4 and 3 take 64 and 32 hex
// digits for 32 and 16 bytes. Type 6 keeps the text as it is.
TEST(RevisionMetadata, ExtraValuesFollowTheirType) {
  // Two digits make one byte, so 64 times 'a' gives 32 bytes of 0xAA. Cutting one digit off leaves
  // 63, which is refused.
  const std::string hash_text(64, 'a');
  const std::string id_text = "0123456789abcdef0123456789abcdef";
  std::vector<std::uint8_t> hash_bytes(32, 0xAA);
  const ValueCase cases[] = {
      {"TRUE", 2, {1}},
      {"1", 2, {1}},
      {"yes", 2, {0}},
      {"2", 2, {0}},
      {"+258", 5, {2, 1, 0, 0, 0, 0, 0, 0}},
      {"18446744073709551615", 5, std::vector<std::uint8_t>(8, 0xFF)},
      {"18446744073709551616", 5, {}, true},
      {"-1", 5, {}, true},
      {"", 5, {}, true},
      {hash_text, 4, hash_bytes},
      {hash_text.substr(1), 4, {}, true},
      {id_text, 3, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      {"zz", 3, {}, true},
      {"plain text", 6, {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'}},
  };
  for (const auto& c : cases) {
    auto blob = set_revision_metadata(metadata::new_metadata(), inputs_with(ExtraMetadata{{"extra"}, {c.text}, {c.type}}));
    if (c.fails) {
      ASSERT_FALSE(blob) << c.text;
      EXPECT_TRUE(blob.error().holds<error_set::InvalidArguments>()) << blob.error().display();
      const std::string* context = error_set::newest_context(blob.error().trace());
      ASSERT_NE(context, nullptr) << c.text;
      EXPECT_EQ(*context, "Failed setting revision metadata");
      // A refused value has no blob to look into, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(blob) << c.text << ": " << blob.error().display();
    auto found = metadata::metadata_find_typed(*blob, "extra");
    ASSERT_TRUE(found) << c.text;
    // The entry keeps the type number it was given, so a reader can decode the bytes later.
    EXPECT_EQ(static_cast<std::uint32_t>(found->type), c.type) << c.text;
    EXPECT_EQ(std::vector<std::uint8_t>(found->value.begin(), found->value.end()), c.stored) << c.text;
  }
}

// A type the conversion doesn't know is an Internal error, while a bad value for a known type is
// InvalidArguments. Type 255 is refused here as an extra entry, although metadata_insert accepts
// it for dependency blobs.
TEST(RevisionMetadata, UnsupportedTypeIsInternal) {
  for (std::uint32_t type : {0u, 7u, 255u}) {
    auto blob = set_revision_metadata(metadata::new_metadata(), inputs_with(ExtraMetadata{{"k"}, {"v"}, {type}}));
    ASSERT_FALSE(blob);
    EXPECT_TRUE(blob.error().holds<error_set::Internal>());
    EXPECT_NE(blob.error().display().find("Unsupported metadata type"), std::string::npos) << blob.error().display();
  }
}

TEST(RevisionMetadata, AnExtraMessageOverridesTheCommitMessage) {
  // The key collides with the commit's own message "first", and the extra entry wins.
  auto blob = set_revision_metadata(metadata::new_metadata(), inputs_with(ExtraMetadata{{"message"}, {"over"}, {6}}));
  ASSERT_TRUE(blob);
  EXPECT_EQ(text_of(*blob, "message"), "over");
}

}  // namespace
}  // namespace kestrine::revision::commit
