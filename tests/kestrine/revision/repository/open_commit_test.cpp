// A repository made by `create_repository` and opened by `open_repository`
// takes a commit through the commit driver, and a later open sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "kestrine/api/execution_context.h"
#include "kestrine/api/records.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/revision_ops/revision_ops.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/config/files.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/local_immutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::repository {
namespace {

namespace fs = std::filesystem;
using storage::testing::TempFolder;
using storage::testing::read_bytes;
using storage::testing::write_bytes;

class GlobalFolder : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("KESTRINE_GLOBAL_PATH", folder_.path().c_str(), 1); }

 private:
  TempFolder folder_;
};
const auto* const global_folder = ::testing::AddGlobalTestEnvironment(new GlobalFolder);

template <class T, class E>
T ok(std::expected<T, E> result) {
  if (!result) throw std::runtime_error(result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs `task` inside a call on `path` (offline, no events).
template <class T>
T in_call(const fs::path& path, boost::asio::awaitable<T> task) {
  api::KestrineGlobalArgs globals{};
  globals.repository_path = api::KestrineString::make(path.string());
  globals.identity = api::KestrineString::make("artist@example.test");
  globals.offline = 1;
  auto call = api::make_call_context(globals, api::EventRelay::create(nullptr, nullptr), "", false);
  api::release_value(globals);
  base::TaskContextScope scope(call);
  return run_coro(std::move(task));
}

// Stages the whole working tree of `context` over its current state.
void stage_all(const std::shared_ptr<RepositoryContext>& context, const fs::path& path) {
  auto anchored = ok(run_coro(anchor::open_anchored_states(*context)));
  state::RevisionStateHandle staged = ok(run_coro(state::read_state_data(*context, anchored.current->state_address())));
  auto provider = revision::fs::FilesystemProvider::make_os(path);
  for (bool no_children : {true, false}) {
    stage::StagePathRequest request;
    request.context = context;
    request.state = staged;
    request.provider = provider;
    request.path = paths::path_from_str("");
    request.counters = std::make_shared<stage::StageCounters>();
    request.changed = std::make_shared<stage::ChangedRepositories>();
    request.nested = std::make_shared<stage::NestedRepositories>();
    request.options.no_children = no_children;
    ok(run_coro(stage::stage_path(std::move(request))));
  }
  staged->set_parent(anchored.current->state_address(), 0);
  ok(run_coro(anchor::store_staged_anchor(*context, ok(run_coro(state::serialize_state(staged))))));
}

// Opens the repository of `path` for writing, commits its whole working tree
// and flushes the stores: the new revision.
base::Hash commit_working_tree(const fs::path& path) {
  auto token = ok(run_coro(lock_write_token(acquire_write_token(path))));
  auto context = ok(in_call(path, open_repository(token, path.string(), RepositoryAccess::Write)));
  stage_all(context, path);
  commit::CommitRequest request;
  request.message = "first";
  const base::Hash committed = ok(in_call(path, commit::commit(context, request)));
  ok(run_coro(flush_stores(*context)));
  return committed;
}

TEST(OpenedRepository, AWritingOpenRollsAnInterruptedCommitForward) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ok(in_call(path, create_repository(CreateRepositoryArgs{})));
  write_bytes(path / "scene.blend", "mesh data");
  const base::AddressContext main = keys::name_hash_id("main");
  base::Hash committed;
  {
    auto token = ok(run_coro(lock_write_token(acquire_write_token(path))));
    auto context = ok(in_call(path, open_repository(token, path.string(), RepositoryAccess::Write)));
    stage_all(context, path);
    const base::Hash staged = ok(run_coro(anchor::load_staged_anchor(*context))).value();
    commit::CommitRequest request;
    request.message = "first";
    committed = ok(in_call(path, commit::commit(context, request)));
    // As if the process died after the head moved and before the anchors did.
    commit::CommitJournal journal;
    journal.branch = main;
    journal.revision = committed;
    journal.staged_before = staged;
    ok(run_coro(commit::write_commit_journal(*context, journal)));
    ok(run_coro(anchor::store_current_anchor(*context, base::Hash{}, anchor::CommitJournalUse::Keep)));
    ok(run_coro(anchor::store_staged_anchor(*context, staged)));
    ok(run_coro(flush_stores(*context)));
  }
  {
    auto reader = ok(in_call(path, open_repository(nullptr, path.string(), RepositoryAccess::Read)));
    EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*reader))).hash, base::Hash{});  // a reader changes nothing
  }
  auto token = ok(run_coro(lock_write_token(acquire_write_token(path))));
  auto writer = ok(in_call(path, open_repository(token, path.string(), RepositoryAccess::Write)));
  EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*writer))).hash, committed);
  EXPECT_EQ(ok(run_coro(branch::load_branch_head(*writer, main))), committed);
  EXPECT_FALSE(ok(run_coro(commit::load_commit_journal(*writer))).has_value());
}

