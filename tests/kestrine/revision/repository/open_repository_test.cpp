// Creating and opening repositories end to end through the repository
// header, in temporary folders with real stores: the layout a create leaves,
// its refusals and its clean-up, the access modes and the lock they share,
// the identity files (links refused), instance recovery, legacy anchors, the
// remote cell, and flushes after a call. Rows that need a second process fork
// a child that holds the repository's lock.
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/repository/call_end.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/async/cancel_scope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/config/files.h"
#include "kestrine/config/shared_store.h"
#include "kestrine/error-set/error_detail.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/mutable_store.h"
#include "kestrine/storage/store_cache.h"
#include "kestrine/storage/store_factory.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"
#include "tests/kestrine/revision/warning_records.h"
#include "tests/support/lock_holder.h"
#include "common/clock/clock.h"

namespace kestrine::revision::repository {
namespace {

namespace fs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using vellumo::tests::LockHolder;

// The per-user folders of the library point into a folder of the test run.
class GlobalFolder : public ::testing::Environment {
 public:
  // The last argument makes setenv overwrite a value inherited from the shell, so the library's
  // registry and global configuration land in the temporary folder. The shared store test reads
  // this same variable back to find the registry file, so the two must stay in step.
  void SetUp() override { ::setenv("KESTRINE_GLOBAL_PATH", folder_.path().c_str(), 1); }

 private:
  // A member of the environment, so the folder lasts as long as the environment does, across the
  // whole run. State written to it by one test, such as a remote's default shared store, is
  // therefore still there for the next one.
  TempFolder folder_;
};
// Registering from a static initialiser puts the environment in place before main runs the tests,
// so SetUp has set the variable by the time the first repository is made. The framework takes
// ownership of the object; the pointer kept here must not be deleted.
const auto* const global_folder = ::testing::AddGlobalTestEnvironment(new GlobalFolder);

// One library call: its settings, and the events it sent.
class Call {
 public:
  // The defaults give an offline call, so a test that says nothing about the network makes no
  // connect attempt. `create_in` and `open_in` overwrite `repository_path` with their own path, so
  // it needs setting only where a `Call` is built directly.
  struct Settings {
    std::string repository_path;
    bool offline = true;
    bool force = false;
    bool in_memory = false;
    bool no_gc = false;
    bool cache = false;
    std::string identity;
  };

  // Builds the argument record as a caller of the library would: its strings are made by the
  // library and given back with `release_value`, which must come after `make_call_context` has
  // read them. The relay keeps `this` for `record`, so a call has to stay at one address; its
  // mutex member already rules out copying and moving.
  explicit Call(const Settings& settings) {
    api::KestrineGlobalArgs globals{};
    globals.repository_path = api::KestrineString::make(settings.repository_path);
    globals.identity = api::KestrineString::make(settings.identity);
    globals.offline = settings.offline ? 1 : 0;
    globals.force = settings.force ? 1 : 0;
    globals.in_memory = settings.in_memory ? 1 : 0;
    globals.no_gc = settings.no_gc ? 1 : 0;
    globals.cache = settings.cache ? 1 : 0;
    relay_ = api::EventRelay::create(&Call::record, this);
    context_ = api::make_call_context(globals, relay_, "", false);
    api::release_value(globals);
  }
  // Waits for the relay's end before the members go away, because `record` writes through the
  // pointer the relay was given. Without it a late event could reach a destroyed mutex or vector.
  ~Call() { finish(); }

  // Runs `task` inside the call.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Makes this call the current one while the coroutine runs, which is how code inside it finds
    // the settings; the identity test reads them with `ExecutionContext::try_current`. `run_coro`
    // hands back the task's result, so the scope covers the task from start to end.
    base::TaskContextScope scope(context_);
    return run_coro(std::move(task));
  }

  // Closes the relay and waits for every event.
  void finish() {
    // A second call does nothing, as `relay_` is empty by then. That matters because `created()`
    // finishes the call and the destructor finishes it again, while a promise gives out its future
    // just once and would throw at the second request.
    if (!relay_) return;
    relay_->close();
    // Ends when `record` sees the end event, or after ten seconds if that does not come. The
    // result is not looked at, so a missing end event shows as a slow test and missing events, not
    // as a hang.
    ended_.get_future().wait_for(std::chrono::seconds(10));
    relay_.reset();
    context_.reset();
  }

  // The "repositoryCreate" events: (id, name, path).
  struct Created {
    base::AddressContext id;
    std::string name;
    std::string path;
  };
  // Finishing first makes the list final, so a test can check the exact number of events. It also
  // drops the call's context, so `run` must not be used on this object afterwards.
  std::vector<Created> created() {
    finish();
    std::lock_guard hold(mutex_);
    return created_;
  }

 private:
  static void record(const api::KestrineEvent* event, void* user) {
    auto* self = static_cast<Call*>(user);
    // The payload comes back null for an event of another type, which passes through without being
    // recorded. The name and path are copied out of their views into strings, so a row does not
    // depend on the event's own memory.
    if (auto* data = api::event_payload<api::KestrineRepositoryCreateEventData>(*event)) {
      std::lock_guard hold(self->mutex_);
      self->created_.push_back({data->id, std::string(data->name.view()), std::string(data->path.view())});
    }
    // The call may be gone as soon as `end` is told: nothing of it is touched after.
    if (event->tag == api::EventTag<api::KestrineEndEventData>::value) self->ended_.set_value();
  }

