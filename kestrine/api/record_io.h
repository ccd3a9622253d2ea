// How every record of the call interface is written and read: JSON (keyed form
// written; keyed and positional forms read, straight from the text or from a
// buffered value) and MessagePack. The records themselves are declared from the
// record table (records.h, generated); this header holds the one generic reader
// and writer per value kind that all of them share.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrine/api/json_reader.h"
#include "kestrine/api/json_writer.h"
#include "kestrine/api/msgpack.h"
#include "kestrine/base/kestrine_string.h"
#include "kestrine/base/log.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/error_detail.h"

namespace kestrine::api {

using base::Address;
using base::AddressContext;
using base::Hash;
using base::KestrineArray;
using base::KestrineBytes;
using base::KestrineString;

// Filled in by the generated record table.
template <class R>
struct RecordTraits;
// The position in these tables ties everything together: an index found in names is used directly
// in values, so the two arrays must run in the same order. That index is also what MessagePack
// carries, so moving a variant changes the binary form even where its name and value stay the
// same.
template <class E>
struct EnumTraits;

// The primary template is declared but not defined, so naming a member of it fails and the concept
// is false until a specialisation exists. The specialisation must be visible before the concept is
// first checked for a type, or the overloads below would treat that type as something other than a
// record.
template <class T>
concept ApiRecord = requires { RecordTraits<T>::name; };
template <class T>
concept ApiEnum = requires { EnumTraits<T>::names; };

// A field that the table declares as a machine-size count: a u64 whose range
// errors name "usize".
struct UsizeRef {
  // Refers to the record's own field, so reading through a wrapper writes into the record. The
  // wrapper must not outlive that record.
  std::uint64_t& value;
};
struct UsizeCref {
  const std::uint64_t& value;
};
// The wrapper type exists for overload resolution: passed as a plain std::uint64_t&, the field
// would pick the ordinary u64 reader and writer. The const overload yields UsizeCref, which is
// what the writers take.
inline UsizeRef usize_field(std::uint64_t& value) { return {value}; }
inline UsizeCref usize_field(const std::uint64_t& value) { return {value}; }

// Two hashes held inline (a revision's parent and other parent).
using HashPair = std::array<Hash, 2>;
// Sixteen bytes written as numbers (the `data` of an instance identifier).
using ByteArray16 = std::array<std::uint8_t, 16>;

// Bytes a record owns (the data of a storage read): written as an array of
// numbers in JSON and as `bin` in MessagePack, and read back from both.
struct KestrineByteBuffer : KestrineArray<std::uint8_t> {};

// One typed metadata value: the tag is its kind (1 address, 2 boolean, 3 context,
// 4 hash, 5 numeric, 6 string, 255 binary; every other tag is treated as binary).
struct KestrineMetadata {
  // A fresh value has tag 0, which is none of the named kinds and so counts as binary.
  std::uint32_t tag = 0;
  // The union does not know which member is live; tag does. Whoever sets a member must set the
  // matching tag too, because release and writing have nothing else to go by.
  union {
    // Being the member with an initialiser, this is the one a fresh value starts with: 6 x 8 = 48
    // bytes, all zero. A value that was created but never filled therefore holds no leftover bits
    // that could be taken for a pointer.
    std::uint64_t raw_[6] = {};
    Address address;
    std::uint8_t boolean;
    KestrineArray<std::uint8_t> binary;
    AddressContext context;
    Hash hash;
    std::uint64_t numeric;
    KestrineString string;
  };
};
// Trivially copyable implies a trivial destructor, so the string and array members free nothing
// when they go out of scope and a copy shares their memory. Ownership is thus kept by hand:
// exactly one holder has to call release_value.
static_assert(std::is_trivially_copyable_v<KestrineMetadata>);

inline constexpr std::uint32_t METADATA_TAG_ADDRESS = 1;
inline constexpr std::uint32_t METADATA_TAG_BOOLEAN = 2;
inline constexpr std::uint32_t METADATA_TAG_CONTEXT = 3;
inline constexpr std::uint32_t METADATA_TAG_HASH = 4;
inline constexpr std::uint32_t METADATA_TAG_NUMERIC = 5;
inline constexpr std::uint32_t METADATA_TAG_STRING = 6;
inline constexpr std::uint32_t METADATA_TAG_BINARY = 255;

void kestrine_release(KestrineMetadata& value);

// Strict base64 (standard alphabet, "=" padding required).
std::string base64_encode(const std::uint8_t* data, std::size_t size);
ApiResult<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Reading helpers of the fixed-size byte values.
ApiError hex_failure(const base::HexError& error);
ApiError address_failure(std::string_view text, const base::HexError& error);

namespace detail {
// Builds the "expected" half of a type error, so a record named X reports "struct X".
inline std::string struct_expectation(std::string_view name) { return "struct " + std::string(name); }
// Returns N when the key is unknown, so callers compare the result with the field count before
// using it as an index. For a record without fields N is 0, the loop does not run and each key
// counts as unknown.
template <std::size_t N>
std::size_t find_key(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) {
      return i;
    }
  }
  return N;
}
// Compares names exactly, including case. Returns names.size() when nothing matches; enum_matcher
// turns that into an unknown-variant error before the result can index values.
template <class E>
std::size_t enum_index_of_name(std::string_view name) {
  const auto& names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return i;
    }
  }
  return names.size();
}
// The index of a value to write: an unknown value is written as the declared
// fallback variant where the table names one, and refused otherwise.
template <class E>
ApiResult<std::size_t> enum_index_of_value(E value) {
  const auto& values = EnumTraits<E>::values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == value) {
      return i;
    }
  }
  // Decided at compile time, so an enumeration with a fallback cannot fail here, and
  // fallback_index is not even named for one without it.
  if constexpr (EnumTraits<E>::has_fallback) {
    return EnumTraits<E>::fallback_index;
  } else {
    using Raw = std::underlying_type_t<E>;
    // The cast follows the signedness of the underlying type so the message shows the number as
    // declared: -1 in a signed enumeration is described as -1, not as 18446744073709551615.
    const std::string found = std::is_signed_v<Raw> ? describe_integer(static_cast<std::int64_t>(value))
                                                    : describe_integer(static_cast<std::uint64_t>(value));
    return std::unexpected(invalid_value(found, "enum " + std::string(EnumTraits<E>::name)));
  }
}
template <class E>
ApiError enum_unknown(std::string_view name) {
  const auto& names = EnumTraits<E>::names;
  return unknown_variant(name, names.data(), names.size());
}
// Yields a bare std::unexpected, which converts to an ApiResult of any value type. That lets an
// error from an ApiResult<std::size_t> be passed on from a function returning ApiResult<void>.
inline std::unexpected<ApiError> fail(ApiError error) { return std::unexpected(std::move(error)); }
}  // namespace detail

