/*
 * Converts the fixed-size hash, context and address values to and from hexadecimal text, fills
 * them from received byte fields, and checks fragment headers. Text parsing funnels through
 * decode_hex_into, with the fixed-length parsers checking length first and parse_address combining
 * their results. Parsing reports failures as HexError values, while the byte-field readers have no
 * error path and yield zero values for short input. The functions keep no state between calls.
 */
#include "kestrine/base/types.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrine::base {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

// Gives 0 to 15 for a digit of either case, and -1 for anything else, which decode_hex_into turns
// into InvalidCharacter.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool is_zero_hash(const Hash& hash) {
  return std::all_of(hash.bytes.begin(), hash.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string HexError::message() const {
  switch (kind) {
    case Kind::OddLength:
      return "Odd number of digits";
    case Kind::InvalidStringLength:
      return "Invalid string length";
    case Kind::InvalidCharacter: {
      // The character as it would be quoted in source: printable ASCII as
      // itself, a quote or backslash escaped, and any other byte (a control
      // character, or one byte of a multi-byte character) as \u{hex}, so
      // that the text stays valid UTF-8 whatever the input held.
      const auto byte = static_cast<unsigned char>(character);
      std::string quoted;
      if (byte == '\'' || byte == '\\') {
        quoted = std::string("\\") + character;
      } else if (byte >= 0x20 && byte < 0x7F) {
        quoted = std::string(1, character);
      } else {
        quoted = fmt::format("\\u{{{:x}}}", byte);
      }
      return "Invalid character '" + quoted + "' at position " + std::to_string(index);
    }
  }
  return "Invalid string length";
}

std::string fmt_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: byte 0x3f writes "3", then "f".
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string fmt_hash(const Hash& hash) { return fmt_hex(hash.bytes); }
std::string fmt_context(const AddressContext& context) { return fmt_hex(context.bytes); }
std::string fmt_address(const Address& address) {
  std::string out = fmt_hash(address.hash);
  out += '-';
  out += fmt_context(address.context);
  return out;
}

// Both length checks run before any digit is read, so the loop can index `text` without bounds
// tests. On InvalidCharacter the bytes before the bad pair have already been written to `out`;
// callers must discard them.
std::expected<void, HexError> decode_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2 != 0) {
    return std::unexpected(HexError{HexError::Kind::OddLength});
  }
  if (text.size() != out.size() * 2) {
    return std::unexpected(HexError{HexError::Kind::InvalidStringLength});
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = hex_value(text[2 * i]);
    if (high < 0) {
      return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[2 * i], 2 * i});
    }
    int low = hex_value(text[2 * i + 1]);
    if (low < 0) {
      return std::unexpected(
          HexError{HexError::Kind::InvalidCharacter, text[2 * i + 1], 2 * i + 1});
    }
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return {};
}

std::expected<Hash, HexError> hash_from_hex(std::string_view text) {
  // Any length other than 64 is a length error, odd or even.
  if (text.size() != 64) {
    return std::unexpected(HexError{HexError::Kind::InvalidStringLength});
  }
  Hash hash;
  if (auto r = decode_hex_into(text, hash.bytes); !r) {
    return std::unexpected(r.error());
  }
  return hash;
}

std::expected<AddressContext, HexError> context_from_hex(std::string_view text) {
  // Tested here so that 31 digits report InvalidStringLength; decode_hex_into alone would call
  // them OddLength.
  if (text.size() != 32) {
    return std::unexpected(HexError{HexError::Kind::InvalidStringLength});
  }
  AddressContext context;
  if (auto r = decode_hex_into(text, context.bytes); !r) {
    return std::unexpected(r.error());
  }
  return context;
}

// The dash decides the form: without one the whole text must be a hash, and the context stays
// zero. With one, both sides are required, so a trailing dash fails on the empty context's length.
std::expected<Address, HexError> parse_address(std::string_view text) {
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto hash = hash_from_hex(text);
    if (!hash) return std::unexpected(hash.error());
    return Address{*hash, AddressContext{}};
  }
  // A second dash is refused as a length error before either side is decoded.
  if (text.find('-', dash + 1) != std::string_view::npos) {
    return std::unexpected(HexError{HexError::Kind::InvalidStringLength});
  }
  auto hash = hash_from_hex(text.substr(0, dash));
  if (!hash) return std::unexpected(hash.error());
  auto context = context_from_hex(text.substr(dash + 1));
  if (!context) return std::unexpected(context.error());
  return Address{*hash, *context};
}

std::string address_expectation_text(const HexError& error) {
  return std::string(ADDRESS_FORMAT_DESCRIPTION) + ", " + error.message();
}

Hash hash_from_proto_bytes(std::span<const std::uint8_t> field) {
  Hash hash;
  // A shorter field leaves the hash zero, so the caller cannot tell it from a field of 32 zero
  // bytes; is_zero_hash is true for both.
  if (field.size() >= hash.bytes.size()) {
    std::copy_n(field.begin(), hash.bytes.size(), hash.bytes.begin());
  }
  return hash;
}

// Takes over the vector's storage and frees it on return, leaving the caller's vector empty. The
// result is a copy and does not refer to it.
Hash hash_from_proto_bytes(std::vector<std::uint8_t>&& field) {
  std::vector<std::uint8_t> taken = std::move(field);
  return hash_from_proto_bytes(std::span<const std::uint8_t>(taken));
}

Hash hash_from_proto_bytes(std::string_view field) {
  return hash_from_proto_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(field.data()), field.size()));
}

AddressContext context_from_proto_bytes(std::span<const std::uint8_t> field) {
  AddressContext context;
  // Same rule as for hashes: 15 bytes give the zero context, and of 17 bytes the last is ignored.
  if (field.size() >= context.bytes.size()) {
    std::copy_n(field.begin(), context.bytes.size(), context.bytes.begin());
  }
  return context;
}

AddressContext context_from_proto_bytes(std::string_view field) {
  return context_from_proto_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(field.data()), field.size()));
}

// The rules run in a fixed order and the first one broken is returned. The texts are string
// literals, so the returned view never dangles.
std::optional<std::string_view> validate_fragment_response(const Fragment& fragment) {
  if (fragment.size_payload == 0) {
    return "fragment response has size_payload == 0";
  }
  if (fragment.size_payload > FRAGMENT_SIZE_THRESHOLD) {
    return "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD";
  }
  if (fragment.size_content < fragment.size_payload) {
    return "fragment response size_payload exceeds size_content";
  }
  // Only the low eight bits matter; higher flag bits are ignored rather than refused.
  const std::uint32_t flags = fragment.flags & 0xff;
  if ((flags & 1u) != 0) {
    // Flags 0x01 and 0x02 each pass this test, 0x03 does not.
    if ((flags & 0xfeu) != 0) {
      return "fragment response has both fragmented and compressed flags set";
    }
  } else if (fragment.size_content > FRAGMENT_SIZE_THRESHOLD) {
    // A content size of 0x40000 still passes here; 0x40001 needs the fragmented bit.
    return "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD";
  }
  return std::nullopt;
}

}  // namespace kestrine::base
