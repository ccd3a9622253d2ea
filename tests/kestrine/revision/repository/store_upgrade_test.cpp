// A repository whose mutable store is still in the initial format, opened
// with its remote on the fake server: the open types every item (one of each
// key type; the blobs and the state of three of them only on the fake),
// asks the remote only about values absent locally that could be addresses,
// and opens the typed store. Offline, the open refuses and leaves the store.
// The remote's storage is the gRPC one, or the QUIC one beside it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/config/files.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/local_repository/server_values.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/mutable_store.h"
#include "kestrine/storage/store_cache.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/repository_remote.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/fakes/kestrine_remote/quic/fake_quic_storage_server.h"
#include "tests/fakes/kestrine_remote/quic_remote_site.h"
#include "tests/fakes/kestrine_remote/tls_material.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/in_call.h"
#include "tests/kestrine/storage/initial_store.h"

namespace kestrine::revision::repository {
namespace {

namespace fs = std::filesystem;
using vellumo::tests::fakes::FakeKestrineRemote;

using Call = revision::testing::RepositoryCall;

const auto* const tls_environment =
    ::testing::AddGlobalTestEnvironment(new vellumo::tests::fakes::FakeRemoteTlsEnvironment());

// One library call with the identity it is made as (empty: none given).
class IdentityCall {
 public:
  IdentityCall(const fs::path& repository, const std::string& identity) {
    api::KestrineGlobalArgs globals{};
    globals.repository_path = api::KestrineString::make(repository.string());
    globals.identity = api::KestrineString::make(identity);
    globals.correlation_id = api::KestrineString::make("test-call");
    relay_ = api::EventRelay::create(nullptr, nullptr);
    context_ = api::make_call_context(globals, relay_, "", false);
    api::release_value(globals);
  }
  ~IdentityCall() { relay_->close(); }
  IdentityCall(const IdentityCall&) = delete;
  IdentityCall& operator=(const IdentityCall&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    base::TaskContextScope scope(context_);
    return run_coro(std::move(task));
  }
  const std::shared_ptr<api::ExecutionContext>& context() const { return context_; }

