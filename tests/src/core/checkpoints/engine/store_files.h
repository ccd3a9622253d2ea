// Where a project's repository keeps a record, found in its store files at run time, for the
// engine tests that damage one file: the entries of the content store's index and the keys of
// the working copy's anchors, beside the keyed store's files (keyed_store_files.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/keys/store_keys.h"
#include "kestrine/base/types.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/storage/sealed_bucket.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"
#include "tests/src/core/checkpoints/engine/keyed_store_files.h"

namespace vellumo::tests::checkpoints {

using namespace keyed_store;

inline constexpr std::size_t kImmutableEntry = 96;
inline constexpr std::size_t kImmutablePackFileAt = 84;
inline std::string bytes_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  }
  return out;
}

// The index bucket file that holds the entry of the stored block `hash`; none when none does.
inline std::optional<fs::path> immutable_bucket_holding(const fs::path& dot, const std::string& hash) {
  const std::string wanted = bytes_of_hex(hash);
  for (const fs::path& file : bucket_files(dot / "immutable")) {
    const std::string bytes = read_file(file);
    for (const std::size_t at : record_offsets(bytes, kImmutableEntry)) {
      if (bytes.compare(at, 32, wanted) == 0) return file;
    }
  }
  return std::nullopt;
}

// A scene of one piece, its text starting with `stem`, whose index entry falls into the immutable
// store's bucket file `bucket` (every bucket of its group having its file).
inline std::string scene_of_one_piece_in(const fs::path& bucket, const std::string& stem) {
  const auto group = static_cast<std::uint8_t>(std::stoul(bucket.parent_path().filename().string(), nullptr, 16));
  const auto number = static_cast<std::uint32_t>(std::stoul(bucket.filename().string().substr(6), nullptr, 16));
  std::uint32_t level = 0;
  for (const auto& entry : fs::directory_iterator(bucket.parent_path())) {
    if (entry.path().filename().string().starts_with("index_")) ++level;
  }
  for (int n = 0;; ++n) {
    std::string scene = stem + "-" + std::to_string(n) + std::string(200, 'p');
    const auto hash = ::kestrine::storage::payload_hash(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(scene.data()), scene.size()));
    if (hash.bytes[0] == group && ::kestrine::storage::bucket_of(level, hash.bytes[1]) == number) return scene;
  }
}

// Changes the packfile number of the index entry of the stored block `hash`, as a flipped bit
// in a bucket file of an older program (without a checksum) would, or a write of a wrong entry:
// the bucket stays sealed, so that only this entry is wrong; false when no entry holds it.
inline bool flip_packfile_number(const fs::path& dot, const std::string& hash) {
  const std::string wanted = bytes_of_hex(hash);
  for (const fs::path& file : bucket_files(dot / "immutable")) {
    std::string bytes = read_file(file);
    for (const std::size_t at : record_offsets(bytes, kImmutableEntry)) {
      if (bytes.compare(at, 32, wanted) != 0) continue;
      bytes[at + kImmutablePackFileAt] = static_cast<char>(bytes[at + kImmutablePackFileAt] ^ 0x40);
      ::kestrine::storage::testing::reseal_bucket_bytes(bytes);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
      return true;
    }
  }
  return false;
}

// The stored key of one of the working copy's anchor records.
using keyed_store::anchor_record_key;

// The head-history records of a branch whose head was `heads` in turn, oldest first: each names
// its head and the record before it. The history walk goes from one record to the next while it
// reads them, and on from the states' own parents where one cannot be read.
inline std::vector<std::string> head_history_records(const std::vector<Checkpoint>& heads) {
  std::vector<std::string> records;
  ::kestrine::base::Hash previous{};
  for (const Checkpoint& head : heads) {
    const auto hash = ::kestrine::base::hash_from_hex(head.id);
    if (!hash) return {};
    std::array<std::uint8_t, 64> record{};
    std::copy(hash->bytes.begin(), hash->bytes.end(), record.begin());
    std::copy(previous.bytes.begin(), previous.bytes.end(), record.begin() + 32);
    previous = ::kestrine::revision::immutable::payload_address(record).hash;
    records.push_back(::kestrine::base::fmt_hash(previous));
  }
  return records;
}

}  // namespace vellumo::tests::checkpoints
