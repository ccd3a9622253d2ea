/*
 * Writes and reads the field values of the call records in JSON and MessagePack, with one overload
 * per field type so that larger types are built from the overloads of their parts. Reading has
 * three roads: straight from a JSON reader, from a JSON value parsed earlier, and from MessagePack
 * tokens. They share the number, hex and address conversions and so agree on ranges and error
 * wording; the direct road also passes conversion errors through the reader's fix_position.
 * Metadata values go by a tag, and a failed read of one releases what it had gathered and leaves
 * it empty.
 */
#include "kestrine/api/record_io.h"

#include "common/text/utf8.h"

namespace kestrine::api {

namespace et = error_text;
using detail::fail;

// The tag alone decides which member owns memory, so it must match the member last filled. Five
// kinds hold plain values and need nothing. A tag outside the known ones is handled as binary, the
// same choice metadata_index makes.
void kestrine_release(KestrineMetadata& value) {
  switch (value.tag) {
    case METADATA_TAG_ADDRESS:
    case METADATA_TAG_BOOLEAN:
    case METADATA_TAG_CONTEXT:
    case METADATA_TAG_HASH:
    case METADATA_TAG_NUMERIC:
      return;
    case METADATA_TAG_STRING:
      value.string.drop();
      return;
    default:
      value.binary.drop();
      return;
  }
}

// ---------------------------------------------------------------------------
// base64

namespace {
// A symbol's position is its six-bit value: 'A' is 0 and '/' is 63.
constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for a character outside the alphabet, and that includes '=', so callers must deal with
// padding themselves.
int base64_value(char c) {
  auto position = BASE64_ALPHABET.find(c);
  return position == std::string_view::npos ? -1 : static_cast<int>(position);
}
}  // namespace

// Each three bytes become four symbols, and a short last group is filled up with '='. The single
// byte 0x4D is shifted to 0x4D0000, whose first two six-bit parts are 19 and 16, giving "TQ==".
std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t chunk = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < size) chunk |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) chunk |= data[i + 2];
    out.push_back(BASE64_ALPHABET[(chunk >> 18) & 63]);
    out.push_back(BASE64_ALPHABET[(chunk >> 12) & 63]);
    out.push_back(i + 1 < size ? BASE64_ALPHABET[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? BASE64_ALPHABET[chunk & 63] : '=');
  }
  return out;
}

// Strict decoding: whole groups of four, padding only at the very end, and no stray bits. Empty
// text gives an empty vector. Symbol errors name the byte value and its offset in the text.
ApiResult<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (text.size() % 4 != 0) {
    // Name the first character that cannot stand where it is; else a lone
    // symbol after the last whole group is a length error, and two or three
    // symbols are a group whose padding is missing.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (base64_value(text[i]) < 0 && text[i] != '=') {
        return api_failure("Invalid symbol " + std::to_string(static_cast<std::uint8_t>(text[i])) +
                           ", offset " + std::to_string(i) + ".");
      }
    }
    if (text.size() % 4 == 1) {
      return api_failure("Invalid input length.");
    }
    return api_failure("Invalid padding");
  }
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only as the third or fourth symbol of the last group. "TQ==TQ==" therefore
      // fails at its first '=' with the padding error.
      if (c == '=' && last && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      // A symbol after padding is refused even when it belongs to the alphabet: "TQ=A" reports
      // symbol 65 at offset 3.
      if (padding > 0 || base64_value(c) < 0) {
        if (c == '=') {
          return api_failure("Invalid padding");
        }
        return api_failure("Invalid symbol " + std::to_string(static_cast<std::uint8_t>(c)) +
                           ", offset " + std::to_string(i + k) + ".");
      }
      values[k] = base64_value(c);
    }
    std::uint32_t chunk = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    // The bits that padding leaves out must be zero.
    if ((padding == 1 && (values[2] & 3) != 0) || (padding == 2 && (values[1] & 15) != 0)) {
      // Finds the last real symbol, the third of the group with one '=' and the second with two.
      // In "TR==" the 'R' is 17, whose low four bits are not zero, so the error names symbol 82 at
      // offset 1.
      std::size_t offset = i + 3 - padding;
      return api_failure("Invalid last symbol " + std::to_string(static_cast<std::uint8_t>(text[offset])) +
                         ", offset " + std::to_string(offset) + ".");
    }
    out.push_back(static_cast<std::uint8_t>(chunk >> 16));
    // Each '=' takes one byte off the group's three.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(chunk >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(chunk));
  }
  return out;
}

ApiError hex_failure(const base::HexError& error) { return ApiError{error.message()}; }

// The error quotes the whole text given next to the expected address form, whereas hex_failure
// passes on the decoder's message alone.
ApiError address_failure(std::string_view text, const base::HexError& error) {
  return invalid_value(describe_string(text), base::address_expectation_text(error));
}

// Reading a value is not enough for a document: end_document must also accept what comes after it
// before the value is handed out.
ApiResult<JsonValue> parse_json_document(std::string_view text) {
  JsonReader in(text);
  auto value = in.parse_value();
  if (!value) {
    return fail(value.error());
  }
  if (auto end = in.end_document(); !end) {
    return fail(end.error());
  }
  return value;
}

// ---------------------------------------------------------------------------
// JSON writing

