// The small value types every part of the library passes around: the 32-byte
// content hash, the 16-byte address context, the 48-byte address that joins
// them, the instance identifier, their text forms, and the sanity check of a
// fragment header received from a storage server.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/base/kestrine_string.h"

namespace kestrine::base {

// The 32-byte content hash of a payload; all zero is the empty value.
struct Hash {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;
};

// The 16-byte context qualifying a hash (also the form of repository, branch and
// link identifiers); all zero is the default.
struct AddressContext {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const AddressContext&, const AddressContext&) = default;
  friend auto operator<=>(const AddressContext&, const AddressContext&) = default;
};

// A hash followed by its context: 48 bytes, byte-aligned.
struct Address {
  Hash hash;
  AddressContext context;
  friend bool operator==(const Address&, const Address&) = default;
  friend auto operator<=>(const Address&, const Address&) = default;
};
static_assert(sizeof(Hash) == 32 && alignof(Hash) == 1);
static_assert(sizeof(AddressContext) == 16 && alignof(AddressContext) == 1);
static_assert(sizeof(Address) == 48 && alignof(Address) == 1);

// The identifier of one instance of a repository.
struct InstanceId {
  std::array<std::uint8_t, 16> data{};
  friend bool operator==(const InstanceId&, const InstanceId&) = default;
  friend auto operator<=>(const InstanceId&, const InstanceId&) = default;
};

template <>
struct is_kestrine_plain<Hash> : std::true_type {};
template <>
struct is_kestrine_plain<AddressContext> : std::true_type {};
template <>
struct is_kestrine_plain<Address> : std::true_type {};
template <>
struct is_kestrine_plain<InstanceId> : std::true_type {};

bool is_zero_hash(const Hash& hash);

// Errors of hexadecimal decoding, tested in this order.
struct HexError {
  enum class Kind { OddLength, InvalidStringLength, InvalidCharacter };
  Kind kind = Kind::InvalidStringLength;
  char character = 0;      // InvalidCharacter only
  std::size_t index = 0;   // InvalidCharacter only: zero-based position in the text
  // "Odd number of digits", "Invalid string length",
  // "Invalid character 'c' at position N".
  std::string message() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

// 64 / 32 lower-case hexadecimal digits, most significant nibble first.
std::string fmt_hash(const Hash& hash);
std::string fmt_context(const AddressContext& context);
// fmt_hash, "-", fmt_context: 97 characters.
std::string fmt_address(const Address& address);
// Lower-case hexadecimal of any byte range (the text form of other identifiers).
std::string fmt_hex(std::span<const std::uint8_t> bytes);

// Exactly 64 / 32 digits of either case.
std::expected<Hash, HexError> hash_from_hex(std::string_view text);
std::expected<AddressContext, HexError> context_from_hex(std::string_view text);
// "<64 hex>" (zero context) or "<64 hex>-<32 hex>".
std::expected<Address, HexError> parse_address(std::string_view text);
// Decodes exactly out.size() bytes from their hexadecimal text.
std::expected<void, HexError> decode_hex_into(std::string_view text, std::span<std::uint8_t> out);

// The expectation text used when an address read from a record fails:
// "address format <64 hex>-<32 hex>, " followed by the hex error's message.
std::string address_expectation_text(const HexError& error);
inline constexpr std::string_view ADDRESS_FORMAT_DESCRIPTION = "address format <64 hex>-<32 hex>";

// Received byte fields: the first 32 / 16 bytes when there are at least that
// many, else all zero.
Hash hash_from_proto_bytes(std::span<const std::uint8_t> field);
Hash hash_from_proto_bytes(std::vector<std::uint8_t>&& field);
Hash hash_from_proto_bytes(std::string_view field);
AddressContext context_from_proto_bytes(std::span<const std::uint8_t> field);
AddressContext context_from_proto_bytes(std::string_view field);

// The largest payload a fragment may carry, and the largest content a fragment
// that is not fragmented may describe: 256 KiB.
inline constexpr std::uint64_t FRAGMENT_SIZE_THRESHOLD = 0x40000;

// Header of one stored fragment as a storage server reports it.
struct Fragment {
  std::uint32_t flags = 0;          // bit 0: fragmented; bits 1..7: compression
  std::uint32_t size_payload = 0;
  std::uint64_t size_content = 0;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};
template <>
struct is_kestrine_plain<Fragment> : std::true_type {};

// None when the header is sane, else the text of the first rule it breaks.
std::optional<std::string_view> validate_fragment_response(const Fragment& fragment);

}  // namespace kestrine::base
