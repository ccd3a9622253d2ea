// The readers every gRPC storage operation shares: the rule that turns an
// item's status into success or a transport error, the reader of a Get reply
// (its fragment and payload), and the reader of an address record.
#pragma once

#include <optional>
#include <string>

#include "kestrine/base/types.h"
#include "kestrine/proto/storage.pb.h"
#include "kestrine/transport/error/error.h"

namespace kestrine::transport::grpc {

inline constexpr std::string_view GET_WITHOUT_FRAGMENT = "get: successful response has no fragment";

// Absent or code 0: success (its message ignored). Otherwise the status with
// code `code` when it is 0..16, else 2 (Unknown), mapped to a transport error.
TransportOutcome<void> item_status_result(const kestrine::storage::v1::ItemStatus* status);

struct GetReply {
  base::Fragment fragment;
  std::string payload;  // taken out of the reply, not copied
};

// A failing status wins over the rest; a success without a fragment is
// Internal "get: successful response has no fragment". The reply's payload is
// moved out.
TransportOutcome<GetReply> get_reply_result(kestrine::storage::v1::GetResponse& reply);

// None for an absent record; a hash shorter than 32 bytes or a context
// shorter than 16 reads as all zero, longer ones as their leading bytes.
std::optional<base::Address> reply_address(const kestrine::storage::v1::Address* record);

}  // namespace kestrine::transport::grpc
