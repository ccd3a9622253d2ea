// The compact binary serialisation of the call interface: MessagePack. Records
// of two or more fields are arrays of exactly their values, a one-field record is
// its value alone, byte values are `bin`, enumerations and variants are unsigned
// indices. Decoding never reads or allocates beyond the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrine/api/json_reader.h"

namespace kestrine::api {

class MsgpackEncoder {
 public:
  void write_nil();
  void write_bool(bool value);
  void write_uint(std::uint64_t value);
  void write_int(std::int64_t value);
  void write_str(std::string_view text);
  void write_bin(const std::uint8_t* data, std::size_t size);
  void write_array_header(std::size_t count);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void put_be(std::uint64_t value, int bytes);
  std::string out_;
};

// One decoded item head.
struct MsgpackToken {
  enum class Kind { Nil, Bool, PosInt, NegInt, Float, Str, Bin, Array, Map, Ext };
  Kind kind = Kind::Nil;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string_view data;   // Str, Bin, Ext payload
  std::size_t count = 0;   // Array, Map: number of items that follow

  // How a reading error describes the item.
  std::string describe() const;
};

class MsgpackDecoder {
 public:
  explicit MsgpackDecoder(std::string_view input) : input_(input) {}

  // Reads the head of the next item. An array or map head is checked against the
  // bytes left: every element needs at least one byte.
  ApiResult<MsgpackToken> next();
  // Skips one whole item (used for nothing the records need; kept for checks).
  ApiResult<void> skip();
  bool at_end() const { return index_ == input_.size(); }
  std::size_t remaining() const { return input_.size() - index_; }

 private:
  ApiResult<std::uint64_t> take_be(int bytes);
  ApiResult<std::string_view> take(std::size_t size);
  std::string_view input_;
  std::size_t index_ = 0;
  int depth_ = 0;
};

inline constexpr std::string_view MSGPACK_TRUNCATED = "unexpected end of MessagePack data";
inline constexpr std::string_view MSGPACK_RESERVED = "reserved MessagePack marker 0xc1";
inline constexpr std::string_view MSGPACK_TRAILING = "trailing bytes after MessagePack message";
// Nesting of arrays and maps in one message, like the JSON reader's limit.
inline constexpr int MAX_MSGPACK_NESTING = 127;

}  // namespace kestrine::api
