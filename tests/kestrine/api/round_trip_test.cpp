// Every record survives its serialised forms: generated canonical values of every
// event tag and every command variant are written as JSON and as MessagePack, read
// back (both JSON roads for events) and written again byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/api/envelope.h"

namespace kestrine::api {
namespace {

using Rng = std::mt19937_64;

// Declarations first: records nest records and lists of records.
void fill(Rng& rng, std::uint8_t& v);
void fill(Rng& rng, std::uint16_t& v);
void fill(Rng& rng, std::uint32_t& v);
void fill(Rng& rng, std::uint64_t& v);
void fill(Rng& rng, std::int32_t& v);
void fill(Rng& rng, std::int64_t& v);
void fill(Rng& rng, bool& v);
// Taken by value, unlike the others, and passed on to the overload that matches the type of its
// `value`.
void fill(Rng& rng, UsizeRef v);
void fill(Rng& rng, KestrineString& v);
void fill(Rng& rng, Hash& v);
void fill(Rng& rng, AddressContext& v);
void fill(Rng& rng, Address& v);
void fill(Rng& rng, HashPair& v);
void fill(Rng& rng, ByteArray16& v);
void fill(Rng& rng, KestrineBytes& v);
// This type derives from an array of bytes. Its own overload is an exact match and therefore wins
// over the array template, which would need a conversion to the base.
void fill(Rng& rng, KestrineByteBuffer& v);
void fill(Rng& rng, KestrineMetadata& v);
template <ApiEnum E>
void fill(Rng& rng, E& v);
template <class T>
void fill(Rng& rng, KestrineArray<T>& v);
template <ApiRecord R>
void fill(Rng& rng, R& v);

// About one draw in three picks a listed edge value, which a plain random draw of 64 bits would
// almost never hit. The list must not be empty, because its size is used as a divisor.
template <class T>
T edge_or_random(Rng& rng, std::initializer_list<T> edges) {
  if (rng() % 3 == 0) {
    return *(edges.begin() + rng() % edges.size());
  }
  // The cast keeps the low bits of the 64-bit draw: for a `uint8_t`, 263 becomes 7. For signed
  // types about half of the results are negative.
  return static_cast<T>(rng());
}

void fill(Rng& rng, std::uint8_t& v) { v = edge_or_random<std::uint8_t>(rng, {0, 1, 255}); }
void fill(Rng& rng, std::uint16_t& v) { v = edge_or_random<std::uint16_t>(rng, {0, 65535}); }
void fill(Rng& rng, std::uint32_t& v) { v = edge_or_random<std::uint32_t>(rng, {0, 4294967295u}); }
void fill(Rng& rng, std::uint64_t& v) { v = edge_or_random<std::uint64_t>(rng, {0, UINT64_MAX}); }
void fill(Rng& rng, std::int32_t& v) { v = edge_or_random<std::int32_t>(rng, {INT32_MIN, -1, 0, INT32_MAX}); }
void fill(Rng& rng, std::int64_t& v) { v = edge_or_random<std::int64_t>(rng, {INT64_MIN, -1, 0, INT64_MAX}); }
void fill(Rng& rng, bool& v) { v = rng() % 2 == 0; }
void fill(Rng& rng, UsizeRef v) { fill(rng, v.value); }

// Joins zero to three pieces chosen to strain JSON escaping: quotes, a backslash, control
// characters, and UTF-8 sequences of two, three and four bytes. Each piece is complete, valid
// UTF-8, so any joining of them is valid too; a broken sequence here would make the JSON encoding
// fail.
void fill(Rng& rng, KestrineString& v) {
  static const std::vector<std::string> pieces = {"", "a", "path/to/file.txt", "\"q\"", "\\", "\n\t", "\x01", "\xc3\xa9",
                                                  "\xe2\x82\xac", "\xf0\x9f\x98\x80", "/", "\x7f"};
  std::string text;
  auto count = rng() % 4;
  for (std::size_t i = 0; i < count; ++i) {
    text += pieces[rng() % pieces.size()];
  }
  v = KestrineString::make(text);
}

template <std::size_t N>
void fill_bytes(Rng& rng, std::array<std::uint8_t, N>& bytes) {
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
}
void fill(Rng& rng, Hash& v) { fill_bytes(rng, v.bytes); }
void fill(Rng& rng, AddressContext& v) { fill_bytes(rng, v.bytes); }
void fill(Rng& rng, Address& v) {
  fill(rng, v.hash);
  fill(rng, v.context);
}
void fill(Rng& rng, HashPair& v) {
  fill(rng, v[0]);
  fill(rng, v[1]);
}
void fill(Rng& rng, ByteArray16& v) { fill_bytes(rng, v); }
// Left empty and without drawing from the generator, since borrowed bytes cannot be read back.
void fill(Rng&, KestrineBytes& v) { v = KestrineBytes{}; }
void fill(Rng& rng, KestrineByteBuffer& v) {
  std::vector<std::uint8_t> bytes(rng() % 5);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  // The cast to the base lets the result of `from_vec`, which is a plain array, be assigned to the
  // array part of the buffer.
  static_cast<KestrineArray<std::uint8_t>&>(v) = KestrineArray<std::uint8_t>::from_vec(std::move(bytes));
}
void fill(Rng& rng, KestrineMetadata& v) {
  // Only the seven declared tags: every other tag writes as binary.
  static constexpr std::uint32_t tags[] = {1, 2, 3, 4, 5, 6, 255};
  // The tag is chosen first because it says which member holds the value; the switch must fill
  // that same member, or the writers would read one that was not set.
  v.tag = tags[rng() % 7];
  switch (v.tag) {
    case 1: fill(rng, v.address); break;
    case 2: v.boolean = rng() % 2; break;
    case 3: fill(rng, v.context); break;
    case 4: fill(rng, v.hash); break;
    case 5: fill(rng, v.numeric); break;
    case 6: fill(rng, v.string); break;
    // Reached with tag 255 alone, as the table holds no other tag without a case. The binary value
    // has zero to five bytes.
    default: {
      std::vector<std::uint8_t> bytes(rng() % 6);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      v.binary = KestrineArray<std::uint8_t>::from_vec(std::move(bytes));
    }
  }
}
template <ApiEnum E>
void fill(Rng& rng, E& v) {
  // Declared values only (an undeclared one writes as its fallback name).
  v = EnumTraits<E>::values[rng() % EnumTraits<E>::values.size()];
}
template <class T>
void fill(Rng& rng, KestrineArray<T>& v) {
  // Zero to three elements, so about one list in four is empty. That is why a put command may come
  // out without any borrowed bytes.
  std::vector<T> items(rng() % 4);
  for (auto& item : items) fill(rng, item);
  v = KestrineArray<T>::from_vec(std::move(items));
}
template <ApiRecord R>
void fill(Rng& rng, R& v) {
  using T = RecordTraits<R>;
  // For a record without fields the loop is not even instantiated, and the record stays as it was
  // constructed.
  if constexpr (T::field_count > 0) {
    for (std::size_t i = 0; i < T::field_count; ++i) {
      // The visitor receives the field at index `i` with its own type, so overload resolution
      // picks the matching `fill` and nested records recurse. The empty result means success.
      T::visit(i, v, [&](auto&& field) -> ApiResult<void> {
        fill(rng, field);
        return {};
      });
    }
  }
}

// A put whose item list came out empty holds no bytes at all, and reads back like any command.
bool holds_borrowed_bytes(KestrineCommand& command) {
  bool holds = false;
  visit_command_payload(command, [&](auto& payload) -> ApiResult<void> {
    using Payload = std::decay_t<decltype(payload)>;
    // The test is made at compile time because `items` is looked up only in these two payload
    // types; other payloads leave `holds` false.
    if constexpr (std::is_same_v<Payload, KestrineStoragePutArgs> ||
                  std::is_same_v<Payload, KestrineStoragePutResolvedArgs>) {
      holds = payload.items.length > 0;
    }
    return {};
  });
  return holds;
}

TEST(RoundTrip, EveryEventTagThroughJsonAndMessagePack) {
  // A fixed seed makes a failure repeat on the next run. All values come from this one generator
  // in sequence, so adding a field to a record changes every value drawn after it.
  Rng rng(20261217);
  for (int round = 0; round < 6; ++round) {
    for (std::uint32_t tag = 0; tag < EVENT_TAG_COUNT; ++tag) {
      KestrineEvent event;
      // The tag must be set before the visit, which uses it to choose the payload to fill.
      event.tag = tag;
      visit_event_payload(event, [&](auto& payload) -> ApiResult<void> {
        fill(rng, payload);
        return {};
      });
      // This text is the reference: what is read back by each road must write to exactly the same
      // JSON.
      auto json = event_to_json(event);
      ASSERT_TRUE(json.has_value()) << EVENT_TAG_NAMES[tag];
      auto direct = read_event_document(*json);
      ASSERT_TRUE(direct.has_value()) << *json << "\n" << direct.error().text();
      EXPECT_EQ(event_to_json(*direct).value(), *json);

      // "data" before "tagName": the buffered road.
      std::string data = json->substr(json->find(",\"data\":") + 8);
      // The 8 skipped above is the length of `,"data":`. The rest of the text still ends with the
      // outer object's brace, which is removed here: `{"unused":7}}` becomes `{"unused":7}`.
      data.pop_back();
      std::string reordered = "{\"data\":" + data + ",\"tagName\":\"" + std::string(EVENT_TAG_NAMES[tag]) + "\"}";
      auto buffered = read_event_document(reordered);
      ASSERT_TRUE(buffered.has_value()) << reordered << "\n" << buffered.error().text();
      EXPECT_EQ(event_to_json(*buffered).value(), *json);

      MsgpackEncoder encoder;
      ASSERT_TRUE(write_event_msgpack(encoder, event).has_value());
      auto compact = read_event_msgpack(encoder.bytes());
      ASSERT_TRUE(compact.has_value()) << EVENT_TAG_NAMES[tag] << ": " << compact.error().text();
      MsgpackEncoder again;
      ASSERT_TRUE(write_event_msgpack(again, *compact).has_value());
      EXPECT_EQ(again.bytes(), encoder.bytes());
      // Equal bytes alone would not reveal a field that the compact form loses in both writes;
      // comparing with the JSON of the original does.
      EXPECT_EQ(event_to_json(*compact).value(), *json);

      // The source event and the three read back are separate values, so each is released once,
      // after the last comparison that uses it.
      release_event(*compact);
      release_event(*buffered);
      release_event(*direct);
      release_event(event);
    }
  }
}

TEST(RoundTrip, EveryCommandThroughJsonAndMessagePack) {
  Rng rng(7);
  for (int round = 0; round < 6; ++round) {
    for (std::uint32_t index = 0; index < COMMAND_VARIANT_COUNT; ++index) {
      MessageToServer message;
      fill(rng, message.globals);
      // As with events, the tag comes before the visit that fills the payload it selects.
      message.command.tag = index;
      visit_command_payload(message.command, [&](auto& payload) -> ApiResult<void> {
        fill(rng, payload);
        return {};
      });
      auto json = encode_message_json(message);
      ASSERT_TRUE(json.has_value()) << COMMAND_VARIANT_NAMES[index];
      // Both forms are written before the check for borrowed bytes, so commands that cannot be
      // read back still have their writers tested.
      auto compact = encode_message_compact(message);
      ASSERT_TRUE(compact.has_value());
      if (holds_borrowed_bytes(message.command)) {
        // Borrowed bytes are written, never read back.
        auto refused = decode_request_json(*json);
        ASSERT_FALSE(refused.has_value()) << COMMAND_VARIANT_NAMES[index];
        EXPECT_EQ(refused.error().message, error_text::KESTRINE_BYTES_NOT_READABLE);
        // This branch leaves the loop body early and has to release the message itself.
        release_message(message);
        continue;
      }
      auto from_json = decode_request_json(*json);
      ASSERT_TRUE(from_json.has_value()) << *json << "\n" << from_json.error().text();
      EXPECT_EQ(encode_message_json(*from_json).value(), *json);
      auto from_compact = decode_request_compact(*compact);
      ASSERT_TRUE(from_compact.has_value()) << COMMAND_VARIANT_NAMES[index] << ": " << from_compact.error().text();
      EXPECT_EQ(encode_message_compact(*from_compact).value(), *compact);
      // Crosses the two forms: a command read from MessagePack must give the JSON of the original.
      EXPECT_EQ(encode_message_json(*from_compact).value(), *json);
      release_message(*from_compact);
      release_message(*from_json);
      release_message(message);
    }
  }
}

// Pins the numbering of the tables. Indexes start at 0, so with 153 commands the last is 152, and
// with 235 event tags the last is 234. Inserting an entry in the middle shifts those after it and
// fails here.
TEST(RoundTrip, TableCounts) {
  EXPECT_EQ(COMMAND_VARIANT_COUNT, 153u);
  EXPECT_EQ(EVENT_TAG_COUNT, 235u);
  EXPECT_EQ(RecordTraits<KestrineGlobalArgs>::field_count, 25u);
  EXPECT_EQ(CommandIndex<KestrineRepositoryCloneArgs>::value, 64u);
  EXPECT_EQ(CommandIndex<KestrineStoragePutFileResolvedArgs>::value, 152u);
  EXPECT_EQ(EventTag<KestrineRevisionCommitStatsEventData>::value, 231u);
  EXPECT_EQ(EventTag<KestrineFileStageBeginEventData>::value, 103u);
  EXPECT_EQ(EventTag<KestrineEvictionBeginEventData>::value, 223u);
  // Tags added later come after every older one: the older tags keep their numbers.
  EXPECT_EQ(EventTag<KestrineRepositoryFileRebuiltEventData>::value, 233u);
  EXPECT_EQ(EventTag<KestrineRepositoryVerifyStateDamagedEventData>::value, 234u);
}

}  // namespace
}  // namespace kestrine::api