// ---------------------------------------------------------------------------
// Declarations of every overload, so that records nesting records and lists of
// records resolve to them.

// Release of what a value owns.
template <ApiRecord R>
void release_value(R& value);
inline void release_value(KestrineString& value) { value.drop(); }
// More specialised than the catch-all below, so overload resolution prefers it for arrays.
template <class T>
void release_value(KestrineArray<T>& value) { value.drop(); }
inline void release_value(KestrineMetadata& value) { kestrine_release(value); }
// Needed although the base class already has an overload: for the derived type the catch-all below
// is an exact match and would beat the conversion to KestrineArray, so the buffer would not be
// dropped.
inline void release_value(KestrineByteBuffer& value) { value.drop(); }
// Catch-all for numbers, hashes, addresses and other values that own nothing. A new type that owns
// memory needs its own overload; without one it lands here silently and its memory is not
// released.
template <class T>
  requires(!ApiRecord<T>)
void release_value(T&) {}
// A counted field may reach release_value as a wrapper instead of a reference to the number. It
// owns nothing, so there is nothing to do.
inline void release_value(UsizeRef) {}

// JSON writing.
ApiResult<void> write_json(std::string& out, std::uint8_t value);
ApiResult<void> write_json(std::string& out, std::uint16_t value);
ApiResult<void> write_json(std::string& out, std::uint32_t value);
ApiResult<void> write_json(std::string& out, std::uint64_t value);
ApiResult<void> write_json(std::string& out, std::int32_t value);
ApiResult<void> write_json(std::string& out, std::int64_t value);
ApiResult<void> write_json(std::string& out, bool value);
ApiResult<void> write_json(std::string& out, UsizeCref value);
ApiResult<void> write_json(std::string& out, const KestrineString& value);
ApiResult<void> write_json(std::string& out, const Hash& value);
ApiResult<void> write_json(std::string& out, const AddressContext& value);
ApiResult<void> write_json(std::string& out, const Address& value);
ApiResult<void> write_json(std::string& out, const HashPair& value);
ApiResult<void> write_json(std::string& out, const ByteArray16& value);
ApiResult<void> write_json(std::string& out, const KestrineBytes& value);
ApiResult<void> write_json(std::string& out, const KestrineMetadata& value);
ApiResult<void> write_json(std::string& out, const KestrineByteBuffer& value);
template <ApiEnum E>
ApiResult<void> write_json(std::string& out, const E& value);
template <class T>
ApiResult<void> write_json(std::string& out, const KestrineArray<T>& value);
template <ApiRecord R>
ApiResult<void> write_json(std::string& out, const R& value);

// MessagePack writing.
ApiResult<void> write_msgpack(MsgpackEncoder& out, std::uint8_t value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, std::uint16_t value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, std::uint32_t value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, std::uint64_t value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, std::int32_t value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, std::int64_t value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, bool value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, UsizeCref value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, const KestrineString& value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, const Hash& value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, const AddressContext& value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, const Address& value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, const HashPair& value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, const ByteArray16& value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, const KestrineBytes& value);
ApiResult<void> write_msgpack(MsgpackEncoder& out, const KestrineMetadata& value);
// Without this overload a buffer would convert to its KestrineArray base and go out as an array of
// numbers instead of `bin`.
ApiResult<void> write_msgpack(MsgpackEncoder& out, const KestrineByteBuffer& value);
template <ApiEnum E>
ApiResult<void> write_msgpack(MsgpackEncoder& out, const E& value);
template <class T>
ApiResult<void> write_msgpack(MsgpackEncoder& out, const KestrineArray<T>& value);
template <ApiRecord R>
ApiResult<void> write_msgpack(MsgpackEncoder& out, const R& value);

// JSON reading, direct road.
ApiResult<void> read_json(JsonReader& in, std::uint8_t& out);
ApiResult<void> read_json(JsonReader& in, std::uint16_t& out);
ApiResult<void> read_json(JsonReader& in, std::uint32_t& out);
ApiResult<void> read_json(JsonReader& in, std::uint64_t& out);
ApiResult<void> read_json(JsonReader& in, std::int32_t& out);
ApiResult<void> read_json(JsonReader& in, std::int64_t& out);
ApiResult<void> read_json(JsonReader& in, bool& out);
ApiResult<void> read_json(JsonReader& in, UsizeRef out);
ApiResult<void> read_json(JsonReader& in, KestrineString& out);
ApiResult<void> read_json(JsonReader& in, Hash& out);
ApiResult<void> read_json(JsonReader& in, AddressContext& out);
ApiResult<void> read_json(JsonReader& in, Address& out);
ApiResult<void> read_json(JsonReader& in, HashPair& out);
ApiResult<void> read_json(JsonReader& in, ByteArray16& out);
ApiResult<void> read_json(JsonReader& in, KestrineBytes& out);
ApiResult<void> read_json(JsonReader& in, KestrineMetadata& out);
ApiResult<void> read_json(JsonReader& in, KestrineByteBuffer& out);
template <ApiEnum E>
ApiResult<void> read_json(JsonReader& in, E& out);
template <class T>
ApiResult<void> read_json(JsonReader& in, KestrineArray<T>& out);
template <ApiRecord R>
ApiResult<void> read_json(JsonReader& in, R& out);

