// A repository on disk whose remote is "kestrines://127.0.0.1:<p>": the fake
// remote's environment service listens on TCP port p (TLS, the test
// authority's certificate for 127.0.0.1) and the fake QUIC storage server on
// UDP port p (its own test authority, named through KESTRINE_QUIC_CA_FILE).
// The library's own open connects it in the background; reads go through
// the repository's sessions, and the cache fill keeps what they fetched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/config/files.h"
#include "kestrine/proto/revision.pb.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/operations/operations.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/grpc/settings.h"
#include "kestrine/transport/quic/command_header.h"
#include "kestrine/transport/registry.h"
#include "kestrine/transport/repository_remote.h"
#include "kestrine/transport/storage_connection.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/fakes/kestrine_remote/library_logs.h"
#include "tests/fakes/kestrine_remote/quic_remote_site.h"
#include "tests/fakes/kestrine_remote/tls_material.h"
#include "tests/fakes/sanitizer_slowdown.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/in_call.h"

namespace kestrine::revision::repository {
namespace {

namespace fs = std::filesystem;
using fakes::quic::FakeQuicStorageServer;
using vellumo::tests::fakes::LibraryLogs;
using vellumo::tests::fakes::QuicRemoteSite;

// The initialiser of this otherwise unneeded pointer registers the environment before the tests
// start. GoogleTest takes ownership of the object.
const auto* const tls_environment =
    ::testing::AddGlobalTestEnvironment(new vellumo::tests::fakes::FakeRemoteTlsEnvironment());

using Call = revision::testing::RepositoryCall;

// Every test starts with a new repository whose configuration names the site's URL. The storage
// server is not started here, so a test can also have nothing listening on its port. Data is
// seeded straight through the transport, which leaves the repository's local store without it.
class RemoteRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<QuicRemoteSite>("kestrine-remote-wiring", "quic-");
    folder_ = site_->folder();
    ::setenv("KESTRINE_GLOBAL_PATH", (folder_ / "global").c_str(), 1);
    url_ = site_->url();
    // Has to come before a test opens the repository, because the open is what connects to the
    // remote. It runs for every test, so it must bear being called again in one process.
    transport::install_repository_remote();

    path_ = folder_ / "proj";
    {
      // The second argument makes the call an offline one, as no storage server runs yet. The
      // inner scope ends the call before the configuration is rewritten.
      Call create(path_, true);
      auto created = create.run(create_repository(CreateRepositoryArgs{}));
      ASSERT_TRUE(created) << created.error().display();
      id_ = *created;
    }
    // The file is loaded, changed and saved, so what the creation wrote besides the remote is
    // kept. Each later open finds the URL there.
    auto config = config::load_repository_config(path_ / ".kestrine" / "config.toml").value();
    config.remote_url = url_;
    ASSERT_TRUE(run_coro(config::save_repository_config(path_ / ".kestrine" / "config.toml", config)));
  }
  void TearDown() override { site_.reset(); }

  FakeQuicStorageServer& start_storage() { return site_->start_storage(); }

