// Writes a mutable store in the initial format, as older clients left it:
// under <root>/mutable, one bucket file (version word 1) per first and second
// key byte at 256 buckets per group, the index sorted by key then context, and
// "version" holding 1.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/base/store/store_buckets.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/mutable_bucket_format.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage::testing {

inline void write_initial_store(const std::filesystem::path& root, const std::vector<base::MutableEntry>& items) {
  std::map<std::pair<int, int>, std::vector<base::MutableEntry>> slots;
  for (const auto& item : items) slots[{item.hash.bytes[0], item.hash.bytes[1]}].push_back(item);
  const std::filesystem::path dir = root / "mutable";
  for (const auto& [where, entries] : slots) {
    std::vector<std::uint32_t> positions(entries.size());
    for (std::uint32_t i = 0; i < positions.size(); ++i) positions[i] = i;
    std::sort(positions.begin(), positions.end(), [&entries](std::uint32_t a, std::uint32_t b) {
      int order = std::memcmp(entries[a].hash.bytes.data(), entries[b].hash.bytes.data(), 32);
      if (order == 0) order = std::memcmp(entries[a].context.bytes.data(), entries[b].context.bytes.data(), 16);
      return order < 0;
    });
    auto header = mutable_bucket_header(1, static_cast<std::uint32_t>(entries.size()));
    std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
    for (std::uint32_t p : positions) bytes.append(reinterpret_cast<const char*>(&p), 4);
    bytes.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(base::MutableEntry));
    write_bytes(fan_out_index_path(dir, where.first, where.second), bytes);
  }
  write_bytes(dir / "version", std::string("\x01\x00\x00\x00", 4));
}

}  // namespace kestrine::storage::testing
