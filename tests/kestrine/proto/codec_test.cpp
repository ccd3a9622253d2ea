/*
 * Pins the byte-level behaviour of encode_message, decode_message and decode_as by comparing
 * protobuf messages with hand-written wire bytes. The encoding table is used in both directions: a
 * message must produce its listed bytes, and those bytes must decode into a message that
 * serializes alike. The remaining tests feed raw bytes to the decoder and check presence,
 * skipping, merging, error text and the nesting limit. In those bytes a one-byte tag is the field
 * number times eight plus the wire type, so 0x0A is field 1, length-delimited, and 0x20 is field
 * 4, varint.
 */
#include <gtest/gtest.h>

#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kestrine/proto/codec.h"

namespace kestrine::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace revision = kestrine::revision::v1;
namespace repository = kestrine::repository::v1;
namespace storage = kestrine::storage::v1;

// Concatenates byte runs.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}
// Gives consecutive byte values, so run(3, 0x10) is 10 11 12 in hex. Neighbouring bytes differ,
// which makes a shifted or cut copy fail the comparison.
Bytes run(std::size_t count, std::uint8_t first) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>(first + i);
  }
  return out;
}
// The iterator pair keeps zero bytes, which the sixteen-zero id below depends on; building from a
// C string would stop at the first one.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The buffer has exactly the size protobuf reports, so the encoder gets no slack. EXPECT is used
// because ASSERT cannot return from a function with a result; after a failure value_or(0) gives an
// empty result instead of reading a missing value.
Bytes encode(const google::protobuf::Message& message) {
  Bytes buffer(message.ByteSizeLong());
  auto written = encode_message(message, buffer);
  EXPECT_TRUE(written.has_value());
  buffer.resize(written.value_or(0));
  return buffer;
}

// The three value ranges do not overlap (0x10-0x1F, 0x40-0x5F, 0x80-0x9F), so swapped fields show
// up. Their sizes, 16 and 32, are the length bytes 0x10 and 0x20 in the expected output.
const Bytes ID = run(16, 0x10);         // I
const Bytes HASH_E = run(32, 0x40);     // E
const Bytes HASH_N = run(32, 0x80);     // N