// JSON reading, buffered road.
ApiResult<void> read_buffered(const JsonValue& in, std::uint8_t& out);
ApiResult<void> read_buffered(const JsonValue& in, std::uint16_t& out);
ApiResult<void> read_buffered(const JsonValue& in, std::uint32_t& out);
ApiResult<void> read_buffered(const JsonValue& in, std::uint64_t& out);
ApiResult<void> read_buffered(const JsonValue& in, std::int32_t& out);
ApiResult<void> read_buffered(const JsonValue& in, std::int64_t& out);
ApiResult<void> read_buffered(const JsonValue& in, bool& out);
ApiResult<void> read_buffered(const JsonValue& in, UsizeRef out);
ApiResult<void> read_buffered(const JsonValue& in, KestrineString& out);
ApiResult<void> read_buffered(const JsonValue& in, Hash& out);
ApiResult<void> read_buffered(const JsonValue& in, AddressContext& out);
ApiResult<void> read_buffered(const JsonValue& in, Address& out);
ApiResult<void> read_buffered(const JsonValue& in, HashPair& out);
ApiResult<void> read_buffered(const JsonValue& in, ByteArray16& out);
ApiResult<void> read_buffered(const JsonValue& in, KestrineBytes& out);
ApiResult<void> read_buffered(const JsonValue& in, KestrineMetadata& out);
ApiResult<void> read_buffered(const JsonValue& in, KestrineByteBuffer& out);
template <ApiEnum E>
ApiResult<void> read_buffered(const JsonValue& in, E& out);
template <class T>
ApiResult<void> read_buffered(const JsonValue& in, KestrineArray<T>& out);
template <ApiRecord R>
ApiResult<void> read_buffered(const JsonValue& in, R& out);

// MessagePack reading.
ApiResult<void> read_msgpack(MsgpackDecoder& in, std::uint8_t& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, std::uint16_t& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, std::uint32_t& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, std::uint64_t& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, std::int32_t& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, std::int64_t& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, bool& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, UsizeRef out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, KestrineString& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, Hash& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, AddressContext& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, Address& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, HashPair& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, ByteArray16& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, KestrineBytes& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, KestrineMetadata& out);
ApiResult<void> read_msgpack(MsgpackDecoder& in, KestrineByteBuffer& out);
template <ApiEnum E>
ApiResult<void> read_msgpack(MsgpackDecoder& in, E& out);
template <class T>
ApiResult<void> read_msgpack(MsgpackDecoder& in, KestrineArray<T>& out);
template <ApiRecord R>
ApiResult<void> read_msgpack(MsgpackDecoder& in, R& out);

// ---------------------------------------------------------------------------
// Definitions.

template <ApiRecord R>
void release_value(R& value) {
  using T = RecordTraits<R>;
  if constexpr (T::field_count > 0) {
    // Goes through all fields whether or not a read had reached them. A nested record that failed
    // has already released itself and is released again when its parent or its list cleans up, so
    // drop has to leave a value that can be dropped a second time.
    for (std::size_t i = 0; i < T::field_count; ++i) {
      // The auto&& parameter accepts both a reference to a field and a temporary wrapper such as
      // UsizeRef. The callback returns an ApiResult because visit is shared with the readers and
      // writers; here it cannot fail, so the result is ignored.
      T::visit(i, value, [](auto&& field) -> ApiResult<void> {
        release_value(field);
        return {};
      });
    }
  }
}

template <ApiEnum E>
ApiResult<void> write_json(std::string& out, const E& value) {
  auto index = detail::enum_index_of_value(value);
  if (!index) {
    return detail::fail(index.error());
  }
  // Written as the name from the table, so a value that took the fallback reads back as the
  // fallback variant, not as the original number.
  append_json_string(out, EnumTraits<E>::names[*index]);
  return {};
}

template <class T>
ApiResult<void> write_json(std::string& out, const KestrineArray<T>& value) {
  out.push_back('[');
  bool first = true;
  // An empty array writes "[]". The comma goes before each element but the first, so none trails
  // the last one.
  for (const T& element : value.as_slice()) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    if (auto r = write_json(out, element); !r) {
      return r;
    }
  }
  out.push_back(']');
  return {};
}

template <ApiRecord R>
ApiResult<void> write_json(std::string& out, const R& value) {
  using T = RecordTraits<R>;
  out.push_back('{');
  if constexpr (T::field_count > 0) {
    // Writes all fields in table order, including those marked as defaulted; the defaults matter
    // only when reading.
    for (std::size_t i = 0; i < T::field_count; ++i) {
      if (i > 0) {
        out.push_back(',');
      }
      append_json_string(out, T::keys[i]);
      out.push_back(':');
      auto r = T::visit(i, value, [&](const auto& field) { return write_json(out, field); });
      if (!r) {
        return r;
      }
    }
  }
  out.push_back('}');
  return {};
}

template <ApiEnum E>
ApiResult<void> write_msgpack(MsgpackEncoder& out, const E& value) {
  auto index = detail::enum_index_of_value(value);
  if (!index) {
    return detail::fail(index.error());
  }
  // Writes the variant's table index where JSON writes its name. For values {0, 10, 20}, the value
  // 20 goes out as 2.
  out.write_uint(*index);
  return {};
}

template <class T>
ApiResult<void> write_msgpack(MsgpackEncoder& out, const KestrineArray<T>& value) {
  auto elements = value.as_slice();
  // The header states the count before any element is written, so each element must then produce
  // exactly one MessagePack value for the frame to stay readable.
  out.write_array_header(elements.size());
  for (const T& element : elements) {
    if (auto r = write_msgpack(out, element); !r) {
      return r;
    }
  }
  return {};
}

template <ApiRecord R>
ApiResult<void> write_msgpack(MsgpackEncoder& out, const R& value) {
  using T = RecordTraits<R>;
  // A record with exactly one field is written as that field alone, with no array around it; a
  // record without fields writes an empty array. read_msgpack makes the same distinction, so the
  // two must change together. Giving a one-field record a second field changes its encoding from
  // the bare value to an array of two.
  if constexpr (T::field_count != 1) {
    out.write_array_header(T::field_count);
  }
  if constexpr (T::field_count > 0) {
    // No keys are written, so a field is known only by its place. Reordering fields in the table
    // changes the binary form, while the keyed JSON form can still be read.
    for (std::size_t i = 0; i < T::field_count; ++i) {
      auto r = T::visit(i, value, [&](const auto& field) { return write_msgpack(out, field); });
      if (!r) {
        return r;
      }
    }
  }
  return {};
}

