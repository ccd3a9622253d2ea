/*
 * Turns values into MessagePack bytes and reads such bytes back one item head at a time. The
 * encoder appends to one string and picks the shortest form that holds each number or length. The
 * decoder walks a view of the input with an index that moves forwards only; a token for an array
 * or map carries just its count, and the caller asks for the elements with further calls. Payloads
 * of strings, byte runs and extensions are views into the input, so the input must outlive the
 * tokens.
 */
#include "kestrine/api/msgpack.h"

#include <cstring>

namespace kestrine::api {

// Writes the low `bytes` bytes, most significant first: 300 with two bytes gives 01 2C. Higher
// bits are dropped without notice, so callers pick the width from the value beforehand.
void MsgpackEncoder::put_be(std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

void MsgpackEncoder::write_nil() { out_.push_back(static_cast<char>(0xC0)); }

void MsgpackEncoder::write_bool(bool value) {
  out_.push_back(static_cast<char>(value ? 0xC3 : 0xC2));
}

// Values below 0x80 are their own marker. Above that a marker names the width: 200 becomes CC C8,
// and 300 becomes CD 01 2C.
void MsgpackEncoder::write_uint(std::uint64_t value) {
  if (value < 0x80) {
    out_.push_back(static_cast<char>(value));
  } else if (value <= 0xFF) {
    out_.push_back(static_cast<char>(0xCC));
    put_be(value, 1);
  } else if (value <= 0xFFFF) {
    out_.push_back(static_cast<char>(0xCD));
    put_be(value, 2);
  } else if (value <= 0xFFFFFFFFu) {
    out_.push_back(static_cast<char>(0xCE));
    put_be(value, 4);
  } else {
    out_.push_back(static_cast<char>(0xCF));
    put_be(value, 8);
  }
}

// Non-negative values take the unsigned forms, so a number has the same bytes whether its field is
// signed or not. Negative ones use the narrowest two's complement form: -5 is the single byte FB,
// -100 is D0 9C.
void MsgpackEncoder::write_int(std::int64_t value) {
  if (value >= 0) {
    write_uint(static_cast<std::uint64_t>(value));
  } else if (value >= -32) {
    // The low byte of -32 to -1 is 0xE0 to 0xFF, which is the marker itself.
    out_.push_back(static_cast<char>(static_cast<std::uint8_t>(value)));
  } else if (value >= INT8_MIN) {
    out_.push_back(static_cast<char>(0xD0));
    put_be(static_cast<std::uint8_t>(value), 1);
  } else if (value >= INT16_MIN) {
    out_.push_back(static_cast<char>(0xD1));
    put_be(static_cast<std::uint16_t>(value), 2);
  } else if (value >= INT32_MIN) {
    out_.push_back(static_cast<char>(0xD2));
    put_be(static_cast<std::uint32_t>(value), 4);
  } else {
    out_.push_back(static_cast<char>(0xD3));
    put_be(static_cast<std::uint64_t>(value), 8);
  }
}

// The length counts bytes, not characters, and the text is not checked for UTF-8 here; that is the
// caller's part.
void MsgpackEncoder::write_str(std::string_view text) {
  std::size_t n = text.size();
  if (n < 32) {
    out_.push_back(static_cast<char>(0xA0 | n));
  } else if (n <= 0xFF) {
    out_.push_back(static_cast<char>(0xD9));
    put_be(n, 1);
  } else if (n <= 0xFFFF) {
    out_.push_back(static_cast<char>(0xDA));
    put_be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xDB));
    put_be(n, 4);
  }
  out_.append(text);
}

// Unlike strings, byte runs have no form with the length inside the marker, so even an empty one
// takes two bytes, C4 00.
void MsgpackEncoder::write_bin(const std::uint8_t* data, std::size_t size) {
  if (size <= 0xFF) {
    out_.push_back(static_cast<char>(0xC4));
    put_be(size, 1);
  } else if (size <= 0xFFFF) {
    out_.push_back(static_cast<char>(0xC5));
    put_be(size, 2);
  } else {
    out_.push_back(static_cast<char>(0xC6));
    put_be(size, 4);
  }
  // An empty run may come with a null pointer, which must not reach append.
  if (size > 0) {
    out_.append(reinterpret_cast<const char*>(data), size);
  }
}