TEST(OpenedRepository, TakesACommitThatALaterOpenSees) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ok(in_call(path, create_repository(CreateRepositoryArgs{})));
  write_bytes(path / "scene.blend", "mesh data");
  const base::Hash committed = commit_working_tree(path);
  auto reader = ok(in_call(path, open_repository(nullptr, path.string(), RepositoryAccess::Read)));
  auto head = ok(run_coro(branch::load_branch_head(*reader, keys::name_hash_id("main"))));
  EXPECT_EQ(head, committed);
  auto current = ok(run_coro(anchor::load_current_anchor(*reader)));
  EXPECT_EQ(current.hash, committed);
}

// The identity file is written last by a create, but a repository that has
// revisions is finished whatever its files say: without the identity file it
// is damaged, never missing, and nothing lays it out again over its history.
// A create that stopped before its identity file (no revision yet) is still
// taken for one and laid out again.
TEST(OpenedRepository, ARepositoryWithRevisionsThatLostItsIdentityFileIsDamagedNotMissing) {
  struct Row {
    std::string name;
    bool committed;
  };
  for (const Row& row : {Row{"with a revision", true}, Row{"as a stopped create left it", false}}) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const fs::path path = folder.path() / "proj";
    ok(in_call(path, create_repository(CreateRepositoryArgs{})));
    write_bytes(path / "scene.blend", "mesh data");
    const base::AddressContext main = keys::name_hash_id("main");
    base::Hash committed;
    if (row.committed) committed = commit_working_tree(path);
    const fs::path id_file = path / ".kestrine" / "id";
    const std::string id_bytes = read_bytes(id_file);
    ASSERT_EQ(id_bytes.size(), 16u);
    ASSERT_TRUE(fs::remove(id_file));

    auto opened = in_call(path, open_repository(nullptr, path.string(), RepositoryAccess::Read));
    ASSERT_FALSE(opened);
    const std::string opened_text = opened.error().display();
    auto created = in_call(path, create_repository(CreateRepositoryArgs{}));
    if (!row.committed) {
      EXPECT_NE(opened_text.find("Repository not found"), std::string::npos) << opened_text;
      ASSERT_TRUE(created) << created.error().display();
      EXPECT_TRUE(fs::exists(id_file));
      continue;
    }
    EXPECT_NE(opened_text.find("lost its identity file " + id_file.string()), std::string::npos) << opened_text;
    EXPECT_EQ(opened_text.find("Repository not found"), std::string::npos) << opened_text;
    ASSERT_FALSE(created) << "a new repository was laid out over the history";
    EXPECT_NE(created.error().display().find("lost its identity file"), std::string::npos) << created.error().display();
    EXPECT_FALSE(fs::exists(id_file));

    // Nothing was changed meanwhile: with the file back the repository is as it was.
    write_bytes(id_file, id_bytes);
    auto reader = ok(in_call(path, open_repository(nullptr, path.string(), RepositoryAccess::Read)));
    EXPECT_EQ(ok(run_coro(branch::load_branch_head(*reader, main))), committed);
    EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(*reader))).hash, committed);
  }
}

