/*
 * Turns decoded storage replies into plain results and transport errors. The Get reader passes a
 * failing status to the status reader, so both give a failure the same error mapping. Address
 * records have their byte strings cut to fixed-size arrays.
 */
#include "kestrine/transport/grpc/storage_replies.h"

#include <algorithm>

namespace kestrine::transport::grpc {

namespace wire = kestrine::storage::v1;

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> fixed_from_bytes(const std::string& bytes) {
  // Value-initialised, so input shorter than N leaves zeros rather than a partial copy.
  std::array<std::uint8_t, N> out{};
  if (bytes.size() >= N) {
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
  }
  return out;
}

}  // namespace

TransportOutcome<void> item_status_result(const wire::ItemStatus* status) {
  if (status == nullptr || status->code() == 0) {
    return {};
  }
  // Codes 1 to 16 pass through; 17 or -1, for example, becomes 2. Code 0 has already returned
  // above.
  const int code = status->code() >= 0 && status->code() <= 16 ? status->code() : 2;
  return std::unexpected(transport_error_from_status(RemoteStatus{code, status->message(), {}}));
}

TransportOutcome<GetReply> get_reply_result(wire::GetResponse& reply) {
  if (reply.has_status() && reply.status().code() != 0) {
    // The code is non-zero here, so the result holds an error and reading error() is valid.
    auto failed = item_status_result(&reply.status());
    return std::unexpected(std::move(failed.error()));
  }
  if (!reply.has_fragment()) {
    return std::unexpected(transport_error_internal(std::string(GET_WITHOUT_FRAGMENT)));
  }
  const wire::Fragment& fragment = reply.fragment();
  GetReply out;
  out.fragment = base::Fragment{fragment.flags(), fragment.size_payload(), fragment.size_content()};
  out.payload = std::move(*reply.mutable_payload());
  return out;
}

std::optional<base::Address> reply_address(const wire::Address* record) {
  if (record == nullptr) {
    return std::nullopt;
  }
  base::Address address;
  address.hash.bytes = fixed_from_bytes<32>(record->hash());
  address.context.bytes = fixed_from_bytes<16>(record->context());
  return address;
}

}  // namespace kestrine::transport::grpc