// Only the head is written. The caller must follow it with exactly `count` items, or the reader
// will take later items for elements.
void MsgpackEncoder::write_array_header(std::size_t count) {
  if (count < 16) {
    out_.push_back(static_cast<char>(0x90 | count));
  } else if (count <= 0xFFFF) {
    out_.push_back(static_cast<char>(0xDC));
    put_be(count, 2);
  } else {
    out_.push_back(static_cast<char>(0xDD));
    put_be(count, 4);
  }
}

std::string MsgpackToken::describe() const {
  switch (kind) {
    case Kind::Nil: return std::string(DESCRIBE_NULL);
    case Kind::Bool: return describe_bool(b);
    case Kind::PosInt: return describe_integer(u);
    case Kind::NegInt: return describe_integer(i);
    case Kind::Float: return describe_float(f);
    case Kind::Str: return describe_string(data);
    case Kind::Bin: return "byte array";
    case Kind::Array: return std::string(DESCRIBE_SEQUENCE);
    case Kind::Map: return std::string(DESCRIBE_MAP);
    case Kind::Ext: return "extension";
  }
  return {};
}

// The length is tested before any byte is read, so a failure here leaves the index where it was.
ApiResult<std::uint64_t> MsgpackDecoder::take_be(int bytes) {
  if (remaining() < static_cast<std::size_t>(bytes)) {
    return api_failure(std::string(MSGPACK_TRUNCATED));
  }
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | static_cast<std::uint8_t>(input_[index_ + i]);
  }
  index_ += bytes;
  return value;
}

// Comparing with the bytes left, instead of adding `size` to the index, keeps a huge declared size
// from wrapping round.
ApiResult<std::string_view> MsgpackDecoder::take(std::size_t size) {
  if (remaining() < size) {
    return api_failure(std::string(MSGPACK_TRUNCATED));
  }
  auto view = input_.substr(index_, size);
  index_ += size;
  return view;
}

