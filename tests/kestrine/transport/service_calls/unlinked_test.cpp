// A program with the service-call table and no transport: the connection-taking
// calls answer Internal "no remote transport" (the storage question answers
// absent), and nothing blocks or crashes. The client-taking calls cannot be
// reached without a client, which only a connection makes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/transport/service_calls/service_calls.h"

namespace kestrine::transport {
namespace {

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

void expect_no_transport(const error_set::TransportError& error) {
  EXPECT_TRUE(error.holds<error_set::Internal>());
  EXPECT_NE(error.display().find("no remote transport"), std::string::npos) << error.display();
}

TEST(ServiceCallsWithoutTransport, EveryCallAnswersThatNoTransportIsThere) {
  const ServiceCalls& calls = service_calls();
  auto revision = run(calls.revision_client_for(nullptr, RepositoryId{}));
  ASSERT_FALSE(revision);
  expect_no_transport(revision.error());
  auto admin = run(calls.admin_client_for(nullptr, RepositoryId{}));
  ASSERT_FALSE(admin);
  expect_no_transport(admin.error());
  auto holds = run(calls.storage_holds(nullptr, "call", RepositoryId{}, base::Address{}));
  ASSERT_FALSE(holds);
  expect_no_transport(holds.error());
}

}  // namespace
}  // namespace kestrine::transport