// Clears the working copy's current-anchor record through the keyed store, as a store that lost
// that one record would leave it; the rest of the store is as it was.
void lose_current_anchor_record(const fs::path& path) {
  auto token = ok(run_coro(lock_write_token(acquire_write_token(path))));
  auto context = ok(in_call(path, open_repository(token, path.string(), RepositoryAccess::Write)));
  const keys::StoreKey key = anchor::anchor_key(anchor::ANCHOR_CURRENT_KEY, context->instance_id());
  ok(run_coro(context->mutable_store()->store(context->id(), key.hash, storage::MutableValue{}, key.kind)));
  ok(run_coro(flush_stores(*context)));
}

// Whether `text` names the lost current-anchor record, as the typed answer says it.
bool names_lost_current_anchor(const std::string& text) {
  return text.find("Repository damaged") != std::string::npos && text.find("lost its current anchor record") != std::string::npos;
}

// A repository with revisions whose keyed store lost the working copy's current-anchor record
// (and only that) while its branch record stands: never read as the empty state of a branch
// without revisions. The load names the record lost (typed), the log's walk from it and a commit
// fail naming it, the head and its revisions stay as they were, and a read-only open says the same.
// A repository with no commit yet still stands on the empty state and takes its first commit, and
// the interrupted first commit's journal still rolls forward (`AWritingOpenRollsAnInterruptedCommitForward`).
TEST(OpenedRepository, ALostCurrentAnchorRecordIsNamedNotReadAsAnEmptyBranch) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ok(in_call(path, create_repository(CreateRepositoryArgs{})));
  const base::AddressContext main = keys::name_hash_id("main");
  {
    // Before the first commit the missing record is certain: nothing stands on the branch.
    auto reader = ok(in_call(path, open_repository(nullptr, path.string(), RepositoryAccess::Read)));
    auto current = ok(run_coro(anchor::load_current_anchor(*reader)));
    EXPECT_EQ(current.hash, base::Hash{});
    EXPECT_EQ(current.context, main);
  }
  write_bytes(path / "scene.blend", "mesh data one");
  const base::Hash first = commit_working_tree(path);
  write_bytes(path / "scene.blend", "mesh data two");
  const base::Hash second = commit_working_tree(path);
  ASSERT_NE(first, second);
  lose_current_anchor_record(path);

  auto check = [&](const std::shared_ptr<RepositoryContext>& context, bool writer) {
    SCOPED_TRACE(writer ? "write" : "read");
    auto current = run_coro(anchor::load_current_anchor(*context));
    ASSERT_FALSE(current) << "the lost record read as revision " << base::fmt_hash(current->hash);
    ASSERT_TRUE(current.error().holds<error_set::RepositoryDamaged>()) << current.error().display();
    EXPECT_TRUE(names_lost_current_anchor(current.error().display())) << current.error().display();
    EXPECT_NE(current.error().display().find((path / ".kestrine" / "mutable").string()), std::string::npos)
        << current.error().display();

    // The log's walk starts from the current anchor: it names the loss, never an empty history.
    revision_ops::HistoryOptions history;
    auto walked = in_call(path, revision_ops::revision_history(revision_ops::Repo{context, nullptr}, history));
    ASSERT_FALSE(walked) << "the log answered over a lost current anchor";
    EXPECT_TRUE(names_lost_current_anchor(walked.error().display())) << walked.error().display();

    if (writer) {
      write_bytes(path / "scene.blend", "mesh data three");
      commit::CommitRequest request;
      request.message = "third";
      auto committed = in_call(path, commit::commit(context, request));
      ASSERT_FALSE(committed) << "committed " << base::fmt_hash(*committed) << " over a lost current anchor";
      EXPECT_TRUE(committed.error().holds<error_set::RepositoryDamaged>()) << committed.error().display();
      EXPECT_TRUE(names_lost_current_anchor(committed.error().display())) << committed.error().display();
    }
    EXPECT_EQ(ok(run_coro(branch::load_branch_head(*context, main))), second);
    ok(run_coro(state::read_state_data(*context, first)));
  };
  {
    auto opened = in_call(path, open_repository(nullptr, path.string(), RepositoryAccess::Read));
    ASSERT_TRUE(opened) << opened.error().display();
    check(*opened, false);
  }
  {
    auto token = ok(run_coro(lock_write_token(acquire_write_token(path))));
    auto opened = in_call(path, open_repository(token, path.string(), RepositoryAccess::Write));
    ASSERT_TRUE(opened) << opened.error().display();
    check(*opened, true);
  }
}

