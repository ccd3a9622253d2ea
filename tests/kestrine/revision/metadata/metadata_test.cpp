/*
 * Builds metadata blobs byte by byte and through the setters, then checks the readers, the key
 * filter and the event output against them. The helpers lay down a header and entries without any
 * checks, so a test can also make cut or wrongly sized entries. Blobs made with the setters start
 * at new_metadata(). The event tests play through a whole call: a context is put in scope, the
 * blob is emitted, the relay is closed, and the io_context is run before the recorder is read.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/revision/metadata/metadata.h"

namespace kestrine::revision::metadata {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes u32le(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
Bytes header() {
  Bytes b = {0x61, 0x74, 0x65, 0x6D, 0x01, 0x00, 0x00, 0x00};
  return b;
}
// Writes a 12-byte head (key length, value length, type), then the key and the value with no
// padding or terminator. Nothing checks that the type suits the value, which the tests of bad
// entries depend on.
void entry(Bytes& out, std::string_view key, const Bytes& value, std::uint32_t type) {
  append(out, u32le(key.size()));
  append(out, u32le(value.size()));
  append(out, u32le(type));
  append(out, key);
  append(out, value);
}
Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

// The 37-byte blob of one timestamp, built by hand.
Bytes timestamp_blob() {
  Bytes b = header();
  entry(b, "timestamp", {1, 0, 0, 0, 0, 0, 0, 0}, 5);
  return b;
}

TEST(MetadataBlob, FirstInsertWritesTheGoldenImage) {
  MetadataBlob blob = new_metadata();
  EXPECT_GE(blob.capacity(), 65536u);
  // The new blob is still empty here. The first insert also writes the 8-byte header, so the size
  // goes straight to 8 + 12 + 9 + 8 = 37.
  ASSERT_TRUE(metadata_set_u64(blob, "timestamp", 1));
  EXPECT_EQ(blob.size(), 37u);
  EXPECT_EQ(blob, timestamp_blob());
}

struct DecodeCase {
  std::string name;
  Bytes blob;
  std::string error;  // empty: valid, with timestamp 1
};

TEST(MetadataBlob, DecodingGivesTheValueOrTheExactText) {
  Bytes golden = timestamp_blob();
  Bytes cut = golden;
  // Leaves the header and 11 of the 12 head bytes, so the entry's own lengths cannot be read in
  // full.
  cut.resize(8 + 11);
  Bytes overrun = golden;
  // The head stays whole but promises eight value bytes with seven left, which is a different
  // error from a cut head.
  overrun.pop_back();
  Bytes version2 = golden;
  version2[4] = 2;
  Bytes magic = golden;
  magic[0] = 0x62;
  const std::vector<DecodeCase> cases = {
      {"golden", golden, ""},
      {"seven bytes", Bytes(golden.begin(), golden.begin() + 7), "bad metadata header"},
      {"version 2", version2, "bad metadata header"},
      {"magic", magic, "bad metadata header"},
      {"head cut after 11 bytes", cut, "truncated metadata entry"},
      {"value cut", overrun, "metadata entry overruns the buffer"},
  };
  for (const auto& c : cases) {
    auto valid = validate_metadata(c.blob);
    if (c.error.empty()) {
      ASSERT_TRUE(valid) << c.name;
      EXPECT_EQ(*metadata_timestamp(c.blob), 1u);
      EXPECT_EQ(metadata_find_typed(c.blob, "timestamp")->type, MetadataValueType::Unsigned);
    } else {
      ASSERT_FALSE(valid) << c.name;
      EXPECT_TRUE(valid.error().is_internal()) << c.name;
      EXPECT_EQ(valid.error().display(), c.error) << c.name;
    }
  }
  // No bytes at all and a bare header both count as a blob without entries, not as a damaged one.
  EXPECT_TRUE(validate_metadata(Bytes{}));
  EXPECT_TRUE(validate_metadata(header()));
}

TEST(MetadataBlob, TypedReadsAndTheirErrors) {
  MetadataBlob blob = new_metadata();
  base::Hash hash;
  hash.bytes[3] = 9;
  ASSERT_TRUE(metadata_set_hash(blob, "cherry-picked-from", hash));
  ASSERT_TRUE(metadata_set_bool(blob, "flag", true));
  ASSERT_TRUE(metadata_set_bool(blob, "off", false));
  ASSERT_TRUE(metadata_set_bytes(blob, "message", "hello"));
  ASSERT_TRUE(metadata_set_binary(blob, "raw", Bytes{0xFF, 0xFE}));
  // The insert takes type 77 as it is; the number is refused only by the typed find at the end of
  // this test.
  ASSERT_TRUE(metadata_insert(blob, "odd", Bytes{1}, 77));
  EXPECT_EQ(*metadata_get_hash(blob, "cherry-picked-from"), hash);
  EXPECT_EQ(Bytes(metadata_find(blob, "flag")->begin(), metadata_find(blob, "flag")->end()), Bytes{1});
  EXPECT_EQ(Bytes(metadata_find(blob, "off")->begin(), metadata_find(blob, "off")->end()), Bytes{0});
  EXPECT_TRUE(*metadata_get_bool(blob, "flag"));
  EXPECT_FALSE(*metadata_get_bool(blob, "off"));
  // A byte of 7 reads as true, so a reader must not compare with 1, the value the setter writes.
  EXPECT_TRUE(*metadata_as_bool(Bytes{7}));
  EXPECT_EQ(*metadata_get_string(blob, "message"), "hello");

  // The key is there but holds a hash, so the error is about the type. The missing key below gives
  // FileNotFound instead, and callers can tell the two apart.
  auto id_of_hash = metadata_get_id(blob, "cherry-picked-from");
  ASSERT_FALSE(id_of_hash);
  EXPECT_EQ(id_of_hash.error().display(), "metadata type mismatch");
  auto absent = metadata_get_id(blob, "branch");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().holds<error_set::FileNotFound>());
  EXPECT_EQ(absent.error().display(), "file not found: metadata key");
  EXPECT_FALSE(metadata_find(MetadataBlob{}, "branch"));
  auto not_text = metadata_get_string(blob, "raw");
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().display(), "metadata type mismatch: invalid utf-8 sequence");
  auto unknown = metadata_find_typed(blob, "odd");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown metadata value type");
}

TEST(MetadataBlob, WhetherAKeyHoldsNoText) {
  Bytes blob = header();
  entry(blob, "empty", {}, 6);
  entry(blob, "message", Bytes{'h', 'i'}, 6);
  entry(blob, "raw", Bytes{0xFF}, 6);
  entry(blob, "flag", Bytes{0x00}, 2);
  entry(blob, "blank-binary", {}, 255);
  entry(blob, "odd-type", {}, 7);
  struct Row {
    std::string_view key;
    bool empty;
  };
  // True comes out for an absent key and for a type 6 value of length zero. Bytes that are not
  // UTF-8 still count as content, and zero-length values of types 255 and 7 do not count as empty
  // text.
  const Row rows[] = {
      {"empty", true},          {"absent", true},        {"message", false},  {"raw", false},
      {"flag", false},          {"blank-binary", false}, {"odd-type", false},
  };
  for (const Row& row : rows) EXPECT_EQ(metadata_text_is_empty(blob, row.key), row.empty) << row.key;
  // A blob that cannot be read holds no text under any key.
  EXPECT_TRUE(metadata_text_is_empty(Bytes{1, 2, 3}, "message"));
}

// A value of the same length replaces the old one and the entry keeps its place. A value of
// another length moves the entry to the end, so code must not count on entries staying in the
// order they were first set.
TEST(MetadataBlob, ReplacingKeepsOrMovesTheEntry) {
  MetadataBlob blob = new_metadata();
  ASSERT_TRUE(metadata_set_bytes(blob, "message", "first"));
  ASSERT_TRUE(metadata_set_u64(blob, "timestamp", 5));
  const std::size_t length = blob.size();
  ASSERT_TRUE(metadata_set_bytes(blob, "message", "other"));
  EXPECT_EQ(blob.size(), length);
  EXPECT_EQ(MetadataEntries(blob).next()->key, "message");
  ASSERT_TRUE(metadata_set_bytes(blob, "message", "a longer one"));
  // The new text has 12 bytes against five before; head and key keep their size.
  EXPECT_EQ(blob.size(), length + 7);
  MetadataEntries entries(blob);
  EXPECT_EQ(entries.next()->key, "timestamp");
  EXPECT_EQ(entries.next()->key, "message");
  EXPECT_EQ(*metadata_get_string(blob, "message"), "a longer one");
  EXPECT_TRUE(validate_metadata(blob));
}

TEST(MetadataBlob, EntrySizeLimit) {
  MetadataBlob blob = new_metadata();
  const std::string key = "k";
  // The limit covers the header too: 8 + 12 + one key byte + 1048555 value bytes is exactly
  // 1048576. One byte more is refused below and leaves the blob empty, without even a header.
  Bytes fits(1048556 - key.size(), 'v');
  ASSERT_TRUE(metadata_insert(blob, key, fits, 255));
  MetadataBlob other = new_metadata();
  Bytes too_big(1048557 - key.size(), 'v');
  auto refused = metadata_insert(other, key, too_big, 255);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::Oversized>());
  EXPECT_EQ(refused.error().display(),
            "Oversized: metadata entry needing 1048577 bytes exceeds the whole 1048576 byte metadata limit; "
            "store large values as separate blobs and reference them via hash");
  EXPECT_TRUE(other.empty());
}

TEST(MetadataBlob, RetainDropsReservedAndUnselectedKeys) {
  MetadataBlob blob = new_metadata();
  ASSERT_TRUE(metadata_set_bytes(blob, "message", "m"));
  ASSERT_TRUE(metadata_set_u64(blob, "timestamp", 3));
  ASSERT_TRUE(metadata_set_bytes(blob, "reviewed-by", "ana"));
  ASSERT_TRUE(metadata_set_bytes(blob, "extra", "x"));
  MetadataBlob copy = blob;
  // The result is the number of entries removed, here message and timestamp, which are reserved.
  EXPECT_EQ(retain_metadata(blob, MetadataKeyFilter{}), 2u);
  MetadataEntries kept(blob);
  EXPECT_EQ(kept.next()->key, "reviewed-by");
  EXPECT_EQ(kept.next()->key, "extra");
  EXPECT_FALSE(kept.next());
  EXPECT_TRUE(validate_metadata(blob));
  // With false and a list, only the listed key stays, so reviewed-by goes as well.
  EXPECT_EQ(retain_metadata(copy, MetadataKeyFilter{false, {"extra"}}), 3u);
  EXPECT_EQ(*metadata_get_string(copy, "extra"), "x");

  MetadataBlob reserved = new_metadata();
  ASSERT_TRUE(metadata_set_bytes(reserved, "message", "m"));
  ASSERT_TRUE(metadata_set_bytes(reserved, "fast-forward-merge", "y"));
  EXPECT_EQ(retain_metadata(reserved, MetadataKeyFilter{}), 2u);
  // When the last entry goes, the header goes too, leaving zero bytes rather than eight. Filtering
  // that empty blob again removes nothing.
  EXPECT_EQ(reserved.size(), 0u);
  EXPECT_EQ(retain_metadata(reserved, MetadataKeyFilter{}), 0u);
}

TEST(MetadataBlob, RetainKeepsWhatItCannotRead) {
  Bytes b = header();
  entry(b, "message", text("m"), 6);
  entry(b, "kept", text("k"), 6);
  append(b, Bytes{9, 9, 9});  // a cut entry head
  MetadataBlob blob(b.begin(), b.end());
  // Message is removed and counted, while the three trailing bytes, too few for a head, are
  // carried over unchanged behind the kept entry.
  EXPECT_EQ(retain_metadata(blob, MetadataKeyFilter{}), 1u);
  Bytes expected = header();
  entry(expected, "kept", text("k"), 6);
  append(expected, Bytes{9, 9, 9});
  EXPECT_EQ(blob, expected);
}

// One unusable entry does not stop the read. A message that is not UTF-8 becomes a fixed marker,
// and a timestamp of four bytes instead of eight stays unset.
TEST(MetadataBlob, RevisionInfoFieldsSkipWhatTheyCannotUse) {
  Bytes b = header();
  entry(b, "message", {0xC3, 0x28}, 6);
  entry(b, "timestamp", {1, 2, 3, 4}, 5);
  // The key stands twice and the later entry wins, so the field ends up with 2, not 1.
  Bytes first(16, 1), second(16, 2);
  entry(b, "branch", first, 3);
  entry(b, "branch", second, 3);
  entry(b, "created-by", text("someone"), 99);  // unknown type: skipped
  entry(b, "committed-by", text("me"), 6);
  entry(b, "reverted-from", Bytes(32, 7), 4);
  RevisionInfoFields fields;
  read_revision_info_fields(b, fields);
  EXPECT_EQ(fields.message, "<binary>");
  EXPECT_FALSE(fields.timestamp);
  ASSERT_TRUE(fields.branch);
  EXPECT_EQ(fields.branch->bytes[0], 2);
  EXPECT_FALSE(fields.created_by);
  EXPECT_EQ(fields.committed_by, "me");
  ASSERT_TRUE(fields.reverted_from);
  EXPECT_EQ(fields.reverted_from->bytes[31], 7);
}

// Events reach the recorder through the call's relay.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint32_t>> metadata;
  int ends = 0;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    // The recorder is reached only through the user_data pointer, so it must outlive the last
    // callback.
    auto* self = static_cast<Recorder*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* data = api::event_payload<api::KestrineMetadataEventData>(*event)) {
      self->metadata.emplace_back(std::string(data->key.view()), data->value.tag);
    } else if (event->tag == api::EventTag<api::KestrineEndEventData>::value) {
      ++self->ends;
    }
  }
};

// Emits the blob inside a made-up call and returns what the callback saw. emit_metadata_events()
// gets only the blob, so the relay has to be found through the context that the scope installs.
std::vector<std::pair<std::string, std::uint32_t>> emitted(const Bytes& blob) {
  boost::asio::io_context io;
  Recorder recorder;
  {
    auto relay = api::EventRelay::create(&Recorder::callback, &recorder, io.get_executor());
    auto context = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    base::TaskContextScope scope(context);
    emit_metadata_events(blob);
    relay->close();
  }
  // Runs the work queued on the executor given to the relay; the recorder is read only after this
  // returns.
  io.run();
  EXPECT_EQ(recorder.ends, 1);
  return recorder.metadata;
}

TEST(MetadataEvents, OneEventPerEntryInBlobOrder) {
  // Five entries give three events: type 42 is unknown, and a type 3 value of three bytes has the
  // wrong length. Both are skipped without stopping the entries behind them.
  Bytes b = header();
  entry(b, "message", text("hi"), 6);
  entry(b, "weird", text("x"), 42);
  entry(b, "timestamp", Bytes(8, 0), 5);
  entry(b, "bad-length", Bytes(3, 0), 3);
  entry(b, "raw", Bytes{0xFF}, 255);
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"message", 6}, {"timestamp", 5}, {"raw", 255}};
  EXPECT_EQ(emitted(b), expected);
  EXPECT_TRUE(emitted(Bytes{}).empty());
  EXPECT_TRUE(emitted(header()).empty());
  // Outside a call nothing is sent and nothing leaks.
  emit_metadata_events(b);
}

TEST(MetadataEvents, EntriesAsInterfaceValues) {
  Bytes b = header();
  base::Address address;
  address.context.bytes[0] = 5;
  Bytes address_bytes(reinterpret_cast<std::uint8_t*>(&address), reinterpret_cast<std::uint8_t*>(&address) + 48);
  entry(b, "address", address_bytes, 1);
  // Stored as 2 but handed out as 1.
  entry(b, "flag", {2}, 2);
  entry(b, "text", text("ok"), 6);
  // A key that is not UTF-8 keeps its entry out of the list, so four entries give three items.
  entry(b, "\xff", text("key not text"), 6);
  std::vector<api::KestrineMetadataEventData> out;
  list_metadata_entries(b, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].value.address, address);
  EXPECT_EQ(out[1].value.boolean, 1);
  EXPECT_EQ(out[2].value.string.view(), "ok");
  for (auto& item : out) api::kestrine_release(item);
}

}  // namespace
}  // namespace kestrine::revision::metadata