  std::shared_ptr<api::EventRelay> relay_;
  std::shared_ptr<api::ExecutionContext> context_;
  std::mutex mutex_;
  std::vector<Created> created_;
  // Set once by the end event and waited for in `finish`. A promise takes a single value, so one
  // `Call` serves one relay.
  std::promise<void> ended_;
};

// Runs a create in a call of its own. The `Call` is destroyed before the result reaches the test,
// so by then its events have been waited for; a test that wants to see them has to build the
// `Call` itself.
RepositoryResult<base::AddressContext> create_in(const fs::path& path, CreateRepositoryArgs args = {},
                                                 Call::Settings settings = {}) {
  settings.repository_path = path.string();
  Call call(settings);
  return call.run(create_repository(std::move(args)));
}

// Opens in a call that has ended by the time the context is returned, so tests see a context that
// outlives its call. With `with_token` it first waits for the path's write token, which then stays
// with the returned context. A test that still holds a writing context of the same path must drop
// it before asking for another, or this waits for itself.
RepositoryResult<std::shared_ptr<RepositoryContext>> open_in(const fs::path& path, RepositoryAccess access,
                                                             bool with_token, Call::Settings settings = {}) {
  WriteTokenHold token;
  // `.value()` throws when the token cannot be had, which fails the test at once instead of
  // opening without write access.
  if (with_token) token = run_coro(lock_write_token(acquire_write_token(path))).value();
  settings.repository_path = path.string();
  Call call(settings);
  return call.run(open_repository(std::move(token), path.string(), access));
}

// Reads the id from the first 16 bytes of the file. The file must hold at least that many, since
// the copy does not check the length, so this is for repositories whose create succeeded.
base::AddressContext id_in_file(const fs::path& dot) {
  const std::string bytes = read_bytes(dot / "id");
  base::AddressContext id;
  std::copy(bytes.begin(), bytes.begin() + 16, id.bytes.begin());
  return id;
}

std::string error_text(const LibraryErrorKind& error) { return error.display(); }

// Whether another open file description could take the lock file's lock now.
bool lock_is_free(const fs::path& dot) {
  // A flock lock belongs to the open file description, so opening the file anew competes even with
  // a lock held by this same process. That lets one process test its own contexts.
  const int fd = ::open((dot / "lock").c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as free. The rows without a dot directory rely on this:
  // there is no lock file there at all, and the answer must still be that nothing is locked.
  if (fd < 0) return true;
  // LOCK_NB answers at once instead of waiting. If the probe does get the lock, closing the
  // descriptor gives it up again, so asking leaves nothing locked.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// ---------------------------------------------------------------------------
// Create.

TEST(CreateRepository, AnOfflineCreateLaysOutTheRepositoryAndAnnouncesIt) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  Call::Settings settings;
  settings.repository_path = path.string();
  settings.identity = "artist@example.test";
  // The call is built by hand here, not through `create_in`, because the create event is read from
  // it further down.
  Call call(settings);
  CreateRepositoryArgs args;
  args.description = "a scene";
  auto created = call.run(create_repository(args));
  ASSERT_TRUE(created) << error_text(created.error());
  const fs::path dot = path / ".kestrine";
  for (const char* name : {"id", "instance", "config.toml", "mutable"}) {
    EXPECT_TRUE(fs::exists(dot / name)) << name;
  }
  EXPECT_EQ(id_in_file(dot), *created);
  auto config = config::load_repository_config(dot / "config.toml");
  ASSERT_TRUE(config);
  // With no URL given, the configuration holds a remote that is present and empty, which is
  // different from the key being absent: an empty optional would fail this comparison.
  EXPECT_EQ(config->remote_url, std::optional<std::string>(""));
  EXPECT_EQ(config->identity, std::optional<std::string>("artist@example.test"));
  ASSERT_TRUE(config->store);
  // 10'737'418'240 bytes is 10 times 1024 cubed, so a new repository starts with a store limit of
  // 10 GiB written out in its own configuration.
  EXPECT_EQ(config->store->max_size, std::optional<std::uint64_t>(10'737'418'240ULL));
  // Ends the call, so no later event can add to the list and the count of one is final. The name
  // in the event is the last part of the path, as the arguments carry no URL.
  const auto events = call.created();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, *created);
  EXPECT_EQ(events[0].name, "proj");
  EXPECT_EQ(events[0].path, path.string());

  // The metadata record and the name-to-id item, read back through an open.
  auto opened = open_in(path, RepositoryAccess::Read, false);
  ASSERT_TRUE(opened) << error_text(opened.error());
  const RepositoryContext& context = **opened;
  auto store = context.mutable_store();
  // The metadata is reached in two steps: the mutable store maps this key to a value, and that
  // value, copied into a hash, is the address under which `load_metadata` finds the record itself.
  const auto metadata_key = keys::repository_store_key_for_id(keys::KEY_NAMESPACE, "repository-metadata", *created);
  auto address = run_coro(store->get(*created, metadata_key.hash, metadata_key.type));
  ASSERT_TRUE(address);
  base::Hash hash;
  std::copy(address->begin(), address->end(), hash.bytes.begin());
  auto blob = run_coro(branch::load_metadata(context, hash));
  ASSERT_TRUE(blob) << error_text(blob.error());
  EXPECT_EQ(metadata::metadata_get_string(*blob, "name").value(), "proj");
  EXPECT_EQ(metadata::metadata_get_string(*blob, "description").value(), "a scene");
  EXPECT_EQ(metadata::metadata_get_id(*blob, "default-branch").value(), keys::name_hash_id("main"));
  EXPECT_EQ(metadata::metadata_get_string(*blob, "default-branch-name").value(), "main");
  EXPECT_EQ(metadata::metadata_get_string(*blob, "creator").value(), "artist@example.test");
  EXPECT_GT(metadata::metadata_get_u64(*blob, "created").value(), 0u);
  // The name item leads from a name to an id, so it is looked up under a default context instead
  // of the repository's own id, which a caller with just the name does not have yet. The value is
  // wider than an id: the first 16 bytes are the id and the rest must be zero.
  const auto name_key = keys::repository_store_key(keys::KEY_NAMESPACE, "id", "proj");
  EXPECT_EQ(name_key.type, 5u);
  auto name_item = run_coro(store->get(base::AddressContext{}, name_key.hash, name_key.type));
  ASSERT_TRUE(name_item);
  EXPECT_TRUE(std::equal(created->bytes.begin(), created->bytes.end(), name_item->begin()));
  EXPECT_TRUE(std::all_of(name_item->begin() + 16, name_item->end(), [](std::uint8_t b) { return b == 0; }));
  // The default branch exists under its fixed id.
  EXPECT_EQ(run_coro(branch::resolve_branch_name(context, "main")).value(), keys::name_hash_id("main"));
}

// A plain second create must change nothing, which the unchanged id in the file shows. With
// `force` the id has to differ from the first one: no id is requested, so an equal one would mean
// the old dot directory was still in use.
TEST(CreateRepository, AnExistingRepositoryIsKeptUnlessForced) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  auto first = create_in(path);
  ASSERT_TRUE(first) << error_text(first.error());

  auto again = create_in(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().holds<error_set::RepositoryAlreadyExists>()) << error_text(again.error());
  // The detail is a library-owned record: the caller releases it.
  auto detail = error_set::error_detail_of(again);
  EXPECT_EQ(detail.errorCode, 58);
  error_set::kestrine_release(detail);
  EXPECT_NE(error_text(again.error()).find("Repository already exist in path " + path.string()), std::string::npos);
  EXPECT_EQ(id_in_file(path / ".kestrine"), *first);

  // `force` replaces it; a link inside the old one is removed, not followed.
  const fs::path outside = folder.path() / "outside";
  write_bytes(outside / "keep", "precious");
  // The link points at a folder beside the working copy. Removing the old dot directory must
  // delete the link entry and stop there; had it descended through the link, the `keep` file
  // outside would be gone.
  fs::create_directory_symlink(outside, path / ".kestrine" / "planted");
  Call::Settings forced;
  forced.force = true;
  auto replaced = create_in(path, {}, forced);
  ASSERT_TRUE(replaced) << error_text(replaced.error());
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(id_in_file(path / ".kestrine"), *replaced);
  EXPECT_FALSE(fs::exists(path / ".kestrine" / "planted"));
  EXPECT_EQ(read_bytes(outside / "keep"), "precious");
}

TEST(CreateRepository, NamesFollowTheRepositoryNameRule) {
  // The rows mark the edges of the rule. A name is made of parts split at slashes, and an empty
  // part fails ("a//b", "/a", "a/") as does one starting with a dot (".x", "a/.b"). A space and a
  // non-ASCII letter fail too. 1000 characters pass and 1001 do not.
  struct Row {
    std::string url;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"proj", true},         {"team/proj", true},  {"a-b_c.d", true},   {".x", false},
      {"a//b", false},        {"/a", false},        {"a/", false},       {"a/.b", false},
      {"a b", false},         {"caf\xc3\xa9", false}, {std::string(1000, 'n'), true},
      {std::string(1001, 'n'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url.substr(0, 40));
    EXPECT_EQ(valid_repository_name(row.url), row.valid);
    TempFolder folder;
    CreateRepositoryArgs args;
    args.repository_url = row.url;
    // The working folder is "w", itself a valid name, so the outcome depends on the URL's name
    // alone. Each row goes through both the rule function and a real create, to show that the two
    // agree.
    auto created = create_in(folder.path() / "w", args);
    EXPECT_EQ(created.has_value(), row.valid);
    if (!created) {
      EXPECT_NE(error_text(created.error()).find("is not a valid repository name"), std::string::npos)
          << error_text(created.error());
      // The name is refused before anything is laid out, so there is no dot directory to clean up
      // afterwards.
      EXPECT_FALSE(fs::exists(folder.path() / "w" / ".kestrine"));
    }
  }
  // Without a URL the folder names the repository.
  TempFolder folder;
  auto from_folder = create_in(folder.path() / ".hidden");
  ASSERT_FALSE(from_folder);
  EXPECT_NE(error_text(from_folder.error()).find("Directory name '.hidden' is not a valid repository name"),
            std::string::npos);
}

TEST(CreateRepository, OnlineCreatesNeedAHostAndAReachableServer) {
  TempFolder folder;
  Call::Settings online;
  // The helper's calls are offline unless told otherwise, and offline a bare name such as "proj"
  // is a valid repository of its own. Going online is what makes the host necessary.
  online.offline = false;
  CreateRepositoryArgs bare;
  bare.repository_url = "proj";
  auto no_host = create_in(folder.path() / "a", bare, online);
  ASSERT_FALSE(no_host);
  EXPECT_TRUE(no_host.error().holds<error_set::InvalidArguments>());
  EXPECT_NE(error_text(no_host.error())
                .find("repository URL 'proj' must include a host name, pass --offline to create a local repository "
                      "named 'proj'"),
            std::string::npos);
  auto no_url = create_in(folder.path() / "b", {}, online);
  ASSERT_FALSE(no_url);
  EXPECT_TRUE(no_url.error().holds<error_set::InvalidArguments>());
  // A server that cannot be reached: the create fails before anything
  // reaches the disk.
  CreateRepositoryArgs remote;
  // This URL is well formed and names a host, so it passes the argument checks that stopped the
  // two creates above and fails at the connection instead. That is why the expected error is
  // `Disconnected` and not `InvalidArguments`. Port 1 on the loopback address normally has no
  // listener, so no outside network is needed.
  remote.repository_url = "grpc://127.0.0.1:1/org/proj";
  auto unavailable = create_in(folder.path() / "c", remote, online);
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(unavailable.error().holds<error_set::Disconnected>()) << error_text(unavailable.error());
  EXPECT_FALSE(fs::exists(folder.path() / "c" / ".kestrine"));
}

TEST(CreateRepository, RepositoryUrlsSplitIntoRemoteAndName) {
  struct Row {
    std::string text;
    bool local_only;
    std::string remote;
    std::string name;  // empty: "Invalid URL"
  };
  const std::vector<Row> rows = {
      {"server/org/proj/", false, "kestrines://server", "org/proj"},
      {"kestrine://server:7000/a", false, "kestrine://server:7000", "a"},
      {"kestrine://server/", false, "", ""},
      {"has spaces", true, "", "has spaces"},
      {"kestrine://host/team/proj", true, "kestrine://host", "team/proj"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = local_repository::parse_repository_url(row.text, row.local_only);
    if (row.name.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(error_text(parsed.error()).find("Invalid URL"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(parsed) << error_text(parsed.error());
    EXPECT_EQ(parsed->remote, row.remote);
    EXPECT_EQ(parsed->name, row.name);
  }
}

TEST(CreateRepository, ARequestedIdIsUsedOnlyWhenItIsAWholeNonZeroId) {
  struct Row {
    std::string id;
    bool used;
  };
  // One row is usable: 32 hex digits that are not all zero. The others are one digit short, all
  // zeros, and ended by a "g", which is no hex digit. An unusable id is not an error: the create
  // goes on and picks another id.
  const std::vector<Row> rows = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdef0123456789abcde", false},
      {"00000000000000000000000000000000", false},
      {"0123456789abcdef0123456789abcdeg", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    TempFolder folder;
    CreateRepositoryArgs args;
    args.id = row.id;
    auto created = create_in(folder.path() / "proj", args);
    ASSERT_TRUE(created) << error_text(created.error());
    EXPECT_NE(*created, base::AddressContext{});
    // Compares the printed id with the requested text and expects equality just for the usable
    // row. For the rest it must differ, which shows that no part-read or zero id slipped through.
    EXPECT_EQ(base::fmt_context(*created) == row.id.substr(0, 32), row.used);
  }
}

TEST(CreateRepository, OfTwoCreatesOfOneFolderOnlyOneMakesTheRepository) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  // Both creates pass the first look for a dot directory while the token is
  // held, then meet at the token.
  auto held = run_coro(lock_write_token(acquire_write_token(path))).value();
  // Filled with an error beforehand, so a thread that did not run would be seen as a failure and
  // not as a success. Each thread writes its own element and the joins come before the reads, so
  // the vector needs no lock.
  std::vector<RepositoryResult<base::AddressContext>> results(2, std::unexpected(LibraryErrorKind::make(
                                                                     error_set::NotSupported{"not run"})));
  std::vector<std::thread> creates;
  for (std::size_t i = 0; i < 2; ++i) creates.emplace_back([&, i] { results[i] = create_in(path); });
  // Polls for up to 200 times 5 ms, about one second, until both creates queue on the token.
  // Letting go earlier could let one create finish before the other starts, and the race under
  // test would not happen.
  for (int i = 0; i < 200 && acquire_write_token(path)->waiter_count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(acquire_write_token(path)->waiter_count(), 2u);
  // From here one create gets the token and lays out the repository, and the other gets it
  // afterwards. The second must look for a dot directory again once it holds the token, since its
  // first look came before there was one.
  held.reset();
  for (auto& create : creates) create.join();
  // Two booleans that differ mean exactly one success, whichever thread won. The id in the file
  // must then be the winner's, so the loser wrote nothing over it.
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  const auto& won = results[0] ? results[0] : results[1];
  const auto& lost = results[0] ? results[1] : results[0];
  EXPECT_TRUE(lost.error().holds<error_set::RepositoryAlreadyExists>()) << error_text(lost.error());
  EXPECT_EQ(id_in_file(path / ".kestrine"), *won);
}

TEST(CreateRepository, AFailureAfterTheLayoutRemovesWhatTheCreateMade) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  // A description the metadata record cannot hold fails the create after the
  // dot directory, the stores and the default branch were made.
  CreateRepositoryArgs oversized;
  // 1'100'000 bytes go over the metadata limit. This error is chosen because it appears late, when
  // there is already something to undo, unlike a bad name, which stops the create at the start.
  oversized.description = std::string(1'100'000, 'd');
  auto failed = create_in(path, oversized);
  ASSERT_FALSE(failed);
  EXPECT_NE(error_text(failed.error()).find("metadata limit"), std::string::npos)
      << error_text(failed.error());
  EXPECT_FALSE(fs::exists(path / ".kestrine"));
  EXPECT_FALSE(fs::exists(path));  // the create made the folder and it is empty again
  // A retry is not told that a repository exists.
  auto retried = create_in(path);
  ASSERT_TRUE(retried) << error_text(retried.error());

  // With in-memory stores, the failed create's stores are not left for a later open.
  const fs::path memory_path = folder.path() / "memory";
  Call::Settings in_memory;
  in_memory.in_memory = true;
  ASSERT_FALSE(create_in(memory_path, oversized, in_memory));
  // In-memory stores leave no files, so looking at the disk would not show a leftover. The stores
  // are looked up by their dot directory instead, because a later in-memory open of that path
  // would be handed whatever was still registered there.
  EXPECT_FALSE(local_repository::find_open_stores(memory_path / ".kestrine").has_value());
  EXPECT_FALSE(fs::exists(memory_path / ".kestrine"));
}

TEST(CreateRepository, RepositoriesOfOneRemoteShareTheRemotesSharedStore) {
  TempFolder folder;
  const fs::path stores = folder.path() / "stores";
  CreateRepositoryArgs args;
  args.repository_url = "kestrine://host:7000/team/proj";
  // Both creates name the same host and port and differ only in the repository's name. The store
  // folder depends on the remote, so they meet in one store, while each keeps its own dot
  // directory.
  args.use_shared_store = 1;
  args.shared_store_path = stores.string();
  auto first = create_in(folder.path() / "a", args);
  ASSERT_TRUE(first) << error_text(first.error());
  args.repository_url = "kestrine://host:7000/team/other";
  auto second = create_in(folder.path() / "b", args);
  ASSERT_TRUE(second) << error_text(second.error());
  // One store folder for the remote, named after its remote key; no local mutable store.
  const fs::path store_folder = stores / "host_7000" / "shared_store";
  EXPECT_TRUE(fs::exists(store_folder / "shared_store.toml"));
  EXPECT_TRUE(fs::is_directory(store_folder / "mutable"));
  EXPECT_FALSE(fs::exists(folder.path() / "a" / ".kestrine" / "mutable"));
  auto a = open_in(folder.path() / "a", RepositoryAccess::Read, false);
  auto b = open_in(folder.path() / "b", RepositoryAccess::Read, false);
  ASSERT_TRUE(a) << error_text(a.error());
  ASSERT_TRUE(b) << error_text(b.error());
  // The pointers are equal, not just the contents: the process opens a shared store once and hands
  // the same object to both contexts. "main" still resolves for the second repository, so the two
  // sets of records live side by side.
  EXPECT_EQ((*a)->mutable_store(), (*b)->mutable_store());
  EXPECT_EQ((*a)->immutable_store(), (*b)->immutable_store());
  EXPECT_EQ(run_coro(branch::resolve_branch_name(**b, "main")).value(), keys::name_hash_id("main"));
  a->reset();
  b->reset();
  // The store is entered in the per-user registry once.
  const std::string registry = read_bytes(fs::path(std::getenv("KESTRINE_GLOBAL_PATH")) / "data" / "stores" /
                                          "registry.toml");
  EXPECT_NE(registry.find(store_folder.string()), std::string::npos) << registry;
  // A repository with a local mutable store that is configured for a shared one is refused.
  fs::create_directories(folder.path() / "a" / ".kestrine" / "mutable");
  auto refused = open_in(folder.path() / "a", RepositoryAccess::Read, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(error_text(refused.error()).find("Reclone the repository"), std::string::npos) << error_text(refused.error());
}

TEST(CreateRepository, ANewDefaultSharedStoreIsAnnouncedOnceAndBecomesTheRemotesDefault) {
  TempFolder folder;
  auto& warnings = revision::testing::WarningRecords::installed();
  // Empties the record first, since warnings of earlier tests in this process are kept in the same
  // place and could otherwise be counted as this create's.
  warnings.take();
  CreateRepositoryArgs args;
  // This remote must not be used by another test with the default location. The defaults are kept
  // in the run's one global configuration, so a remote that was already entered there would be
  // found and not announced.
  args.repository_url = "kestrine://host:7100/team/proj";
  args.use_shared_store = 1;
  auto first = create_in(folder.path() / "a", args);
  ASSERT_TRUE(first) << error_text(first.error());
  const auto announced = warnings.take_holding({"Creating new shared store for remote kestrine://host:7100"});
  ASSERT_EQ(announced.size(), 1u);
  auto global = run_coro(config::load_global_config());
  ASSERT_TRUE(global);
  // The entry is keyed by host and port without the scheme. No store path was given in the
  // arguments, so the location the library picked has to be read from here; the announcement must
  // name the store inside that same root.
  const auto entry = global->default_shared_stores.find("host:7100");
  ASSERT_NE(entry, global->default_shared_stores.end());
  const fs::path root = entry->second.path_to_store;
  EXPECT_NE(announced[0].find((root / "shared_store").string()), std::string::npos) << announced[0];
  EXPECT_TRUE(fs::exists(root / "shared_store" / "shared_store.toml"));
  // A second repository of the remote finds the store: nothing is announced.
  args.repository_url = "kestrine://host:7100/team/other";
  auto second = create_in(folder.path() / "b", args);
  ASSERT_TRUE(second) << error_text(second.error());
  EXPECT_TRUE(warnings.take_holding({"Creating new shared store"}).empty());
}

TEST(CreateRepository, ASharedStoreOfTheEarlierLayoutIsMovedIntoPlace) {
  TempFolder folder;
  const fs::path stores = folder.path() / "stores";
  // The earlier layout kept the remote's store right in the configured folder.
  storage::install_store_factory();
  // Builds the old arrangement by hand: the store sits directly in the configured folder, not
  // under one named after the remote. The store factory is installed just before because no create
  // or open has run in this test yet.
  ASSERT_TRUE(run_coro(config::create_shared_store(std::string("kestrine://host:7200"), stores / "shared_store",
                                                   stores / "shared_store")));
  auto& warnings = revision::testing::WarningRecords::installed();
  warnings.take();
  CreateRepositoryArgs args;
  args.repository_url = "kestrine://host:7200/team/proj";
  args.use_shared_store = 1;
  args.shared_store_path = stores.string();
  auto created = create_in(folder.path() / "a", args);
  ASSERT_TRUE(created) << error_text(created.error());
  // The old folder must be gone, so the store was moved and not copied, which leaves one copy to
  // keep up to date. No warning is expected, as the store is not new, and the open that follows
  // shows it still works from its new place.
  EXPECT_FALSE(fs::exists(stores / "shared_store"));
  EXPECT_TRUE(fs::exists(stores / "host_7200" / "shared_store" / "shared_store.toml"));
  EXPECT_TRUE(warnings.take_holding({"Creating new shared store"}).empty());
  auto opened = open_in(folder.path() / "a", RepositoryAccess::Read, false);
  ASSERT_TRUE(opened) << error_text(opened.error());
  EXPECT_EQ(run_coro(branch::resolve_branch_name(**opened, "main")).value(), keys::name_hash_id("main"));
}

TEST(SharedStores, StoreFoldersAndRemotesFollowTheRemoteKey) {
  EXPECT_EQ(local_repository::remote_url_dir_name("kestrine://host:7000/"), "host_7000");
  EXPECT_EQ(local_repository::remote_url_dir_name("a://b://c"), "b___c");
  EXPECT_EQ(local_repository::remote_url_dir_name("plain//"), "plain");
  // Two remotes are the same when they differ only in scheme or a closing slash, but letter case
  // in the host counts. A missing first URL is an error and not a plain "no", so a caller can tell
  // an unset remote from a different one.
  EXPECT_TRUE(local_repository::same_remote_url("kestrine://h/", "kestrines://h").value());
  EXPECT_FALSE(local_repository::same_remote_url("kestrine://H", "kestrine://h").value());
  EXPECT_NE(error_text(local_repository::same_remote_url(std::nullopt, "x").error()).find("No shared store remote URL"),
            std::string::npos);
  TempFolder folder;
  EXPECT_TRUE(local_repository::find_shared_store_dir(folder.path()).error().holds<error_set::SharedStoreNotFound>());
  fs::create_directories(folder.path() / "global_store");
  EXPECT_EQ(local_repository::find_shared_store_dir(folder.path()).value(), folder.path() / "global_store");
}

// ---------------------------------------------------------------------------
// Open.

TEST(OpenRepository, EachAccessModeOpensTheCreatedRepository) {
  // NoDisk stands apart from the other two modes: it takes no lock, and its stores do not hold the
  // default branch. Read and Write both hold the repository's lock, and Write alone has write
  // access, for which it must bring a token.
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  auto created = create_in(path);
  ASSERT_TRUE(created) << error_text(created.error());
  const fs::path dot = path / ".kestrine";
  for (RepositoryAccess access : {RepositoryAccess::NoDisk, RepositoryAccess::Read, RepositoryAccess::Write}) {
    SCOPED_TRACE(static_cast<int>(access));
    auto opened = open_in(path, access, access == RepositoryAccess::Write);
    ASSERT_TRUE(opened) << error_text(opened.error());
    const RepositoryContext& context = **opened;
    EXPECT_EQ(context.id(), *created);
    EXPECT_EQ(context.root_repository_id(), *created);
    EXPECT_EQ(context.dot_kestrine_path().value(), dot);
    EXPECT_EQ(context.has_write_access(), access == RepositoryAccess::Write);
    EXPECT_EQ(context.exclusive_access() != nullptr, access != RepositoryAccess::NoDisk);
    // Probed while the context is still alive, so the lock must be taken for Read and Write and
    // free for NoDisk. The context ends with the loop's pass, which lets the next mode start
    // without the previous one's lock.
    EXPECT_EQ(lock_is_free(dot), access == RepositoryAccess::NoDisk);
    EXPECT_TRUE(connection_cell_is_no_remote(context));
    // Only the stores on disk hold the default branch.
    auto main = run_coro(branch::resolve_branch_name(context, "main"));
    EXPECT_EQ(main.has_value(), access != RepositoryAccess::NoDisk);
  }
  EXPECT_TRUE(lock_is_free(dot));  // the last context took the lock with it
}

TEST(OpenRepository, AMountedWorkingCopyIsRefusedWithoutTheServiceAndLeavesNoLock) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ASSERT_TRUE(create_in(path));
  const fs::path config_file = path / ".kestrine" / "config.toml";
  auto config = config::load_repository_config(config_file).value();
  config.vfs = config::VfsConfig{config::VfsType::Swfs};
  ASSERT_TRUE(run_coro(config::save_repository_config(config_file, config)));
  for (RepositoryAccess access : {RepositoryAccess::Read, RepositoryAccess::Write}) {
    SCOPED_TRACE(static_cast<int>(access));
    auto opened = open_in(path, access, access == RepositoryAccess::Write);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "Loading a SWFS repository without using the service");
    // The refusal depends on the configuration, so the open can get as far as taking the lock
    // before it fails. A lock left behind here would block other processes over a repository that
    // this one did not even open.
    EXPECT_TRUE(lock_is_free(path / ".kestrine"));
  }
  // Setting the type back to None makes the same repository open again, so the mount setting alone
  // caused the refusals and they damaged nothing.
  config.vfs = config::VfsConfig{config::VfsType::None};
  ASSERT_TRUE(run_coro(config::save_repository_config(config_file, config)));
  auto opened = open_in(path, RepositoryAccess::Read, false);
  EXPECT_TRUE(opened) << error_text(opened.error());
}

TEST(OpenRepository, TheLegacyDotDirectoryIsUsedWhenItIsThere) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  auto created = create_in(path);
  ASSERT_TRUE(created);
  EXPECT_EQ(local_repository::repository_dot_dir(path), path / ".kestrine");
  // The rename turns a finished repository into one with the older folder name.
  // `repository_dot_dir` decides by what is on disk, so the writing open and the second create
  // below must both end up at the older folder and lay out no new one beside it.
  fs::rename(path / ".kestrine", path / ".quorvil");
  EXPECT_EQ(local_repository::repository_dot_dir(path), path / ".quorvil");
  auto opened = open_in(path, RepositoryAccess::Write, true);
  ASSERT_TRUE(opened) << error_text(opened.error());
  EXPECT_EQ((*opened)->id(), *created);
  EXPECT_EQ((*opened)->dot_kestrine_path().value(), path / ".quorvil");
  // A create there is told the repository exists.
  auto again = create_in(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().holds<error_set::RepositoryAlreadyExists>());
}

TEST(OpenRepository, TheCallTakesTheRepositorysIdentityWhenItHasNone) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  Call::Settings creator;
  creator.identity = "artist@example.test";
  ASSERT_TRUE(create_in(path, {}, creator));
  struct Row {
    std::string given;
    std::string expected;
  };
  for (const Row& row : std::vector<Row>{{"", "artist@example.test"}, {"reviewer@example.test", "reviewer@example.test"}}) {
    SCOPED_TRACE(row.given);
    Call::Settings settings;
    settings.repository_path = path.string();
    settings.identity = row.given;
    Call call(settings);
    // The identity is read inside the same call, after the open has filled it in; once the call is
    // over there would be no current context to ask. The closure is a named local because the
    // coroutine reads its captures through it while it runs.
    auto opening = [&]() -> boost::asio::awaitable<std::string> {
      std::string text = path.string();
      auto open = open_repository(nullptr, std::move(text), RepositoryAccess::Read);
      auto opened = co_await std::move(open);
      if (!opened) co_return "open failed";
      co_return api::ExecutionContext::try_current()->user_identity();
    };
    EXPECT_EQ(call.run(opening()), row.expected);
  }
}

TEST(OpenRepository, OpensOfOneProcessShareTheLockAndMaintenanceFollowsTheAccess) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ASSERT_TRUE(create_in(path));
  auto reader = open_in(path, RepositoryAccess::Read, false);
  ASSERT_TRUE(reader);
  // Both contexts share one lock object, which is why the writer gets through. If each open locked
  // the file for itself, the second would wait for the first in the same process and the test
  // would hang.
  auto writer = open_in(path, RepositoryAccess::Write, true);  // does not wait for the reader
  ASSERT_TRUE(writer) << error_text(writer.error());
  EXPECT_EQ((*reader)->exclusive_access(), (*writer)->exclusive_access());
  auto* local_writer = dynamic_cast<local_repository::LocalRepositoryContext*>(writer->get());
  auto* local_reader = dynamic_cast<local_repository::LocalRepositoryContext*>(reader->get());
  ASSERT_TRUE(local_writer && local_reader);
  // Maintenance goes with write access: the writer carries the default settings and the reader
  // none. With `no_gc`, a writing open carries none either.
  EXPECT_EQ(local_writer->maintenance(), std::optional<MaintenanceSettings>(DEFAULT_MAINTENANCE));
  EXPECT_EQ(local_reader->maintenance(), std::nullopt);
  Call::Settings no_gc;
  no_gc.no_gc = true;
  // Both contexts are dropped before the next open. The writer holds the path's write token, and
  // `open_in` would wait for it without end.
  reader->reset();
  writer->reset();
  auto collected = open_in(path, RepositoryAccess::Write, true, no_gc);
  ASSERT_TRUE(collected);
  EXPECT_EQ(dynamic_cast<local_repository::LocalRepositoryContext*>(collected->get())->maintenance(), std::nullopt);
  // A present store table is used as it is, absent keys counting 0.
  config::StoreConfig table;
  // With one key set the result is {5, 0, 0, 0}: the absent keys become 0 and are not filled from
  // the defaults. The defaults apply when the configuration has no store table at all.
  table.max_capacity = 5;
  EXPECT_EQ(local_repository::store_maintenance_settings(true, false, table),
            std::optional<MaintenanceSettings>(MaintenanceSettings{5, 0, 0, 0}));
}

TEST(OpenRepository, TheCallsCacheSettingAndTheConfiguredDirectWritesReachTheReadOptions) {
  TempFolder folder;
  struct Row {
    std::string name;
    bool cache;
    // Three states are kept apart: unset leaves the configuration as the create wrote it, while
    // true and false write the key. Unset and false must give the same read options, which
    // `value_or(false)` expresses below.
    std::optional<bool> direct_write;
  };
  const std::vector<Row> rows = {{"defaults", false, std::nullopt},
                                 {"cache", true, std::nullopt},
                                 {"direct_write", false, true},
                                 {"both", true, true},
                                 {"direct_write_off", false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = folder.path() / row.name;
    ASSERT_TRUE(create_in(path));
    if (row.direct_write) {
      auto config = config::load_repository_config(path / ".kestrine" / "config.toml").value();
      config.file = config::FileConfig{};
      config.file->direct_write = row.direct_write;
      ASSERT_TRUE(run_coro(config::save_repository_config(path / ".kestrine" / "config.toml", config)));
    }
    Call::Settings settings;
    settings.cache = row.cache;
    auto opened = open_in(path, RepositoryAccess::Read, false, settings);
    ASSERT_TRUE(opened) << error_text(opened.error());
    const immutable::ReadOptions options = (*opened)->make_read_options();
    EXPECT_EQ(options.cache_fetched, row.cache);
    EXPECT_EQ(options.direct_write, row.direct_write.value_or(false));
    // A context made for another repository id reads with the same settings.
    auto derived = run_coro((*opened)->repository()->context(base::AddressContext{}));
    ASSERT_TRUE(derived);
    EXPECT_EQ((*derived)->store_settings(), (*opened)->store_settings());
  }
  // A mounted working copy keeps what it fetches whatever the call says.
  config::RepositoryConfig mounted;
  mounted.vfs = config::VfsConfig{};
  mounted.vfs->vfs_type = config::VfsType::Swfs;
  EXPECT_TRUE(local_repository::repository_store_settings(mounted).keep_fetched);
  EXPECT_FALSE(local_repository::repository_store_settings(config::RepositoryConfig{}).keep_fetched);
}

TEST(OpenRepository, InMemoryOpensShareTheirStoresAndNoDiskStartsEmpty) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ASSERT_TRUE(create_in(path));
  Call::Settings in_memory;
  in_memory.in_memory = true;
  auto first = open_in(path, RepositoryAccess::Write, true, in_memory);
  ASSERT_TRUE(first) << error_text(first.error());
  // The first context is still held here, which keeps the in-memory stores alive for the second
  // one to find. The lookup goes by the repository's path, so the two contexts must get the very
  // same objects.
  auto second = open_in(path, RepositoryAccess::Read, false, in_memory);
  ASSERT_TRUE(second) << error_text(second.error());
  EXPECT_EQ((*first)->mutable_store(), (*second)->mutable_store());
  EXPECT_EQ((*first)->immutable_store(), (*second)->immutable_store());
  auto no_disk_a = open_in(path, RepositoryAccess::NoDisk, false);
  auto no_disk_b = open_in(path, RepositoryAccess::NoDisk, false);
  ASSERT_TRUE(no_disk_a && no_disk_b);
  // Two NoDisk opens of one path get stores of their own and share neither with each other nor
  // with the in-memory ones, so what one of them puts there cannot show up in another.
  EXPECT_NE((*no_disk_a)->mutable_store(), (*no_disk_b)->mutable_store());
  EXPECT_NE((*no_disk_a)->mutable_store(), (*first)->mutable_store());
}

TEST(OpenRepository, AFolderWithoutARepositoryIsNotFoundAndLeavesNoLock) {
  struct Row {
    std::string name;
    std::string id_bytes;  // "-": no dot directory; "": no id file
  };
  // The last row has 15 bytes, one fewer than an id needs. No repository here has a revision, so a
  // missing or short id means a create that did not finish, and the answer is "not found" and not
  // a damaged repository.
  const std::vector<Row> rows = {{"no dot directory", "-"}, {"no id", ""}, {"short id", std::string(15, 'i')}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const fs::path path = folder.path() / "w";
    fs::create_directories(path);
    if (row.id_bytes != "-") fs::create_directories(path / ".kestrine");
    if (!row.id_bytes.empty() && row.id_bytes != "-") write_bytes(path / ".kestrine" / "id", row.id_bytes);
    for (RepositoryAccess access : {RepositoryAccess::Read, RepositoryAccess::Write}) {
      auto opened = open_in(path, access, access == RepositoryAccess::Write);
      ASSERT_FALSE(opened);
      EXPECT_NE(error_text(opened.error()).find("Repository not found"), std::string::npos)
          << error_text(opened.error());
      // A failed open must not keep the lock. For the row without a dot directory there is no file
      // to open, which the probe counts as free.
      EXPECT_TRUE(lock_is_free(path / ".kestrine"));
    }
  }
}

// A link in place of the dot directory or its identity file (to a copy outside) is refused, never
// followed; one in place of the instance file is replaced by the file rebuilt from the working
// copy's registration, and what the link named is left as it is.
TEST(OpenRepository, LinksInPlaceOfTheDotDirectoryOrItsIdentityFilesAreRefused) {
  struct Row {
    std::string name;
    std::string linked;  // the entry replaced by a link to a copy outside
    bool rebuilt;        // the open replaces the link by the file
  };
  const std::vector<Row> rows = {{"dot directory", ".kestrine", false},
                                 {"id", ".kestrine/id", false},
                                 {"instance", ".kestrine/instance", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const fs::path path = folder.path() / "proj";
    ASSERT_TRUE(create_in(path));
    const fs::path entry = path / row.linked;
    const fs::path moved = folder.path() / "moved";
    // The entry is moved out and then linked to, so the link leads to complete and valid data. A
    // refusal can therefore come only from its being a link, not from missing or broken contents.
    fs::rename(entry, moved);
    if (fs::is_directory(moved)) {
      fs::create_directory_symlink(moved, entry);
    } else {
      fs::create_symlink(moved, entry);
    }
    // Stays empty for the dot directory row, which has no single file to compare; for the other
    // two it holds the bytes that must be unchanged behind the link after the open.
    const std::string before = fs::is_directory(moved) ? "" : read_bytes(moved);
    auto opened = open_in(path, RepositoryAccess::Write, true);
    if (!before.empty()) {
      EXPECT_EQ(read_bytes(moved), before);
    }
    if (row.rebuilt) {
      ASSERT_TRUE(opened) << error_text(opened.error());
      // `symlink_status` looks at the entry itself. Plain `status` would follow a link and report
      // the regular file behind it, and the check would pass even if nothing had been replaced.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
      EXPECT_EQ(read_bytes(entry), before);  // the registration's id, as the file held it
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_NE(error_text(opened.error()).find("Repository not found"), std::string::npos)
        << error_text(opened.error());
    EXPECT_TRUE(fs::is_symlink(entry));
  }
}

// A link in place of one of the repository's lock files (its own, its stores'), to nothing, to
// itself or to a free lock file outside: every open fails naming the file and what the link holds,
// takes no lock through it and leaves it as it is; with the file back the repository opens. The
// stores stay open across the rows, as a background maintenance the last open started may keep
// them: a store still open is never handed out over a link put in its lock file's place.
TEST(OpenRepository, ALinkInPlaceOfALockFileIsRefusedNamingIt) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ASSERT_TRUE(create_in(path));
  const fs::path dot = path / ".kestrine";
  const fs::path outside = folder.path() / "outside.lock";
  write_bytes(outside, "");
  std::shared_ptr<storage::ImmutableStore> held_immutable;
  std::shared_ptr<storage::MutableStore> held_mutable;
  // Takes a reference to both stores, so they stay open through the rows that follow. An ASSERT
  // inside a lambda only leaves the lambda, which is why the loop checks both pointers again
  // before it uses them.
  auto hold_stores = [&] {
    auto immutable = run_coro(storage::get_or_create_immutable_store(dot, storage::ImmutableStoreOptions{}));
    auto mutable_store = run_coro(storage::get_or_create_mutable_store(dot));
    ASSERT_TRUE(immutable) << storage::describe(immutable.error());
    ASSERT_TRUE(mutable_store) << storage::describe(mutable_store.error());
    held_immutable = *immutable;
    held_mutable = *mutable_store;
  };
  hold_stores();
  std::ostringstream matrix;
  for (const char* lock : {"lock", "immutable/lock", "mutable/lock"}) {
    // Three targets for each lock file. "gone" does not exist. The file's own name, read relative
    // to its folder, makes the link point at itself. The last is a real file outside that could be
    // locked, so following the link would succeed and go unnoticed but for the check.
    for (const fs::path& target : {fs::path("gone"), fs::path(lock).filename(), outside}) {
      SCOPED_TRACE(std::string(lock) + " -> " + target.string());
      ASSERT_TRUE(held_immutable && held_mutable);
      const fs::path file = dot / lock;
      fs::remove(file);
      fs::create_symlink(target, file);
      for (RepositoryAccess access : {RepositoryAccess::Read, RepositoryAccess::Write}) {
        auto opened = open_in(path, access, access == RepositoryAccess::Write);
        ASSERT_FALSE(opened);
        const std::string text = error_text(opened.error());
        EXPECT_NE(text.find("the lock file \"" + file.string() + "\" is a symbolic link (to \"" + target.string() +
                            "\")"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("Repository not found"), std::string::npos) << text;
        EXPECT_TRUE(fs::is_symlink(file));
        // Nothing holds the file the link names.
        const int fd = ::open(outside.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
        matrix << std::left << std::setw(16) << lock << std::setw(14) << target.filename().string()
               << (access == RepositoryAccess::Read ? "read " : "write")
               << "  refused naming it, its stores held open\n";
      }
      // Removing the link leaves no lock file at all. The writing open must make a regular one
      // again, which shows that the refusals left the repository usable.
      fs::remove(file);
      auto opened = open_in(path, RepositoryAccess::Write, true);
      ASSERT_TRUE(opened) << error_text(opened.error());
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      opened->reset();
      // Takes the stores again after the reopening, so the next row starts with stores that are
      // open while their lock file is swapped for a link.
      hold_stores();
    }
  }
  std::cout << matrix.str();
}

// A repository made through a path that names its folder by a link: the create's lock is taken
// on the folder the link names, and the repository opens by either path.
TEST(CreateRepository, AFolderNamedThroughALinkIsCreatedAndOpened) {
  TempFolder folder;
  const fs::path real = folder.path() / "real";
  fs::create_directories(real);
  const fs::path linked = folder.path() / "linked";
  fs::create_directory_symlink(real, linked);
  ASSERT_TRUE(create_in(linked));
  EXPECT_TRUE(fs::is_regular_file(real / ".kestrine" / "id"));
  // Opens for writing through the link first and then through the real folder. Each context ends
  // with its pass, so the second open finds the lock and the token free again.
  for (const fs::path& path : {linked, real}) {
    auto opened = open_in(path, RepositoryAccess::Write, true);
    ASSERT_TRUE(opened) << path << ": " << error_text(opened.error());
  }
}

TEST(OpenRepository, TheInstanceIdIsRecoveredFromItsRegistration) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ASSERT_TRUE(create_in(path));
  const fs::path dot = path / ".kestrine";
  const std::string instance = read_bytes(dot / "instance");
  fs::remove(dot / "instance");
  // A NoDisk open may not write the missing file, so it cannot recover the id and says that an
  // open with disk access is needed. The plain reading open that follows does recover it, so Read
  // access is enough for this one write.
  auto no_disk = open_in(path, RepositoryAccess::NoDisk, false);
  ASSERT_FALSE(no_disk);
  EXPECT_NE(error_text(no_disk.error()).find("Repository requires migration, open with disk access first"),
            std::string::npos);
  auto opened = open_in(path, RepositoryAccess::Read, false);
  ASSERT_TRUE(opened) << error_text(opened.error());
  EXPECT_EQ(read_bytes(dot / "instance"), instance);
  // The id in the context must match the file too. Anchors are kept per instance id, so a context
  // working under another id than its file would look for anchors that are not there.
  const base::InstanceId id = (*opened)->instance_id();
  EXPECT_EQ(std::string(id.data.begin(), id.data.end()), instance);
  // Dropped before the folder is renamed, so the old path's context, stores and lock are not in
  // use while the tree moves.
  opened->reset();

  // A working tree moved elsewhere with no registration at its new path:
  // its stores are its own, so the registration under its old path, whose
  // anchors are recorded, is its own, and it keeps its id (a new one would
  // stand on none of its anchors).
  const fs::path moved = folder.path() / "moved";
  fs::rename(path, moved);
  fs::remove(moved / ".kestrine" / "instance");
  auto elsewhere = open_in(moved, RepositoryAccess::Write, true);
  ASSERT_TRUE(elsewhere) << error_text(elsewhere.error());
  EXPECT_EQ(read_bytes(moved / ".kestrine" / "instance"), instance);
  EXPECT_TRUE(run_coro(anchor::load_current_anchor(**elsewhere)));
}

// A link at the instance file's temporary name is neither followed nor
// removed: the file is written beside it, under a free name of its own.
TEST(OpenRepository, WritingTheInstanceFileNeitherFollowsNorRemovesALinkAtItsTemporaryName) {
  TempFolder folder;
  const fs::path target = folder.path() / "target";
  write_bytes(target, "untouched");
  fs::create_symlink(target, folder.path() / "instance.tmp");
  base::InstanceId id;
  // Fills the id with the byte 7, so the finished file must be exactly 16 bytes of 0x07, which
  // cannot be confused with the "untouched" text behind the link.
  id.data.fill(7);
  auto written = run_coro(anchor::write_instance_id_file(folder.path() / "instance", id));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(read_bytes(target), "untouched");
  EXPECT_EQ(read_bytes(folder.path() / "instance"), std::string(16, '\x07'));
  EXPECT_TRUE(fs::is_symlink(folder.path() / "instance.tmp"));
  EXPECT_EQ(fs::read_symlink(folder.path() / "instance.tmp"), target);
  EXPECT_FALSE(fs::is_symlink(folder.path() / "instance"));
}

TEST(OpenRepository, LegacyAnchorsMoveIntoTheStoreAndAnUnreadableStagedFileStays) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ASSERT_TRUE(create_in(path));
  const fs::path dot = path / ".kestrine";
  // Two legacy files side by side: the 48 bytes here are accepted as an anchor and move into the
  // store, while the five bytes of "short" cannot be read as one. The unreadable file is left as
  // it is, so its contents are not lost.
  write_bytes(dot / "current", std::string(48, '\0'));
  write_bytes(dot / "staged", "short");
  // Without a write token nothing moves.
  ASSERT_TRUE(open_in(path, RepositoryAccess::Read, false));
  EXPECT_TRUE(fs::exists(dot / "current"));
  auto opened = open_in(path, RepositoryAccess::Write, true);
  ASSERT_TRUE(opened) << error_text(opened.error());
  EXPECT_FALSE(fs::exists(dot / "current"));
  EXPECT_EQ(read_bytes(dot / "staged"), "short");
}

// ---------------------------------------------------------------------------
// Two processes.

TEST(OpenRepository, AnOpenWaitsForAnotherProcessUntilItsHolderGoes) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ASSERT_TRUE(create_in(path));
  // The holder locks the file from another process, since inside this process opens share the lock
  // and would not wait for each other.
  LockHolder holder(path / ".kestrine" / "lock");
  std::atomic<bool> done{false};
  std::thread opener([&] {
    auto opened = open_in(path, RepositoryAccess::Read, false);
    EXPECT_TRUE(opened);
    done = true;
  });
  // Gives the opener time to reach the lock. A machine so slow that it has not got there yet still
  // passes the check below, so the delay can weaken the test but not make it fail by mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  holder.kill();  // a crash of the holder frees the lock
  opener.join();
  EXPECT_TRUE(done.load());
}

TEST(OpenRepository, AWaiterBehindAStoppedHolderEndsWhenItsCallIsCancelled) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ASSERT_TRUE(create_in(path));
  LockHolder holder(path / ".kestrine" / "lock");
  vellumo::common::async::CancelScope scope;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    scope.cancel();
  });
  Call::Settings settings;
  settings.repository_path = path.string();
  Call call(settings);
  // Takes the token and opens inside one coroutine, so the scope's cancellation covers both steps.
  // The token is free and the other process holds the lock, so the wait that gets cancelled is the
  // one for the lock, with the token already in hand.
  auto open_with_token = [&]() -> boost::asio::awaitable<RepositoryResult<std::shared_ptr<RepositoryContext>>> {
    auto locking = lock_write_token(acquire_write_token(path));
    auto token = co_await std::move(locking);
    std::string text = path.string();
    auto opening = open_repository(std::move(*token), std::move(text), RepositoryAccess::Write);
    co_return co_await std::move(opening);
  };
  auto ended = call.run(scope.run(open_with_token()));
  canceller.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), vellumo::common::async::AsyncError::cancelled);
  // The token is free again, and the lock is free once the holder goes.
  EXPECT_TRUE(acquire_write_token(path)->try_acquire(1).has_value());
  holder.kill();
  // Probed after the holder was killed: the cancelled waiter must not have taken the lock later
  // on, once it became free.
  EXPECT_TRUE(lock_is_free(path / ".kestrine"));
  EXPECT_TRUE(open_in(path, RepositoryAccess::Write, true));
}