// --- Direct road

namespace detail {
// Reads "null" as the value of an enumeration's object form.
ApiResult<void> read_json_unit(JsonReader& in);
// The variant name of an enumeration read as a string; the callback matches it.
template <class Match>
ApiResult<std::size_t> read_json_identifier(JsonReader& in, Match match) {
  auto peek = in.parse_whitespace();
  if (!peek) {
    return fail(in.peek_error(error_text::EOF_WHILE_PARSING_VALUE));
  }
  if (*peek != '"') {
    return fail(in.peek_invalid_type("variant identifier"));
  }
  // parse_string starts behind the opening quote, so the quote is consumed first.
  in.eat();
  auto name = in.parse_string();
  if (!name) {
    return fail(name.error());
  }
  auto index = match(*name);
  if (!index) {
    // The matcher sees only the name and not the reader, so its error is completed here, where the
    // position is known.
    return fail(in.fix_position(index.error()));
  }
  return *index;
}
// An enumeration value: its name as a string, or an object whose one key is the
// name and whose value is null.
template <class Match>
ApiResult<std::size_t> read_json_enum_index(JsonReader& in, Match match) {
  auto peek = in.parse_whitespace();
  if (!peek) {
    return fail(in.peek_error(error_text::EOF_WHILE_PARSING_VALUE));
  }
  if (*peek == '"') {
    return read_json_identifier(in, match);
  }
  if (*peek != '{') {
    return fail(in.peek_error(error_text::EXPECTED_SOME_VALUE));
  }
  if (auto entered = in.enter_nested(); !entered) {
    return fail(entered.error());
  }
  in.eat();
  // From here to leave_nested errors are stored in index instead of returned, so that the nesting
  // depth taken by enter_nested is given back on failure as well.
  auto index = read_json_identifier(in, match);
  if (index) {
    if (auto colon = in.parse_object_colon(); !colon) {
      index = fail(colon.error());
    } else if (auto unit = read_json_unit(in); !unit) {
      index = fail(unit.error());
    }
  }
  in.leave_nested();
  if (!index) {
    return index;
  }
  auto close = in.parse_whitespace();
  if (!close) {
    return fail(in.error(error_text::EOF_WHILE_PARSING_OBJECT));
  }
  // The object must close right after the null, which is how a second key is refused: in
  // {"a":null,"b":null} the comma is found where the brace has to be.
  if (*close != '}') {
    return fail(in.error(error_text::EXPECTED_SOME_VALUE));
  }
  in.eat();
  return index;
}

// Builds the callback that both JSON roads use, so a name is matched and refused in the same way
// whether it comes from the text or from a buffered value. The index it returns is always within
// names.
template <class E>
auto enum_matcher() {
  return [](std::string_view name) -> ApiResult<std::size_t> {
    auto index = enum_index_of_name<E>(name);
    if (index >= EnumTraits<E>::names.size()) {
      return fail(enum_unknown<E>(name));
    }
    return index;
  };
}

// Reads the positional form after the caller has consumed the opening bracket. Elements beyond the
// last field are left unread; the caller's end_seq then meets them where it needs the closing
// bracket.
template <ApiRecord R>
ApiResult<void> read_json_record_seq(JsonReader& in, R& out) {
  using T = RecordTraits<R>;
  if constexpr (T::field_count > 0) {
    bool first = true;
    std::size_t present = 0;
    for (std::size_t i = 0; i < T::field_count; ++i) {
      auto more = in.next_element(first);
      if (!more) {
        return fail(more.error());
      }
      if (!*more) {
        // A short array is accepted as long as the fields it leaves out are all defaulted; they
        // keep the value out came with. With three fields of which the last is defaulted, [1,2] is
        // read, while [1] fails at the second field and reports length 1.
        if (T::defaulted[i]) {
          continue;
        }
        return fail(invalid_length(present, struct_with_elements(T::name, T::field_count)));
      }
      auto r = T::visit(i, out, [&](auto&& field) { return read_json(in, field); });
      if (!r) {
        return r;
      }
      ++present;
    }
  }
  return {};
}

// Runs after the whole object has been read, so it names the first absent field in table order,
// whatever the order in the text. Defaulted fields may be absent and keep their initial value.
template <ApiRecord R>
ApiResult<void> check_missing(const std::array<bool, RecordTraits<R>::field_count>& seen, R& out) {
  using T = RecordTraits<R>;
  if constexpr (T::field_count > 0) {
    for (std::size_t i = 0; i < T::field_count; ++i) {
      if (seen[i] || T::defaulted[i]) {
        continue;
      }
      // Visits the field for its type alone; its value is not touched. An absent KestrineBytes
      // field gives the text that such bytes are not readable instead of a missing-field error.
      auto borrowed = T::visit(i, out, [](auto&& field) -> ApiResult<void> {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, KestrineBytes>) {
          return fail(ApiError{std::string(error_text::KESTRINE_BYTES_NOT_READABLE)});
        } else {
          return {};
        }
      });
      if (!borrowed) {
        return borrowed;
      }
      return fail(missing_field(T::keys[i]));
    }
  }
  return {};
}

template <ApiRecord R>
ApiResult<void> read_json_record_map(JsonReader& in, R& out) {
  using T = RecordTraits<R>;
  // One flag for each table field, shared by the duplicate check in the loop and the check for
  // missing fields after it.
  std::array<bool, T::field_count> seen{};
  bool first = true;
  while (true) {
    auto key = in.next_key(first);
    if (!key) {
      return fail(key.error());
    }
    if (!*key) {
      break;
    }
    std::size_t index = find_key(T::keys, **key);
    if (index < T::field_count) {
      // Tested before the value is read, so a repeated key cannot overwrite a field that already
      // owns memory. Repeated unknown keys are not noticed, since no flag is kept for them.
      if (seen[index]) {
        return fail(duplicate_field(T::keys[index]));
      }
      seen[index] = true;
      if (auto colon = in.parse_object_colon(); !colon) {
        return colon;
      }
      if constexpr (T::field_count > 0) {
        auto r = T::visit(index, out, [&](auto&& field) { return read_json(in, field); });
        if (!r) {
          return r;
        }
      }
    } else {
      // An unknown member is skipped, not refused, but its colon and value still have to be
      // consumed for the next key to be found.
      if (auto colon = in.parse_object_colon(); !colon) {
        return colon;
      }
      if (auto skipped = in.ignore_value(); !skipped) {
        return skipped;
      }
    }
  }
  return check_missing(seen, out);
}
}  // namespace detail