  // A payload to seed. With flag 1 the payload is a list of other fragments instead of content.
  // The default context is not zero, so a read that dropped the context would miss the fragment;
  // tests of data stored under the zero context override it.
  struct Piece {
    std::string payload;
    std::uint32_t flags = 0;
    std::optional<base::Hash> named_by;  // else the payload's own hash
    base::AddressContext context = [] {
      base::AddressContext out;
      out.bytes[0] = 0x42;
      return out;
    }();
  };
  // Puts every piece on the storage server over one session; their addresses.
  std::vector<base::Address> put_all_on_server(const std::vector<Piece>& pieces) {
    // Uses a connection of its own, not the repository's, and answers the addresses in the order
    // of the pieces, which callers rely on when they index the result.
    auto resolved = transport::resolve_remote_url(url_);
    EXPECT_TRUE(resolved);
    transport::RepositoryId repository{};
    std::copy(id_.bytes.begin(), id_.bytes.end(), repository.begin());
    // The test's thread waits for each step on this runtime, so the pieces reach the server one
    // after another.
    auto net = base::net_runtime_handle();
    auto storage = net.block_on(resolved->connector->connect({}, url_, "", "", repository, 0, nullptr));
    EXPECT_TRUE(storage) << storage.error().display();
    auto session = net.block_on((*storage)->session_start(repository, "seed"));
    EXPECT_TRUE(session) << session.error().display();
    std::vector<base::Address> out;
    for (const Piece& piece : pieces) {
      base::Address address;
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece.payload.data()),
                                          piece.payload.size());
      address.hash = piece.named_by.value_or(storage::payload_hash(bytes));
      address.context = piece.context;
      const base::Fragment fragment{piece.flags, static_cast<std::uint32_t>(piece.payload.size()),
                                    piece.payload.size()};
      auto put = net.block_on((*storage)->put(*session, address, fragment, io::SharedBytes::copy_of(piece.payload)));
      EXPECT_TRUE(put) << put.error().display();
      out.push_back(address);
    }
    (void)net.block_on((*storage)->session_end(*session));
    // The seeding connection ends here, but the server's counters keep what it did. Tests that
    // count after seeding therefore compare with an earlier count or use a lower bound.
    net.block_on((*storage)->close());
    return out;
  }

  // Puts `content` on the storage server directly and answers its address:
  // the content's own hash, or (a server's forgery) the hash of `named_by`.
  base::Address put_on_server(std::string_view content, std::optional<std::string_view> named_by = std::nullopt) {
    base::Address address;
    // Only the hash follows named_by; the bytes and sizes sent are those of content. The server
    // accepts such a pair, which is how a test gets a fragment that does not match its address.
    const std::string_view hashed = named_by.value_or(content);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(hashed.data()), hashed.size());
    address.hash = storage::payload_hash(bytes);
    address.context.bytes[0] = 0x42;
    auto resolved = transport::resolve_remote_url(url_);
    EXPECT_TRUE(resolved);
    transport::RepositoryId repository{};
    std::copy(id_.bytes.begin(), id_.bytes.end(), repository.begin());
    auto net = base::net_runtime_handle();
    auto storage = net.block_on(resolved->connector->connect({}, url_, "", "", repository, 0, nullptr));
    EXPECT_TRUE(storage) << storage.error().display();
    auto session = net.block_on((*storage)->session_start(repository, "seed"));
    EXPECT_TRUE(session) << session.error().display();
    const base::Fragment fragment{0, static_cast<std::uint32_t>(content.size()), content.size()};
    auto put = net.block_on((*storage)->put(*session, address, fragment, io::SharedBytes::copy_of(content)));
    EXPECT_TRUE(put) << put.error().display();
    (void)net.block_on((*storage)->session_end(*session));
    net.block_on((*storage)->close());
    return address;
  }

  // Success does not mean that the remote was reached: the open succeeds without a storage server
  // as well, and the failure then appears at the first read.
  RepositoryResult<std::shared_ptr<RepositoryContext>> open(Call& call) {
    return call.run(open_repository(WriteTokenHold{}, path_.string(), RepositoryAccess::Read));
  }

  // The context is taken by value, so the coroutine's frame keeps the repository alive until the
  // read has ended.
  static boost::asio::awaitable<immutable::ImmutableResult<std::vector<std::uint8_t>>> read(
      std::shared_ptr<RepositoryContext> context, base::Address address) {
    // The read holds its handle and options by reference until it ends: they live here, not in temporaries.
    const immutable::StoreHandle handle = context->revision_store();
    const immutable::ReadOptions options = context->make_read_options();
    auto reading = immutable::read_immutable(handle, {}, options, address);
    co_return co_await std::move(reading);
  }

  static std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

  fs::path folder_;
  fs::path path_;
  base::AddressContext id_;
  std::string url_;
  std::unique_ptr<QuicRemoteSite> site_;
};