ApiResult<void> write_json(std::string& out, std::uint8_t value) { out += std::to_string(value); return {}; }
// The integer overloads print through to_string, so 64-bit values keep every digit instead of
// being rounded by way of a double.
ApiResult<void> write_json(std::string& out, std::uint16_t value) { out += std::to_string(value); return {}; }
ApiResult<void> write_json(std::string& out, std::uint32_t value) { out += std::to_string(value); return {}; }
ApiResult<void> write_json(std::string& out, std::uint64_t value) { out += std::to_string(value); return {}; }
ApiResult<void> write_json(std::string& out, std::int32_t value) { out += std::to_string(value); return {}; }
ApiResult<void> write_json(std::string& out, std::int64_t value) { out += std::to_string(value); return {}; }
ApiResult<void> write_json(std::string& out, bool value) { out += value ? "true" : "false"; return {}; }
// The wrapper gives size fields an overload of their own; a bare std::size_t can be the very same
// type as one of the fixed-width integers above.
ApiResult<void> write_json(std::string& out, UsizeCref value) { out += std::to_string(value.value); return {}; }

// With length zero the pointer is not looked at, and the result is "". Text that is not UTF-8
// fails before anything is appended.
ApiResult<void> write_json(std::string& out, const KestrineString& value) {
  return write_json_string(out, value.length == 0 ? std::string_view{} : value.view());
}

ApiResult<void> write_json(std::string& out, const Hash& value) {
  append_json_string(out, base::fmt_hash(value));
  return {};
}

ApiResult<void> write_json(std::string& out, const AddressContext& value) {
  append_json_string(out, base::fmt_context(value));
  return {};
}

ApiResult<void> write_json(std::string& out, const Address& value) {
  append_json_string(out, base::fmt_address(value));
  return {};
}

// The two element results can be ignored because the Hash overload has no failing path.
ApiResult<void> write_json(std::string& out, const HashPair& value) {
  out.push_back('[');
  write_json(out, value[0]);
  out.push_back(',');
  write_json(out, value[1]);
  out.push_back(']');
  return {};
}

// These bytes are written as a list of numbers, not as hex text like the `bytes` of a Hash; the
// reader expects the same list.
ApiResult<void> write_json(std::string& out, const ByteArray16& value) {
  out.push_back('[');
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(value[i]);
  }
  out.push_back(']');
  return {};
}

// A null pointer gives an empty list whatever the length says. This type can be written but not
// read back: its three readers refuse it.
ApiResult<void> write_json(std::string& out, const KestrineBytes& value) {
  out.push_back('[');
  if (value.pointer != nullptr) {
    for (std::size_t i = 0; i < value.length; ++i) {
      if (i > 0) out.push_back(',');
      out += std::to_string(value.pointer[i]);
    }
  }
  out.push_back(']');
  return {};
}

namespace {
// This table and METADATA_TAGS run in parallel, and the case numbers in the writers and readers
// below follow the same order. MessagePack also sends the position itself as the variant index, so
// a change of order changes the data format.
constexpr std::array<std::string_view, 7> METADATA_NAMES = {"address", "boolean", "binary", "context",
                                                            "hash",    "numeric", "string"};
constexpr std::array<std::uint32_t, 7> METADATA_TAGS = {METADATA_TAG_ADDRESS, METADATA_TAG_BOOLEAN,
                                                        METADATA_TAG_BINARY,  METADATA_TAG_CONTEXT,
                                                        METADATA_TAG_HASH,    METADATA_TAG_NUMERIC,
                                                        METADATA_TAG_STRING};
constexpr std::string_view METADATA_EXPECTING = "adjacently tagged enum Tagged";

// Falling back to binary keeps the result inside the tables for any tag and agrees with
// kestrine_release about which member to use.
std::size_t metadata_index(std::uint32_t tag) {
  for (std::size_t i = 0; i < METADATA_TAGS.size(); ++i) {
    if (METADATA_TAGS[i] == tag) {
      return i;
    }
  }
  return 2;  // binary
}

// Names must match exactly, case included. On a mismatch the whole list goes to the error.
ApiResult<std::size_t> match_metadata_name(std::string_view name) {
  for (std::size_t i = 0; i < METADATA_NAMES.size(); ++i) {
    if (METADATA_NAMES[i] == name) {
      return i;
    }
  }
  return fail(unknown_variant(name, METADATA_NAMES.data(), METADATA_NAMES.size()));
}
}  // namespace

// Gives an object such as {"tagName":"numeric","data":5}. The opening is appended before the
// payload is tried, so after a failure `out` holds a broken piece of JSON that the caller must
// discard.
ApiResult<void> write_json(std::string& out, const KestrineMetadata& value) {
  std::size_t index = metadata_index(value.tag);
  out += "{\"tagName\":";
  append_json_string(out, METADATA_NAMES[index]);
  out += ",\"data\":";
  ApiResult<void> r;
  switch (index) {
    case 0: r = write_json(out, value.address); break;
    case 1: out += value.boolean != 0 ? "true" : "false"; break;
    // Binary metadata is base64 text, unlike KestrineBytes and KestrineByteBuffer, which are
    // written as lists of numbers.
    case 2: {
      auto bytes = value.binary.as_slice();
      append_json_string(out, base64_encode(bytes.data(), bytes.size()));
      break;
    }
    case 3: r = write_json(out, value.context); break;
    case 4: r = write_json(out, value.hash); break;
    case 5: r = write_json(out, value.numeric); break;
    default: r = write_json(out, value.string); break;
  }
  // Of the seven payloads only the string can fail here, through its UTF-8 check.
  if (!r) {
    return r;
  }
  out.push_back('}');
  return {};
}

// ---------------------------------------------------------------------------
// MessagePack writing

