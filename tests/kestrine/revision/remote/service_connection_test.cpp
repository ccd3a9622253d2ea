// The service clients' connection of a repository is its own remote cell's:
// the very connection its storage uses, the cell's failure when it failed to
// connect, and NoRemote without a remote.
#include <gtest/gtest.h>

#include <string>

#include "kestrine/revision/repository/service_connection.h"
#include "tests/kestrine/revision/remote/remote_fixture.h"

namespace kestrine::revision::repository {
namespace {

using testing::FakeRemoteLink;
using testing::RemoteCase;
using testing::run;
using testing::WorkingCopy;

TEST(ServiceConnection, IsTheRepositorysOwnCellsConnection) {
  WorkingCopy copy;
  FakeRemoteLink link;
  copy.context->url = link.fake.remote_url();

  link.attach(*copy.context, RemoteCase::Reachable);
  auto own = run(service_connection(*copy.context));
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(own->get(), link.connection.get()) << "a connection other than the repository's own";

  link.attach(*copy.context, RemoteCase::Failing);
  auto failed = run(service_connection(*copy.context));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug().find("remote refused the connection"), std::string::npos)
      << failed.error().debug();

  link.attach(*copy.context, RemoteCase::None);
  auto none = run(service_connection(*copy.context));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().holds<error_set::NoRemote>()) << none.error().debug();
}

}  // namespace
}  // namespace kestrine::revision::repository