TEST(ProtocolEncoding, ExactBytes) {
  std::vector<std::pair<std::unique_ptr<google::protobuf::Message>, Bytes>> cases;
  // Takes the message by value and stores its own copy, so a block may go on changing the same m
  // and add it again as a further case.
  auto add = [&](auto message, Bytes expected) {
    cases.emplace_back(std::make_unique<decltype(message)>(std::move(message)), std::move(expected));
  };
  {
    repository::RepositoryMetadataSetRequest m;
    m.set_id(text(ID));
    m.set_expected(text(HASH_E));
    m.set_metadata(text(HASH_N));
    add(m, cat({{0x0A, 0x10}, ID, {0x12, 0x20}, HASH_E, {0x1A, 0x20}, HASH_N}));
  }
  {
    revision::BranchMetadataSetRequest m;
    m.set_id(text(ID));
    m.set_expected(text(HASH_E));
    m.set_metadata(text(HASH_E));
    add(m, cat({{0x0A, 0x10}, ID, {0x12, 0x20}, HASH_E, {0x1A, 0x20}, HASH_E}));
  }
  {
    // Zero content is not absence: the field is still written with length 16 and all its bytes.
    repository::RepositoryMetadataGetRequest m;
    m.set_id(text(Bytes(16, 0)));
    add(m, cat({{0x0A, 0x10}, Bytes(16, 0)}));
  }
  {
    const Bytes default_branch = run(16, 0xB0);
    repository::RepositoryCreateRequest m;
    m.set_id(text(ID));
    m.set_name("abc");
    m.set_default_branch_id(text(default_branch));
    m.set_default_branch_name("main");
    // Set to empty yet expected on the wire, as tag 0x32 with length 0.
    m.set_creator("");
    add(m, cat({{0x0A, 0x10}, ID, {0x12, 0x03, 'a', 'b', 'c', 0x22, 0x10}, default_branch,
                {0x2A, 0x04, 'm', 'a', 'i', 'n', 0x32, 0x00}}));
  }
  {
    revision::BranchGetRequest m;
    m.set_id(text(ID));
    add(m, cat({{0x0A, 0x10}, ID}));
  }
  {
    revision::BranchGetRequest m;
    m.set_name("main");
    add(m, {0x12, 0x04, 'm', 'a', 'i', 'n'});
  }
  add(revision::BranchGetRequest(), {});
  {
    revision::BranchGetRequest m;  // a set member is written even when empty
    m.set_id("");
    add(m, {0x0A, 0x00});
  }
  {
    revision::BranchCreateRequest m;
    m.set_id(text(ID));
    m.set_name("b");
    // Both of these texts are set to empty, but one empty field is expected (0x1A, 0x00). One of
    // the two therefore tracks presence, while the other is dropped when empty.
    m.set_creator("");
    m.set_category("");
    add(m, cat({{0x0A, 0x10}, ID, {0x12, 0x01, 'b', 0x1A, 0x00}}));
  }
  {
    revision::BranchCreateRequest m;
    m.set_id(text(ID));
    m.set_name("b");
    // Each stack entry gets its own 0x2A tag and length. The length 3 covers the inner tag, the
    // inner length and one character.
    auto* point = m.add_stack();
    point->set_branch_id("x");
    m.add_stack()->set_revision_signature("y");
    add(m, cat({{0x0A, 0x10}, ID, {0x12, 0x01, 'b', 0x2A, 0x03, 0x0A, 0x01, 'x', 0x2A, 0x03, 0x12, 0x01, 'y'}}));
  }
  {
    revision::BranchPushRequest m;
    m.set_branch_id(text(ID));
    m.set_revision_signature(text(HASH_E));
    add(m, cat({{0x0A, 0x10}, ID, {0x12, 0x20}, HASH_E}));
    // The first case leaves this flag out because it is false; setting it appends 0x20, 0x01.
    m.set_second_flag(true);
    add(m, cat({{0x0A, 0x10}, ID, {0x12, 0x20}, HASH_E, {0x20, 0x01}}));
  }
  add(revision::BranchListRequest(), {});
  add(repository::RepositoryListRequest(), {});
  {
    storage::Fragment m;
    // Bit 31 needs five varint bytes: four carry seven zero bits each with the continuation bit
    // set, and the last holds bit 31 - 28 = 3, which is 0x08.
    m.set_flags(0x80000000u);
    add(m, {0x08, 0x80, 0x80, 0x80, 0x80, 0x08});
    m.set_size_payload(1);
    // 300 is 2 * 128 + 44, so the low group goes first as 44 + 0x80 = 0xAC, followed by 0x02.
    m.set_size_content(300);
    add(m, {0x08, 0x80, 0x80, 0x80, 0x80, 0x08, 0x10, 0x01, 0x18, 0xAC, 0x02});
  }
  {
    revision::RevisionListRequest m;
    m.mutable_branch_revision()->set_branch_id("i");
    m.mutable_branch_revision()->set_number(7);
    add(m, {0x0A, 0x05, 0x0A, 0x01, 'i', 0x10, 0x07});
    // Clear empties the submessage but leaves it present, so its tag is still written with length
    // 0.
    m.mutable_branch_revision()->Clear();
    add(m, {0x0A, 0x00});
    // Setting the signature displaces branch_revision, as members of a oneof do; no 0x0A field
    // remains in the expected bytes.
    m.set_signature("s");
    add(m, {0x12, 0x01, 's'});
  }
  {
    google::protobuf::Timestamp m;
    m.set_seconds(1);
    m.set_nanos(2);
    add(m, {0x08, 0x01, 0x10, 0x02});
  }
  {
    kestrine::environment::v1::Config m;
    // Both numbers are set to zero, but just field 2 is expected: an explicit zero is written for
    // a field with presence and omitted for one without.
    m.set_max_query_batch(0);
    m.set_compression_mode(0);
    add(m, {0x10, 0x00});
  }
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(encode(*message), expected) << message->GetTypeName() << " " << message->ShortDebugString();
    // And back.
    std::unique_ptr<google::protobuf::Message> back(message->New());
    auto read = decode_message(expected, *back);
    ASSERT_TRUE(read.has_value()) << message->GetTypeName() << ": " << read.error().to_string();
    // Serialized forms are compared because protobuf messages have no equality operator.
    EXPECT_EQ(back->SerializeAsString(), message->SerializeAsString()) << message->GetTypeName();
  }
}