ApiResult<void> write_msgpack(MsgpackEncoder& out, std::uint8_t value) { out.write_uint(value); return {}; }
// The encoder picks the width from the value, not from the field's type, so 5 takes one byte from
// any of these. The type's range is checked on reading.
ApiResult<void> write_msgpack(MsgpackEncoder& out, std::uint16_t value) { out.write_uint(value); return {}; }
ApiResult<void> write_msgpack(MsgpackEncoder& out, std::uint32_t value) { out.write_uint(value); return {}; }
ApiResult<void> write_msgpack(MsgpackEncoder& out, std::uint64_t value) { out.write_uint(value); return {}; }
ApiResult<void> write_msgpack(MsgpackEncoder& out, std::int32_t value) { out.write_int(value); return {}; }
ApiResult<void> write_msgpack(MsgpackEncoder& out, std::int64_t value) { out.write_int(value); return {}; }
ApiResult<void> write_msgpack(MsgpackEncoder& out, bool value) { out.write_bool(value); return {}; }
ApiResult<void> write_msgpack(MsgpackEncoder& out, UsizeCref value) { out.write_uint(value.value); return {}; }

// The check comes before the write, so a failure leaves the encoder as it was. write_str itself
// would take any bytes.
ApiResult<void> write_msgpack(MsgpackEncoder& out, const KestrineString& value) {
  std::string_view text = value.length == 0 ? std::string_view{} : value.view();
  if (!vellumo::common::text::is_valid_utf8(text)) {
    // The compact writer's failure carries no text of its own.
    return api_failure("");
  }
  out.write_str(text);
  return {};
}

ApiResult<void> write_msgpack(MsgpackEncoder& out, const Hash& value) {
  out.write_bin(value.bytes.data(), value.bytes.size());
  return {};
}

ApiResult<void> write_msgpack(MsgpackEncoder& out, const AddressContext& value) {
  out.write_bin(value.bytes.data(), value.bytes.size());
  return {};
}

// Hash and context go out as one run of 48 bytes, hash first, not as two items. The reader splits
// it at byte 32.
ApiResult<void> write_msgpack(MsgpackEncoder& out, const Address& value) {
  std::uint8_t bytes[48];
  std::memcpy(bytes, value.hash.bytes.data(), 32);
  std::memcpy(bytes + 32, value.context.bytes.data(), 16);
  out.write_bin(bytes, sizeof bytes);
  return {};
}

ApiResult<void> write_msgpack(MsgpackEncoder& out, const HashPair& value) {
  out.write_array_header(2);
  write_msgpack(out, value[0]);
  write_msgpack(out, value[1]);
  return {};
}

// An array of 16 separate integers, not a byte run, so values from 128 up take two bytes each.
// read_msgpack_fixed_array expects this shape.
ApiResult<void> write_msgpack(MsgpackEncoder& out, const ByteArray16& value) {
  out.write_array_header(value.size());
  for (std::uint8_t byte : value) {
    out.write_uint(byte);
  }
  return {};
}

// A null pointer counts as length zero, so write_bin does not touch it.
ApiResult<void> write_msgpack(MsgpackEncoder& out, const KestrineBytes& value) {
  out.write_bin(value.pointer, value.pointer == nullptr ? 0 : value.length);
  return {};
}

// An array of two: the position in METADATA_TAGS, then the payload. The tag's own number is not
// sent.
ApiResult<void> write_msgpack(MsgpackEncoder& out, const KestrineMetadata& value) {
  std::size_t index = metadata_index(value.tag);
  out.write_array_header(2);
  out.write_uint(index);
  switch (index) {
    case 0: return write_msgpack(out, value.address);
    case 1: out.write_bool(value.boolean != 0); return {};
    case 2: {
      auto bytes = value.binary.as_slice();
      out.write_bin(bytes.data(), bytes.size());
      return {};
    }
    case 3: return write_msgpack(out, value.context);
    case 4: return write_msgpack(out, value.hash);
    case 5: out.write_uint(value.numeric); return {};
    default: return write_msgpack(out, value.string);
  }
}

// ---------------------------------------------------------------------------
// Number conversion shared by the three readers

