#include "kestrine/transport/quic/response_reader.h"

#include <algorithm>

namespace kestrine::transport::quic {

namespace {
// Never destroyed: the network runtime's workers decode replies until its stop at exit, which
// runs after the destructor of a static first made on one of them.
const SharedBytes& empty_body() {
  static const SharedBytes* const empty = new SharedBytes(std::make_shared<const ByteVector>());
  return *empty;
}
}  // namespace

ResponseDecoder::ResponseDecoder(std::uint64_t max_message_size, bool v4_headers, std::uint64_t max_reordered_bytes)
    : max_message_size_(max_message_size),
      header_length_(v4_headers ? LONG_HEADER_SIZE : SHORT_HEADER_SIZE),
      max_reordered_bytes_(max_reordered_bytes) {}

std::optional<QuicCommandError> ResponseDecoder::push(std::uint64_t offset, std::span<const std::uint8_t> chunk,
                                               const Deliver& deliver) {
  if (stopped_) {
    return std::nullopt;
  }
  if (offset > consumed_) {
    // Ahead of what has been taken: kept (copied) until the gap is filled.
    if (chunk.size() > max_reordered_bytes_ - std::min(max_reordered_bytes_, reordered_bytes_)) {
      stopped_ = true;
      return QuicCommandError::of(QuicCommandError::Kind::Read);
    }
    reordered_.push_back(Pending{offset, ByteVector(chunk.begin(), chunk.end())});
    reordered_bytes_ += chunk.size();
    return std::nullopt;
  }
  // A chunk that overlaps what was taken contributes only its new bytes.
  const std::uint64_t skip = consumed_ - offset;
  if (skip < chunk.size()) {
    if (auto stop = process(chunk.subspan(static_cast<std::size_t>(skip)), deliver)) {
      stopped_ = true;
      return stop;
    }
  }
  // Chunks that the consumed offset has now reached, one at a time (a loop, not
  // a recursion: the list is bounded but a peer chooses its order).
  bool progressed = true;
  while (progressed && !reordered_.empty()) {
    progressed = false;
    for (std::size_t i = 0; i < reordered_.size(); ++i) {
      if (reordered_[i].offset > consumed_) {
        continue;
      }
      Pending taken = std::move(reordered_[i]);
      reordered_[i] = std::move(reordered_.back());
      reordered_.pop_back();
      reordered_bytes_ -= taken.bytes.size();
      const std::uint64_t already = consumed_ - taken.offset;
      if (already < taken.bytes.size()) {
        std::span<const std::uint8_t> rest(taken.bytes);
        if (auto stop = process(rest.subspan(static_cast<std::size_t>(already)), deliver)) {
          stopped_ = true;
          return stop;
        }
      }
      progressed = true;
      break;
    }
  }
  return std::nullopt;
}

std::optional<QuicCommandError> ResponseDecoder::process(std::span<const std::uint8_t> bytes, const Deliver& deliver) {
  while (!bytes.empty()) {
    if (header_count_ < header_length_) {
      const std::size_t take = std::min(header_length_ - header_count_, bytes.size());
      std::copy_n(bytes.begin(), take, header_bytes_.begin() + header_count_);
      header_count_ += take;
      consumed_ += take;
      bytes = bytes.subspan(take);
      if (header_count_ < header_length_) {
        return std::nullopt;
      }
      header_ = header_length_ == LONG_HEADER_SIZE ? parse_command_header_v4(header_bytes_)
                                                   : parse_command_header(header_bytes_);
      if (header_.command_id == 0 || header_.size_or_status > max_message_size_) {
        return quic_error_with_header(QuicCommandError::Kind::InvalidResponse, header_);
      }
      if (header_.error || header_.size_or_status == 0) {
        header_count_ = 0;
        std::optional<QuicCommandError> status;
        if (header_.error) {
          status = quic_command_error_from_status(header_.size_or_status);
        }
        if (auto stop = complete(header_, std::move(status), empty_body(), deliver)) {
          return stop;
        }
        continue;
      }
      // The length was checked above: the buffer is at most the message limit.
      body_ = std::make_shared<ByteVector>();
      body_->reserve(header_.size_or_status);
      continue;
    }
    // Inside a body.
    const std::size_t missing = header_.size_or_status - body_->size();
    const std::size_t take = std::min(missing, bytes.size());
    body_->insert(body_->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    consumed_ += take;
    bytes = bytes.subspan(take);
    if (body_->size() == header_.size_or_status) {
      header_count_ = 0;
      SharedBytes body = std::move(body_);
      body_.reset();
      if (auto stop = complete(header_, std::nullopt, std::move(body), deliver)) {
        return stop;
      }
    }
  }
  return std::nullopt;
}

std::optional<QuicCommandError> ResponseDecoder::complete(const CommandHeader& header, std::optional<QuicCommandError> error,
                                                   SharedBytes body, const Deliver& deliver) {
  DecodedResponse response{header, std::move(error), std::move(body)};
  if (!deliver(std::move(response))) {
    return quic_error_with_header(QuicCommandError::Kind::UnexpectedCommand, header);
  }
  return std::nullopt;
}

}  // namespace kestrine::transport::quic
