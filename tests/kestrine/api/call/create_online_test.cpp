// Repository create with a remote, online: the server's create comes first,
// with its fields in order and the authorization's identity as creator; a
// refused create leaves the disk as it was (a repository `force` would
// replace included); an existing repository without `force` and an offline
// create never reach the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "kestrine/config/records.h"
#include "kestrine/proto/environment.pb.h"
#include "kestrine/proto/repository.pb.h"
#include "kestrine/storage/hashes.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/kestrine/api/call/operation_calls.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::TempFolder;
using testing::engine_globals;
using testing::Recorded;
using testing::run_call;
using testing::text;
using vellumo::tests::fakes::FakeKestrineRemote;

// Each test runs repository::create through one fixture that pairs a fake remote with a temporary
// working folder. It then compares the events the callback recorded, the requests the fake
// received and the config.toml left under .kestrine. Files are read back as raw bytes, so whole
// texts can be compared to show that a configuration did not change.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class CreateOnline : public ::testing::Test {
 protected:
  CreateOnline() {
    remote_.set_environment(kestrine::environment::v1::Environment{});
    stdfs::create_directories(repository_);
  }
  // engine_globals turns offline and local on, so an online call has to clear both. The URL names
  // the remote in either mode, which lets an offline create set up the repository that a later
  // online call runs into.
  OperationStatus create(Recorded& events, bool online, bool force = false) {
    api::KestrineGlobalArgs globals = engine_globals(repository_);
    globals.offline = online ? 0 : 1;
    globals.local = online ? 0 : 1;
    globals.force = force ? 1 : 0;
    globals.identity = text("alice");
    api::KestrineRepositoryCreateArgs args{};
    args.repository_url = text(remote_.remote_url() + "/team/proj");
    args.description = text("the project");
    return run_call(repository::create(globals, args, &Recorded::callback, &events));
  }
  stdfs::path dot() const { return repository_ / ".kestrine"; }

  FakeKestrineRemote remote_;
  TempFolder temp_;
  // Built from temp_, so it must stay declared after it: members are initialised in declaration
  // order.
  stdfs::path repository_ = temp_.path() / "work";
};

TEST_F(CreateOnline, TheServerCreatesTheRepositoryFirstWithItsFieldsInOrder) {
  Recorded events;
  ASSERT_EQ(create(events, true), 0) << events.complete_error;
  ASSERT_EQ(events.created.size(), 1u);
  // Exactly one request is required first, because ParseFromString replaces the message on each
  // parse and the loop below would otherwise keep only the last one.
  ASSERT_EQ(remote_.calls("RepositoryCreate"), 1u);
  kestrine::repository::v1::RepositoryCreateRequest sent;
  for (const auto& received : remote_.received()) {
    if (received.method == "RepositoryCreate") {
        ASSERT_TRUE(sent.ParseFromString(received.request));
      }
  }
  EXPECT_EQ(sent.id(), std::string(events.created[0].bytes.begin(), events.created[0].bytes.end()));
  EXPECT_EQ(sent.name(), "team/proj");
  EXPECT_EQ(sent.description(), "the project");
  // The branch id is derived from the name: the first 16 bytes of the digest over the 4 bytes of
  // "main". The length 4 is written out by hand, so it has to change with the name.
  const std::string_view main = "main";
  base::Hash digest =
      storage::payload_hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(main.data()), 4));
  EXPECT_EQ(sent.default_branch_id(), std::string(digest.bytes.begin(), digest.bytes.begin() + 16));
  EXPECT_EQ(sent.default_branch_name(), "main");
  ASSERT_TRUE(sent.has_creator());
  EXPECT_EQ(sent.creator(), "alice");

  auto config = config::read_repository_config(read_file(dot() / "config.toml"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->remote_url, remote_.remote_url());
  EXPECT_EQ(config->identity, std::optional<std::string>("alice"));
}

// A refused server create: the call fails and the folder is as it was, also
// when `force` would have replaced a repository there.
TEST_F(CreateOnline, ARefusedServerCreateLeavesTheDiskAsItWas) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing with force" : "fresh folder");
    // Both rounds share one fixture, so any repository from the round before is cleared; on the
    // first round there is nothing to remove.
    stdfs::remove_all(dot());
    std::string old_config;
    if (existing) {
      Recorded offline;
      ASSERT_EQ(create(offline, false), 0) << offline.complete_error;
      old_config = read_file(dot() / "config.toml");
    }
    // Set only after the offline create has built the old repository, so the failure applies to
    // the online call alone.
    remote_.fail_next(3, "refused", 100);
    Recorded events;
    EXPECT_NE(create(events, true, true), 0);
    remote_.fail_next(0, "", 0);
    EXPECT_TRUE(events.created.empty());
    if (existing) {
      EXPECT_EQ(read_file(dot() / "config.toml"), old_config);
    } else {
      EXPECT_FALSE(stdfs::exists(dot()));
    }
  }
}

TEST_F(CreateOnline, NoServerContactForAnExistingRepositoryWithoutForceOrOffline) {
  Recorded offline;
  ASSERT_EQ(create(offline, false), 0) << offline.complete_error;
  // Counts requests of every method, not just RepositoryCreate.
  EXPECT_EQ(remote_.received().size(), 0u);
  Recorded again;
  // Online and without force: the count staying at 0 below shows that the existing folder is
  // detected before the server is contacted.
  EXPECT_NE(create(again, true), 0);
  EXPECT_NE(again.complete_error.find("Repository already exist"), std::string::npos) << again.complete_error;
  EXPECT_EQ(remote_.received().size(), 0u);
}

}  // namespace
}  // namespace kestrine