namespace {

// The one range check behind all three readers. For a u8, 300 and -1 are invalid values, while a
// float is an invalid type even when it is whole, such as 3.0.
template <class Int>
ApiResult<Int> convert_integer(const JsonNumber& number, std::string_view expected) {
  using Limits = std::numeric_limits<Int>;
  switch (number.kind) {
    case JsonNumber::Kind::PosInt:
      // The limit is widened to the number's unsigned type, so the comparison is exact for signed
      // and unsigned targets alike.
      if (number.u <= static_cast<std::uint64_t>(Limits::max())) {
        return static_cast<Int>(number.u);
      }
      return fail(invalid_value(describe_integer(number.u), expected));
    case JsonNumber::Kind::NegInt:
      // For unsigned targets the comparison is left out at compile time, and a negative number
      // goes straight to the error.
      if constexpr (Limits::is_signed) {
        if (number.i >= static_cast<std::int64_t>(Limits::min())) {
          return static_cast<Int>(number.i);
        }
      }
      return fail(invalid_value(describe_integer(number.i), expected));
    case JsonNumber::Kind::Float:
      return fail(invalid_type(describe_float(number.f), expected));
  }
  return fail(invalid_type("", expected));
}

// Looks at the first character to tell a number from another kind of value, which is then
// described in the error. `out` is assigned only after the range check, so a failure leaves the
// field alone.
template <class Int>
ApiResult<void> read_json_integer(JsonReader& in, Int& out, std::string_view expected) {
  auto peek = in.parse_whitespace();
  if (!peek) {
    return fail(in.peek_error(et::EOF_WHILE_PARSING_VALUE));
  }
  ApiResult<JsonNumber> number;
  if (*peek == '-') {
    // The minus is consumed here because parse_integer learns the sign from its argument.
    in.eat();
    number = in.parse_integer(false);
  } else if (*peek >= '0' && *peek <= '9') {
    number = in.parse_integer(true);
  } else {
    return fail(in.peek_invalid_type(expected));
  }
  if (!number) {
    return fail(number.error());
  }
  auto value = convert_integer<Int>(*number, expected);
  if (!value) {
    // The conversion knows nothing of the text, so its error passes through fix_position. Errors
    // from parse_integer are returned as they came.
    return fail(in.fix_position(value.error()));
  }
  out = *value;
  return {};
}

// The number was parsed earlier and the reader is out of reach, so errors leave here without
// passing through fix_position.
template <class Int>
ApiResult<void> read_buffered_integer(const JsonValue& in, Int& out, std::string_view expected) {
  auto* number = in.as_number();
  if (number == nullptr) {
    return fail(invalid_type(in.describe(), expected));
  }
  auto value = convert_integer<Int>(*number, expected);
  if (!value) {
    return fail(value.error());
  }
  out = *value;
  return {};
}

// Recasts the token as a JsonNumber so that convert_integer applies the same limits and wording as
// for JSON. A small value sent in a wide or signed form still fits a u8, since the decoder already
// reduced it to its plain value.
template <class Int>
ApiResult<void> read_msgpack_integer(MsgpackDecoder& in, Int& out, std::string_view expected) {
  auto token = in.next();
  if (!token) {
    return fail(token.error());
  }
  JsonNumber number;
  switch (token->kind) {
    case MsgpackToken::Kind::PosInt:
      number.kind = JsonNumber::Kind::PosInt;
      number.u = token->u;
      break;
    case MsgpackToken::Kind::NegInt:
      number.kind = JsonNumber::Kind::NegInt;
      number.i = token->i;
      break;
    case MsgpackToken::Kind::Float:
      number.kind = JsonNumber::Kind::Float;
      number.f = token->f;
      break;
    default:
      return fail(invalid_type(token->describe(), expected));
  }
  auto value = convert_integer<Int>(number, expected);
  if (!value) {
    return fail(value.error());
  }
  out = *value;
  return {};
}

// The string at the reader, or the invalid-type error for what stands there.
ApiResult<std::string> read_json_text(JsonReader& in, std::string_view expected) {
  auto peek = in.parse_whitespace();
  if (!peek) {
    return fail(in.peek_error(et::EOF_WHILE_PARSING_VALUE));
  }
  if (*peek != '"') {
    return fail(in.peek_invalid_type(expected));
  }
  // parse_string starts after the opening quote.
  in.eat();
  return in.parse_string();
}

// The length expected follows from the `bytes` member of the chosen type, so one function serves
// both Hash and AddressContext. The value is built aside and the caller's field is not touched on
// failure.
template <class Value>
ApiResult<Value> hex_value_from_text(std::string_view text) {
  Value value{};
  auto decoded = base::decode_hex_into(text, value.bytes);
  if (!decoded) {
    return fail(hex_failure(decoded.error()));
  }
  return value;
}

constexpr std::string_view HEX_EXPECTING = "a hex string or byte buffer";

template <class Value>
ApiResult<void> read_json_hex(JsonReader& in, Value& out) {
  auto text = read_json_text(in, HEX_EXPECTING);
  if (!text) {
    return fail(text.error());
  }
  auto value = hex_value_from_text<Value>(*text);
  if (!value) {
    return fail(in.fix_position(value.error()));
  }
  out = *value;
  return {};
}

template <class Value>
ApiResult<void> read_buffered_hex(const JsonValue& in, Value& out) {
  auto* text = in.as_string();
  if (text == nullptr) {
    return fail(invalid_type(in.describe(), HEX_EXPECTING));
  }
  auto value = hex_value_from_text<Value>(*text);
  if (!value) {
    return fail(value.error());
  }
  out = *value;
  return {};
}

// Accepts either the raw bytes, the form the writer produces, or a string of hex digits.
template <class Value>
ApiResult<void> read_msgpack_hex(MsgpackDecoder& in, Value& out) {
  auto token = in.next();
  if (!token) {
    return fail(token.error());
  }
  constexpr std::size_t size = sizeof(Value{}.bytes);
  if (token->kind == MsgpackToken::Kind::Bin) {
    // The exact length must be settled before the copy: a shorter payload would make memcpy read
    // beyond it. For a 32-byte hash, 31 bytes are refused.
    if (token->data.size() != size) {
      return api_failure("expecting buffer of length " + std::to_string(size) + ", got " +
                         std::to_string(token->data.size()) +
                         ", err: could not convert slice to array");
    }
    std::memcpy(out.bytes.data(), token->data.data(), size);
    return {};
  }
  if (token->kind == MsgpackToken::Kind::Str) {
    auto value = hex_value_from_text<Value>(token->data);
    if (!value) {
      return fail(value.error());
    }
    out = *value;
    return {};
  }
  return fail(invalid_type(token->describe(), HEX_EXPECTING));
}

ApiResult<Address> address_from_text(std::string_view text) {
  auto address = base::parse_address(text);
  if (!address) {
    return fail(address_failure(text, address.error()));
  }
  return *address;
}

// The decoder hands over string bytes unchecked, so UTF-8 is tested here, with the message that
// utf8_error builds.
ApiResult<KestrineString> kestrine_string_from_msgpack(const MsgpackToken& token) {
  if (token.kind != MsgpackToken::Kind::Str) {
    return fail(invalid_type(token.describe(), "a string"));
  }
  if (auto message = utf8_error(token.data)) {
    return api_failure(std::move(*message));
  }
  return KestrineString::make(token.data);
}

}  // namespace