TEST(ProtocolEncoding, ShortBufferWritesNothing) {
  revision::BranchPushRequest m;
  m.set_branch_id(text(ID));
  m.set_revision_signature(text(HASH_E));
  // The message needs (2 + 16) + (2 + 32) = 52 bytes, so this buffer is one short. The 0xAA fill
  // would reveal a partial write.
  Bytes buffer(51, 0xAA);
  auto written = encode_message(m, buffer);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().required, 52u);
  EXPECT_EQ(written.error().remaining, 51u);
  EXPECT_EQ(written.error().to_string(),
            "insufficient buffer capacity to encode message (required: 52, remaining: 51)");
  EXPECT_EQ(buffer, Bytes(51, 0xAA));

  Bytes roomy(60, 0xAA);
  auto fits = encode_message(m, roomy);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(*fits, 52u);
  // The bytes past the returned length must keep their fill; the caller relies on that length, not
  // on the buffer size.
  EXPECT_EQ(Bytes(roomy.begin() + 52, roomy.end()), Bytes(8, 0xAA));

  // Needing zero bytes with zero available is a success that returns 0, distinct from the error
  // result.
  auto empty = encode_message(revision::BranchListRequest(), std::span<std::uint8_t>());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
}

TEST(ProtocolDecoding, PresenceOfOptionalFields) {
  // Field 4 with length 0 is present and empty, which must stay distinguishable from a field that
  // never arrived.
  auto with_message = decode_as<revision::BranchPushResponse>(Bytes{0x22, 0x00});
  ASSERT_TRUE(with_message.has_value());
  EXPECT_TRUE(with_message->has_message());
  EXPECT_EQ(with_message->message(), "");
  auto without = decode_as<revision::BranchPushResponse>(Bytes{0x10, 0x05, 0x18, 0x01});
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->has_message());
  EXPECT_EQ(without->revision_number(), 5u);
  EXPECT_TRUE(without->fast_forward_merged());

  auto page = decode_as<revision::RevisionListResponse>(Bytes{0x0A, 0x02, 0x08, 0x03});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->items_size(), 1);
  EXPECT_EQ(page->items(0).number(), 3u);
  EXPECT_FALSE(page->has_signature_forward());
  EXPECT_FALSE(page->has_signature_backward());
  auto cursors = decode_as<revision::RevisionListResponse>(Bytes{0x12, 0x00, 0x1A, 0x01, 'b'});
  ASSERT_TRUE(cursors.has_value());
  EXPECT_TRUE(cursors->has_signature_forward());
  EXPECT_EQ(cursors->signature_forward(), "");
  EXPECT_EQ(cursors->signature_backward(), "b");
}

TEST(ProtocolDecoding, UnknownFieldsOfAnyWireTypeAreSkipped) {
  const Bytes unknown_fields[] = {
      {0x78, 0x01},                          // 15, varint
      {0x79, 1, 2, 3, 4, 5, 6, 7, 8},        // 15, 64-bit
      {0x7A, 0x02, 0xFF, 0xFE},              // 15, length-delimited (not UTF-8: not a text)
      {0x7B, 0x08, 0x01, 0x7C},              // 15, group holding a varint
      {0x7D, 1, 2, 3, 4},                    // 15, 32-bit
  };
  for (const Bytes& unknown : unknown_fields) {
    // The unknown field sits between two known ones. Skipping one byte too many or too few would
    // misread the following 0x38, 0x01, which sets deleted.
    auto branch = decode_as<revision::Branch>(cat({{0x12, 0x01, 'm'}, unknown, {0x38, 0x01}}));
    ASSERT_TRUE(branch.has_value()) << branch.error().to_string();
    EXPECT_EQ(branch->name(), "m");
    EXPECT_TRUE(branch->deleted());
  }
}

TEST(ProtocolDecoding, RepeatedOccurrencesMerge) {
  // A scalar: the last one wins; a repeated field: appended; a message: merged.
  auto response = decode_as<revision::BranchCreateResponse>(
      Bytes{0x0A, 0x05, 0x12, 0x01, 'a', 0x28, 0x09,
            0x0A, 0x0A, 0x12, 0x01, 'b', 0x4A, 0x00, 0x4A, 0x00, 0x1A, 0x01, 'c'});
  // Field 1 occurs twice. The second occurrence replaces the name and adds the creator and two
  // empty stack entries, but carries no created value, so 9 from the first survives.
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->branch().name(), "b");
  EXPECT_EQ(response->branch().created(), 9u);
  EXPECT_EQ(response->branch().creator(), "c");
  EXPECT_EQ(response->branch().stack_size(), 2);
}

