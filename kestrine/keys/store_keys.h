// The mutable-store keys of repository-level and branch-level items: a
// 32-byte BLAKE3 hash of texts fed one after another (no separators, no
// lengths) and a key type chosen from the item kind by exact text.
#pragma once

#include <cstdint>
#include <string_view>

#include "kestrine/base/types.h"
#include "kestrine/keys/instance_keys.h"

namespace kestrine::keys {

inline constexpr std::string_view KEY_NAMESPACE = "quorvil";

struct TypedStoreKey {
  base::Hash hash;
  std::uint32_t type = 0;
  friend bool operator==(const TypedStoreKey&, const TypedStoreKey&) = default;
};

// "repository-metadata" 4, "id" 5, anything else 0.
std::uint32_t repository_key_type(std::string_view kind);
// "branch-metadata" 1, "id" 2, "branch-head" 3, anything else 0.
std::uint32_t branch_key_type(std::string_view kind);

TypedStoreKey repository_store_key(std::string_view name_space, std::string_view kind, std::string_view text);
TypedStoreKey repository_store_key_for_id(std::string_view name_space, std::string_view kind,
                                          const base::AddressContext& id);
TypedStoreKey branch_store_key(std::string_view name_space, std::string_view kind, std::string_view text);
// The repository id first and the branch id second, each as 32 hex digits.
TypedStoreKey branch_store_key_for_ids(std::string_view name_space, std::string_view kind,
                                       const base::AddressContext& first, const base::AddressContext& second);

// The first 16 bytes of the BLAKE3 digest of the text ("main" gives the
// default branch id of every repository).
base::AddressContext name_hash_id(std::string_view text);

// 1 to 1000 bytes, and not the 32-hex-digit text of a non-zero 16-byte id.
bool valid_branch_name(std::string_view text);

}  // namespace kestrine::keys