// ---------------------------------------------------------------------------
// Direct road

ApiResult<void> read_json(JsonReader& in, std::uint8_t& out) { return read_json_integer(in, out, "u8"); }
// The text is only the name used in errors; the limits come from the type of `out`.
ApiResult<void> read_json(JsonReader& in, std::uint16_t& out) { return read_json_integer(in, out, "u16"); }
ApiResult<void> read_json(JsonReader& in, std::uint32_t& out) { return read_json_integer(in, out, "u32"); }
ApiResult<void> read_json(JsonReader& in, std::uint64_t& out) { return read_json_integer(in, out, "u64"); }
ApiResult<void> read_json(JsonReader& in, std::int32_t& out) { return read_json_integer(in, out, "i32"); }
ApiResult<void> read_json(JsonReader& in, std::int64_t& out) { return read_json_integer(in, out, "i64"); }
ApiResult<void> read_json(JsonReader& in, UsizeRef out) { return read_json_integer(in, out.value, "usize"); }

// The first letter chooses the word and the rest must follow exactly. Numbers and quoted words are
// not taken as booleans.
ApiResult<void> read_json(JsonReader& in, bool& out) {
  auto peek = in.parse_whitespace();
  if (!peek) {
    return fail(in.peek_error(et::EOF_WHILE_PARSING_VALUE));
  }
  if (*peek == 't') {
    in.eat();
    if (auto r = in.parse_ident("rue"); !r) return r;
    out = true;
    return {};
  }
  if (*peek == 'f') {
    in.eat();
    if (auto r = in.parse_ident("alse"); !r) return r;
    out = false;
    return {};
  }
  return fail(in.peek_invalid_type("a boolean"));
}

ApiResult<void> read_json(JsonReader& in, KestrineString& out) {
  auto text = read_json_text(in, "a string");
  if (!text) {
    return fail(text.error());
  }
  // The parsed text is a local, so it is handed over by move; the buffered reader has to build
  // from a value it may not change.
  out = KestrineString::from_owned(std::move(*text));
  return {};
}

ApiResult<void> read_json(JsonReader& in, Hash& out) { return read_json_hex(in, out); }
ApiResult<void> read_json(JsonReader& in, AddressContext& out) { return read_json_hex(in, out); }

ApiResult<void> read_json(JsonReader& in, Address& out) {
  auto text = read_json_text(in, base::ADDRESS_FORMAT_DESCRIPTION);
  if (!text) {
    return fail(text.error());
  }
  auto address = address_from_text(*text);
  if (!address) {
    return fail(in.fix_position(address.error()));
  }
  out = *address;
  return {};
}

namespace {
// Reads exactly as many elements as the type holds, straight into `out`, so a failure can leave
// the first ones filled. Errors inside the loop are kept in `result` instead of returned, so that
// the nesting is left and the end of the list is handled on every path after entry. The first
// error wins over one from end_seq.
template <class Array>
ApiResult<void> read_json_fixed_array(JsonReader& in, Array& out) {
  constexpr std::size_t size = std::tuple_size_v<Array>;
  const std::string expected = "an array of length " + std::to_string(size);
  auto peek = in.parse_whitespace();
  if (!peek) {
    return fail(in.peek_error(et::EOF_WHILE_PARSING_VALUE));
  }
  if (*peek != '[') {
    return fail(in.peek_invalid_type(expected));
  }
  // A refusal here comes before the nesting is entered, so returning without leave_nested keeps
  // the two balanced.
  if (auto entered = in.enter_nested(); !entered) {
    return entered;
  }
  in.eat();
  ApiResult<void> result;
  bool first = true;
  for (std::size_t i = 0; i < size; ++i) {
    auto more = in.next_element(first);
    if (!more) {
      result = fail(more.error());
      break;
    }
    // The list ended early: a pair with one hash reports length 1, the number of elements read.
    if (!*more) {
      result = fail(invalid_length(i, expected));
      break;
    }
    if (auto r = read_json(in, out[i]); !r) {
      result = r;
      break;
    }
  }
  in.leave_nested();
  // Also deals with a list that goes on after the last wanted element; that error is used only if
  // nothing failed earlier.
  auto end = in.end_seq();
  if (result && !end) {
    result = fail(end.error());
  }
  if (!result) {
    return fail(in.fix_position(result.error()));
  }
  return {};
}

// The missing-element test sits inside the loop so that a bad element is reported before a short
// length, as on the direct road. A surplus is noticed after the wanted elements have been read: 17
// numbers for a 16-byte array fail with length 17.
template <class Array>
ApiResult<void> read_buffered_fixed_array(const JsonValue& in, Array& out) {
  constexpr std::size_t size = std::tuple_size_v<Array>;
  const std::string expected = "an array of length " + std::to_string(size);
  auto* array = in.as_array();
  if (array == nullptr) {
    return fail(invalid_type(in.describe(), expected));
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (i >= array->size()) {
      return fail(invalid_length(i, expected));
    }
    if (auto r = read_buffered((*array)[i], out[i]); !r) {
      return r;
    }
  }
  if (array->size() > size) {
    return fail(invalid_length(array->size(), elements_in_sequence(size)));
  }
  return {};
}

// MessagePack gives the count up front, so here a wrong length is reported before any element is
// read.
template <class Array>
ApiResult<void> read_msgpack_fixed_array(MsgpackDecoder& in, Array& out) {
  constexpr std::size_t size = std::tuple_size_v<Array>;
  const std::string expected = "an array of length " + std::to_string(size);
  auto token = in.next();
  if (!token) {
    return fail(token.error());
  }
  if (token->kind != MsgpackToken::Kind::Array) {
    return fail(invalid_type(token->describe(), expected));
  }
  if (token->count < size) {
    return fail(invalid_length(token->count, expected));
  }
  if (token->count > size) {
    return fail(invalid_length(token->count, elements_in_sequence(size)));
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (auto r = read_msgpack(in, out[i]); !r) {
      return r;
    }
  }
  return {};
}
}  // namespace