// Every entry below `root` with its bytes (folders as "/"), by path.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out[fs::relative(entry.path(), root).string()] = entry.is_directory() ? "/" : read_bytes(entry.path());
  }
  return out;
}

// The tags of the events a call sent.
struct SentTags {
  std::mutex lock;
  std::vector<std::string> tags;
  static void record(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<SentTags*>(user_data);
    std::lock_guard hold(self->lock);
    self->tags.emplace_back(event->tag < api::EVENT_TAG_NAMES.size() ? api::EVENT_TAG_NAMES[event->tag] : "?");
  }
  bool has(std::string_view tag) {
    std::lock_guard hold(lock);
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  }
};

template <class T>
T in_call_seen(const fs::path& path, SentTags& seen, boost::asio::awaitable<T> task) {
  api::KestrineGlobalArgs globals{};
  globals.repository_path = api::KestrineString::make(path.string());
  globals.identity = api::KestrineString::make("artist@example.test");
  globals.offline = 1;
  auto relay = api::EventRelay::create(&SentTags::record, &seen);
  auto call = api::make_call_context(globals, relay, "", false);
  api::release_value(globals);
  base::TaskContextScope scope(call);
  T result = run_coro(std::move(task));
  // Every event the call sent reaches the callback before the answer is read.
  run_coro(relay->close_and_wait());
  return result;
}

// One small file of a repository with a revision damaged at a time. The
// identity and configuration files fail every open with the typed answer
// naming the file, and a create over them (the library's two creates) is
// refused before it writes anything; the instance file is rebuilt from its
// registration and the rebuild is sent as an event.
TEST(OpenedRepository, ADamagedSmallFileIsTypedRebuiltOrRefusedAndACreateOverItWritesNothing) {
  struct Row {
    std::string file;
    std::string damage;  // the damage word the answer must carry ("" for a rebuild)
    std::function<void(const fs::path&)> apply;
  };
  auto cut_to = [](std::size_t size) {
    return [size](const fs::path& file) { fs::resize_file(file, size); };
  };
  auto folder_in_place = [](const fs::path& file) {
    fs::remove(file);
    fs::create_directory(file);
  };
  auto flip_middle = [](const fs::path& file) {
    std::string bytes = read_bytes(file);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0xff);
    write_bytes(file, bytes);
  };
  auto cut_half = [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); };
  const std::vector<Row> rows = {
      {"id", "missing", [](const fs::path& file) { fs::remove(file); }},
      {"id", "cut short", cut_to(8)},
      {"id", "cut short", cut_to(0)},
      {"id", "not a file", folder_in_place},
      {"id", "unknown to its stores", flip_middle},
      {"config.toml", "unparsable", cut_half},
      {"config.toml", "not a file", folder_in_place},
      {"instance", "", [](const fs::path& file) { fs::remove(file); }},
      {"instance", "", cut_to(5)},
      {"instance", "", cut_to(0)},
      {"instance", "", folder_in_place},
      {"instance", "", flip_middle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " " + (row.damage.empty() ? "rebuilt" : row.damage));
    TempFolder folder;
    const fs::path path = folder.path() / "proj";
    ok(in_call(path, create_repository(CreateRepositoryArgs{})));
    write_bytes(path / "scene.blend", "mesh data");
    const base::Hash committed = commit_working_tree(path);
    const fs::path dot = path / ".kestrine";
    const std::string instance = read_bytes(dot / "instance");
    row.apply(dot / row.file);
    const auto before = tree_of(path);

    {
      SentTags seen;
      auto token = ok(run_coro(lock_write_token(acquire_write_token(path))));
      auto opened = in_call_seen(path, seen, open_repository(token, path.string(), RepositoryAccess::Write));
      if (row.damage.empty()) {
        ASSERT_TRUE(opened) << opened.error().display();
        EXPECT_EQ(read_bytes(dot / "instance"), instance) << "the instance id came back from its registration";
        EXPECT_TRUE(seen.has("repositoryFileRebuilt"));
        EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(**opened))).hash, committed);
        continue;
      }
      ASSERT_FALSE(opened);
      const auto* damaged = opened.error().get_if<error_set::RepositoryDamaged>();
      ASSERT_NE(damaged, nullptr) << opened.error().display();
      EXPECT_EQ(damaged->inner.file, (dot / row.file).string());
      EXPECT_EQ(damaged->inner.damage, row.damage);
      EXPECT_FALSE(damaged->inner.rebuildable);
      EXPECT_EQ(opened.error().display().find("Repository not found"), std::string::npos);
      EXPECT_EQ(tree_of(path), before) << "a refused open wrote into the repository";
    }

    // Both creates refuse, and neither writes a byte.
    auto created = in_call(path, create_repository(CreateRepositoryArgs{}));
    ASSERT_FALSE(created);
    if (row.file == "id" && row.damage != "unknown to its stores") {
      EXPECT_TRUE(created.error().holds<error_set::RepositoryDamaged>()) << created.error().display();
    }
    EXPECT_EQ(tree_of(path), before) << "a refused create wrote into the repository";
    local_repository::CreateLocalRepository request;
    request.path = path;
    request.id = base::new_time_ordered_id();
    request.default_branch = keys::name_hash_id("main");
    request.write_token = ok(run_coro(lock_write_token(acquire_write_token(path))));
    request.in_memory = false;
    auto laid_out = in_call(path, local_repository::create_local_repository(std::move(request)));
    ASSERT_FALSE(laid_out);
    EXPECT_EQ(tree_of(path), before) << "a refused create wrote into the repository: " << laid_out.error().display();
  }
}

