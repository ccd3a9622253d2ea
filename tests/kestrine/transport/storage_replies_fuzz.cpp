// Fuzz entry for the gRPC storage reply readers: the first byte picks Get,
// Put or Copy reply, the rest is parsed as that message and read. A reader
// never fails without saying why, and a Get reply read as success always came
// with a fragment and no failing status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestrine/transport/grpc/storage_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = kestrine::storage::v1;
  using namespace kestrine::transport::grpc;
  if (size == 0) {
    return 0;
  }
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const int length = static_cast<int>(size - 1);
  switch (data[0] % 3) {
    case 0: {
      wire::GetResponse reply;
      if (!reply.ParseFromArray(bytes, length)) return 0;
      const bool failing = reply.has_status() && reply.status().code() != 0;
      const bool has_fragment = reply.has_fragment();
      (void)reply_address(reply.has_address() ? &reply.address() : nullptr);
      auto read = get_reply_result(reply);
      if (read && (failing || !has_fragment)) std::abort();
      if (!read && read.error().display().empty()) std::abort();
      break;
    }
    case 1: {
      wire::PutResponse reply;
      if (!reply.ParseFromArray(bytes, length)) return 0;
      auto address = reply_address(reply.has_address() ? &reply.address() : nullptr);
      if (address.has_value() != reply.has_address()) std::abort();
      auto read = item_status_result(reply.has_status() ? &reply.status() : nullptr);
      if (read.has_value() != (!reply.has_status() || reply.status().code() == 0)) std::abort();
      break;
    }
    default: {
      wire::CopyResponse reply;
      if (!reply.ParseFromArray(bytes, length)) return 0;
      (void)reply_address(reply.has_source_address() ? &reply.source_address() : nullptr);
      auto read = item_status_result(reply.has_status() ? &reply.status() : nullptr);
      if (!read && read.error().display().empty()) std::abort();
      break;
    }
  }
  return 0;
}