 private:
  std::shared_ptr<api::EventRelay> relay_;
  std::shared_ptr<api::ExecutionContext> context_;
};

// The transport of the remote's storage.
enum class Storage { Grpc, Quic };

std::string storage_name(const ::testing::TestParamInfo<Storage>& info) {
  return info.param == Storage::Grpc ? "Grpc" : "Quic";
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct Expected {
  base::MutableEntry item;
  std::uint32_t type = 0;
};

storage::MutableValue value_of(const base::Hash& hash) {
  storage::MutableValue value{};
  std::copy(hash.bytes.begin(), hash.bytes.end(), value.begin());
  return value;
}

storage::MutableValue value_of(const base::AddressContext& id) {
  storage::MutableValue value{};
  std::copy(id.bytes.begin(), id.bytes.end(), value.begin());
  return value;
}

base::MutableEntry item(base::AddressContext context, base::Hash key, storage::MutableValue value) {
  base::MutableEntry entry;
  entry.context = context;
  entry.hash = key;
  entry.value = value;
  return entry;
}

class StoreUpgrade : public ::testing::TestWithParam<Storage> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrine-store-upgrade-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    folder_ = made;
    ::setenv("KESTRINE_GLOBAL_PATH", (folder_ / "global").c_str(), 1);
    std::string remote_url;
    if (GetParam() == Storage::Quic) {
      // The services over TLS on TCP port p, the storage over QUIC on UDP port p.
      fs::create_directories(folder_ / "quic");
      const auto certificates = kestrine::fakes::quic::make_ca_signed_server(folder_ / "quic");
      ::setenv("KESTRINE_QUIC_CA_FILE", certificates.ca.c_str(), 1);
      auto started = vellumo::tests::fakes::start_tls_remote_with_udp_port();
      remote_ = std::move(started.remote);
      ::close(started.udp_hold);
      quic_ = std::make_unique<kestrine::fakes::quic::FakeQuicStorageServer>(certificates, remote_->port());
      remote_url = "kestrines://127.0.0.1:" + std::to_string(remote_->port());
    } else {
      remote_ = std::make_unique<FakeKestrineRemote>();
      remote_url = remote_->remote_url();
    }
    remote_->set_environment(kestrine::environment::v1::Environment{});  // no authentication
    transport::install_repository_remote();
    path_ = folder_ / "proj";
    {
      Call create(path_, true);
      auto created = create.run(create_repository(CreateRepositoryArgs{}));
      ASSERT_TRUE(created) << created.error().display();
      id_ = *created;
    }
    dot_ = path_ / ".kestrine";
    auto config = config::load_repository_config(dot_ / "config.toml").value();
    config.remote_url = remote_url;
    ASSERT_TRUE(run_coro(config::save_repository_config(dot_ / "config.toml", config)));
    // The repository metadata blob the create stored locally.
    {
      auto store = run_coro(storage::get_or_create_mutable_store(dot_, storage::MutableStoreOptions{}));
      ASSERT_TRUE(store);
      const auto key = keys::repository_store_key_for_id(keys::KEY_NAMESPACE, "repository-metadata", id_);
      auto value = run_coro((*store)->get(id_, key.hash, key.type));
      ASSERT_TRUE(value);
      local_metadata_ = *value;
      std::weak_ptr<storage::MutableStore> gone = *store;
      store->reset();
      ASSERT_TRUE(gone.expired()) << "the created repository's store is still open";
    }
    fs::remove_all(dot_ / "mutable");
  }
  void TearDown() override {
    quic_.reset();
    remote_.reset();
    ::unsetenv("KESTRINE_QUIC_CA_FILE");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The existence questions the remote's storage was asked.
  std::size_t queries() const {
    return quic_ ? quic_->command_count(3) : remote_->storage().unary_calls("Query");
  }

  // Puts `bytes` on the fake under the repository's partition and answers its hash.
  base::Hash put_on_fake(const std::vector<std::uint8_t>& bytes) {
    const base::Hash hash = storage::payload_hash(bytes);
    vellumo::tests::fakes::FakeStorageService::Stored stored;
    stored.fragment.set_flags(0);
    stored.fragment.set_size_payload(static_cast<std::uint32_t>(bytes.size()));
    stored.fragment.set_size_content(bytes.size());
    stored.payload.assign(bytes.begin(), bytes.end());
    const std::string address(reinterpret_cast<const char*>(hash.bytes.data()), 32);
    if (quic_) {
      std::vector<std::uint8_t> at(hash.bytes.begin(), hash.bytes.end());
      at.resize(48, 0);
      std::vector<std::uint8_t> record;
      put_u32(record, 0);
      put_u32(record, static_cast<std::uint32_t>(bytes.size()));
      put_u32(record, static_cast<std::uint32_t>(bytes.size()));
      put_u32(record, 0);
      quic_->store(std::move(at), std::move(record), bytes);
      return hash;
    }
    remote_->storage().store(std::string(reinterpret_cast<const char*>(id_.bytes.data()), 16),
                            address + std::string(16, '\0'), std::move(stored));
    return hash;
  }

  // One item of every key type, and the two kinds of untyped values.
  std::vector<Expected> items() {
    const base::AddressContext branch = keys::name_hash_id("feature");
    std::vector<Expected> out;
    // Branch metadata, on the fake only.
    metadata::MetadataBlob branch_blob = metadata::new_metadata();
    EXPECT_TRUE(metadata::metadata_set_id(branch_blob, "parent", keys::name_hash_id("main")));
    const auto branch_key = keys::branch_store_key_for_ids(keys::KEY_NAMESPACE, "branch-metadata", id_, branch);
    out.push_back({item(id_, branch_key.hash, value_of(put_on_fake(branch_blob))), 1});
    // The branch's name item: its value is the branch id.
    const auto name_key = keys::branch_store_key(keys::KEY_NAMESPACE, "id", "feature");
    out.push_back({item(id_, name_key.hash, value_of(branch)), 2});
    // The branch latest pointer: a revision state, on the fake only.
    state::StateHeader header{};
    header.magic = state::STATE_MAGIC;
    header.version = 2;
    header.revision = 1;
    std::vector<std::uint8_t> header_bytes(sizeof header);
    std::memcpy(header_bytes.data(), &header, sizeof header);
    const auto head_key = keys::branch_store_key_for_ids(keys::KEY_NAMESPACE, "branch-head", id_, branch);
    out.push_back({item(id_, head_key.hash, value_of(put_on_fake(header_bytes))), 3});
    // Repository metadata, held locally (the create's blob).
    const auto repository_key = keys::repository_store_key_for_id(keys::KEY_NAMESPACE, "repository-metadata", id_);
    out.push_back({item(id_, repository_key.hash, local_metadata_), 4});
    // The repository's name item.
    const auto repository_name = keys::repository_store_key(keys::KEY_NAMESPACE, "id", "proj");
    out.push_back({item(base::AddressContext{}, repository_name.hash, value_of(id_)), 5});
    // A small number, and a value that looks like an address nobody holds.
    base::Hash small_key = keys::branch_store_key(keys::KEY_NAMESPACE, "counter", "x").hash;
    storage::MutableValue small{};
    small[0] = 7;
    out.push_back({item(id_, small_key, small), 0});
    base::Hash nowhere_key = keys::branch_store_key(keys::KEY_NAMESPACE, "pointer", "x").hash;
    storage::MutableValue nowhere{};
    nowhere.fill(0xAB);
    out.push_back({item(id_, nowhere_key, nowhere), 0});
    return out;
  }

  void write_store(const std::vector<Expected>& expected) {
    std::vector<base::MutableEntry> entries;
    for (const auto& e : expected) entries.push_back(e.item);
    storage::testing::write_initial_store(dot_, entries);
  }

  std::uint32_t version_file() {
    const std::string bytes = storage::testing::read_bytes(dot_ / "mutable" / "version");
    std::uint32_t value = 0;
    if (bytes.size() >= 4) std::memcpy(&value, bytes.data(), 4);
    return value;
  }

  RepositoryResult<std::shared_ptr<RepositoryContext>> open(Call& call) {
    return call.run(open_repository(WriteTokenHold{}, path_.string(), RepositoryAccess::Read));
  }

  fs::path folder_;
  fs::path path_;
  fs::path dot_;
  base::AddressContext id_;
  storage::MutableValue local_metadata_{};
  std::unique_ptr<FakeKestrineRemote> remote_;
  std::unique_ptr<kestrine::fakes::quic::FakeQuicStorageServer> quic_;
};

INSTANTIATE_TEST_SUITE_P(BothStorages, StoreUpgrade, ::testing::Values(Storage::Grpc, Storage::Quic), storage_name);

TEST_P(StoreUpgrade, TheOpenTypesEveryItemAskingTheRemoteOnlyWhatCouldBeItsAddresses) {
  const auto expected = items();
  write_store(expected);
  Call call(path_, false);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(version_file(), 2u);
  auto store = (*opened)->mutable_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->needs_upgrade());
  for (const auto& e : expected) {
    auto got = call.run(store->get(e.item.context, e.item.hash, e.type));
    ASSERT_TRUE(got) << "type " << e.type << " " << base::fmt_hash(e.item.hash);
    EXPECT_EQ(*got, e.item.value) << "type " << e.type;
  }
  // Asked: the two values only the fake holds and the one nobody holds; not
  // the local blob, nor the ids and the small number.
  EXPECT_EQ(queries(), 3u);
}

TEST_P(StoreUpgrade, AnOfflineOpenRefusesAndLeavesTheStoreForTheNextOpen) {
  const auto expected = items();
  write_store(expected);
  {
    Call call(path_, true);
    auto opened = open(call);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().display().find("Unable to upgrade local store to current client, need a connection to "
                                            "server"),
              std::string::npos)
        << opened.error().display();
  }
  EXPECT_EQ(version_file(), 1u);
  EXPECT_EQ(queries(), 0u);
  Call call(path_, false);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(version_file(), 2u);
}