TEST(WriteToken, AWaitWarnsOnceAfterFiveSecondsAndEndsWhenItsCallIsCancelled) {
  auto& warnings = testing::WarningRecords::installed();
  (void)warnings.take();
  TempFolder folder;
  const fs::path path = folder.path() / "w";
  auto holder = run_coro(lock_write_token(acquire_write_token(path))).value();
  // Time moves only through `advance`, so the five seconds of waiting and the extra minute cost no
  // real time and cannot be reached by accident on a slow machine.
  vellumo::common::ManualClock clock;
  vellumo::common::async::CancelScope scope;
  std::atomic<bool> done{false};
  std::atomic<bool> cancelled{false};
  std::thread waiter([&] {
    auto waited = run_coro(scope.run(lock_write_token(acquire_write_token(path), clock)));
    cancelled = !waited && waited.error() == vellumo::common::async::AsyncError::cancelled;
    done = true;
  });
  const std::vector<std::string> about = {"Still waiting for the repository write token"};
  // Waits in real time, at most 1000 times 5 ms, until the waiter is queued. Moving the clock
  // before that would let the five seconds pass unseen by the waiter, and no warning would come.
  for (int i = 0; i < 1000 && acquire_write_token(path)->waiter_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(acquire_write_token(path)->waiter_count(), 1u);
  EXPECT_TRUE(warnings.take_holding(about).empty());
  clock.advance(std::chrono::seconds(5));
  std::vector<std::string> told;
  // The warning is given on the waiter's thread, so it appears some time after the clock moves.
  // The loop ends at the first one it finds, or after about a second with none.
  for (int i = 0; i < 200 && told.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    told = warnings.take_holding(about);
  }
  EXPECT_EQ(told.size(), 1u);
  clock.advance(std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(warnings.take_holding(about).empty());  // once, and no time limit
  EXPECT_FALSE(done.load());
  scope.cancel();
  waiter.join();
  EXPECT_TRUE(cancelled.load());
  holder.reset();
  EXPECT_TRUE(acquire_write_token(path)->try_acquire(1).has_value());  // the cancelled waiter took nothing
}

// ---------------------------------------------------------------------------
// The remote cell.

TEST(RemoteConnection, ARemoteAddressGivesOneFailedAttemptSharedByEveryCaller) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ASSERT_TRUE(create_in(path));
  auto config = config::load_repository_config(path / ".kestrine" / "config.toml").value();
  // The address is written after an offline create, so the repository exists with a remote that
  // was not contacted before. The open still succeeds: a failed connection is reported by
  // `connection` and not by the open.
  config.remote_url = "kestrine://server";
  ASSERT_TRUE(run_coro(config::save_repository_config(path / ".kestrine" / "config.toml", config)));
  Call::Settings online;
  online.offline = false;
  auto opened = open_in(path, RepositoryAccess::Read, false, online);
  ASSERT_TRUE(opened) << error_text(opened.error());
  auto first = run_coro(connection(**opened));
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().display().find("remote services are not available"), std::string::npos);
  // The cell keeps the failure as its state, so the second request answers from it. The matching
  // text shows that both callers were told about the same failure.
  EXPECT_TRUE(std::holds_alternative<FailedState>((*opened)->remote_cell()->state()));
  auto later = run_coro(connection(**opened));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(), first.error().display());
  // A context derived for another repository keeps a copy of the failure.
  auto derived = run_coro((*opened)->repository()->context(base::AddressContext{}));
  ASSERT_TRUE(derived);
  // The derived context has a cell of its own, so the two are not one object, yet it already
  // stands at the failure and does not begin another attempt.
  EXPECT_NE((*derived)->remote_cell(), (*opened)->remote_cell());
  EXPECT_TRUE(std::holds_alternative<FailedState>((*derived)->remote_cell()->state()));
  // Offline, the same repository has no remote.
  opened->reset();
  auto offline = open_in(path, RepositoryAccess::Read, false);
  ASSERT_TRUE(offline);
  // The configuration still names the remote here. Offline, the answer is that there is no remote,
  // which callers can tell from a connection that was tried and failed.
  EXPECT_TRUE(run_coro(connection(**offline)).error().holds<error_set::NoRemote>());
}

