// Fuzz entry for the index file readers: both stores' bucket files, the
// level marker and the immutable store's info file. The first input byte chooses the reader; the rest is the
// file. Every outcome must be a value, never a crash or a read out of bounds. A first byte whose low
// four bits are 8 chooses the ruling on a group folder's level instead: the rest describes the
// folder (its marker's kind and bytes, then its bucket entries), and a marker the ruling would
// write must be one the folder's files tell whole. A first byte whose low four bits are 9 chooses the
// bucket record: the rest is read as a record file (one that parses writes back as the same bytes),
// and also as the slots of a record to write (which must parse back as written), and as a bucket
// header whose identity is judged against every slot.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include <fmt/format.h>

#include <algorithm>

#include "kestrine/storage/bucket_record.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/immutable_bucket_format.h"
#include "kestrine/storage/mutable_bucket_format.h"
#include "kestrine/storage/store_info.h"

namespace {

// The group folder the bytes describe: the marker's kind (byte 0), its length and bytes (byte 1, at
// most the marker read limit and what is left), then four bytes per bucket entry (its number, a
// byte whose bit 0 makes it a plain file and bit 1 gives it a name that is no bucket's, and its
// stamp in two bytes).
void rule_folder(std::span<const std::uint8_t> in) {
  using kestrine::storage::GroupFolderFiles;
  using kestrine::storage::GroupLevelRuling;
  if (in.size() < 2) return;
  GroupFolderFiles files;
  files.marker = static_cast<GroupFolderFiles::Marker>(in[0] % 4);
  std::size_t at = 2;
  const std::size_t length = std::min<std::size_t>({in[1], kestrine::storage::LEVEL_MARKER_READ_LIMIT + 1, in.size() - at});
  if (files.marker == GroupFolderFiles::Marker::File) files.marker_bytes.assign(in.begin() + at, in.begin() + at + length);
  at += length;
  std::bitset<256> numbers;
  for (; at + 4 <= in.size() && files.buckets.size() < 300; at += 4) {
    GroupFolderFiles::Bucket bucket;
    const bool named = (in[at + 1] & 2) == 0;
    if (named && numbers[in[at]]) continue;  // a folder holds each name once
    bucket.name = named ? fmt::format("index_{:02x}", in[at]) : fmt::format("index_{}", in[at]);
    bucket.number = kestrine::storage::bucket_file_number(bucket.name);
    if (bucket.number) numbers[*bucket.number] = true;
    bucket.plain = (in[at + 1] & 1) != 0;
    bucket.stamp = bucket.plain ? static_cast<std::uint32_t>(in[at + 2] | in[at + 3] << 8) : 0;
    files.buckets.push_back(std::move(bucket));
  }
  const GroupLevelRuling ruling = kestrine::storage::rule_group_level("index/00", files);
  if (ruling.kind == GroupLevelRuling::Kind::Refuse && ruling.text.empty()) __builtin_trap();
  if (ruling.kind != GroupLevelRuling::Kind::Rebuild) return;
  // A rebuilt marker is one of every bucket's file, each of them stamped with its level.
  const std::uint32_t level = ruling.state.level;
  if (!kestrine::storage::is_fan_out_level(level) || !ruling.state.every_bucket) __builtin_trap();
  std::bitset<256> present;
  for (const auto& bucket : files.buckets) {
    if (!bucket.plain || bucket.stamp != level || !bucket.number || *bucket.number >= level) __builtin_trap();
    present[*bucket.number] = true;
  }
  if (present.count() != level) __builtin_trap();
}



// The record's reader and writer over `in`.
void bucket_record(std::span<const std::uint8_t> in) {
  using namespace kestrine::storage;
  if (auto parsed = parse_bucket_record(in)) {
    const std::vector<std::uint8_t> again = bucket_record_bytes(*parsed);
    if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
  }
  // Slots drawn from the bytes: a flags byte (bit 0 doubted, bit 1 a file before, bit 2 one
  // after), then the identities' words.
  BucketRecord record;
  std::size_t at = 0;
  const auto word = [&] {
    std::uint32_t value = 0;
    for (int i = 0; i < 4 && at < in.size(); ++i) value |= static_cast<std::uint32_t>(in[at++]) << (8 * i);
    return value;
  };
  for (std::size_t b = 0; b < BUCKET_RECORD_SLOTS && at < in.size(); ++b) {
    const std::uint8_t flags = in[at++];
    BucketRecordSlot& slot = record.slots[b];
    slot.doubted = flags & 1;
    if (flags & 2) slot.before = BucketIdentity{word() & BUCKET_GENERATION_MASK, word(), word()};
    if (flags & 4) slot.after = BucketIdentity{word() & BUCKET_GENERATION_MASK, word(), word()};
  }
  const std::vector<std::uint8_t> bytes = bucket_record_bytes(record);
  auto back = parse_bucket_record(bytes);
  if (!back || bucket_record_bytes(*back) != bytes) __builtin_trap();
  const std::optional<BucketIdentity> file = bucket_identity(in);
  for (const BucketRecordSlot& slot : record.slots) {
    const BucketVerdict verdict = judge_bucket_file(slot, file);
    if (!file && verdict != BucketVerdict::Unrecorded) __builtin_trap();
    if (file && !slot.doubted && (file == slot.before || file == slot.after) && verdict != BucketVerdict::Matches) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> file(data + 1, size - 1);
  if ((data[0] & 0x0f) == 9) {
    bucket_record(file);
    return 0;
  }
  if ((data[0] & 0x0f) == 8) {
    rule_folder(file);
    return 0;
  }
  if (data[0] & 4) {
    auto info = kestrine::storage::parse_store_info(file);
    if (info && (file.size() < 12 || info->magic != kestrine::storage::STORE_INFO_MAGIC)) __builtin_trap();
    return 0;
  }
  // A checked file's parts lie inside it.
  const auto inside = [&](std::span<const std::uint8_t> part) {
    return part.empty() || (part.data() >= file.data() && part.data() + part.size() <= file.data() + file.size());
  };
  if (data[0] & 2) {
    auto checked = kestrine::storage::check_immutable_bucket(file, file.size(), "index_00");
    if (auto* view = std::get_if<kestrine::storage::ImmutableBucketView>(&checked)) {
      if (!inside(view->positions) || !inside(view->entries)) __builtin_trap();
      if (view->positions.size() != 4 * view->count || view->entries.size() != view->entry_size * view->count) {
        __builtin_trap();
      }
    }
    auto parsed = kestrine::storage::parse_immutable_bucket(file, file.size(), "index_00");
    if (auto* bucket = std::get_if<kestrine::storage::ParsedImmutableBucket>(&parsed)) {
      if (bucket->positions.size() != bucket->entries.size()) __builtin_trap();
      for (auto position : bucket->positions) {
        if (position >= bucket->entries.size()) __builtin_trap();
      }
    }
    return 0;
  }
  if (data[0] & 1) {
    auto level = kestrine::storage::parse_level_header(file);
    if (level && !kestrine::storage::is_fan_out_level(*level)) __builtin_trap();
    return 0;
  }
  auto checked = kestrine::storage::check_mutable_bucket(file, file.size());
  if (auto* view = std::get_if<kestrine::storage::MutableBucketView>(&checked)) {
    if (!inside(view->positions) || !inside(view->records)) __builtin_trap();
    if (view->positions.size() != 4 * view->count || view->records.size() != 80 * view->count) __builtin_trap();
  }
  auto parsed = kestrine::storage::parse_mutable_bucket(file, file.size());
  if (auto* bucket = std::get_if<kestrine::storage::ParsedMutableBucket>(&parsed)) {
    if (bucket->positions.size() != bucket->records.size()) __builtin_trap();
    for (auto position : bucket->positions) {
      if (position >= bucket->records.size()) __builtin_trap();
    }
  }
  return 0;
}
