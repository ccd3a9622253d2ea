// Fuzz entry for the protocol decoder: the first byte picks the message type,
// the rest is decoded as that message. A message that decodes encodes again,
// into exactly its size and not into one byte less, and that encoding decodes
// to the same bytes once more. A failure always names a message.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kestrine/proto/admin.pb.h"
#include "kestrine/proto/codec.h"
#include "kestrine/proto/lock.pb.h"

namespace {

std::vector<const google::protobuf::Message*> prototypes() {
  std::vector<const google::protobuf::Message*> out;
  const google::protobuf::FileDescriptor* files[] = {
      kestrine::revision::v1::Branch::descriptor()->file(),
      kestrine::repository::v1::Repository::descriptor()->file(),
      kestrine::environment::v1::Environment::descriptor()->file(),
      kestrine::storage::v1::Fragment::descriptor()->file(),
      taldren_quorvil::UserToken::descriptor()->file(),
      quorvil::rpc::ObliterateRequest::descriptor()->file(),
      quorvil::lock::Lock::descriptor()->file(),
  };
  for (const auto* file : files) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      out.push_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(file->message_type(i)));
    }
  }
  out.push_back(&google::protobuf::Timestamp::default_instance());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto types = prototypes();
  if (size == 0) {
    return 0;
  }
  const google::protobuf::Message* prototype = types[data[0] % types.size()];
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  auto read = kestrine::proto::decode_message(bytes, *message);
  if (!read) {
    if (read.error().path.empty() || read.error().message().empty() || read.error().reason.empty()) {
      std::abort();
    }
    return 0;
  }
  const std::size_t length = message->ByteSizeLong();
  std::vector<std::uint8_t> encoded(length + 1, 0x5A);
  auto short_write = kestrine::proto::encode_message(*message, std::span(encoded).first(length == 0 ? 0 : length - 1));
  if (length > 0 && (short_write || short_write.error().required != length ||
                     std::any_of(encoded.begin(), encoded.end(), [](std::uint8_t b) { return b != 0x5A; }))) {
    std::abort();
  }
  auto written = kestrine::proto::encode_message(*message, encoded);
  if (!written || *written != length || encoded[length] != 0x5A) {
    std::abort();
  }
  encoded.resize(length);
  std::unique_ptr<google::protobuf::Message> again(prototype->New());
  if (!kestrine::proto::decode_message(encoded, *again) ||
      again->SerializeAsString() != message->SerializeAsString()) {
    std::abort();
  }
  return 0;
}
