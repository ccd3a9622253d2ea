#include "kestrine/keys/instance_keys.h"

#include <blake3.h>

namespace kestrine::keys {

base::Hash content_hash(std::initializer_list<std::string_view> parts) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (auto p : parts) blake3_hasher_update(&hasher, p.data(), p.size());
  base::Hash out;
  blake3_hasher_finalize(&hasher, out.bytes.data(), out.bytes.size());
  return out;
}

StoreKey instance_store_key(std::string_view name_space, std::string_view item, const base::InstanceId& instance) {
  std::string id = base::fmt_hex(instance.data);
  return StoreKey{content_hash({name_space, item, id}), kInstanceItemKind};
}

StoreKey instance_metadata_key(std::string_view name_space, const base::InstanceId& instance) {
  std::string id = base::fmt_hex(instance.data);
  return StoreKey{content_hash({name_space, "instance-metadata", id}), kInstanceMetadataKind};
}

}  // namespace kestrine::keys
