/*
 * Builds a call's metadata as a list of key and value pairs in which insert keeps each key unique.
 * The bearer text is checked in one place and its refusal handled in two ways: set_authorization
 * returns it to the caller, while storage_call_metadata leaves the entry out and goes on. The
 * repository identifier goes in as its 16 raw bytes, not as text.
 */
#include "kestrine/transport/grpc/metadata.h"

#include <algorithm>

namespace kestrine::transport::grpc {

void CallMetadata::insert(std::string_view key, std::string value) {
  // A replaced key keeps its first position: writing A, B and then A again leaves the order A, B.
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

// The pointer leads into entries_, so a later insert of a new key can leave it dangling.
const std::string* CallMetadata::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) {
      return &entry.second;
    }
  }
  return nullptr;
}

bool is_ascii_metadata_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E;
  });
}

std::expected<std::string, RemoteStatus> bearer_value(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  if (!is_ascii_metadata_value(value)) {
    return std::unexpected(RemoteStatus{status_code::FAILED_PRECONDITION, std::string(BAD_METADATA_VALUE), {}});
  }
  return value;
}

std::expected<void, RemoteStatus> set_authorization(CallMetadata& metadata, std::string_view token) {
  if (token.empty()) {
    return {};
  }
  auto value = bearer_value(token);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  metadata.insert(AUTHORIZATION_KEY, std::move(*value));
  return {};
}

void set_repository_id_metadata(CallMetadata& metadata, const RepositoryId& id) {
  if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) {
    return;
  }
  // Built from a pointer and a length, so zero bytes inside the identifier do not cut it short.
  std::string bytes(reinterpret_cast<const char*>(id.data()), id.size());
  metadata.insert(PARTITION_KEY, bytes);
  metadata.insert(REPOSITORY_ID_KEY, std::move(bytes));
}

void storage_call_metadata(CallMetadata& metadata, const CallSession& session) {
  std::string bytes(reinterpret_cast<const char*>(session.repository_id.data()), session.repository_id.size());
  metadata.insert(PARTITION_KEY, bytes);
  metadata.insert(REPOSITORY_ID_KEY, std::move(bytes));
  if (!session.correlation_id.empty() && is_ascii_metadata_value(session.correlation_id)) {
    metadata.insert(CORRELATION_KEY, session.correlation_id);
  }
  if (!session.token.empty()) {
    if (auto value = bearer_value(session.token)) {
      metadata.insert(AUTHORIZATION_KEY, std::move(*value));
    }
  }
}

}  // namespace kestrine::transport::grpc