ApiResult<void> read_json(JsonReader& in, HashPair& out) { return read_json_fixed_array(in, out); }
ApiResult<void> read_json(JsonReader& in, ByteArray16& out) { return read_json_fixed_array(in, out); }

// Fails without consuming input; the overload exists so that records with such a field still
// compile against the common readers.
ApiResult<void> read_json(JsonReader&, KestrineBytes&) {
  return api_failure(std::string(et::KESTRINE_BYTES_NOT_READABLE));
}

namespace detail {
// The value without content is spelled null. The 'n' picks the word and the rest is matched after
// it.
ApiResult<void> read_json_unit(JsonReader& in) {
  auto peek = in.parse_whitespace();
  if (!peek) {
    return fail(in.peek_error(et::EOF_WHILE_PARSING_VALUE));
  }
  if (*peek == 'n') {
    in.eat();
    return in.parse_ident("ull");
  }
  return fail(in.peek_invalid_type("unit"));
}
}  // namespace detail

namespace {

// The payload of one metadata variant, from each source.
ApiResult<void> read_metadata_payload(std::size_t index, JsonReader& in, KestrineMetadata& out) {
  // The tag is set before the payload is read, so a release after a failure looks at this
  // variant's member. The old tag is overwritten without a release, so `out` has to arrive owning
  // nothing.
  out.tag = METADATA_TAGS[index];
  switch (index) {
    case 0: return read_json(in, out.address);
    case 1: {
      // The field is an integer holding 0 or 1, so the boolean is read into a local first.
      bool value = false;
      if (auto r = read_json(in, value); !r) return r;
      out.boolean = value ? 1 : 0;
      return {};
    }
    case 2: {
      auto text = read_json_text(in, "a string");
      if (!text) return fail(text.error());
      auto bytes = base64_decode(*text);
      // base64_decode reports offsets within the string; fix_position is applied as for other
      // conversion errors.
      if (!bytes) return fail(in.fix_position(bytes.error()));
      out.binary = KestrineArray<std::uint8_t>::from_vec(std::move(*bytes));
      return {};
    }
    case 3: return read_json(in, out.context);
    case 4: return read_json(in, out.hash);
    case 5: return read_json(in, out.numeric);
    default: return read_json(in, out.string);
  }
}

// The same variants from a parsed value. It serves the buffered reader and is also the last
// callback of the direct one, so the two overloads must accept the same payloads.
ApiResult<void> read_metadata_payload(std::size_t index, const JsonValue& in, KestrineMetadata& out) {
  out.tag = METADATA_TAGS[index];
  switch (index) {
    case 0: return read_buffered(in, out.address);
    case 1: {
      bool value = false;
      if (auto r = read_buffered(in, value); !r) return r;
      out.boolean = value ? 1 : 0;
      return {};
    }
    case 2: {
      auto* text = in.as_string();
      if (text == nullptr) return fail(invalid_type(in.describe(), "a string"));
      auto bytes = base64_decode(*text);
      if (!bytes) return fail(bytes.error());
      out.binary = KestrineArray<std::uint8_t>::from_vec(std::move(*bytes));
      return {};
    }
    case 3: return read_buffered(in, out.context);
    case 4: return read_buffered(in, out.hash);
    case 5: return read_buffered(in, out.numeric);
    default: return read_buffered(in, out.string);
  }
}

}  // namespace

// The tag callback turns the name into a table position, and the payload callbacks use that
// position to choose the member, from the reader or from a value already parsed.
ApiResult<void> read_json(JsonReader& in, KestrineMetadata& out) {
  auto result = read_adjacently_tagged(
      in, METADATA_EXPECTING,
      [](JsonReader& reader) { return detail::read_json_enum_index(reader, match_metadata_name); },
      [&](std::size_t index, JsonReader& reader) { return read_metadata_payload(index, reader, out); },
      [&](std::size_t index, const JsonValue& value) { return read_metadata_payload(index, value, out); });
  // A payload may have been stored before a later part of the object failed. Releasing it and
  // resetting `out` frees that memory and leaves no owning pointer behind for the caller.
  if (!result) {
    kestrine_release(out);
    out = KestrineMetadata{};
  }
  return result;
}

// ---------------------------------------------------------------------------
// Buffered road

ApiResult<void> read_buffered(const JsonValue& in, std::uint8_t& out) { return read_buffered_integer(in, out, "u8"); }
// These overloads keep the type names of the direct road, so both roads name the expected type
// alike.
ApiResult<void> read_buffered(const JsonValue& in, std::uint16_t& out) { return read_buffered_integer(in, out, "u16"); }
ApiResult<void> read_buffered(const JsonValue& in, std::uint32_t& out) { return read_buffered_integer(in, out, "u32"); }
ApiResult<void> read_buffered(const JsonValue& in, std::uint64_t& out) { return read_buffered_integer(in, out, "u64"); }
ApiResult<void> read_buffered(const JsonValue& in, std::int32_t& out) { return read_buffered_integer(in, out, "i32"); }
ApiResult<void> read_buffered(const JsonValue& in, std::int64_t& out) { return read_buffered_integer(in, out, "i64"); }
ApiResult<void> read_buffered(const JsonValue& in, UsizeRef out) { return read_buffered_integer(in, out.value, "usize"); }