template <ApiEnum E>
ApiResult<void> read_json(JsonReader& in, E& out) {
  auto index = detail::read_json_enum_index(in, detail::enum_matcher<E>());
  if (!index) {
    return detail::fail(index.error());
  }
  // Assigned only after the name matched, so out is unchanged on failure.
  out = EnumTraits<E>::values[*index];
  return {};
}

template <class T>
ApiResult<void> read_json(JsonReader& in, KestrineArray<T>& out) {
  auto peek = in.parse_whitespace();
  if (!peek) {
    return detail::fail(in.peek_error(error_text::EOF_WHILE_PARSING_VALUE));
  }
  if (*peek != '[') {
    return detail::fail(in.peek_invalid_type("a sequence"));
  }
  if (auto entered = in.enter_nested(); !entered) {
    return entered;
  }
  in.eat();
  // Elements gather in a local vector and reach out in one step at the end, so a failed read
  // leaves out as it was.
  std::vector<T> elements;
  ApiResult<void> result;
  bool first = true;
  while (true) {
    auto more = in.next_element(first);
    if (!more) {
      result = detail::fail(more.error());
      break;
    }
    if (!*more) {
      break;
    }
    // The slot is added before it is filled, so an element that fails half way is already in the
    // list and is covered by the release loop below. Its value initialisation is what makes
    // releasing it possible.
    elements.emplace_back();
    if (auto r = read_json(in, elements.back()); !r) {
      result = r;
      break;
    }
  }
  // Runs after success and failure alike to balance enter_nested. end_seq is also called in both
  // cases, but its error counts only if the elements were read without one, so the first error is
  // the one reported.
  in.leave_nested();
  auto end = in.end_seq();
  if (result && !end) {
    result = detail::fail(end.error());
  }
  if (!result) {
    // Destroying the vector would not free strings or arrays inside the elements, so each element
    // is released by hand.
    for (T& element : elements) {
      release_value(element);
    }
    return detail::fail(in.fix_position(result.error()));
  }
  // Hands the vector's contents over; from here on the elements belong to out and are released
  // through it.
  out = KestrineArray<T>::from_vec(std::move(elements));
  return {};
}

template <ApiRecord R>
ApiResult<void> read_json(JsonReader& in, R& out) {
  using T = RecordTraits<R>;
  // peek keeps a copy of the first character, which is still used to tell the two forms apart
  // after eat() has moved past it. The early returns up to that point need no release because no
  // field has been stored.
  auto peek = in.parse_whitespace();
  if (!peek) {
    return detail::fail(in.peek_error(error_text::EOF_WHILE_PARSING_VALUE));
  }
  ApiResult<void> result;
  if (*peek == '[' || *peek == '{') {
    if (auto entered = in.enter_nested(); !entered) {
      return entered;
    }
    in.eat();
    if (*peek == '[') {
      // The record helpers report errors by returning them, and this function then gives back the
      // nesting level on a single path. Returning directly from here on failure would leave the
      // reader one level too deep.
      result = detail::read_json_record_seq(in, out);
      in.leave_nested();
      auto end = in.end_seq();
      if (result && !end) {
        result = detail::fail(end.error());
      }
    } else {
      result = detail::read_json_record_map(in, out);
      in.leave_nested();
      auto end = in.end_map();
      if (result && !end) {
        result = detail::fail(end.error());
      }
    }
  } else {
    result = detail::fail(in.peek_invalid_type(detail::struct_expectation(T::name)));
  }
  if (!result) {
    // Clears all that was read before the error, so a caller that sees a failure must not use the
    // fields of out. It relies on untouched fields still holding their initial values.
    release_value(out);
    return detail::fail(in.fix_position(result.error()));
  }
  return {};
}

// --- Buffered road

namespace detail {
// Takes the same two forms as the direct road: a string, or an object with one member whose value
// is null. An object of any other size, the empty one included, is refused before a name is looked
// at.
template <class Match>
ApiResult<std::size_t> read_buffered_enum_index(const JsonValue& in, Match match) {
  if (auto* name = in.as_string()) {
    return match(*name);
  }
  if (auto* object = in.as_object()) {
    if (object->size() != 1) {
      return fail(invalid_value(DESCRIBE_MAP, "map with a single key"));
    }
    // The name is checked before the value, so {"x":5} with an unknown x reports the unknown
    // variant and not the 5.
    auto index = match(object->front().first);
    if (!index) {
      return index;
    }
    if (!object->front().second.is_null()) {
      return fail(invalid_type(object->front().second.describe(), "unit"));
    }
    return index;
  }
  return fail(invalid_type(in.describe(), "string or map"));
}
}  // namespace detail

template <ApiEnum E>
ApiResult<void> read_buffered(const JsonValue& in, E& out) {
  auto index = detail::read_buffered_enum_index(in, detail::enum_matcher<E>());
  if (!index) {
    return detail::fail(index.error());
  }
  out = EnumTraits<E>::values[*index];
  return {};
}

template <class T>
ApiResult<void> read_buffered(const JsonValue& in, KestrineArray<T>& out) {
  auto* array = in.as_array();
  if (array == nullptr) {
    return detail::fail(invalid_type(in.describe(), "a sequence"));
  }
  std::vector<T> elements;
  // The count is that of an array already in memory, so it can be reserved in full.
  elements.reserve(array->size());
  for (const JsonValue& item : *array) {
    elements.emplace_back();
    if (auto r = read_buffered(item, elements.back()); !r) {
      // The element that failed is part of the list too, and is released with the ones before it.
      for (T& element : elements) {
        release_value(element);
      }
      return r;
    }
  }
  out = KestrineArray<T>::from_vec(std::move(elements));
  return {};
}