// The store's info file holds only constants: lost or cut short, the open that meets it writes it
// again and sends the rebuild as an event to its call, as the instance file's, and the repository
// reads as before.
TEST(OpenedRepository, ALostStoreInfoFileIsRebuiltAndSentAsARebuiltFile) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> damages = {
      {"deleted", [](const fs::path& file) { fs::remove(file); }},
      {"cut", [](const fs::path& file) { fs::resize_file(file, 5); }},
      {"emptied", [](const fs::path& file) { fs::resize_file(file, 0); }},
  };
  for (const auto& [name, apply] : damages) {
    SCOPED_TRACE(name);
    TempFolder folder;
    const fs::path path = folder.path() / "proj";
    ok(in_call(path, create_repository(CreateRepositoryArgs{})));
    write_bytes(path / "scene.blend", "mesh data");
    const base::Hash committed = commit_working_tree(path);
    const fs::path info = path / ".kestrine" / "immutable" / "info";
    const std::string whole = read_bytes(info);
    apply(info);
    SentTags seen;
    auto token = ok(run_coro(lock_write_token(acquire_write_token(path))));
    auto opened = in_call_seen(path, seen, open_repository(token, path.string(), RepositoryAccess::Write));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(read_bytes(info), whole);
    EXPECT_TRUE(seen.has("repositoryFileRebuilt"));
    EXPECT_EQ(ok(run_coro(anchor::load_current_anchor(**opened))).hash, committed);
  }
}

