// The keyed store's bucket files of a project's repository and the records they hold, found at
// run time, for the tests that put one of them back or damage it (through the engine, and
// through the real program): the bucket files, their records, and the key of a branch head.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/keys/store_keys.h"

namespace vellumo::tests::checkpoints::keyed_store {

namespace fs = std::filesystem;

inline std::string slurp_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline constexpr std::size_t kBucketHeader = 16;
inline constexpr std::size_t kMutableRecord = 80;
inline constexpr std::size_t kMutableKeyAt = 16;

inline std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Every bucket file of the store folder (files named "index_<YY>").
inline std::vector<fs::path> bucket_files(const fs::path& store) {
  std::vector<fs::path> found;
  if (!fs::is_directory(store)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.size() == 8 && name.starts_with("index_")) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The records of a bucket file: its header's count, the index, then records of `record_size`.
inline std::vector<std::size_t> record_offsets(const std::string& bytes, std::size_t record_size) {
  std::vector<std::size_t> offsets;
  if (bytes.size() < kBucketHeader) return offsets;
  const std::uint32_t count = u32_at(bytes, 8);
  const std::size_t first = kBucketHeader + 4 * static_cast<std::size_t>(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::size_t at = first + k * record_size;
    if (at + record_size <= bytes.size()) offsets.push_back(at);
  }
  return offsets;
}

// The keyed store's bucket file that holds the record of `key` (as stored: its third byte is the
// record's type); none when no file holds it.
inline std::optional<fs::path> mutable_bucket_holding(const fs::path& dot, const ::kestrine::base::Hash& key) {
  const std::string wanted(key.bytes.begin(), key.bytes.end());
  for (const fs::path& file : bucket_files(dot / "mutable")) {
    const std::string bytes = slurp_file(file);
    for (const std::size_t at : record_offsets(bytes, kMutableRecord)) {
      if (bytes.compare(at + kMutableKeyAt, 32, wanted) == 0) return file;
    }
  }
  return std::nullopt;
}

// The stored key of the branch head of `branch` in the repository `repository`.
inline ::kestrine::base::Hash branch_head_record_key(const fs::path& dot, std::string_view branch) {
  const std::string bytes = slurp_file(dot / "id");
  ::kestrine::base::AddressContext repository{};
  std::memcpy(repository.bytes.data(), bytes.data(), std::min(bytes.size(), repository.bytes.size()));
  const auto key = ::kestrine::keys::branch_store_key_for_ids(::kestrine::keys::KEY_NAMESPACE, "branch-head", repository,
                                                              ::kestrine::keys::name_hash_id(branch));
  ::kestrine::base::Hash stored = key.hash;
  stored.bytes[2] = static_cast<std::uint8_t>(key.type);
  return stored;
}

// The stored key of the working copy's anchor record `name` ("anchor-current") in the repository
// `dot`: the instance's own key of it, as the store keeps it (its third byte 0).
inline ::kestrine::base::Hash anchor_record_key(const fs::path& dot, std::string_view name) {
  const std::string bytes = slurp_file(dot / "instance");
  ::kestrine::base::InstanceId instance{};
  std::memcpy(instance.data.data(), bytes.data(), std::min(bytes.size(), instance.data.size()));
  ::kestrine::base::Hash key = ::kestrine::keys::instance_store_key(::kestrine::keys::KEY_NAMESPACE, name, instance).hash;
  key.bytes[2] = 0;
  return key;
}

}  // namespace vellumo::tests::checkpoints::keyed_store
