/*
 * Builds typed store keys by hashing the namespace, the kind and one or two texts with
 * content_hash, then pairing the digest with a number picked from the kind alone. The id variants
 * turn their ids into text first.
 */
#include "kestrine/keys/store_keys.h"

#include <algorithm>
#include <string>

namespace kestrine::keys {

std::uint32_t repository_key_type(std::string_view kind) {
  if (kind == "repository-metadata") return 4;
  // The same texts under "id" hash alike here and in branch_store_key; the types 5 and 2 keep the
  // two keys apart.
  if (kind == "id") return 5;
  return 0;
}

std::uint32_t branch_key_type(std::string_view kind) {
  if (kind == "branch-metadata") return 1;
  if (kind == "id") return 2;
  if (kind == "branch-head") return 3;
  return 0;
}

TypedStoreKey repository_store_key(std::string_view name_space, std::string_view kind, std::string_view text) {
  return {content_hash({name_space, kind, text}), repository_key_type(kind)};
}

TypedStoreKey repository_store_key_for_id(std::string_view name_space, std::string_view kind,
                                          const base::AddressContext& id) {
  return repository_store_key(name_space, kind, base::fmt_context(id));
}

TypedStoreKey branch_store_key(std::string_view name_space, std::string_view kind, std::string_view text) {
  return {content_hash({name_space, kind, text}), branch_key_type(kind)};
}

TypedStoreKey branch_store_key_for_ids(std::string_view name_space, std::string_view kind,
                                       const base::AddressContext& first, const base::AddressContext& second) {
  // With nothing hashed between the two texts, swapping unequal ids gives another key.
  const std::string a = base::fmt_context(first);
  const std::string b = base::fmt_context(second);
  return {content_hash({name_space, kind, a, b}), branch_key_type(kind)};
}

base::AddressContext name_hash_id(std::string_view text) {
  base::Hash digest = content_hash({text});
  base::AddressContext id;
  std::copy(digest.bytes.begin(), digest.bytes.begin() + 16, id.bytes.begin());
  return id;
}

bool valid_branch_name(std::string_view text) {
  if (text.empty() || text.size() > 1000) return false;
  auto id = base::context_from_hex(text);
  // A text that does not parse as an id is an ordinary name; 32 zeros do parse, and still pass.
  if (!id) return true;
  return std::all_of(id->bytes.begin(), id->bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace kestrine::keys