TEST_F(RemoteRepository, AValueOnlyTheRemoteHoldsIsReadThroughItAndCachedLocally) {
  FakeQuicStorageServer& quic = start_storage();
  // Seeding sends one session start itself, which is why the count checked after the read has to
  // reach two.
  const base::Address address = put_on_server("held by the remote only");
  Call call(path_, false);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<RepositoryContext> context = *opened;
  ASSERT_NE(context->remote_connection_if_used(), nullptr);
  // Without this the read below would prove nothing, as it could have been answered from the local
  // store.
  EXPECT_FALSE(call.run(immutable::immutable_exists_locally(context->revision_store(), address)));

  auto first = call.run(read(context, address));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(text(*first), "held by the remote only");
  // The session was started for this repository, under the call's name.
  EXPECT_GE(quic.command_count(0), 2u);

  // Three addresses lead to one fetch: the repeated one is taken once and the all-zero one is
  // passed over.
  auto cached = call.run(cache_from_remote({address, address, base::Address{}}, context, true));
  ASSERT_TRUE(cached) << cached.error().display();
  EXPECT_EQ(*cached, 1u);
  EXPECT_TRUE(call.run(immutable::immutable_exists_locally(context->revision_store(), address)));
  // Held now: nothing more to fetch.
  auto again = call.run(cache_from_remote({address}, context, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);

  // With the server gone, only the local copy made by the cache fill can answer the next read.
  quic.stop();
  auto offline = call.run(read(context, address));
  ASSERT_TRUE(offline) << offline.error().display();
  EXPECT_EQ(text(*offline), "held by the remote only");
}

TEST_F(RemoteRepository, AStatesStructuralPayloadsComeOverFromTheRemoteInOneGo) {
  start_storage();
  // The tree and the header below hold bare hashes without a context, so the payloads they name
  // are put under the zero context, where they are looked up.
  auto zero_context = [](std::string payload) {
    Piece piece;
    piece.payload = std::move(payload);
    piece.context = base::AddressContext{};
    return piece;
  };
  // Five payloads and the tree record that names three of them, only on the remote.
  const std::vector<base::Address> named = put_all_on_server({zero_context("node block list"), zero_context("metadata"),
                                                              zero_context("link list"), zero_context("delta block"),
                                                              zero_context("file metadata block list")});
  ASSERT_EQ(named.size(), 5u);
  state::StateTree tree{};
  tree.magic = state::TREE_MAGIC;
  tree.version = state::TREE_VERSION;
  // The tree names entries 0, 3 and 4, and the header further down names 1 and 2. Together they
  // give back the order of the list, which the comparison with state_payload_addresses relies on.
  tree.node_block_list = named[0].hash;
  tree.delta_block = named[3].hash;
  tree.file_metadata_block_list = named[4].hash;
  // The record is stored as the struct's own bytes. Value initialisation above leaves the fields
  // not set here at zero.
  const std::string tree_bytes(reinterpret_cast<const char*>(&tree), sizeof tree);
  // The puts go from the bottom up: the tree needs the hashes of its payloads, and the header
  // needs the hash of the finished tree.
  const base::Address tree_address = put_all_on_server({zero_context(tree_bytes)})[0];
  state::StateHeader header{};
  header.magic = state::STATE_MAGIC;
  header.version = state::STATE_VERSION;
  header.tree = tree_address.hash;
  header.metadata = named[1].hash;
  header.link_list = named[2].hash;
  const std::array<base::Address, 5> listed = state::state_payload_addresses(header, tree);
  EXPECT_TRUE(std::equal(listed.begin(), listed.end(), named.begin()));

  LibraryLogs log;
  Call call(path_, false);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<RepositoryContext> context = *opened;
  // The state is built in memory from the header, with no state record on the server. Only the
  // tree has to be read before the five addresses are known.
  auto held = std::make_shared<state::RevisionState>(state::RevisionState::Private{}, state::state_storage(*context),
                                                     header, base::Hash{});
  for (const auto& address : named) {
    EXPECT_FALSE(call.run(immutable::immutable_exists_locally(context->revision_store(), address)));
  }
  auto cached = call.run(state::cache_state_payloads(held, context));
  ASSERT_TRUE(cached) << cached.error().display();
  for (const auto& address : named) {
    EXPECT_TRUE(call.run(immutable::immutable_exists_locally(context->revision_store(), address)));
  }
  // The tree record is fetched on the way but not counted: the five are the payloads that the
  // header and the tree name.
  EXPECT_EQ(log.count("Cached 5 / 5 immutable fragments from remote in"), 1u);

  // A tree record nowhere to be read ends it before any connection: the tree reader's error.
  state::StateHeader lost = header;
  // Inverting the first byte gives a hash under which nothing was put, on the server or locally.
  lost.tree.bytes[0] ^= 0xff;
  auto orphan = std::make_shared<state::RevisionState>(state::RevisionState::Private{}, state::state_storage(*context),
                                                       lost, base::Hash{});
  auto failed = call.run(state::cache_state_payloads(orphan, context));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug().find("connecting to remote for cache"), std::string::npos) << failed.error().debug();
}

