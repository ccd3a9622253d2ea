#include <gtest/gtest.h>

#include <string>

#include "kestrine/base/types.h"
#include "kestrine/transport/error/error.h"

namespace kestrine::transport {
namespace {

using namespace error_set;

TEST(TransportErrorFromStatus, EachCodeMapsToItsKind) {
  struct Case {
    int code;
    std::string message;
    std::size_t details;
    std::string_view kind;
    std::string display;
  };
  const std::string status47 = RemoteStatus{9, "m", std::string(47, 'x')}.to_string();
  const Case cases[] = {
      {2, "boom", 0, "Disconnected", "Disconnected from server"},
      {14, "down", 0, "Disconnected", "Disconnected from server"},
      {7, "", 0, "NotAuthorized", "Not authorized to access repository"},
      {5, "", 0, "NotFound", "Not found"},
      {8, "", 0, "SlowDown", "Store overloaded, slow down"},
      {9, "m", 47, "Internal", "remote rejected the request: " + status47},
      {11, "", 0, "Oversized", "Oversized: "},
      {12, "refresh", 0, "NotSupported", "Operation not supported: refresh"},
      // Codes the table does not name are Internal, never NotAuthenticated.
      {1, "c", 0, "Internal", RemoteStatus{1, "c", ""}.to_string()},
      {4, "d", 0, "Internal", RemoteStatus{4, "d", ""}.to_string()},
      {6, "", 0, "Internal", RemoteStatus{6, "", ""}.to_string()},
      {10, "", 0, "Internal", RemoteStatus{10, "", ""}.to_string()},
      {13, "i", 0, "Internal", RemoteStatus{13, "i", ""}.to_string()},
      {15, "", 0, "Internal", RemoteStatus{15, "", ""}.to_string()},
      {16, "who", 0, "Internal", RemoteStatus{16, "who", ""}.to_string()},
  };
  for (const Case& c : cases) {
    TransportError error = transport_error_from_status(RemoteStatus{c.code, c.message, std::string(c.details, 'x')});
    EXPECT_EQ(error.kind_name(), c.kind) << c.code;
    EXPECT_EQ(error.display(), c.display) << c.code;
    EXPECT_EQ(error.trace().locations.size(), 1u);
  }
}

TEST(TransportErrorFromStatus, FailedPreconditionNeedsExactlyAnAddressOfDetails) {
  base::Address address{};
  for (std::size_t i = 0; i < sizeof(address); ++i) {
    reinterpret_cast<std::uint8_t*>(&address)[i] = static_cast<std::uint8_t>(i);
  }
  std::string details(reinterpret_cast<const char*>(&address), sizeof(address));
  TransportError found = transport_error_from_status(RemoteStatus{9, "gone", details});
  ASSERT_TRUE(found.holds<AddressNotFound>());
  EXPECT_EQ(found.get_if<AddressNotFound>()->inner.address, address);
  EXPECT_EQ(found.display(), "Address not found: " + base::fmt_address(address));
  EXPECT_EQ(found.source(), nullptr);

  for (std::size_t size : {std::size_t{47}, std::size_t{49}}) {
    TransportError other = transport_error_from_status(RemoteStatus{9, "no", std::string(size, 'a')});
    ASSERT_TRUE(other.is_internal()) << size;
    ASSERT_NE(other.source(), nullptr);
    EXPECT_EQ(other.source()->type(), std::type_index(typeid(RemoteStatus)));
    EXPECT_TRUE(other.display().starts_with("remote rejected the request: status: FAILED_PRECONDITION"));
  }
}

TEST(TransportErrorSets, KindsPayloadsAndTracesCrossBothWays) {
  base::Address address{};
  reinterpret_cast<std::uint8_t*>(&address)[0] = 7;
  const TransportError originals[] = {
      transport_error_disconnected(),       transport_error_slow_down(),
      transport_error_not_authorized(),     transport_error_not_authenticated(),
      transport_error_maintenance(),        transport_error_not_found(),
      transport_error_address_not_found(address), transport_error_no_remote(),
      transport_error_not_supported("refresh"),   transport_error_oversized("fragment"),
      transport_error_internal("not connected"),
  };
  for (const TransportError& original : originals) {
    AuthError auth = to_auth_error(original);
    EXPECT_EQ(auth.kind_name(), original.kind_name());
    EXPECT_EQ(auth.display(), original.display());
    TransportError back = to_transport_error(std::move(auth));
    EXPECT_EQ(back.kind_name(), original.kind_name());
    EXPECT_EQ(back.display(), original.display());
    ASSERT_EQ(back.trace().locations.size(), original.trace().locations.size());
    EXPECT_EQ(back.trace().locations[0].line, original.trace().locations[0].line);
  }
  EXPECT_EQ(to_transport_error(to_auth_error(transport_error_address_not_found(address)))
                .get_if<AddressNotFound>()
                ->inner.address,
            address);
}

TEST(TransportErrorContexts, FixedMessagesKeepTheKindAndShowOnInternal) {
  std::expected<int, AuthError> refused = std::unexpected(to_auth_error(transport_error_not_authorized()));
  auto wrapped = with_transport_context<TransportError>(std::move(refused), "authorization failure");
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(wrapped.error().holds<NotAuthorized>());
  EXPECT_EQ(wrapped.error().display(), "Not authorized to access repository");
  ASSERT_EQ(wrapped.error().trace().locations.size(), 2u);
  EXPECT_EQ(*wrapped.error().trace().locations.back().context, "authorization failure");

  TransportError internal = transport_error_internal("not connected");
  EXPECT_EQ(internal.display(), "not connected");
  TransportError contexted = push_transport_context(std::move(internal), "failed to get environment config");
  EXPECT_EQ(contexted.display(), "failed to get environment config: not connected");

  TransportError slow = push_transport_context(transport_error_slow_down(), "loading user token");
  EXPECT_EQ(slow.display(), "Store overloaded, slow down");
  EXPECT_EQ(slow.trace().locations.size(), 2u);

  std::expected<int, TransportError> fine = 5;
  auto passed = with_transport_context<AuthError>(std::move(fine), "Unable to connect to auth exchange endpoint");
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, 5);
}

TEST(TransportErrorContexts, ForeignFailureFormatsItsMessage) {
  TransportError error = transport_error_with_context(std::string("bad port"), "remote {} is invalid",
                                                      std::string_view("grpc://h:x"));
  EXPECT_EQ(error.display(), "remote grpc://h:x is invalid: bad port");
}

TEST(QuicCommandErrors, ServerStatusCodes) {
  struct Case {
    std::uint32_t code;
    std::string display;
  };
  const Case cases[] = {{2, "Not authorized"},
                        {4, "Not found"},
                        {5, "Oversized fragment rejected by server"},
                        {100, "Slow down"},
                        {3, "Server returned error code 3"},
                        {6, "Server returned error code 6"},
                        {101, "Server returned error code 101"}};
  for (const Case& c : cases) {
    EXPECT_EQ(quic_command_error_from_status(c.code).to_string(), c.display) << c.code;
  }
  EXPECT_EQ(QuicCommandError{QuicCommandError::Kind::CrytpoError}.to_string(),
            "A cryptography error has occurred that cannot be retried");
}

}  // namespace
}  // namespace kestrine::transport