// A remote that cannot answer whether it holds a value does not make the
// value "absent" for good: the open fails, the store stays as it was, and the
// next open (the remote answering again) types it.
TEST_P(StoreUpgrade, AFailedExistenceQueryFailsTheOpenAndTheNextOpenTypesTheItem) {
  const auto expected = items();
  write_store(expected);
  if (quic_) {
    quic_->update_knobs([](auto& knobs) { knobs.status_for[3] = 101; });
  } else {
    remote_->storage().fail_unary(13, "query broke", 1000);
  }
  {
    Call call(path_, false);
    auto opened = open(call);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().display().find("Failed to create local store"), std::string::npos)
        << opened.error().display();
  }
  EXPECT_EQ(version_file(), 1u);
  EXPECT_GE(queries(), 1u);
  if (quic_) {
    quic_->update_knobs([](auto& knobs) { knobs.status_for.clear(); });
  } else {
    remote_->storage().fail_unary(0, "", 0);
  }
  Call call(path_, false);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(version_file(), 2u);
  auto store = (*opened)->mutable_store();
  ASSERT_TRUE(store);
  for (const auto& e : expected) {
    auto got = call.run(store->get(e.item.context, e.item.hash, e.type));
    EXPECT_TRUE(got) << "type " << e.type << " " << base::fmt_hash(e.item.hash);
  }
}