ApiResult<void> read_buffered(const JsonValue& in, bool& out) {
  auto* value = in.as_bool();
  if (value == nullptr) {
    return fail(invalid_type(in.describe(), "a boolean"));
  }
  out = *value;
  return {};
}

ApiResult<void> read_buffered(const JsonValue& in, KestrineString& out) {
  auto* text = in.as_string();
  if (text == nullptr) {
    return fail(invalid_type(in.describe(), "a string"));
  }
  // The parsed value is const and stays with its owner, so the string is made from its text and
  // not moved out of it.
  out = KestrineString::make(*text);
  return {};
}

ApiResult<void> read_buffered(const JsonValue& in, Hash& out) { return read_buffered_hex(in, out); }
ApiResult<void> read_buffered(const JsonValue& in, AddressContext& out) { return read_buffered_hex(in, out); }

ApiResult<void> read_buffered(const JsonValue& in, Address& out) {
  auto* text = in.as_string();
  if (text == nullptr) {
    return fail(invalid_type(in.describe(), base::ADDRESS_FORMAT_DESCRIPTION));
  }
  auto address = address_from_text(*text);
  if (!address) {
    return fail(address.error());
  }
  out = *address;
  return {};
}

ApiResult<void> read_buffered(const JsonValue& in, HashPair& out) { return read_buffered_fixed_array(in, out); }
ApiResult<void> read_buffered(const JsonValue& in, ByteArray16& out) { return read_buffered_fixed_array(in, out); }

ApiResult<void> read_buffered(const JsonValue&, KestrineBytes&) {
  return api_failure(std::string(et::KESTRINE_BYTES_NOT_READABLE));
}

// The whole value is in memory here, so a single payload callback is enough. Failure is cleaned up
// as on the direct road.
ApiResult<void> read_buffered(const JsonValue& in, KestrineMetadata& out) {
  auto result = read_buffered_adjacently_tagged(
      in, METADATA_EXPECTING,
      [](const JsonValue& value) { return detail::read_buffered_enum_index(value, match_metadata_name); },
      [&](std::size_t index, const JsonValue& value) { return read_metadata_payload(index, value, out); });
  if (!result) {
    kestrine_release(out);
    out = KestrineMetadata{};
  }
  return result;
}

// ---------------------------------------------------------------------------
// MessagePack

namespace detail {
// Callers use the result to index tables without another test, so the bound is enforced here: with
// 7 variants, 6 passes and 7 is an invalid value. A negative index fails earlier, as an invalid
// type.
ApiResult<std::size_t> read_msgpack_variant_index(MsgpackDecoder& in, std::size_t count) {
  auto token = in.next();
  if (!token) {
    return fail(token.error());
  }
  if (token->kind != MsgpackToken::Kind::PosInt) {
    return fail(invalid_type(token->describe(), "variant index"));
  }
  if (token->u >= count) {
    return fail(invalid_value(describe_integer(token->u),
                              "variant index 0 <= i < " + std::to_string(count)));
  }
  return static_cast<std::size_t>(token->u);
}
}  // namespace detail

ApiResult<void> read_msgpack(MsgpackDecoder& in, std::uint8_t& out) { return read_msgpack_integer(in, out, "u8"); }
ApiResult<void> read_msgpack(MsgpackDecoder& in, std::uint16_t& out) { return read_msgpack_integer(in, out, "u16"); }
ApiResult<void> read_msgpack(MsgpackDecoder& in, std::uint32_t& out) { return read_msgpack_integer(in, out, "u32"); }
ApiResult<void> read_msgpack(MsgpackDecoder& in, std::uint64_t& out) { return read_msgpack_integer(in, out, "u64"); }
ApiResult<void> read_msgpack(MsgpackDecoder& in, std::int32_t& out) { return read_msgpack_integer(in, out, "i32"); }
ApiResult<void> read_msgpack(MsgpackDecoder& in, std::int64_t& out) { return read_msgpack_integer(in, out, "i64"); }
ApiResult<void> read_msgpack(MsgpackDecoder& in, UsizeRef out) { return read_msgpack_integer(in, out.value, "usize"); }

// Only the two boolean markers count; the integers 0 and 1 are refused.
ApiResult<void> read_msgpack(MsgpackDecoder& in, bool& out) {
  auto token = in.next();
  if (!token) {
    return fail(token.error());
  }
  if (token->kind != MsgpackToken::Kind::Bool) {
    return fail(invalid_type(token->describe(), "a boolean"));
  }
  out = token->b;
  return {};
}

ApiResult<void> read_msgpack(MsgpackDecoder& in, KestrineString& out) {
  auto token = in.next();
  if (!token) {
    return fail(token.error());
  }
  auto text = kestrine_string_from_msgpack(*token);
  if (!text) {
    return fail(text.error());
  }
  out = *text;
  return {};
}

ApiResult<void> read_msgpack(MsgpackDecoder& in, Hash& out) { return read_msgpack_hex(in, out); }
ApiResult<void> read_msgpack(MsgpackDecoder& in, AddressContext& out) { return read_msgpack_hex(in, out); }