TEST_F(RemoteRepository, CachingAStatesPayloadsWithoutTheRemoteFailsToConnect) {
  // Offline, the repository has no remote to fetch from.
  state::StateHeader header{};
  header.magic = state::STATE_MAGIC;
  header.version = state::STATE_VERSION;
  Call call(path_, true);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<RepositoryContext> context = *opened;
  auto empty = std::make_shared<state::RevisionState>(state::RevisionState::Private{}, state::state_storage(*context),
                                                      header, base::Hash{});
  auto failed = call.run(state::cache_state_payloads(empty, context));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug().find("connecting to remote for cache"), std::string::npos) << failed.error().debug();
  // A reader about to walk the state goes on without it.
  call.run(state::cache_state_payloads_if_remote(empty, context));
}

TEST_F(RemoteRepository, TheCacheFillKeepsNothingWhoseHashDoesNotMatchItsAddress) {
  start_storage();
  // The bytes of the first text are stored under the hash of the second, so the server's copy can
  // never match its address.
  const base::Address forged = put_on_server("altered by the server", "what the address names");
  const base::Address genuine = put_on_server("stored as it was sent");
  // Collecting starts before the repository is opened, so the warning of the cache fill below is
  // among the collected lines.
  LibraryLogs log;
  Call call(path_, false);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<RepositoryContext> context = *opened;

  auto cached = call.run(cache_from_remote({forged, genuine}, context, true));
  ASSERT_TRUE(cached) << cached.error().display();
  // Both were missing and fetched; only the genuine copy is held, so the
  // forged one is still missing next time.
  EXPECT_EQ(*cached, 2u);
  EXPECT_TRUE(call.run(immutable::immutable_exists_locally(context->revision_store(), genuine)));
  EXPECT_FALSE(call.run(immutable::immutable_exists_locally(context->revision_store(), forged)));
  // One warning for the two fetched fragments: the genuine one passes without a word.
  EXPECT_EQ(log.count("does not match its hash: not cached"), 1u);
  auto again = call.run(cache_from_remote({forged, genuine}, context, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1u);
  EXPECT_FALSE(call.run(immutable::immutable_exists_locally(context->revision_store(), forged)));
}

TEST_F(RemoteRepository, TheCacheFillTakesEveryChunkAndFollowsFragmentLists) {
  start_storage();
  // 250 plain fragments (three chunks of the local query), and a fragment
  // list naming two more, one of them a list itself.
  std::vector<Piece> pieces;
  for (int i = 0; i < 250; ++i) pieces.push_back(Piece{"plain fragment " + std::to_string(i)});
  const std::vector<base::Address> plain = put_all_on_server(pieces);
  // An entry is the child's 32 hash bytes and 8 zero bytes, 40 in all, so a list of two is 80
  // bytes long. It holds no context: the children are expected under the context of the list
  // itself, which is why lists and leaves are put with the same one.
  auto entry = [](const base::Address& child) {
    std::string bytes(child.hash.bytes.begin(), child.hash.bytes.end());
    bytes.append(8, '\0');
    return bytes;
  };
  const std::vector<base::Address> leaves = put_all_on_server({Piece{"leaf one"}, Piece{"leaf two"}});
  // The lists are built from the leaves up, since an entry needs its child's hash. The top list
  // names leaf one and the inner list, and the inner list names leaf two, so reaching leaf two
  // takes two levels.
  const std::vector<base::Address> inner = put_all_on_server({Piece{entry(leaves[1]), 1u}});
  const std::vector<base::Address> top = put_all_on_server({Piece{entry(leaves[0]) + entry(inner[0]), 1u}});

  Call call(path_, false);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<RepositoryContext> context = *opened;
  std::vector<base::Address> asked = plain;
  asked.push_back(top[0]);
  auto cached = call.run(cache_from_remote(asked, context, true));
  ASSERT_TRUE(cached) << cached.error().display();
  // 251 addresses were asked for, the 250 plain ones and the top list. Following the lists adds
  // the inner list and two leaves, which makes 254.
  EXPECT_EQ(*cached, 254u);
  for (const auto& address : plain) {
    ASSERT_TRUE(call.run(immutable::immutable_exists_locally(context->revision_store(), address)));
  }
  for (const auto& address : {top[0], inner[0], leaves[0], leaves[1]}) {
    EXPECT_TRUE(call.run(immutable::immutable_exists_locally(context->revision_store(), address)));
  }

  // Without following the lists only the addresses given are fetched.
  const std::vector<base::Address> more = put_all_on_server({Piece{"leaf three"}});
  const std::vector<base::Address> list = put_all_on_server({Piece{entry(more[0]), 1u}});
  // With the last argument false the list is fetched as an ordinary fragment: one fetch, and the
  // leaf it names stays missing.
  auto flat = call.run(cache_from_remote({list[0]}, context, false));
  ASSERT_TRUE(flat);
  EXPECT_EQ(*flat, 1u);
  EXPECT_FALSE(call.run(immutable::immutable_exists_locally(context->revision_store(), more[0])));
}

TEST_F(RemoteRepository, ARemoteHistoryCopiesTheContentItsRevisionsName) {
  start_storage();
  const std::vector<base::Address> leaves =
      put_all_on_server({Piece{"a revision's file", 0, std::nullopt, base::AddressContext{}}});
  // The same 40-byte entry as in the cache fill test: the leaf's hash and 8 zero bytes.
  std::string entry(leaves[0].hash.bytes.begin(), leaves[0].hash.bytes.end());
  entry.append(8, '\0');
  // The content a revision names sits in the partition's zero context.
  base::Address content;
  {
    std::vector<Piece> pieces{Piece{entry, 1u, std::nullopt, base::AddressContext{}}};
    const std::vector<base::Address> put = put_all_on_server(pieces);
    content = put[0];
  }
  base::Hash revision;
  revision.bytes[0] = 0x77;  // a revision only the remote holds
  // The remote's revision list holds a single item, whose metadata is the hash of the fragment
  // list put above. That hash is the only link from the revision to its content.
  kestrine::revision::v1::RevisionListResponse page;
  auto* item = page.add_items();
  item->set_number(1);
  item->set_signature(std::string(revision.bytes.begin(), revision.bytes.end()));
  item->set_metadata(std::string(content.hash.bytes.begin(), content.hash.bytes.end()));
  // The page is served by the site's remote service, while the content comes from the QUIC storage
  // server, so this look-up needs both.
  site_->remote().set_revision_page(page, std::nullopt);

  Call call(path_, false);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<RepositoryContext> context = *opened;
  // The answer is a history line with just the revision asked for. The content is cached as a side
  // effect of the look-up, which the checks below are about.
  auto line = call.run(history::find_in_remote_cache(*context, revision));
  EXPECT_EQ(line, (history::HistoryLine{revision}));
  // The named content and what its fragment list reaches are held here now.
  const base::Address named{content.hash, {}};
  EXPECT_TRUE(call.run(immutable::immutable_exists_locally(context->revision_store(), named)));
  EXPECT_TRUE(call.run(immutable::immutable_exists_locally(context->revision_store(), base::Address{leaves[0].hash, {}})));
}

TEST_F(RemoteRepository, AFragmentIsVerifiedOnTheRemoteUnlessTheCallIsLocal) {
  FakeQuicStorageServer& quic = start_storage();
  const base::Address address = put_on_server("checked where it is kept");
  Call call(path_, false);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<RepositoryContext> context = *opened;
  const std::string hash = base::fmt_hash(address.hash);
  const std::string context_text = base::fmt_context(address.context);
  struct Row {
    const char* name;
    std::optional<std::uint32_t> status;  // what the server answers to the check
    std::string failure;                  // empty: the call succeeds
  };
  // Status 4 becomes a plain "Fragment not found". 101 has no wording of its own, so the error
  // passes on the number and names the step that failed.
  const std::vector<Row> rows = {
      {"answered", std::nullopt, ""},
      {"not held there", 4u, "Repository verification failed: Fragment not found"},
      {"a server error", 101u,
       "Repository verification failed: verify: Failed sending command: Server returned error code 101"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    quic.update_knobs([&](auto& knobs) {
      // Cleared first, so that a row without a status gets the server's ordinary answer and not
      // the one set by the row before.
      knobs.status_for.clear();
      if (row.status) knobs.status_for[6] = *row.status;
    });
    // 6 is the code of the verify command. Counting before and after shows that each call asks the
    // server exactly once, also when the answer is an error.
    const std::size_t checks = quic.command_count(6);
    auto checked = call.run(operations::verify_fragment(context, hash, context_text, true));
    EXPECT_EQ(quic.command_count(6), checks + 1);
    if (row.failure.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), row.failure);
    }
  }
}

