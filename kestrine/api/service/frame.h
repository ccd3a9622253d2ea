// Service message frames: a version byte (0), the payload's length as an
// unsigned 32-bit little-endian number, the serialisation type (0 MessagePack,
// 1 JSON), then the payload. One request frame per call; reply frames until the
// one that carries the result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrine/api/envelope.h"
#include "kestrine/api/service/call_error.h"

namespace kestrine::api::service {

inline constexpr std::uint8_t SERVICE_FRAME_VERSION = 0;
inline constexpr std::size_t SERVICE_FRAME_HEADER_BYTES = 5;  // after the version byte
// The largest payload a reply may announce. The length field could announce
// 4 GiB; a larger announcement fails before anything is allocated for it.
inline constexpr std::uint32_t MAX_SERVICE_MESSAGE_PAYLOAD = 64u * 1024u * 1024u;

inline constexpr std::string_view CONTEXT_READING_VERSION = "reading message version byte";
inline constexpr std::string_view CONTEXT_READING_HEADER = "reading message header";
inline constexpr std::string_view CONTEXT_READING_PAYLOAD = "reading message payload";
inline constexpr std::string_view CONTEXT_DESERIALIZING = "deserializing message";
inline constexpr std::string_view CONTEXT_SERIALIZING = "serializing message";
inline constexpr std::string_view CONTEXT_SENDING = "sending message";
inline constexpr std::string_view WRONG_VERSION = "Message received with wrong version";
inline constexpr std::string_view END_OF_STREAM = "failed to fill whole buffer";

struct FrameHeader {
  std::uint32_t length = 0;
  std::uint8_t serialisation = SERIALISATION_JSON;
};

// One reply as read: the header's fields and the decoded message, which the
// reply owns (released with it, wherever it is dropped) until taken.
struct ServiceReply {
  std::uint32_t length = 0;
  std::uint8_t serialisation = SERIALISATION_JSON;
  MessageToClient message;

  ServiceReply() = default;
  ServiceReply(std::uint32_t frame_length, std::uint8_t frame_serialisation, MessageToClient decoded)
      : length(frame_length), serialisation(frame_serialisation), message(decoded) {}
  ServiceReply(ServiceReply&& other) noexcept
      : length(other.length), serialisation(other.serialisation), message(other.take_message()) {}
  ServiceReply& operator=(ServiceReply&& other) noexcept {
    if (this != &other) {
      release_message(message);
      length = other.length;
      serialisation = other.serialisation;
      message = other.take_message();
    }
    return *this;
  }
  ServiceReply(const ServiceReply&) = delete;
  ServiceReply& operator=(const ServiceReply&) = delete;
  ~ServiceReply() { release_message(message); }

  // Hands the message over; the reply then holds nothing to release.
  MessageToClient take_message() {
    MessageToClient taken = message;
    message = MessageToClient{};
    message.kind = MessageToClient::Kind::ApiResult;
    return taken;
  }
};

// The whole frame of a request. The message stays the caller's.
ServiceResult<std::string> encode_frame(const MessageToServer& message, std::uint8_t serialisation);

// The five bytes after the version byte: length and serialisation type (0 or 1).
ServiceResult<FrameHeader> parse_message_header(const std::array<std::uint8_t, SERVICE_FRAME_HEADER_BYTES>& bytes);

// The payload, decoded by the frame's serialisation type.
ServiceResult<MessageToClient> decode_reply_payload(std::string_view payload, std::uint8_t serialisation);

// Reads one reply frame from bytes given in pieces of any size. It never takes
// a byte past the end of its frame, so what follows stays for the next reader.
class FrameReader {
 public:
  FrameReader() = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader();

  // Takes bytes of the frame from the front of `bytes`; answers how many it
  // took. Takes nothing once the frame is complete or reading has failed.
  std::size_t feed(std::string_view bytes);
  // The most bytes the frame still wants (0 once complete or failed).
  std::size_t wanted() const;
  // Nothing of a frame has been taken yet.
  bool at_frame_start() const { return stage_ == Stage::version && !failure_; }
  // Complete or failed.
  bool finished() const { return stage_ == Stage::done || failure_.has_value(); }

  // The context of a failure of the stage the reader is in.
  std::string_view reading_context() const;
  // The stream ended: none at a frame boundary; else the failure of the stage
  // it ended in.
  std::optional<ServiceCallError> end_of_stream() const;
  // Once finished: the reply (handed over once) or the failure.
  ServiceResult<ServiceReply> take();

 private:
  enum class Stage { version, header, payload, done };
  void finish_header();
  void finish_payload();

  Stage stage_ = Stage::version;
  std::array<std::uint8_t, SERVICE_FRAME_HEADER_BYTES> header_{};
  std::size_t header_filled_ = 0;
  FrameHeader parsed_;
  std::string payload_;
  std::size_t payload_filled_ = 0;
  std::optional<ServiceReply> reply_;
  std::optional<ServiceCallError> failure_;
};

// Reads one reply from a blocking socket, retrying interrupted receives: none
// when the stream ends cleanly before a frame begins.
ServiceResult<std::optional<ServiceReply>> read_service_message(int fd);

// Writes the whole of `bytes` to a blocking socket (never raising SIGPIPE),
// retrying interrupted writes; a write that takes nothing is a failure.
ServiceResult<void> write_all(int fd, std::string_view bytes);

}  // namespace kestrine::api::service