// The level markers of the keyed store's index groups (found at run time) lost: the call that
// first uses a group writes its marker again from the group's bucket files and sends the rebuild
// as an event to the call, and the current anchor reads as committed.
TEST(OpenedRepository, LostLevelMarkersAreRebuiltAndSentAsRebuiltFiles) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ok(in_call(path, create_repository(CreateRepositoryArgs{})));
  write_bytes(path / "scene.blend", "mesh data");
  const base::Hash committed = commit_working_tree(path);
  std::map<fs::path, std::string> markers;
  for (const auto& entry : fs::recursive_directory_iterator(path / ".kestrine" / "mutable" / "index")) {
    if (entry.path().filename() == "level") markers[entry.path()] = read_bytes(entry.path());
  }
  ASSERT_FALSE(markers.empty());
  for (const auto& [marker, bytes] : markers) fs::remove(marker);
  // The open and the first read in the one call.
  auto open_and_read = [](auto token, std::string at) -> boost::asio::awaitable<std::optional<base::Hash>> {
    auto open_op = open_repository(token, std::move(at), RepositoryAccess::Write);
    auto opened = co_await std::move(open_op);
    if (!opened) co_return std::nullopt;
    auto load_op = anchor::load_current_anchor(**opened);
    auto loaded = co_await std::move(load_op);
    if (!loaded) co_return std::nullopt;
    co_return loaded->hash;
  };
  SentTags seen;
  auto token = ok(run_coro(lock_write_token(acquire_write_token(path))));
  const std::optional<base::Hash> read = in_call_seen(path, seen, open_and_read(token, path.string()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, committed);
  EXPECT_TRUE(seen.has("repositoryFileRebuilt"));
  std::size_t back = 0;
  for (const auto& [marker, bytes] : markers) {
    if (!fs::exists(marker)) continue;
    EXPECT_EQ(read_bytes(marker), bytes) << marker;
    ++back;
  }
  EXPECT_GT(back, 0u);
}

// A writing open starts the store's maintenance with the configuration's
// limits. A repository without a remote holds the only copy of every payload:
// with limits far below what it stores, compaction runs and eviction is asked
// for, and still every committed file reads back whole afterwards.
TEST(OpenedRepository, MaintenanceOfARepositoryWithoutARemoteDropsNoPayload) {
  TempFolder folder;
  const fs::path path = folder.path() / "proj";
  ok(in_call(path, create_repository(CreateRepositoryArgs{})));
  const fs::path config_file = path / ".kestrine" / "config.toml";
  auto loaded = config::load_repository_config(config_file);
  ASSERT_TRUE(loaded);
  config::RepositoryConfig config = *loaded;
  config.store = config::StoreConfig{1, 0, 1, 0, std::nullopt};
  ASSERT_TRUE(run_coro(config::save_repository_config(config_file, config)));
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 40; ++i) {
    std::string bytes(1000 + 97 * i, static_cast<char>('a' + i % 26));
    bytes += std::to_string(i);
    files.emplace_back("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin", bytes);
    write_bytes(path / files.back().first, bytes);
  }
  {
    auto token = ok(run_coro(lock_write_token(acquire_write_token(path))));
    auto context = ok(in_call(path, open_repository(token, path.string(), RepositoryAccess::Write)));
    auto store = std::dynamic_pointer_cast<storage::LocalImmutableStore>(context->immutable_store());
    ASSERT_TRUE(store);
    stage_all(context, path);
    commit::CommitRequest request;
    request.message = "first";
    ok(in_call(path, commit::commit(context, request)));
    ok(run_coro(flush_stores(*context)));
    // The limits reached the store: its writes went past the size limit.
    EXPECT_TRUE(store->trigger()->size_run_started());
    // Eviction towards one entry gives up nothing that exists nowhere else.
    storage::ImmutableStore& interface = *store;
    EXPECT_EQ(run_coro(interface.evict(1, std::uint8_t{0}, nullptr)), 0u);
    // Compaction with no delay runs its steps meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ok(run_coro(flush_stores(*context)));
  }
  auto reader = ok(in_call(path, open_repository(nullptr, path.string(), RepositoryAccess::Read)));
  auto head = ok(run_coro(anchor::load_current_anchor(*reader)));
  auto current = ok(run_coro(state::read_state_data(*reader, head.hash)));
  for (const auto& [name, bytes] : files) {
    auto found = run_coro(state::get_node_by_path(current, reader, paths::path_from_str(name)));
    ASSERT_TRUE(found) << name;
    auto content = run_coro(immutable::read_immutable_defragmented(reader->revision_store(), found->address,
                                                                    reader->make_read_options(), found->size));
    ASSERT_TRUE(content) << name << ": " << content.error().display();
    EXPECT_EQ(std::string(content->begin(), content->end()), bytes) << name;
  }
}

}  // namespace
}  // namespace kestrine::revision::repository