TEST_F(RemoteRepository, AnUnreachableStorageServerIsOneWarningAndAClearError) {
  LibraryLogs log;
  // No storage server was started in this test, so nothing answers on the port. The open still
  // succeeds, and the read is the first to report the failure.
  Call call(path_, false);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<RepositoryContext> context = *opened;
  base::Address address;
  // This hash was never stored, so the local store cannot answer and the read has to turn to the
  // remote.
  address.hash.bytes[0] = 7;
  auto failed = call.run(read(context, address));
  ASSERT_FALSE(failed);
  const std::string shown = failed.error().display();
  // A server that could not be asked must not be reported as one that lacks the fragment: a caller
  // could take that for lost data.
  EXPECT_FALSE(failed.error().holds<error_set::AddressNotFound>()) << shown;
  EXPECT_EQ(log.count("Connection to " + url_ + " failed"), 1u) << shown;
  EXPECT_TRUE(failed.error().holds<error_set::Disconnected>()) << shown;
}

// A server that takes the read's request and never answers it (its
// connection alive): the read through the repository fails once the reply
// deadline has passed, having asked the server once, neither asking again nor
// making the connection again, whatever the reconnect budget of a lost
// connection.
TEST_F(RemoteRepository, AReadTheServerNeverAnswersEndsAtOneReplyDeadline) {
  FakeQuicStorageServer& quic = start_storage();
  const base::Address answered = put_on_server("answered while the server answers");
  const base::Address unanswered = put_on_server("asked once the server went silent");
  Call call(path_, false);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<RepositoryContext> context = *opened;
  // The session and its connection are up: the silence meets the read itself.
  auto first = call.run(read(context, answered));
  ASSERT_TRUE(first) << first.error().display();
  // Counted after a complete read, so the identification, the session start and the first get are
  // already included, and only what the silent read sends shows up as a difference.
  const std::size_t commands_before = quic.commands().size();
  const std::size_t handshakes_before = quic.handshakes();

  quic.update_knobs([](fakes::quic::FakeKnobs& knobs) { knobs.never_answer = true; });
  constexpr std::chrono::milliseconds DEADLINE{300};
  transport::grpc::set_storage_reply_deadline(DEADLINE);
  const auto started = std::chrono::steady_clock::now();
  auto silent = call.run(read(context, unanswered));
  const auto waited = std::chrono::steady_clock::now() - started;
  // The deadline is shared by the whole process. It is put back before the assertions, because a
  // failing ASSERT leaves the test at once and later tests would keep the 300 ms.
  transport::grpc::set_storage_reply_deadline(transport::grpc::STORAGE_REPLY_DEADLINE);

  ASSERT_FALSE(silent);
  const std::string shown = silent.error().display();
  EXPECT_NE(shown.find("The server sent no reply in time"), std::string::npos) << shown;
  const std::vector<fakes::quic::ReceivedCommand> commands = quic.commands();
  // The sizes are unsigned: if the list had shrunk, the subtraction below would wrap to a huge
  // number.
  ASSERT_GE(commands.size(), commands_before);
  EXPECT_EQ(commands.size() - commands_before, 1u) << "the unanswered request is asked once";
  EXPECT_EQ(commands.back().code, static_cast<std::uint8_t>(transport::quic::CommandCode::Get));
  EXPECT_EQ(quic.handshakes(), handshakes_before) << "no new connection for a time-out";
  // The lower limit shows that the read really waited for its reply and did not fail early for
  // some other reason. The upper one is the time that a full wait for every permitted reconnect
  // would take.
  EXPECT_GE(waited, DEADLINE);
  // One deadline and the read's own work: never one deadline per reconnect.
  EXPECT_LT(waited, DEADLINE * (1 + storage::MAX_FETCH_RECONNECTS) * vellumo::tests::kSanitizerSlowdown)
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
}

