/*
 * Checks the small guards and error constructors of the storage code: the size limits on a
 * payload, the room in a destination buffer, and the translation of a transport error into a
 * storage error. The tables hold exact error texts, so a changed wording fails here just as a
 * changed rule does. One sample address goes into the errors and is expected to come out of them
 * unchanged.
 */
#include "kestrine/storage/fragment_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrine::storage {
namespace {

struct SizeCase {
  const char* name;
  base::Fragment fragment;
  std::uint64_t payload_length;
  const char* error;  // null: accepted
  // Also decides the expected class of the error: a refused row is either Oversized or internal,
  // and the test checks both sides.
  bool oversized;
};

TEST(CheckFragmentPayload, AppliesTheRulesInOrder) {
  // The fragment's numbers are its flags, payload size and content size. Both sizes of a plain
  // fragment are held to 262144, while with flag bit 0 set the content size covers a whole subtree
  // and may be 2^40. The last row breaks two rules at once and fixes their order: the size limit
  // is reported, not the 7-byte buffer.
  const SizeCase cases[] = {
      {"payload at the limit", {0, 262144, 262144}, 262144, nullptr, false},
      {"payload above the limit", {0, 262145, 262145}, 262145,
       "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144", true},
      {"plain content above the limit", {0, 100, 262145}, 100,
       "Oversized: unfragmented size_content 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144", true},
      {"a list may describe any content", {1, 100, 1ULL << 40}, 100, nullptr, false},
      {"buffer one byte short", {0, 100, 100}, 99, "fragment payload length mismatch: buffer 99 vs size_payload 100",
       false},
      {"size error wins over the mismatch", {0, 262145, 262145}, 7,
       "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144", true},
  };
  for (const auto& c : cases) {
    auto result = check_fragment_payload(c.fragment, c.payload_length);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().display(), c.error) << c.name;
    EXPECT_EQ(result.error().holds<error_set::Oversized>(), c.oversized) << c.name;
    EXPECT_EQ(result.error().is_internal(), !c.oversized) << c.name;
  }
}

// The limit is inclusive: 10 bytes fill a 10-byte buffer, and 11 are refused.
TEST(CheckDestinationSize, EqualSizesPass) {
  EXPECT_TRUE(check_destination_size(10, 10).has_value());
  auto refused = check_destination_size(11, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Oversized: content of 11 bytes exceeds the 10 byte destination buffer");
}

// Sets the first byte of the hash and the last byte of the context, so an error that dropped
// either half of the address would not compare equal.
base::Address sample_address() {
  base::Address address;
  address.hash.bytes[0] = 0xab;
  address.context.bytes[15] = 0x01;
  return address;
}

TEST(StorageErrorFromTransport, MapsEveryKind) {
  using error_set::TransportError;
  const base::Address address = sample_address();
  struct Case {
    const char* name;
    TransportError error;
    const char* kind;
    std::string text;
  };
  // NotFound and NoRemote both become AddressNotFound, which is why the mapping needs the address.
  // Disconnected and SlowDown keep their kind, so a caller can still tell them apart, and the
  // other rows become NotConnected with the transport's text after the prefix.
  const Case cases[] = {
      {"disconnected", TransportError::make(error_set::Disconnected{}), "Disconnected", "Disconnected from server"},
      {"slow down", TransportError::make(error_set::SlowDown{}), "SlowDown", "Store overloaded, slow down"},
      {"not found", TransportError::make(error_set::NotFound{}), "AddressNotFound", ""},
      {"no remote", TransportError::make(error_set::NoRemote{}), "AddressNotFound", ""},
      {"not authorized", TransportError::make(error_set::NotAuthorized{}), "NotConnected",
       "Not connected to remote: Not authorized to access repository"},
      {"maintenance", TransportError::make(error_set::Maintenance{}), "NotConnected",
       "Not connected to remote: Server is in maintenance mode"},
      {"oversized", TransportError::make(error_set::Oversized{"frame"}), "NotConnected",
       "Not connected to remote: Oversized: frame"},
      {"internal", error_set::traced_error_in<TransportError>("stream reset"), "NotConnected",
       "Not connected to remote: stream reset"},
  };
  for (const auto& c : cases) {
    // The mapping consumes its argument and the table is const, so it is given a copy.
    TransportError copy = c.error;
    StorageError mapped = storage_error_from_transport(std::move(copy), address);
    EXPECT_EQ(mapped.kind_name(), c.kind) << c.name;
    // For an address that was not found, the address inside the error is compared and the row's
    // text is not used.
    if (auto* found = mapped.get_if<error_set::AddressNotFound>()) {
      EXPECT_EQ(found->inner.address, address) << c.name;
    } else {
      EXPECT_EQ(mapped.display(), c.text) << c.name;
    }
    // A fresh trace that starts here.
    ASSERT_EQ(mapped.trace().locations.size(), 1u) << c.name;
    // The one location must be in this test's source, so the trace names the caller and not the
    // mapping function.
    EXPECT_NE(std::string(mapped.trace().locations[0].file).find("fragment_checks_test"), std::string::npos);
  }
}

TEST(StoreErrorConstructors, CarryTheirData) {
  auto missing = store_error_address_not_found(sample_address());
  ASSERT_TRUE(missing.holds<error_set::AddressNotFound>());
  EXPECT_EQ(missing.get_if<error_set::AddressNotFound>()->inner.address, sample_address());
  auto payload = storage_error_payload_not_found(sample_address().hash);
  ASSERT_TRUE(payload.holds<error_set::PayloadNotFound>());
  EXPECT_EQ(payload.get_if<error_set::PayloadNotFound>()->inner.hash, sample_address().hash);
  EXPECT_EQ(storage_error_not_connected("gone").display(), "Not connected to remote: gone");
  EXPECT_TRUE(storage_error_disconnected().holds<error_set::Disconnected>());
}

}  // namespace
}  // namespace kestrine::storage