// The marker is consumed before the rest is checked, so after a failure the index may stand inside
// an item and reading cannot be resumed there.
ApiResult<MsgpackToken> MsgpackDecoder::next() {
  if (at_end()) {
    return api_failure(std::string(MSGPACK_TRUNCATED));
  }
  auto marker = static_cast<std::uint8_t>(input_[index_++]);
  MsgpackToken token;
  auto sized = [&](MsgpackToken::Kind kind, std::uint64_t size) -> ApiResult<MsgpackToken> {
    auto bytes = take(size);
    if (!bytes) return std::unexpected(bytes.error());
    token.kind = kind;
    token.data = *bytes;
    return token;
  };
  // Refuses counts the remaining input cannot hold. Dividing avoids overflow from doubling: with 5
  // bytes left a map of 3 pairs fails, since 5 / 2 is 2.
  auto container = [&](MsgpackToken::Kind kind, std::uint64_t count) -> ApiResult<MsgpackToken> {
    std::uint64_t per_item = kind == MsgpackToken::Kind::Map ? 2 : 1;
    if (count > remaining() / per_item) {
      return api_failure(std::string(MSGPACK_TRUNCATED));
    }
    token.kind = kind;
    token.count = static_cast<std::size_t>(count);
    return token;
  };
  // These range tests take out the markers that carry a value or length themselves; the switch
  // below sees only 0xC0 to 0xDF.
  if (marker <= 0x7F) {
    token.kind = MsgpackToken::Kind::PosInt;
    token.u = marker;
    return token;
  }
  if (marker >= 0xE0) {
    token.kind = MsgpackToken::Kind::NegInt;
    token.i = static_cast<std::int8_t>(marker);
    return token;
  }
  if ((marker & 0xF0) == 0x80) return container(MsgpackToken::Kind::Map, marker & 0x0F);
  if ((marker & 0xF0) == 0x90) return container(MsgpackToken::Kind::Array, marker & 0x0F);
  if ((marker & 0xE0) == 0xA0) return sized(MsgpackToken::Kind::Str, marker & 0x1F);
  auto be = [&](int n) { return take_be(n); };
  switch (marker) {
    case 0xC0: token.kind = MsgpackToken::Kind::Nil; return token;
    case 0xC2: token.kind = MsgpackToken::Kind::Bool; token.b = false; return token;
    case 0xC3: token.kind = MsgpackToken::Kind::Bool; token.b = true; return token;
    case 0xC4: case 0xC5: case 0xC6: {
      auto size = be(marker == 0xC4 ? 1 : marker == 0xC5 ? 2 : 4);
      if (!size) return std::unexpected(size.error());
      return sized(MsgpackToken::Kind::Bin, *size);
    }
    case 0xC7: case 0xC8: case 0xC9: {
      auto size = be(marker == 0xC7 ? 1 : marker == 0xC8 ? 2 : 4);
      if (!size) return std::unexpected(size.error());
      // The extension's type byte stands between size and payload. It is consumed and dropped, so
      // the token does not tell extension types apart.
      if (auto type = take(1); !type) return std::unexpected(type.error());
      return sized(MsgpackToken::Kind::Ext, *size);
    }
    case 0xCA: {
      auto bits = be(4);
      if (!bits) return std::unexpected(bits.error());
      auto raw = static_cast<std::uint32_t>(*bits);
      float value;
      std::memcpy(&value, &raw, sizeof value);
      token.kind = MsgpackToken::Kind::Float;
      token.f = value;
      return token;
    }
    case 0xCB: {
      auto bits = be(8);
      if (!bits) return std::unexpected(bits.error());
      double value;
      std::uint64_t raw = *bits;
      std::memcpy(&value, &raw, sizeof value);
      token.kind = MsgpackToken::Kind::Float;
      token.f = value;
      return token;
    }
    case 0xCC: case 0xCD: case 0xCE: case 0xCF: {
      // Marker 0xCC to 0xCF gives 1, 2, 4 or 8 bytes.
      int n = 1 << (marker - 0xCC);
      auto value = be(n);
      if (!value) return std::unexpected(value.error());
      token.kind = MsgpackToken::Kind::PosInt;
      token.u = *value;
      return token;
    }
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
      int n = 1 << (marker - 0xD0);
      auto value = be(n);
      if (!value) return std::unexpected(value.error());
      std::int64_t signed_value;
      // take_be fills the upper bits with zeros, so the sign comes back only by narrowing to the
      // width read: D0 9C yields 156, then -100.
      if (n == 1) signed_value = static_cast<std::int8_t>(*value);
      else if (n == 2) signed_value = static_cast<std::int16_t>(*value);
      else if (n == 4) signed_value = static_cast<std::int32_t>(*value);
      else signed_value = static_cast<std::int64_t>(*value);
      // A non-negative value in a signed form becomes PosInt, so NegInt tokens are negative and
      // readers need not care which form was sent.
      if (signed_value >= 0) {
        token.kind = MsgpackToken::Kind::PosInt;
        token.u = static_cast<std::uint64_t>(signed_value);
      } else {
        token.kind = MsgpackToken::Kind::NegInt;
        token.i = signed_value;
      }
      return token;
    }
    case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8: {
      if (auto type = take(1); !type) return std::unexpected(type.error());
      return sized(MsgpackToken::Kind::Ext, std::size_t{1} << (marker - 0xD4));
    }
    case 0xD9: case 0xDA: case 0xDB: {
      auto size = be(marker == 0xD9 ? 1 : marker == 0xDA ? 2 : 4);
      if (!size) return std::unexpected(size.error());
      return sized(MsgpackToken::Kind::Str, *size);
    }
    case 0xDC: case 0xDD: {
      auto count = be(marker == 0xDC ? 2 : 4);
      if (!count) return std::unexpected(count.error());
      return container(MsgpackToken::Kind::Array, *count);
    }
    case 0xDE: case 0xDF: {
      auto count = be(marker == 0xDE ? 2 : 4);
      if (!count) return std::unexpected(count.error());
      return container(MsgpackToken::Kind::Map, *count);
    }
    default:
      // 0xC1 is the one marker that gets here.
      return api_failure(std::string(MSGPACK_RESERVED));
  }
}

// Counts the items still owed instead of recursing, so deep nesting costs no stack. For [1, [2,
// 3]] `pending` runs 1, 2, 1, 2, 1, 0.
ApiResult<void> MsgpackDecoder::skip() {
  std::size_t pending = 1;
  while (pending > 0) {
    auto token = next();
    if (!token) return std::unexpected(token.error());
    --pending;
    if (token->kind == MsgpackToken::Kind::Array) {
      pending += token->count;
    } else if (token->kind == MsgpackToken::Kind::Map) {
      pending += 2 * token->count;
    }
  }
  return {};
}

}  // namespace kestrine::api