// The configuration's remote and identity against the server's: a value is
// taken over only when the address is known and something differs.
TEST(ServerValues, AreAdoptedWhenTheyDiffer) {
  struct Case {
    const char* name;
    std::optional<std::string> url, identity;  // configured
    std::string address, server_identity;      // the connection's
    bool changed;
    std::optional<std::string> url_after, identity_after;
  };
  const Case cases[] = {
      {"same", "grpc://h:1", "alice", "grpc://h:1", "alice", false, "grpc://h:1", "alice"},
      {"no address", "grpc://h:1", "alice", "", "bob", false, "grpc://h:1", "alice"},
      {"other address", "grpc://H:1/", "alice", "grpc://h:1", "alice", true, "grpc://h:1", "alice"},
      {"other identity", "grpc://h:1", "alice", "grpc://h:1", "bob", true, "grpc://h:1", "bob"},
      {"none configured", std::nullopt, std::nullopt, "grpc://h:1", "alice", true, "grpc://h:1", "alice"},
      {"server without identity", "grpc://h:1", "alice", "grpc://h:1", "", true, "grpc://h:1", "alice"},
      {"both empty", "grpc://h:1", std::nullopt, "grpc://h:1", "", false, "grpc://h:1", std::nullopt},
  };
  for (const Case& c : cases) {
    config::RepositoryConfig config;
    config.remote_url = c.url;
    config.identity = c.identity;
    EXPECT_EQ(local_repository::adopt_server_values(config, c.address, c.server_identity), c.changed) << c.name;
    EXPECT_EQ(config.remote_url, c.url_after) << c.name;
    EXPECT_EQ(config.identity, c.identity_after) << c.name;
  }
}

// A writing open that upgraded the store through the connection records the
// server's address and identity; the next open reads them back. A save that
// fails leaves the previous file as it was and the open goes on.
TEST_P(StoreUpgrade, AWritingOpenRecordsTheServersAddressAndIdentity) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "save fails" : "save succeeds");
    // Each row on a repository and a remote of its own.
    TearDown();
    SetUp();
    write_store(items());
    const std::string before = storage::testing::read_bytes(dot_ / "config.toml");
    if (blocked) fs::create_directories(dot_ / "config.toml.tmp");  // the temporary name is taken
    std::string address;
    {
      IdentityCall call(path_, "alice");
      auto opened = call.run(open_repository(WriteTokenHold{}, path_.string(), RepositoryAccess::Write));
      ASSERT_TRUE(opened) << opened.error().display();
      EXPECT_EQ(version_file(), 2u);
      auto connected = call.run(repository::connection(**opened));
      ASSERT_TRUE(connected && *connected);
      auto service = (*connected)->service_connection();
      ASSERT_TRUE(service);
      address = service->url().as_string();
      EXPECT_EQ(service->identity(), "alice");
    }
    auto saved = config::load_repository_config(dot_ / "config.toml");
    ASSERT_TRUE(saved);
    if (blocked) {
      EXPECT_EQ(storage::testing::read_bytes(dot_ / "config.toml"), before);
      EXPECT_EQ(saved->identity, std::nullopt);
    } else {
      EXPECT_EQ(saved->remote_url, address);
      EXPECT_EQ(saved->identity, "alice");
      // The next open, given no identity, commits as the recorded one.
      IdentityCall call(path_, "");
      auto opened = call.run(open_repository(WriteTokenHold{}, path_.string(), RepositoryAccess::Read));
      ASSERT_TRUE(opened) << opened.error().display();
      EXPECT_EQ(call.context()->user_identity(), "alice");
    }
  }
}


// The identity a remote settles on for a caller who names none.
boost::asio::awaitable<transport::TransportOutcome<std::string>> settle_as_carol(transport::IdentityRequest request) {
  co_return request.identity.empty() ? std::string("carol") : std::move(request.identity);
}

// Without an identity given or configured, the open takes the one the
// remote's authentication names; a writing open keeps it in the
// configuration for the next open, a reading one does not.
TEST_P(StoreUpgrade, AnOpenWithoutIdentityTakesTheRemotesAndAWritingOneKeepsIt) {
  const transport::ConnectionAuthorizer installed = transport::connection_authorizer();
  transport::ConnectionAuthorizer authorizer = installed;
  authorizer.settle_identity = settle_as_carol;
  transport::set_connection_authorizer(authorizer);
  for (const RepositoryAccess access : {RepositoryAccess::Read, RepositoryAccess::Write}) {
    IdentityCall call(path_, "");
    auto opened = call.run(open_repository(WriteTokenHold{}, path_.string(), access));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(call.context()->user_identity(), "carol");
    auto saved = config::load_repository_config(dot_ / "config.toml");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->identity, access == RepositoryAccess::Write ? std::optional<std::string>("carol") : std::nullopt);
  }
  transport::set_connection_authorizer(installed);
}

}  // namespace
}  // namespace kestrine::revision::repository