template <ApiRecord R>
ApiResult<void> read_buffered(const JsonValue& in, R& out) {
  using T = RecordTraits<R>;
  ApiResult<void> result;
  if (auto* object = in.as_object()) {
    // Applies the rules of read_json_record_map to members already parsed: unknown keys are passed
    // over, a repeated known key is an error, and the missing fields are checked only if no member
    // failed, so an earlier error is not replaced.
    std::array<bool, T::field_count> seen{};
    for (const auto& [key, value] : *object) {
      std::size_t index = detail::find_key(T::keys, key);
      if (index >= T::field_count) {
        continue;
      }
      if (seen[index]) {
        result = detail::fail(duplicate_field(T::keys[index]));
        break;
      }
      seen[index] = true;
      if constexpr (T::field_count > 0) {
        result = T::visit(index, out, [&](auto&& field) { return read_buffered(value, field); });
        if (!result) {
          break;
        }
      }
    }
    if (result) {
      result = detail::check_missing(seen, out);
    }
  } else if (auto* array = in.as_array()) {
    if constexpr (T::field_count > 0) {
      for (std::size_t i = 0; i < T::field_count; ++i) {
        // Missing trailing elements are judged as in the direct road. For three fields with the
        // last one defaulted, an array of two passes and an array of one fails with length 1.
        if (i >= array->size()) {
          if (T::defaulted[i]) {
            continue;
          }
          result = detail::fail(invalid_length(array->size(), struct_with_elements(T::name, T::field_count)));
          break;
        }
        result = T::visit(i, out, [&](auto&& field) { return read_buffered((*array)[i], field); });
        if (!result) {
          break;
        }
      }
    }
    // There is no end_seq on this road, so surplus elements are found by comparing sizes: four
    // elements for three fields give an invalid length of 4.
    if (result && array->size() > T::field_count) {
      result = detail::fail(invalid_length(array->size(), elements_in_sequence(T::field_count)));
    }
  } else {
    result = detail::fail(invalid_type(in.describe(), detail::struct_expectation(T::name)));
  }
  if (!result) {
    release_value(out);
  }
  // The error goes back without fix_position, because there is no reader here to supply a place in
  // the text.
  return result;
}

// --- MessagePack

namespace detail {
// The result is used directly as an index into the values table, so it must be below count.
ApiResult<std::size_t> read_msgpack_variant_index(MsgpackDecoder& in, std::size_t count);
}

template <ApiEnum E>
ApiResult<void> read_msgpack(MsgpackDecoder& in, E& out) {
  auto index = detail::read_msgpack_variant_index(in, EnumTraits<E>::names.size());
  if (!index) {
    return detail::fail(index.error());
  }
  out = EnumTraits<E>::values[*index];
  return {};
}

template <class T>
ApiResult<void> read_msgpack(MsgpackDecoder& in, KestrineArray<T>& out) {
  auto token = in.next();
  if (!token) {
    return detail::fail(token.error());
  }
  if (token->kind != MsgpackToken::Kind::Array) {
    return detail::fail(invalid_type(token->describe(), "a sequence"));
  }
  std::vector<T> elements;
  // The decoder has checked the count against the bytes left (each element
  // takes at least one byte); the reservation is bounded by those bytes too,
  // so a count the frame cannot back never turns into a large allocation.
  elements.reserve(std::min(token->count, in.remaining() / sizeof(T)));
  for (std::size_t i = 0; i < token->count; ++i) {
    elements.emplace_back();
    if (auto r = read_msgpack(in, elements.back()); !r) {
      for (T& element : elements) {
        release_value(element);
      }
      return r;
    }
  }
  out = KestrineArray<T>::from_vec(std::move(elements));
  return {};
}

template <ApiRecord R>
ApiResult<void> read_msgpack(MsgpackDecoder& in, R& out) {
  using T = RecordTraits<R>;
  ApiResult<void> result;
  // Mirrors the writer: a record of one field has no array header, so the field reads the next
  // token itself. Records of one field nested in each other shrink to the innermost value in the
  // same way.
  if constexpr (T::field_count == 1) {
    result = T::visit(0, out, [&](auto&& field) { return read_msgpack(in, field); });
  } else {
    // The header gives only the count; the elements follow in the decoder and must be taken in
    // field order. The returns before the first field need no release.
    auto token = in.next();
    if (!token) {
      return detail::fail(token.error());
    }
    if (token->kind != MsgpackToken::Kind::Array) {
      return detail::fail(invalid_type(token->describe(), detail::struct_expectation(T::name)));
    }
    std::size_t count = token->count;
    if constexpr (T::field_count > 0) {
      for (std::size_t i = 0; i < T::field_count; ++i) {
        if (i >= count) {
          // Fields past the end of a short array keep their initial value if defaulted. This
          // allows an array with fewer elements to be read into a record whose later fields are
          // all defaulted.
          if (T::defaulted[i]) {
            continue;
          }
          result = detail::fail(invalid_length(count, struct_with_elements(T::name, T::field_count)));
          break;
        }
        result = T::visit(i, out, [&](auto&& field) { return read_msgpack(in, field); });
        if (!result) {
          break;
        }
      }
    }
    // The surplus elements are not consumed, so the decoder stands inside the frame after this
    // error and cannot be used to read on. For a record without fields any count above 0 ends
    // here.
    if (result && count > T::field_count) {
      result = detail::fail(invalid_length(count, elements_in_sequence(T::field_count)));
    }
  }
  if (!result) {
    release_value(out);
  }
  return result;
}


// ---------------------------------------------------------------------------
// Adjacently tagged values (the event envelope and the metadata value): an
// object with the members "tagName" and "data" in either order, other members
// skipped, or the array [tag, payload].

inline constexpr std::string_view TAG_MEMBER = "tagName";
inline constexpr std::string_view CONTENT_MEMBER = "data";

