// Content hashing (BLAKE3) and the mutable-store keys under which a working
// copy instance keeps its own items.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "kestrine/base/types.h"

namespace kestrine::keys {

// The 32-byte BLAKE3 digest of the texts fed one after another.
base::Hash content_hash(std::initializer_list<std::string_view> parts);

// The digest of many texts that share their start, `prefix`:
// `hash(rest)` is `content_hash({prefix, rest})`. The prefix's whole blocks
// are compressed once, and a text of one chunk (1 KiB) is finished with the
// compression alone, without a hasher's state.
class PrefixedHash {
 public:
  explicit PrefixedHash(std::string_view prefix);
  base::Hash hash(std::string_view rest) const;

 private:
  std::string prefix_;
  std::array<std::uint32_t, 8> cv_{};  // after the prefix's first `absorbed_` bytes
  std::size_t absorbed_ = 0;           // whole blocks, each followed by more of every text
};

inline constexpr std::uint8_t kInstanceItemKind = 0;
inline constexpr std::uint8_t kInstanceMetadataKind = 6;

struct StoreKey {
  base::Hash hash;
  std::uint8_t kind = 0;
  friend bool operator==(const StoreKey&, const StoreKey&) = default;
};

// Hash of namespace, item name and the instance id as 32 lower-case hex digits.
StoreKey instance_store_key(std::string_view name_space, std::string_view item, const base::InstanceId& instance);
StoreKey instance_metadata_key(std::string_view name_space, const base::InstanceId& instance);

}  // namespace kestrine::keys
