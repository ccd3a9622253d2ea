// The call context a gRPC call carries as metadata: the bearer token, the
// repository identifier (twice, binary) and, on storage calls, the session's
// correlation identifier. Values are checked before anything is sent.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrine/transport/error/error.h"

namespace kestrine::transport::grpc {

inline constexpr std::string_view AUTHORIZATION_KEY = "authorization";
inline constexpr std::string_view PARTITION_KEY = "kestrine-partition-bin";
inline constexpr std::string_view REPOSITORY_ID_KEY = "quorvil-repository-id-bin";
inline constexpr std::string_view CORRELATION_KEY = "x-taldren-correlation-id";
inline constexpr std::string_view BAD_METADATA_VALUE = "failed to parse metadata value";

using RepositoryId = std::array<std::uint8_t, 16>;  // as the connector's

// Metadata entries in the order written; a key written again replaces the
// earlier value.
class CallMetadata {
 public:
  void insert(std::string_view key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  const std::string* find(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Whether a text may stand in an ASCII metadata value: visible ASCII and
// blanks (0x20 to 0x7E), as gRPC admits in a text value.
bool is_ascii_metadata_value(std::string_view value);

// "Bearer {token}", or the status FAILED_PRECONDITION "failed to parse
// metadata value" when it cannot stand in a header.
std::expected<std::string, RemoteStatus> bearer_value(std::string_view token);

// Nothing for an empty token; otherwise the bearer value, or the status that
// fails the call before anything is sent.
std::expected<void, RemoteStatus> set_authorization(CallMetadata& metadata, std::string_view token);
// Both binary keys, unless the identifier is all zero.
void set_repository_id_metadata(CallMetadata& metadata, const RepositoryId& id);

// A storage session's context: both binary keys always; the correlation
// identifier and the bearer only when not empty and valid (otherwise left out).
struct CallSession {
  std::string correlation_id;
  std::string token;
  RepositoryId repository_id{};
};
void storage_call_metadata(CallMetadata& metadata, const CallSession& session);

}  // namespace kestrine::transport::grpc