namespace detail {
enum class TaggedKey { Tag, Content, End };

// The next member that is "tagName" or "data"; other members are skipped.
inline ApiResult<TaggedKey> next_tagged_key(JsonReader& in, bool& first) {
  while (true) {
    auto key = in.next_key(first);
    if (!key) {
      return fail(key.error());
    }
    if (!*key) {
      return TaggedKey::End;
    }
    if (**key == TAG_MEMBER) {
      return TaggedKey::Tag;
    }
    if (**key == CONTENT_MEMBER) {
      return TaggedKey::Content;
    }
    if (auto colon = in.parse_object_colon(); !colon) {
      return fail(colon.error());
    }
    if (auto skipped = in.ignore_value(); !skipped) {
      return fail(skipped.error());
    }
  }
}

// Called once both members have been read. Further unknown members are skipped, but a second
// "tagName" or "data" is a duplicate. The closing brace is left to the caller's end_map.
inline ApiResult<void> expect_tagged_end(JsonReader& in, bool& first) {
  auto key = next_tagged_key(in, first);
  if (!key) {
    return fail(key.error());
  }
  if (*key == TaggedKey::Tag) {
    return fail(duplicate_field(TAG_MEMBER));
  }
  if (*key == TaggedKey::Content) {
    return fail(duplicate_field(CONTENT_MEMBER));
  }
  return {};
}

// The payload's type depends on the tag, so the order of the members decides the road. With the
// tag first the payload is read straight from the text; with the data first it has to be kept in
// memory until the tag is known.
template <class ReadTag, class ReadDirect, class ReadBuffered>
ApiResult<void> read_tagged_map(JsonReader& in, ReadTag& read_tag, ReadDirect& direct, ReadBuffered& buffered) {
  bool first = true;
  auto key = next_tagged_key(in, first);
  if (!key) {
    return fail(key.error());
  }
  if (*key == TaggedKey::End) {
    return fail(missing_field(TAG_MEMBER));
  }
  if (auto colon = in.parse_object_colon(); !colon) {
    return colon;
  }
  if (*key == TaggedKey::Tag) {
    auto tag = read_tag(in);
    if (!tag) {
      return fail(tag.error());
    }
    auto second = next_tagged_key(in, first);
    if (!second) {
      return fail(second.error());
    }
    if (*second == TaggedKey::Tag) {
      return fail(duplicate_field(TAG_MEMBER));
    }
    if (*second == TaggedKey::End) {
      return fail(missing_field(CONTENT_MEMBER));
    }
    if (auto colon = in.parse_object_colon(); !colon) {
      return colon;
    }
    // The tag is known here, so no copy of the payload is built.
    if (auto payload = direct(*tag, in); !payload) {
      return payload;
    }
    return expect_tagged_end(in, first);
  }
  // The tag has not been seen yet, so the value is parsed without knowing its type and handed to
  // buffered below.
  auto content = in.parse_value();
  if (!content) {
    return fail(content.error());
  }
  auto second = next_tagged_key(in, first);
  if (!second) {
    return fail(second.error());
  }
  if (*second == TaggedKey::Content) {
    return fail(duplicate_field(CONTENT_MEMBER));
  }
  if (*second == TaggedKey::End) {
    return fail(missing_field(TAG_MEMBER));
  }
  if (auto colon = in.parse_object_colon(); !colon) {
    return colon;
  }
  auto tag = read_tag(in);
  if (!tag) {
    return fail(tag.error());
  }
  // Payload errors from this road come from the buffered value, not from the text; the position is
  // added by read_adjacently_tagged.
  if (auto payload = buffered(*tag, *content); !payload) {
    return payload;
  }
  return expect_tagged_end(in, first);
}

// The tag comes first by position, so the payload can always be read directly and no buffered
// reader is needed. An empty array reports length 0 and [tag] reports length 1; anything after the
// payload is left for end_seq to refuse.
template <class ReadTag, class ReadDirect>
ApiResult<void> read_tagged_seq(JsonReader& in, std::string_view expecting, ReadTag& read_tag, ReadDirect& direct) {
  bool first = true;
  auto more = in.next_element(first);
  if (!more) {
    return fail(more.error());
  }
  if (!*more) {
    return fail(invalid_length(0, expecting));
  }
  auto tag = read_tag(in);
  if (!tag) {
    return fail(tag.error());
  }
  more = in.next_element(first);
  if (!more) {
    return fail(more.error());
  }
  if (!*more) {
    return fail(invalid_length(1, expecting));
  }
  return direct(*tag, in);
}
}  // namespace detail

// read_tag(JsonReader&) -> ApiResult<size_t>; direct(size_t, JsonReader&) and
// buffered(size_t, const JsonValue&) -> ApiResult<void> read the payload.
template <class ReadTag, class ReadDirect, class ReadBuffered>
ApiResult<void> read_adjacently_tagged(JsonReader& in, std::string_view expecting, ReadTag read_tag,
                                       ReadDirect direct, ReadBuffered buffered) {
  // Does not know where the callbacks store the payload, so it releases nothing on failure. The
  // payload may already be stored when a later member or the closing bracket fails, and the caller
  // then has to release it.
  auto peek = in.parse_whitespace();
  if (!peek) {
    return detail::fail(in.peek_error(error_text::EOF_WHILE_PARSING_VALUE));
  }
  ApiResult<void> result;
  if (*peek == '[' || *peek == '{') {
    if (auto entered = in.enter_nested(); !entered) {
      return entered;
    }
    in.eat();
    if (*peek == '[') {
      result = detail::read_tagged_seq(in, expecting, read_tag, direct);
      in.leave_nested();
      auto end = in.end_seq();
      if (result && !end) {
        result = detail::fail(end.error());
      }
    } else {
      // Both helpers return here whatever happens, so leave_nested balances enter_nested on
      // success and failure alike.
      result = detail::read_tagged_map(in, read_tag, direct, buffered);
      in.leave_nested();
      auto end = in.end_map();
      if (result && !end) {
        result = detail::fail(end.error());
      }
    }
  } else {
    result = detail::fail(in.peek_invalid_type(expecting));
  }
  if (!result) {
    return detail::fail(in.fix_position(result.error()));
  }
  return {};
}

