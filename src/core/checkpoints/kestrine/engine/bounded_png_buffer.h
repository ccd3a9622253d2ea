// A size-limited output buffer for PNG encoding: the encoder writes its whole output through
// `write`, which refuses, whole, any write that would pass the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vellumo::core::checkpoints::kestrine::engine {

// The limit the image code gives an encoded thumbnail: 12 MiB.
inline constexpr std::size_t kEncodedPngLimit = 12'582'912;

class BoundedPngBuffer {
 public:
  explicit BoundedPngBuffer(std::size_t limit = kEncodedPngLimit) : limit_(limit) {}

  // Appends all of `bytes` and answers their count, or appends nothing and fails with
  // "encoded PNG exceeds limit" when they do not fit in what is left of the limit.
  std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> bytes) {
    const std::size_t room = bytes_.size() > limit_ ? 0 : limit_ - bytes_.size();
    if (bytes.size() > room) return std::unexpected(std::string("encoded PNG exceeds limit"));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vellumo::core::checkpoints::kestrine::engine