// Takes the 48 raw bytes that the writer produces, or the address as text, which goes through the
// same parser as in JSON.
ApiResult<void> read_msgpack(MsgpackDecoder& in, Address& out) {
  auto token = in.next();
  if (!token) {
    return fail(token.error());
  }
  if (token->kind == MsgpackToken::Kind::Bin) {
    // Both copies below depend on this exact length.
    if (token->data.size() != 48) {
      return fail(invalid_length(token->data.size(), "48 bytes: a 32-byte hash followed by a 16-byte context"));
    }
    std::memcpy(out.hash.bytes.data(), token->data.data(), 32);
    std::memcpy(out.context.bytes.data(), token->data.data() + 32, 16);
    return {};
  }
  if (token->kind == MsgpackToken::Kind::Str) {
    auto address = address_from_text(token->data);
    if (!address) {
      return fail(address.error());
    }
    out = *address;
    return {};
  }
  return fail(invalid_type(token->describe(), base::ADDRESS_FORMAT_DESCRIPTION));
}

ApiResult<void> read_msgpack(MsgpackDecoder& in, HashPair& out) { return read_msgpack_fixed_array(in, out); }
ApiResult<void> read_msgpack(MsgpackDecoder& in, ByteArray16& out) { return read_msgpack_fixed_array(in, out); }

ApiResult<void> read_msgpack(MsgpackDecoder&, KestrineBytes&) {
  return api_failure(std::string(et::KESTRINE_BYTES_NOT_READABLE));
}

// Expects what the writer sends, an array of exactly two. Failures up to the variant index return
// at once, since `out` has not been changed; from the tag onwards every case must reach the
// cleanup at the end.
ApiResult<void> read_msgpack(MsgpackDecoder& in, KestrineMetadata& out) {
  auto head = in.next();
  if (!head) {
    return fail(head.error());
  }
  if (head->kind != MsgpackToken::Kind::Array) {
    return fail(invalid_type(head->describe(), METADATA_EXPECTING));
  }
  if (head->count != 2) {
    return fail(invalid_length(head->count, METADATA_EXPECTING));
  }
  auto index = detail::read_msgpack_variant_index(in, METADATA_NAMES.size());
  if (!index) {
    return fail(index.error());
  }
  out.tag = METADATA_TAGS[*index];
  ApiResult<void> result;
  switch (*index) {
    case 0: result = read_msgpack(in, out.address); break;
    case 1: {
      bool value = false;
      result = read_msgpack(in, value);
      out.boolean = value ? 1 : 0;
      break;
    }
    case 2: {
      auto token = in.next();
      // Binary metadata must be a byte run here; the base64 text used in JSON is refused.
      if (!token) {
        result = fail(token.error());
      } else if (token->kind != MsgpackToken::Kind::Bin) {
        result = fail(invalid_type(token->describe(), "a byte array"));
      } else {
        // The token's data is a view into the message, so the bytes are copied into storage that
        // the metadata can own.
        std::vector<std::uint8_t> bytes(token->data.begin(), token->data.end());
        out.binary = KestrineArray<std::uint8_t>::from_vec(std::move(bytes));
      }
      break;
    }
    case 3: result = read_msgpack(in, out.context); break;
    case 4: result = read_msgpack(in, out.hash); break;
    case 5: result = read_msgpack(in, out.numeric); break;
    default: result = read_msgpack(in, out.string); break;
  }
  // The cases store their result and break instead of returning, so that this release is not
  // skipped.
  if (!result) {
    kestrine_release(out);
    out = KestrineMetadata{};
  }
  return result;
}

}  // namespace kestrine::api

namespace kestrine::api {

// Written as a list of numbers like KestrineBytes, but this type can also be read back.
ApiResult<void> write_json(std::string& out, const KestrineByteBuffer& value) {
  out.push_back('[');
  bool first = true;
  for (std::uint8_t byte : value.as_slice()) {
    if (!first) out.push_back(',');
    first = false;
    out += std::to_string(byte);
  }
  out.push_back(']');
  return {};
}

// One byte run, the only form that the MessagePack reader for this type accepts.
ApiResult<void> write_msgpack(MsgpackEncoder& out, const KestrineByteBuffer& value) {
  auto bytes = value.as_slice();
  out.write_bin(bytes.data(), bytes.size());
  return {};
}

// Reads into a plain array and then assigns the base part of `out`. Passing `out` itself to
// read_json would choose this same overload again and recurse without end. A failed read leaves
// `out` as it was.
ApiResult<void> read_json(JsonReader& in, KestrineByteBuffer& out) {
  KestrineArray<std::uint8_t> bytes;
  if (auto r = read_json(in, bytes); !r) {
    return r;
  }
  static_cast<KestrineArray<std::uint8_t>&>(out) = bytes;
  return {};
}

// Takes the same detour through the base type, for the same reason.
ApiResult<void> read_buffered(const JsonValue& in, KestrineByteBuffer& out) {
  KestrineArray<std::uint8_t> bytes;
  if (auto r = read_buffered(in, bytes); !r) {
    return r;
  }
  static_cast<KestrineArray<std::uint8_t>&>(out) = bytes;
  return {};
}

// Accepts a byte run only: an array of integers is an invalid type, although JSON uses a list. The
// bytes are copied because the token merely points into the message.
ApiResult<void> read_msgpack(MsgpackDecoder& in, KestrineByteBuffer& out) {
  auto token = in.next();
  if (!token) {
    return detail::fail(token.error());
  }
  if (token->kind != MsgpackToken::Kind::Bin) {
    return detail::fail(invalid_type(token->describe(), "a byte array"));
  }
  std::vector<std::uint8_t> bytes(token->data.begin(), token->data.end());
  static_cast<KestrineArray<std::uint8_t>&>(out) = KestrineArray<std::uint8_t>::from_vec(std::move(bytes));
  return {};
}

}  // namespace kestrine::api