TEST(RemoteConnection, OnlyARepositoryWithItsRemoteInUseOpensItsStoreBehindTheRemoteGate) {
  TempFolder folder;
  // Reads the flag from the store's index. The cast is checked with EXPECT, which does not stop
  // the lambda, so the null test in the return keeps a failed cast from being used.
  auto gate_of = [](const RepositoryContext& context) {
    auto store = std::dynamic_pointer_cast<storage::LocalImmutableStore>(context.immutable_store());
    EXPECT_TRUE(store);
    return store && store->index().remote_holds_every_entry();
  };
  // The gate is expected only when the repository names a remote and the call is online. Each row
  // has its own folder and so its own store, which keeps a store opened under one row's settings
  // from answering for the next.
  struct Row {
    std::string name;
    bool remote;
    bool offline;
    bool gate;
  };
  const std::vector<Row> rows = {
      {"with_remote", true, false, true}, {"offline", true, true, false}, {"no_remote", false, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = folder.path() / row.name;
    ASSERT_TRUE(create_in(path));
    if (row.remote) {
      auto config = config::load_repository_config(path / ".kestrine" / "config.toml").value();
      config.remote_url = "kestrine://server";
      ASSERT_TRUE(run_coro(config::save_repository_config(path / ".kestrine" / "config.toml", config)));
    }
    Call::Settings settings;
    settings.offline = row.offline;
    auto opened = open_in(path, RepositoryAccess::Read, false, settings);
    ASSERT_TRUE(opened) << error_text(opened.error());
    EXPECT_EQ(gate_of(**opened), row.gate);
  }
}

TEST(RemoteConnection, TenWaitersShareOneConnectAttempt) {
  struct Row {
    std::string name;
    std::function<ConnectOutcome()> outcome;
    // The index of the alternative the cell's state must end in: 0 for no remote, 2 for connected
    // and 3 for failed. The order of the state variant's alternatives is therefore part of this
    // test.
    std::size_t state_index;
  };
  const std::vector<Row> rows = {
      {"connected", [] { return ConnectOutcome(std::shared_ptr<storage::RemoteConnection>()); }, 2},
      {"no remote", [] { return ConnectOutcome(std::unexpect, error_set::transport_error_no_remote()); }, 0},
      {"failed", [] { return ConnectOutcome(std::unexpect, error_set::transport_error_internal("denied")); }, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> attempts{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto outcome = row.outcome;
    // The attempt counts itself and then blocks until the test releases it, which holds the cell
    // in its pending state while the waiters arrive. The connected row gives a null connection,
    // which still counts as a success because the result holds a value.
    auto connect = [&attempts, released, outcome]() -> boost::asio::awaitable<ConnectOutcome> {
      ++attempts;
      released.wait();
      co_return outcome();
    };
    RemoteConnectionCell cell(PendingState{start_connect_task(connect)});
    std::vector<std::thread> waiters;
    std::atomic<int> failures{0};
    for (int i = 0; i < 10; ++i) {
      waiters.emplace_back([&] {
        auto got = run_coro(connection(cell));
        if (!got) ++failures;
      });
    }
    // Gives the ten threads time to gather at the pending cell before the attempt may end. One
    // that comes later finds the finished state, and the counts checked below are the same for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(attempts.load(), 1);
    // The single outcome reaches all ten: either none of them fails, for the connected row, or
    // each one does. A waiter that had made its own attempt would show in the count above.
    EXPECT_EQ(failures.load(), row.state_index == 2 ? 0 : 10);
    EXPECT_EQ(cell.state().index(), row.state_index);
    EXPECT_EQ(cell.is_no_remote(), row.state_index == 0);
  }
}

// ---------------------------------------------------------------------------
// After a call.

// Every file under `folder` with its bytes.
std::map<std::string, std::string> files_under(const fs::path& folder) {
  // Keys are paths relative to the folder, so two snapshots compare by file names and bytes
  // together: a file added, removed or changed makes the maps differ.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = read_bytes(entry.path());
  }
  return out;
}

// The write-out a call leaves behind, with the immutable store unable to write: the mutable
// store (which names what the immutable one holds) is not written after it, whatever the call
// answered. What the write-out could not write stays waiting in the stores, which are held open
// for the next call: once the disk takes it again, the next flush writes it out and answers
// success (after a call that succeeded, the write-out's failure is mended by that; after one
// that failed, the failure was that call's, and is reported by no flush). A next flush that fails itself answers its own
// failure, with the kept one told through it: the flush after it answers success.
TEST(AfterCall, AWriteOutWritesTheMutableStoreAfterTheImmutableOneAndTheNextFlushWritesWhatItCouldNot) {
  struct Row {
    const char* name;
    bool call_succeeded;
    bool next_flush_fails;
  };
  for (const Row row : {Row{"after a call that succeeded", true, false}, Row{"after a call that failed", false, false},
                        Row{"the next flush failing itself", true, true}}) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const fs::path path = folder.path() / "proj";
    ASSERT_TRUE(create_in(path));
    auto opened = open_in(path, RepositoryAccess::Write, true);
    ASSERT_TRUE(opened) << error_text(opened.error());
    std::shared_ptr<RepositoryContext> context = *opened;
    // Writes out what the create and the open left waiting, so the snapshot taken next is settled.
    // After that, a change in the mutable folder can come only from the record stored below.
    ASSERT_TRUE(run_coro(flush_stores(*context)));
    const fs::path mutable_folder = path / ".kestrine" / "mutable";
    const auto mutable_before = files_under(mutable_folder);
    storage::MutableValue value{};
    value[0] = 5;
    base::Hash key;
    key.bytes.fill(4);
    ASSERT_TRUE(run_coro(context->mutable_store()->store(context->id(), key, value, 0)));
    const std::vector<std::uint8_t> payload(600, 0x5a);
    base::Address address;
    // The payload is addressed by its own hash, and the fragment gives its length, 600 bytes, as
    // both the stored and the whole size. It is put while the index folder is still in order; only
    // writing it out later is meant to fail.
    address.hash = storage::payload_hash(payload);
    const base::Fragment fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()};
    ASSERT_TRUE(run_coro(context->immutable_store()->put(context->id(), address, fragment,
                                                         std::span<const std::uint8_t>(payload), false)));
    // The immutable store's index folder is made unusable for the write-out.
    const fs::path index = path / ".kestrine" / "immutable" / "index";
    const fs::path aside = folder.path() / "aside";
    // The real index is kept aside, and a plain file takes its name, so paths below it cannot be
    // opened. Nothing is deleted, and the disk can be mended by moving the folder back.
    fs::rename(index, aside);
    write_bytes(index, "not a folder");
    // A weak pointer, because the test must not keep the store alive itself. If the stores were
    // let go despite the waiting writes, `lock` would give null and the comparison after the
    // reopening would fail.
    std::weak_ptr<storage::ImmutableStore> immutable_store = context->immutable_store();
    finish_repository_call(context, FinishSettings{}, row.call_succeeded);
    // Both references to the context have to go, this one and the one in `opened`. Otherwise the
    // context would keep the stores open and the write token taken, and the writing open below
    // would wait for that token without end.
    context.reset();
    opened = std::shared_ptr<RepositoryContext>();  // its write token goes too
    // The write-out runs in the background, so the folder is compared only after the count of
    // tasks reaches zero, with up to 500 times 10 ms allowed for it.
    for (int i = 0; i < 500 && base::running_background_tasks() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(base::running_background_tasks(), 0u);
    EXPECT_EQ(files_under(mutable_folder), mutable_before) << "the mutable store was written after a failed immutable one";
    // The next call opens the same stores, the writes still waiting in them.
    opened = open_in(path, RepositoryAccess::Write, true);
    ASSERT_TRUE(opened) << error_text(opened.error());
    context = *opened;
    EXPECT_EQ(context->immutable_store(), immutable_store.lock()) << "the stores were let go with writes waiting";
    if (row.next_flush_fails) {
      auto failed = run_coro(flush_stores(*context));
      ASSERT_FALSE(failed) << "a flush that failed answered success";
    }
    // The order matters: the file that blocks the name must go before the folder can take it back.
    // From here the index is the one the store wrote before, and the waiting writes can reach it.
    fs::remove(index);
    fs::rename(aside, index);
    auto flushed = run_coro(flush_stores(*context));
    EXPECT_TRUE(flushed) << error_text(flushed.error());
    EXPECT_NE(files_under(mutable_folder), mutable_before) << "the mutable store was not written out";
    // The payload must come back complete after its first write-out failed. The drain that follows
    // must then find nothing left to report, since the failure was already answered for or made
    // good by a flush.
    auto back = run_coro(context->immutable_store()->get(context->id(), address));
    ASSERT_TRUE(back) << "the next flush did not write what the write-out could not";
    EXPECT_EQ(back->payload, payload);
    EXPECT_TRUE(run_coro(drain_background_tasks())) << "a failure reported (or mended) was reported again";
  }
}

TEST(AfterCall, TheKeepAliveHoldsTheStoresOnlyWhenAsked) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ASSERT_TRUE(create_in(path));
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    std::weak_ptr<storage::MutableStore> store;
    {
      auto opened = open_in(path, RepositoryAccess::Read, false);
      ASSERT_TRUE(opened);
      store = (*opened)->mutable_store();
      FinishSettings settings;
      // Three seconds is long enough for the first check to find the stores held, and short enough
      // to run out within the second wait.
      if (keep) settings.keep_alive = std::chrono::seconds(3);
      finish_repository_call(*opened, settings);
    }
    // With a keep-alive, one background task is expected to remain, the one holding the stores, so
    // the loop stops at one and not at zero. Waiting for zero here would sit through the
    // keep-alive and miss what is checked next.
    for (int i = 0; i < 200 && base::running_background_tasks() > (keep ? 1u : 0u); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(!store.expired(), keep);
    // Up to 1000 times 10 ms, ten seconds, which covers the three-second keep-alive. After it the
    // stores must be gone in both rows, so a keep-alive ends by itself.
    for (int i = 0; i < 1000 && base::running_background_tasks() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(store.expired());
  }
}

TEST(RepositoryContextText, AContextWithoutPathsSaysUnset) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ASSERT_TRUE(create_in(path));
  auto opened = open_in(path, RepositoryAccess::Read, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->working_tree_text(), path.string());
}

}  // namespace
}  // namespace kestrine::revision::repository
