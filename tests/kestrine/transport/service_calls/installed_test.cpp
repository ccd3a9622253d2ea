// A connection's construction installs the gRPC clients' calls, so that the
// revision code, which reaches them only through the table, gets the real
// calls whenever it holds a connection or one of its clients.
#include <gtest/gtest.h>

#include <memory>

#include "kestrine/base/url.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/service_calls/service_calls.h"

namespace kestrine::transport {
namespace {

TEST(ServiceCallsWithTransport, AConnectionInstallsTheGrpcClientsCalls) {
  auto url = base::parse_url("grpc://service-calls.example:1");
  ASSERT_TRUE(url);
  auto connection = std::make_shared<Connection>(*url, "", std::make_shared<SuppliedCredentials>("", ""), nullptr);
  const ServiceCalls& calls = service_calls();
  EXPECT_EQ(calls.revision_client_for, &revision_client_for);
  EXPECT_EQ(calls.branch_create, &branch_create);
  EXPECT_EQ(calls.branch_get, &branch_get);
  EXPECT_EQ(calls.revision_list, &revision_list);
  // The table outlives the connection that installed it.
  connection.reset();
  EXPECT_EQ(service_calls().revision_list, &revision_list);
}

}  // namespace
}  // namespace kestrine::transport
