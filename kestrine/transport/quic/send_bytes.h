// The bytes a stream write sends, held by a reference to whoever owns them:
// a shared vector of the client's own encodings or a caller's shared buffer
// (a stored payload), never copied on the way to the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "kestrine/io/driver/buffers.h"
#include "kestrine/transport/quic/response_reader.h"

namespace kestrine::transport::quic {

class SendBytes {
 public:
  SendBytes() = default;
  SendBytes(SharedBytes bytes)  // NOLINT: a shared vector is sent as it is
      : data_(bytes ? bytes->data() : nullptr), size_(bytes ? bytes->size() : 0), owner_(std::move(bytes)) {}
  SendBytes(io::SharedBytes bytes)  // NOLINT: a shared buffer is sent as it is
      : data_(bytes.data()), size_(bytes.size()), owner_(std::make_shared<const io::SharedBytes>(std::move(bytes))) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  // Whether the bytes are those of `bytes` (no copy was made).
  bool views(const io::SharedBytes& bytes) const { return data_ == bytes.data() && size_ == bytes.size(); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

}  // namespace kestrine::transport::quic
