// Fuzz entry for the index file readers: both stores' bucket files, the
// level marker and the immutable store's info file. The first input byte chooses the reader; the rest is the
// file. Every outcome must be a value, never a crash or a read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/immutable_bucket_format.h"
#include "kestrine/storage/mutable_bucket_format.h"
#include "kestrine/storage/store_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> file(data + 1, size - 1);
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