// The same over a buffered value: read_tag(const JsonValue&) -> ApiResult<size_t>.
template <class ReadTag, class ReadBuffered>
ApiResult<void> read_buffered_adjacently_tagged(const JsonValue& in, std::string_view expecting, ReadTag read_tag,
                                                ReadBuffered buffered) {
  if (auto* object = in.as_object()) {
    // Shared by all calls of next, so each search goes on behind the member found last. expect_end
    // depends on this to see only what follows the first two.
    std::size_t position = 0;
    // The next member that is "tagName" or "data".
    auto next = [&]() -> std::pair<detail::TaggedKey, const JsonValue*> {
      while (position < object->size()) {
        // The position moves on before the comparison, so a member that matched is not found again
        // by the next call.
        const auto& member = (*object)[position++];
        if (member.first == TAG_MEMBER) {
          return {detail::TaggedKey::Tag, &member.second};
        }
        if (member.first == CONTENT_MEMBER) {
          return {detail::TaggedKey::Content, &member.second};
        }
      }
      return {detail::TaggedKey::End, nullptr};
    };
    auto expect_end = [&]() -> ApiResult<void> {
      auto third = next();
      if (third.first == detail::TaggedKey::Tag) {
        return detail::fail(duplicate_field(TAG_MEMBER));
      }
      if (third.first == detail::TaggedKey::Content) {
        return detail::fail(duplicate_field(CONTENT_MEMBER));
      }
      return {};
    };
    auto first = next();
    if (first.first == detail::TaggedKey::End) {
      return detail::fail(missing_field(TAG_MEMBER));
    }
    // With the tag first the work is done in the order of the members. In the other case the data
    // member is only remembered by pointer and read once the tag is known; it stays in the object,
    // so nothing is copied.
    if (first.first == detail::TaggedKey::Tag) {
      auto tag = read_tag(*first.second);
      if (!tag) {
        return detail::fail(tag.error());
      }
      auto second = next();
      if (second.first == detail::TaggedKey::Tag) {
        return detail::fail(duplicate_field(TAG_MEMBER));
      }
      if (second.first == detail::TaggedKey::End) {
        return detail::fail(missing_field(CONTENT_MEMBER));
      }
      if (auto payload = buffered(*tag, *second.second); !payload) {
        return payload;
      }
      // Runs after the payload was stored, so a duplicate found here is reported with the payload
      // already in place. As in the direct version, releasing it is up to the caller.
      return expect_end();
    }
    auto second = next();
    if (second.first == detail::TaggedKey::Content) {
      return detail::fail(duplicate_field(CONTENT_MEMBER));
    }
    if (second.first == detail::TaggedKey::End) {
      return detail::fail(missing_field(TAG_MEMBER));
    }
    auto tag = read_tag(*second.second);
    if (!tag) {
      return detail::fail(tag.error());
    }
    // The members are swapped in this case: second holds the tag and first holds the data.
    if (auto payload = buffered(*tag, *first.second); !payload) {
      return payload;
    }
    return expect_end();
  }
  if (auto* array = in.as_array()) {
    if (array->empty()) {
      return detail::fail(invalid_length(0, expecting));
    }
    auto tag = read_tag((*array)[0]);
    if (!tag) {
      return detail::fail(tag.error());
    }
    // Checked after the tag was read, so a one-element array with a bad tag reports the tag and
    // not the length. The direct road has the same order.
    if (array->size() < 2) {
      return detail::fail(invalid_length(1, expecting));
    }
    if (auto payload = buffered(*tag, (*array)[1]); !payload) {
      return payload;
    }
    // Surplus elements are refused by count: an array of three reports length 3 against the two
    // that are expected.
    if (array->size() > 2) {
      return detail::fail(invalid_length(array->size(), elements_in_sequence(2)));
    }
    return {};
  }
  return detail::fail(invalid_type(in.describe(), expecting));
}

// ---------------------------------------------------------------------------
// Whole documents.

// Reads one record from a JSON document (only whitespace may follow it).
template <class R>
ApiResult<R> read_json_document(std::string_view text) {
  JsonReader in(text);
  // Value-initialised so that defaulted fields have a defined value and a failed read can release
  // fields it never reached.
  R out{};
  // No release is needed on this path for records and arrays, as their readers release what they
  // had read before returning the error.
  if (auto r = read_json(in, out); !r) {
    return detail::fail(r.error());
  }
  // The record is complete at this point, so if other text follows it, what it owns has to be
  // released here before it is dropped.
  if (auto end = in.end_document(); !end) {
    release_value(out);
    return detail::fail(end.error());
  }
  // The caller now owns what the record holds and has to pass it to release_value when done.
  return out;
}

// Reads one record from a JSON document held in memory (buffered road).
template <class R>
ApiResult<R> read_buffered_value(const JsonValue& value) {
  R out{};
  if (auto r = read_buffered(value, out); !r) {
    return detail::fail(r.error());
  }
  return out;
}

// Parses a JSON document into memory.
ApiResult<JsonValue> parse_json_document(std::string_view text);

template <class R>
ApiResult<std::string> to_json(const R& value) {
  std::string out;
  // A failure, such as an enumeration value with no name and no fallback, discards the partial
  // text along with the local string.
  if (auto r = write_json(out, value); !r) {
    return detail::fail(r.error());
  }
  return out;
}

template <class R>
ApiResult<std::string> to_msgpack(const R& value) {
  MsgpackEncoder out;
  if (auto r = write_msgpack(out, value); !r) {
    return detail::fail(r.error());
  }
  return out.take();
}

template <class R>
ApiResult<R> from_msgpack(std::string_view bytes) {
  MsgpackDecoder in(bytes);
  R out{};
  if (auto r = read_msgpack(in, out); !r) {
    return detail::fail(r.error());
  }
  // One value must use up all the bytes. What is left over makes the whole read fail, and the
  // finished record is released since it will not be returned.
  if (!in.at_end()) {
    release_value(out);
    return detail::fail(ApiError{std::string(MSGPACK_TRAILING)});
  }
  return out;
}

}  // namespace kestrine::api
