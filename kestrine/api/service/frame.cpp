#include "kestrine/api/service/frame.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/os_error/os_error.h"

namespace kestrine::api::service {
namespace {

// A reading or writing failure of the codec, with the contexts it gathered.
ServiceCallError from_api_error(const ApiError& error, std::source_location site = std::source_location::current()) {
  ServiceCallError out = ServiceCallError::failure(error.text(), site);
  for (const auto& context : error.context) out.context(context, site);
  return out;
}

ServiceCallError from_errno(int code, std::source_location site = std::source_location::current()) {
  return ServiceCallError::failure(vellumo::common::os_error_text(std::error_code(code, std::generic_category())),
                                   site);
}

// Reads at most one chunk (the frame's wanted bytes) per receive; a receive of
// nothing is the end of the stream.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
// The room a payload gets before its bytes arrive.
constexpr std::size_t PAYLOAD_FIRST_RESERVE = 64 * 1024;

}  // namespace

ServiceResult<std::string> encode_frame(const MessageToServer& message, std::uint8_t serialisation) {
  auto payload = encode_message(message, serialisation);
  if (!payload) {
    auto error = from_api_error(payload.error());
    error.context(CONTEXT_SERIALIZING);
    return std::unexpected(std::move(error));
  }
  if (payload->size() > UINT32_MAX) {
    auto error = ServiceCallError::failure(fmt::format("a message of {} bytes does not fit a frame", payload->size()));
    error.context(CONTEXT_SERIALIZING);
    return std::unexpected(std::move(error));
  }
  const auto length = static_cast<std::uint32_t>(payload->size());
  std::string frame;
  frame.reserve(1 + SERVICE_FRAME_HEADER_BYTES + payload->size());
  frame.push_back(static_cast<char>(SERVICE_FRAME_VERSION));
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame.push_back(static_cast<char>(serialisation));
  frame.append(*payload);
  return frame;
}

ServiceResult<FrameHeader> parse_message_header(const std::array<std::uint8_t, SERVICE_FRAME_HEADER_BYTES>& bytes) {
  FrameHeader header;
  header.length = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                  (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  header.serialisation = bytes[4];
  if (header.serialisation != SERIALISATION_COMPACT && header.serialisation != SERIALISATION_JSON) {
    return std::unexpected(ServiceCallError::failure(
        fmt::format("Message received with invalid serialization type: {}", static_cast<unsigned>(bytes[4]))));
  }
  return header;
}

ServiceResult<MessageToClient> decode_reply_payload(std::string_view payload, std::uint8_t serialisation) {
  auto message = decode_message(payload, serialisation);
  if (!message) {
    auto error = from_api_error(message.error());
    error.context(CONTEXT_DESERIALIZING);
    return std::unexpected(std::move(error));
  }
  return std::move(*message);
}

FrameReader::~FrameReader() = default;

std::size_t FrameReader::wanted() const {
  if (failure_) return 0;
  switch (stage_) {
    case Stage::version:
      return 1;
    case Stage::header:
      return SERVICE_FRAME_HEADER_BYTES - header_filled_;
    case Stage::payload:
      return parsed_.length - payload_filled_;
    case Stage::done:
      return 0;
  }
  return 0;
}

std::size_t FrameReader::feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && !finished()) {
    std::string_view rest = bytes.substr(taken);
    switch (stage_) {
      case Stage::version: {
        taken += 1;
        if (static_cast<std::uint8_t>(rest[0]) != SERVICE_FRAME_VERSION) {
          failure_ = ServiceCallError::failure(std::string(WRONG_VERSION));
          break;
        }
        stage_ = Stage::header;
        break;
      }
      case Stage::header: {
        std::size_t n = std::min(rest.size(), SERVICE_FRAME_HEADER_BYTES - header_filled_);
        for (std::size_t i = 0; i < n; ++i) header_[header_filled_ + i] = static_cast<std::uint8_t>(rest[i]);
        header_filled_ += n;
        taken += n;
        if (header_filled_ == SERVICE_FRAME_HEADER_BYTES) finish_header();
        break;
      }
      case Stage::payload: {
        std::size_t n = std::min<std::size_t>(rest.size(), parsed_.length - payload_filled_);
        payload_.append(rest.data(), n);
        payload_filled_ += n;
        taken += n;
        if (payload_filled_ == parsed_.length) finish_payload();
        break;
      }
      case Stage::done:
        break;
    }
  }
  return taken;
}

void FrameReader::finish_header() {
  auto header = parse_message_header(header_);
  if (!header) {
    failure_ = std::move(header.error());
    return;
  }
  parsed_ = *header;
  // The bound comes before the allocation: an announcement is not a reason to
  // make room.
  if (parsed_.length > MAX_SERVICE_MESSAGE_PAYLOAD) {
    failure_ = ServiceCallError::failure(fmt::format("the message announces {} bytes, more than the {} a message may hold",
                                                     parsed_.length, MAX_SERVICE_MESSAGE_PAYLOAD));
    failure_->context(CONTEXT_READING_PAYLOAD);
    return;
  }
  // Room grows with the bytes that arrive: a peer that announces much and
  // sends little costs little.
  payload_.clear();
  payload_.reserve(std::min<std::size_t>(parsed_.length, PAYLOAD_FIRST_RESERVE));
  payload_filled_ = 0;
  stage_ = Stage::payload;
  if (parsed_.length == 0) finish_payload();
}

void FrameReader::finish_payload() {
  auto message = decode_reply_payload(payload_, parsed_.serialisation);
  std::string().swap(payload_);
  if (!message) {
    failure_ = std::move(message.error());
    return;
  }
  reply_.emplace(parsed_.length, parsed_.serialisation, *message);
  stage_ = Stage::done;
}

std::string_view FrameReader::reading_context() const {
  switch (stage_) {
    case Stage::version:
      return CONTEXT_READING_VERSION;
    case Stage::header:
      return CONTEXT_READING_HEADER;
    case Stage::payload:
    case Stage::done:
      return CONTEXT_READING_PAYLOAD;
  }
  return CONTEXT_READING_PAYLOAD;
}

std::optional<ServiceCallError> FrameReader::end_of_stream() const {
  if (failure_) return failure_;
  if (stage_ == Stage::version || stage_ == Stage::done) return std::nullopt;
  auto error = ServiceCallError::failure(std::string(END_OF_STREAM));
  error.context(reading_context());
  return error;
}

ServiceResult<ServiceReply> FrameReader::take() {
  if (failure_) return std::unexpected(*failure_);
  if (!reply_) return std::unexpected(ServiceCallError::failure("the frame is not complete"));
  ServiceReply reply = std::move(*reply_);
  reply_.reset();
  return reply;
}

ServiceResult<std::optional<ServiceReply>> read_service_message(int fd) {
  FrameReader reader;
  char buffer[READ_CHUNK_BYTES];
  while (!reader.finished()) {
    std::size_t want = std::min(reader.wanted(), sizeof buffer);
    ssize_t got = ::recv(fd, buffer, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      auto error = from_errno(errno);
      error.context(reader.reading_context());
      return std::unexpected(std::move(error));
    }
    if (got == 0) {
      auto end = reader.end_of_stream();
      if (!end) return std::optional<ServiceReply>{};
      return std::unexpected(std::move(*end));
    }
    reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  auto reply = reader.take();
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::optional<ServiceReply>(std::move(*reply));
}

ServiceResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (sent == 0) return std::unexpected(ServiceCallError::failure("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

}  // namespace kestrine::api::service