TEST(ProtocolDecoding, FailuresNameMessageAndField) {
  struct Case {
    std::string what;
    Bytes input;
    std::string expected;
  };
  // The expected text names the innermost field reached, or its number when the field is unknown.
  // The bad varint has ten continuation bytes and an eleventh byte, while a varint may take at
  // most ten.
  const Case cases[] = {
      {"name not UTF-8", {0x12, 0x02, 0xC3, 0x28},
       "failed to decode protocol message: Branch.name: invalid UTF-8 text"},
      {"known field, wrong wire type", {0x12, 0x01, 'a', 0x10, 0x01},
       "failed to decode protocol message: Branch.name: wrong wire type 0, expected 2"},
      {"message field as a varint", {0x48, 0x01},
       "failed to decode protocol message: Branch.stack: wrong wire type 0, expected 2"},
      {"nested wrong wire type", {0x4A, 0x02, 0x08, 0x01},
       "failed to decode protocol message: Branch.stack: BranchPoint.branch_id: wrong wire type 0, expected 2"},
      {"truncated text", {0x12, 0x05, 'a'},
       "failed to decode protocol message: Branch.name: buffer underflow"},
      {"bad varint", {0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "failed to decode protocol message: Branch.created: invalid varint"},
      {"truncated varint", {0x28, 0xFF},
       "failed to decode protocol message: Branch.created: invalid varint"},
      {"wire type 7", {0x0F},
       "failed to decode protocol message: Branch.id: invalid wire type 7"},
      {"field number 0", {0x02, 0x00},
       "failed to decode protocol message: Branch: invalid tag"},
      {"unknown field cut short", {0x7A, 0x05, 0x00},
       "failed to decode protocol message: Branch.15: buffer underflow"},
      {"stray end of group", {0x7C},
       "failed to decode protocol message: Branch.15: unexpected end of group"},
      {"embedded message longer than its parent", {0x4A, 0x03, 0x0A, 0x05, 'a'},
       "failed to decode protocol message: Branch.stack: BranchPoint.branch_id: buffer underflow"},
  };
  for (const Case& c : cases) {
    revision::Branch branch;
    branch.set_name("kept?");
    auto read = decode_message(c.input, branch);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().to_string(), c.expected) << c.what;
    // The target ends up cleared on failure. In the wrong wire type case a valid name "a" precedes
    // the bad field, so clearing before decoding alone would not give this result.
    EXPECT_EQ(branch.name(), "") << c.what;
  }
}

TEST(ProtocolDecoding, NestedFailurePath) {
  // BranchCreateResponse.branch -> Branch.stack -> BranchPoint.revision_signature as a 32-bit field.
  auto read = decode_as<revision::BranchCreateResponse>(Bytes{0x0A, 0x07, 0x4A, 0x05, 0x15, 1, 2, 3, 4});
  ASSERT_FALSE(read.has_value());
  const DecodeError& error = read.error();
  // Steps run from the outermost message to the innermost; message() and field() report the last
  // one.
  ASSERT_EQ(error.path.size(), 3u);
  EXPECT_EQ(error.path[0], (DecodeError::Step{"BranchCreateResponse", "branch"}));
  EXPECT_EQ(error.path[1], (DecodeError::Step{"Branch", "stack"}));
  EXPECT_EQ(error.message(), "BranchPoint");
  EXPECT_EQ(error.field(), "revision_signature");
  EXPECT_EQ(error.reason, "wrong wire type 5, expected 2");

  auto bad_text = decode_as<kestrine::environment::v1::EnvironmentGetResponse>(
      Bytes{0x0A, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0xFF});
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().to_string(),
            "failed to decode protocol message: EnvironmentGetResponse.environment: "
            "Environment.endpoint: Endpoint.auth_url: invalid UTF-8 text");
}

TEST(ProtocolDecoding, NestingIsBounded) {
  // The message types do not nest deeply; unknown groups can, and are cut off.
  Bytes deep;
  // No group is ever closed, so without a depth limit below this count the input would simply run
  // out and give a different error.
  for (int i = 0; i < 150; ++i) {
    deep.push_back(0x7B);  // field 15, start group
  }
  auto read = decode_as<revision::Branch>(deep);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(),
            "failed to decode protocol message: Branch.15: recursion limit reached");
}

}  // namespace
}  // namespace kestrine::proto