// The server silent from the very first request on (the new connection's
// identification included): the read through the repository fails once one
// reply deadline has passed, over the one connection it made, never making it
// again for a silence.
TEST_F(RemoteRepository, AServerSilentFromTheFirstRequestEndsAReadAtOneReplyDeadline) {
  FakeQuicStorageServer& quic = start_storage();
  const base::Address unanswered = put_on_server("asked of a server that never answers");
  // Seeding needs a server that answers, so it comes before the silence, and its connection is
  // already part of this count.
  const std::size_t handshakes_before = quic.handshakes();
  quic.update_knobs([](fakes::quic::FakeKnobs& knobs) { knobs.never_answer = true; });
  const std::size_t commands_before = quic.commands().size();
  constexpr std::chrono::milliseconds DEADLINE{300};
  // Set before the repository is opened, because the open starts the connection whose first
  // request will meet the silence. The clock starts before the open for the same reason.
  transport::grpc::set_storage_reply_deadline(DEADLINE);
  Call call(path_, false);
  const auto started = std::chrono::steady_clock::now();
  auto opened = open(call);
  // The outcome is only stored here, and even a failed open is asserted later, so that no
  // assertion can leave the test before the deadline is put back.
  std::optional<immutable::ImmutableResult<std::vector<std::uint8_t>>> silent;
  if (opened) silent.emplace(call.run(read(*opened, unanswered)));
  const auto waited = std::chrono::steady_clock::now() - started;
  transport::grpc::set_storage_reply_deadline(transport::grpc::STORAGE_REPLY_DEADLINE);

  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(silent);
  ASSERT_FALSE(*silent);
  const std::string shown = silent->error().display();
  EXPECT_NE(shown.find("The server sent no reply in time"), std::string::npos) << shown;
  const std::vector<fakes::quic::ReceivedCommand> commands = quic.commands();
  ASSERT_GE(commands.size(), commands_before);
  // While the identification is unanswered, neither a session start nor the get is sent, so one
  // command is all the server sees.
  EXPECT_EQ(commands.size() - commands_before, 1u) << "only the identification is asked, once";
  // The count above is only expected, not asserted, so this keeps a command from the seeding from
  // being taken for the last one.
  if (commands.size() > commands_before) {
    EXPECT_EQ(commands.back().code, static_cast<std::uint8_t>(transport::quic::CommandCode::ClientIdentify));
  }
  EXPECT_EQ(quic.handshakes() - handshakes_before, 1u) << "one connection, never made again for a silence";
  EXPECT_GE(waited, DEADLINE);
  // Two full waits would take at least 600 ms, so a second attempt breaks this limit; the factor
  // only stretches it for slow sanitizer builds.
  EXPECT_LT(waited, DEADLINE * 2 * vellumo::tests::kSanitizerSlowdown)
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
}

TEST_F(RemoteRepository, AnOfflineOpenUsesNoRemote) {
  // The server does run here, so the absence of a handshake at the end comes from the offline call
  // and not from an unreachable port.
  FakeQuicStorageServer& quic = start_storage();
  Call call(path_, true);
  auto opened = open(call);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ((*opened)->remote_connection_if_used(), nullptr);
  base::Address address;
  address.hash.bytes[0] = 9;
  auto missing = call.run(read(*opened, address));
  ASSERT_FALSE(missing);
  // Zero can be checked directly because this test seeds nothing: even one handshake would come
  // from the open or the read.
  EXPECT_EQ(quic.handshakes(), 0u);
}

}  // namespace
}  // namespace kestrine::revision::repository
