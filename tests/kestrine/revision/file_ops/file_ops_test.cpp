// The file operations end to end through their header, on a repository made
// by the library's own repository creation in a temporary folder: stage,
// commit, info, write, obliterate and the sizes, with the events the caller
// receives and the faults a destination or a damaged anchor brings.
#include <gtest/gtest.h>

#include <chrono>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/async/timer.h"
#include "common/clock/clock.h"
#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/call_hooks/call_hooks.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/layer/layer.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/revision/in_call.h"
#include "tests/kestrine/revision/local_working_copy.h"
#include "kestrine/storage/payload_file.h"
#include "tests/kestrine/storage/log_capture.h"

namespace kestrine::revision::file_ops {
namespace {

namespace stdfs = std::filesystem;
using testing::ok;
using testing::P;

struct InfoSeen {
  std::string path;
  bool is_file = false, is_dir = false, modified = false, deleted = false, added = false;
  std::uint64_t size = 0, local_size = 0, filter_size = 0;
  base::Hash hash, local_hash;
};

// What the caller of one call receives.
struct Events {
  std::mutex mutex;
  std::vector<std::size_t> begins;
  std::vector<api::KestrineFileStageCountData> ends;
  std::vector<api::KestrineFileStageCountData> progress;
  std::vector<base::Hash> revisions;
  std::vector<base::AddressContext> revision_repositories;
  std::vector<std::string> ignored;
  std::vector<std::string> written;
  std::vector<InfoSeen> infos;
  std::vector<api::KestrineFileObliterateEventData> obliterated;
  std::atomic<int> progress_count{0};
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Events*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* b = api::event_payload<api::KestrineFileStageBeginEventData>(*event)) self->begins.push_back(b->pathCount);
    if (auto* e = api::event_payload<api::KestrineFileStageEndEventData>(*event)) self->ends.push_back(e->count);
    if (auto* p = api::event_payload<api::KestrineFileStageProgressEventData>(*event)) {
      self->progress.push_back(p->count);
      ++self->progress_count;
    }
    if (auto* r = api::event_payload<api::KestrineFileStageRevisionEventData>(*event)) {
      self->revisions.push_back(r->revision);
      self->revision_repositories.push_back(r->repository);
    }
    if (auto* i = api::event_payload<api::KestrinePathIgnoreEventData>(*event)) self->ignored.emplace_back(i->path.view());
    if (auto* w = api::event_payload<api::KestrineFileWriteEventData>(*event)) self->written.emplace_back(w->path.view());
    if (auto* o = api::event_payload<api::KestrineFileObliterateEventData>(*event)) self->obliterated.push_back(*o);
    if (auto* f = api::event_payload<api::KestrineFileInfoEventData>(*event)) {
      InfoSeen seen;
      seen.path = std::string(f->path.view());
      seen.is_file = f->isFile;
      seen.is_dir = f->isDir;
      seen.modified = f->flagModified;
      seen.deleted = f->flagDeleted;
      seen.added = f->flagAdded;
      seen.size = f->size;
      seen.local_size = f->localSize;
      seen.filter_size = f->filterSize;
      seen.hash = f->hash;
      seen.local_hash = f->localHash;
      self->infos.push_back(seen);
    }
  }
  const InfoSeen* info(std::string_view path) const {
    for (const auto& i : infos) {
      if (i.path == path) return &i;
    }
    return nullptr;
  }
};

struct Settings {
  bool force = false;
  bool dry_run = false;
};

struct Repo : testing::LocalWorkingCopy {
  storage::testing::TempFolder outside;

  template <class T>
  T in_call(Events& events, boost::asio::awaitable<T> task, Settings settings = {}) {
    api::KestrineGlobalArgs globals{};
    globals.force = settings.force;
    globals.dry_run = settings.dry_run;
    // Relative paths are the caller's, relative to the working tree.
    const std::string folder = work.string();
    globals.working_directory = base::KestrineString::make(folder);
    call_hooks::install_call_hooks();
    T result = revision::testing::run_in_call(globals, &Events::callback, &events, std::move(task));
    globals.working_directory.drop();
    return result;
  }

  FileOpsResult<base::Hash> stage_paths_in_call(Events& events, std::vector<std::string> texts, bool scan = true,
                                                Settings settings = {}) {
    StageRequest request;
    request.paths = std::move(texts);
    request.options = stage_options_from_request(1, scan ? 1 : 0);
    return in_call(events, stage_paths(context, std::move(request)), settings);
  }
  base::Hash commit_staged(std::string message = "a revision") {
    commit::CommitRequest request;
    request.message = std::move(message);
    return ok(run_coro(commit::commit(context, request)));
  }
  std::expected<void, FileWriteError> write_out(Events& events, FileWriteRequest request, Settings settings = {}) {
    return in_call(events, write_file(context, std::move(request)), settings);
  }
  std::string stored_text(const base::Address& address) {
    auto bytes = ok(run_coro(immutable::read_immutable(context->revision_store(), {}, context->make_read_options(),
                                                       address)));
    return std::string(bytes.begin(), bytes.end());
  }
};

// ---------------------------------------------------------------------------
// File stage.

TEST(FileStage, RootWithScanStagesCommitsAndStagesAnEditAgain) {
  Repo repo;
  repo.write("a.txt", "first");
  repo.write("d/b.txt", "bee");
  Events events;
  const base::Hash staged = ok(repo.stage_paths_in_call(events, {repo.work.string()}));
  EXPECT_EQ(events.begins, std::vector<std::size_t>{1});
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0].fileAddCount, 2u);
  EXPECT_EQ(events.ends[0].directoryAddCount, 1u);
  EXPECT_EQ(events.ends[0].totalCount, 3u);
  EXPECT_EQ(events.revisions, std::vector<base::Hash>{staged});
  EXPECT_EQ(repo.staged_anchor(), std::optional<base::Hash>(staged));

  const base::Hash first = repo.commit_staged();
  EXPECT_EQ(repo.current_anchor(), first);
  repo.write("a.txt", "second version");
  Events again;
  const base::Hash restaged = ok(repo.stage_paths_in_call(again, {"a.txt"}, true));
  ASSERT_EQ(again.ends.size(), 1u);
  EXPECT_EQ(again.ends[0].fileModifyCount, 1u);
  EXPECT_EQ(again.ends[0].totalCount, 1u);
  auto state = repo.state_at(restaged);
  EXPECT_EQ(state->header().parent, first);
  EXPECT_EQ(repo.node_at(state, "a.txt").flags & node::flags::StagedModify, node::flags::StagedModify);
  EXPECT_EQ(repo.node_at(state, "d/b.txt").flags & node::flags::Staged, 0);
  const base::Hash second = repo.commit_staged();
  auto committed = repo.state_at(second);
  EXPECT_EQ(committed->header().parent, first);
  EXPECT_EQ(repo.stored_text(repo.node_at(committed, "a.txt").address), "second version");
  EXPECT_EQ(repo.stored_text(repo.node_at(committed, "d/b.txt").address), "bee");
}

// A tree of more than eight node blocks: its stage settles files by the
// recorded times read into one table, and must still find every rewrite.
TEST(FileStage, ALargeTreeStagesEveryRewrittenFileAndNothingElse) {
  Repo repo;
  constexpr int FOLDERS = 45;
  constexpr int PER_FOLDER = 100;
  auto name_of = [](int folder, int file) { return fmt::format("d{:02}/f{:03}.txt", folder, file); };
  for (int d = 0; d < FOLDERS; ++d) {
    for (int f = 0; f < PER_FOLDER; ++f) repo.write(name_of(d, f), fmt::format("file {} {}", d, f));
  }
  // Old enough that their times are recorded when the commit stores them.
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30);
  for (int d = 0; d < FOLDERS; ++d) {
    for (int f = 0; f < PER_FOLDER; ++f) std::filesystem::last_write_time(repo.work / name_of(d, f), past);
  }
  Events events;
  ok(repo.stage_paths_in_call(events, {repo.work.string()}));
  repo.commit_staged();
  Events unchanged;
  ok(repo.stage_paths_in_call(unchanged, {repo.work.string()}));
  ASSERT_EQ(unchanged.ends.size(), 1u);
  EXPECT_EQ(unchanged.ends[0].totalCount, 0u);
  // Same sizes, new bytes, a time of their own.
  std::size_t rewritten = 0;
  for (int d = 0; d < FOLDERS; d += 4) {
    for (int f = d % 7; f < PER_FOLDER; f += 37) {
      const std::string path = name_of(d, f);
      std::string text = fmt::format("file {} {}", d, f);
      text[0] = 'F';
      repo.write(path, text);
      std::filesystem::last_write_time(repo.work / path, past + std::chrono::seconds(10));
      ++rewritten;
    }
  }
  Events again;
  const base::Hash staged = ok(repo.stage_paths_in_call(again, {repo.work.string()}));
  ASSERT_EQ(again.ends.size(), 1u);
  EXPECT_EQ(again.ends[0].fileModifyCount, rewritten);
  EXPECT_EQ(again.ends[0].totalCount, rewritten);
  auto state = repo.state_at(staged);
  EXPECT_EQ(repo.node_at(state, name_of(0, 0)).flags & node::flags::StagedModify, node::flags::StagedModify);
  EXPECT_EQ(repo.node_at(state, name_of(1, 0)).flags & node::flags::Staged, 0);
}

// In a tree large enough for the table of recorded times, each kind of
// change to one file of its own: what the stage makes of it, and that no
// other file is staged. Most files are settled before a full staging of
// their own, so every way a file can differ from its node is here.
TEST(FileStage, EachKindOfChangeInALargeTreeIsStagedAsItsOwnKind) {
  Repo repo;
  constexpr int FOLDERS = 45;
  constexpr int PER_FOLDER = 100;
  auto name_of = [](int folder, int file) { return fmt::format("d{:02}/f{:03}.txt", folder, file); };
  auto text_of = [](int folder, int file) { return fmt::format("file {} {}", folder, file); };
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30);
  for (int d = 0; d < FOLDERS; ++d) {
    for (int f = 0; f < PER_FOLDER; ++f) {
      repo.write(name_of(d, f), text_of(d, f));
      std::filesystem::last_write_time(repo.work / name_of(d, f), past);
    }
  }
  Events first;
  ok(repo.stage_paths_in_call(first, {repo.work.string()}));
  repo.commit_staged();

  enum class Outcome { Modified, Unstaged, ReplacedByFolder };
  const struct {
    const char* change;
    int folder, file;
    std::function<void(const stdfs::path&, const std::string&)> apply;
    Outcome outcome;
  } rows[] = {
      {"new bytes at the same size with a time of their own", 3, 10,
       [&](const stdfs::path& at, const std::string& text) {
         storage::testing::write_bytes(at, "F" + text.substr(1));
         stdfs::last_write_time(at, past + std::chrono::seconds(10));
       },
       Outcome::Modified},
      {"new bytes at the same size with the recorded time put back", 7, 20,
       [&](const stdfs::path& at, const std::string& text) {
         storage::testing::write_bytes(at, "F" + text.substr(1));
         stdfs::last_write_time(at, past);
       },
       Outcome::Unstaged},
      {"the same bytes with a new time", 11, 30,
       [&](const stdfs::path& at, const std::string& text) {
         storage::testing::write_bytes(at, text);
         stdfs::last_write_time(at, past + std::chrono::seconds(10));
       },
       Outcome::Unstaged},
      {"the execute bit alone", 15, 40,
       [&](const stdfs::path& at, const std::string&) {
         stdfs::permissions(at, stdfs::perms::owner_exec, stdfs::perm_options::add);
         stdfs::last_write_time(at, past);
       },
       Outcome::Modified},
      {"one byte more", 19, 50,
       [&](const stdfs::path& at, const std::string& text) {
         storage::testing::write_bytes(at, text + "!");
         stdfs::last_write_time(at, past);
       },
       Outcome::Modified},
      {"a folder in its place", 23, 60,
       [&](const stdfs::path& at, const std::string& text) {
         stdfs::remove(at);
         stdfs::create_directory(at);
         storage::testing::write_bytes(at / "inner.txt", text);
       },
       Outcome::ReplacedByFolder},
      {"its name spelled in capitals, which the stage spells back", 27, 70,
       [&](const stdfs::path& at, const std::string&) {
         stdfs::rename(at, at.parent_path() / "F070.txt");
       },
       Outcome::Unstaged},
  };
  for (const auto& row : rows) row.apply(repo.work / name_of(row.folder, row.file), text_of(row.folder, row.file));

  Events events;
  const base::Hash staged = ok(repo.stage_paths_in_call(events, {repo.work.string()}));
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0].fileModifyCount, 3u);
  EXPECT_EQ(events.ends[0].fileDeleteCount, 1u);
  EXPECT_EQ(events.ends[0].fileAddCount, 1u);
  EXPECT_EQ(events.ends[0].directoryAddCount, 1u);
  EXPECT_EQ(events.ends[0].totalCount, 6u);
  auto state = repo.state_at(staged);
  for (const auto& row : rows) {
    const std::string path = name_of(row.folder, row.file);
    switch (row.outcome) {
      case Outcome::Modified: {
        const node::Node record = repo.node_at(state, path);
        EXPECT_EQ(record.flags & node::flags::StagedModify, node::flags::StagedModify) << row.change;
        EXPECT_EQ(record.size, stdfs::file_size(repo.work / path)) << row.change;
        break;
      }
      case Outcome::Unstaged:
        EXPECT_EQ(repo.node_at(state, path).flags & node::flags::Staged, 0) << row.change;
        EXPECT_TRUE(stdfs::is_regular_file(repo.work / path)) << row.change;
        break;
      case Outcome::ReplacedByFolder:
        EXPECT_EQ(repo.node_at(state, path + "/inner.txt").flags & node::flags::StagedAdd, node::flags::StagedAdd)
            << row.change;
        break;
    }
  }
  EXPECT_EQ(repo.node_at(state, name_of(15, 40)).mode, 1u);
  EXPECT_EQ(repo.node_at(state, name_of(15, 41)).mode, 0u);
  EXPECT_EQ(repo.node_at(state, name_of(3, 11)).flags & node::flags::Staged, 0);

  // Staging again over the staged state finds nothing more to stage.
  Events again;
  EXPECT_EQ(ok(repo.stage_paths_in_call(again, {repo.work.string()})), staged);
  ASSERT_EQ(again.ends.size(), 1u);
  EXPECT_EQ(again.ends[0].totalCount, 0u);
}

TEST(FileStage, AnEmptyPathListCountsZeroAndWritesNothing) {
  Repo repo;
  repo.write("a.txt", "x");
  const base::Hash current = repo.current_anchor();
  Events events;
  const base::Hash answer = ok(repo.stage_paths_in_call(events, {}));
  EXPECT_EQ(events.begins, std::vector<std::size_t>{0});
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0].totalCount, 0u);
  EXPECT_TRUE(events.revisions.empty());
  EXPECT_TRUE(events.progress.empty());
  EXPECT_EQ(answer, current);
  EXPECT_FALSE(repo.staged_anchor().has_value());
}

TEST(FileStage, APathOutsideTheWorkingTreeIsIgnoredAndNothingIsWritten) {
  Repo repo;
  repo.write("a.txt", "x");
  const std::string elsewhere = (repo.outside.path() / "file.txt").string();
  Events events;
  ok(repo.stage_paths_in_call(events, {elsewhere}));
  EXPECT_EQ(events.ignored, std::vector<std::string>{elsewhere});
  EXPECT_EQ(events.begins, std::vector<std::size_t>{1});
  EXPECT_TRUE(events.revisions.empty());
  EXPECT_FALSE(repo.staged_anchor().has_value());
}

TEST(FileStage, ADryRunWritesAndReportsTheStateButStoresNoAnchor) {
  Repo repo;
  repo.write("a.txt", "x");
  Events events;
  const base::Hash staged = ok(repo.stage_paths_in_call(events, {""}, true, Settings{.dry_run = true}));
  EXPECT_EQ(events.revisions, std::vector<base::Hash>{staged});
  EXPECT_NE(staged, repo.current_anchor());
  EXPECT_FALSE(repo.staged_anchor().has_value());
  EXPECT_EQ(repo.node_at(repo.state_at(staged), "a.txt").flags & node::flags::StagedAdd, node::flags::StagedAdd);
}

class FileStageCase : public ::testing::TestWithParam<std::uint32_t> {};

// Every letter-case mode: Error and Rename settle the shared folders' case on
// disk first, Keep does not look.
TEST_P(FileStageCase, ManyTargetsSharingFoldersAreStagedOnce) {
  Repo repo;
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    const std::string path = "shared/deep/f" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".txt";
    repo.write(path, "content " + std::to_string(i));
    texts.push_back(path);
  }
  texts.push_back("shared/deep/f0/file0.txt");  // the same target twice
  Events events;
  StageRequest request;
  request.paths = texts;
  request.options = stage_options_from_request(GetParam(), 1);
  const base::Hash staged = ok(repo.in_call(events, stage_paths(repo.context, std::move(request))));
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0].fileAddCount, 40u);
  EXPECT_EQ(events.ends[0].directoryAddCount, 6u);  // shared, deep, f0..f3: each once
  auto state = repo.state_at(staged);
  for (int i = 0; i < 40; ++i) {
    const std::string path = "shared/deep/f" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".txt";
    EXPECT_EQ(repo.node_at(state, path).flags & node::flags::StagedAdd, node::flags::StagedAdd) << path;
  }
  const base::Hash committed = repo.commit_staged();
  EXPECT_EQ(repo.stored_text(repo.node_at(repo.state_at(committed), "shared/deep/f3/file39.txt").address),
            "content 39");
}

INSTANTIATE_TEST_SUITE_P(CaseModes, FileStageCase, ::testing::Values(0u, 1u, 2u));

TEST(FileStage, WalksAFolderChainAndALinkLoopWithoutRecursingOrFollowing) {
  Repo repo;
  stdfs::path folder = repo.work;
  for (int i = 0; i < 1000; ++i) folder /= "c";
  stdfs::create_directories(folder);
  storage::testing::write_bytes(folder / "bottom.txt", "deep");
  stdfs::create_directories(repo.work / "loop");
  stdfs::create_directory_symlink("..", repo.work / "loop" / "up");
  Events events;
  const base::Hash staged = ok(repo.stage_paths_in_call(events, {""}));
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "c/";
  EXPECT_EQ(repo.node_at(repo.state_at(staged), deep + "bottom.txt").flags & node::flags::StagedAdd,
            node::flags::StagedAdd);
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0].fileAddCount, 1u);
}

// A link of the working tree is never followed: a path below a folder link
// is refused and nothing is staged, so the next commit still succeeds; the
// link itself, and a path beside it, stage as before.
TEST(FileStage, APathBelowAFolderLinkIsRefusedAndTheCommitStillSucceeds) {
  Repo repo;
  repo.write("kept.txt", "kept");
  Events first;
  ok(repo.stage_paths_in_call(first, {""}));
  const base::Hash revision = repo.commit_staged();
  storage::testing::write_bytes(repo.outside.path() / "victim.txt", "outside the tree");
  stdfs::create_directory_symlink(repo.outside.path(), repo.work / "ldir");
  stdfs::create_directories(repo.work / "real");
  stdfs::create_directory_symlink(repo.outside.path(), repo.work / "real" / "inner");
  const auto staged_before = ok(run_coro(anchor::load_staged_anchor(*repo.context)));
  for (const std::string text : {"ldir/victim.txt", "real/inner/victim.txt"}) {
    Events events;
    auto refused = repo.stage_paths_in_call(events, {text});
    ASSERT_FALSE(refused) << text;
    EXPECT_TRUE(refused.error().holds<error_set::InvalidPath>()) << refused.error().debug();
    EXPECT_NE(refused.error().display().find(text), std::string::npos) << refused.error().display();
    EXPECT_EQ(ok(run_coro(anchor::load_staged_anchor(*repo.context))), staged_before) << text;
  }
  repo.write("beside.txt", "beside");
  Events events;
  const base::Hash staged = ok(repo.stage_paths_in_call(events, {"beside.txt"}));
  EXPECT_EQ(repo.node_at(repo.state_at(staged), "beside.txt").flags & node::flags::StagedAdd, node::flags::StagedAdd);
  const base::Hash next = repo.commit_staged("beside");
  EXPECT_EQ(repo.state_at(next)->header().parent, revision);
  EXPECT_EQ(storage::testing::read_bytes(repo.outside.path() / "victim.txt"), "outside the tree");
}

TEST(FileStage, WithoutScanOnlyThePathsMarkedDirtyAreStaged) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.write("dir/b.txt", "b");
  repo.write("dir/c.txt", "c");
  Events first;
  ok(repo.stage_paths_in_call(first, {""}));
  const base::Hash revision = repo.commit_staged();
  repo.write("a.txt", "a changed");
  repo.write("dir/b.txt", "b changed");
  repo.write("dir/c.txt", "c changed");
  auto base_state = repo.state_at(revision);
  auto staged = repo.state_at(revision);
  const std::vector<paths::RepoPath> marked{P("dir/b.txt")};
  const base::Hash dirty = ok(run_coro(dirty::mark_dirty_paths_in_state(marked, repo.context, base_state, staged)));
  ok(run_coro(anchor::store_staged_anchor(*repo.context, dirty)));

  const struct {
    std::string target;
    std::uint64_t modified;
  } cases[] = {{"a.txt", 1}, {"", 1}, {"dir", 1}};  // a file target is staged whole
  for (const auto& row : cases) {
    ok(run_coro(anchor::store_staged_anchor(*repo.context, dirty)));
    Events events;
    const base::Hash result = ok(repo.stage_paths_in_call(events, {row.target}, false));
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].fileModifyCount, row.modified) << row.target;
    auto state = repo.state_at(result);
    const bool a_staged = (repo.node_at(state, "a.txt").flags & node::flags::Staged) != 0;
    const bool b_staged = (repo.node_at(state, "dir/b.txt").flags & node::flags::Staged) != 0;
    EXPECT_EQ(a_staged, row.target == "a.txt") << row.target;
    EXPECT_EQ(b_staged, row.target != "a.txt") << row.target;
    EXPECT_EQ(repo.node_at(state, "dir/c.txt").flags & node::flags::Staged, 0) << row.target;
  }
}

// A working copy with one layer at "art": its content lives in the layer's
// own repository, below the layer's source path.
struct Layered : Repo {
  base::AddressContext layer_id = base::new_time_ordered_id();
  std::shared_ptr<repository::RepositoryContext> layer_context = ok(run_coro(context->repository()->context(layer_id)));

  void save_layer(std::string source_path, base::Hash current = {}) {
    layer::LayerConfig config;
    layer::Layer entry;
    entry.target_path = "art";
    entry.source_path = std::move(source_path);
    entry.repository = layer_id.bytes;
    entry.current = current.bytes;
    config.layers.push_back(entry);
    ok(run_coro(layer::save_layer_file(config, ok(layer::layer_config_path(*context)))));
  }
  layer::Layer layer_entry() { return ok(run_coro(layer::load_layer_config(*context))).layers.at(0); }
  base::Hash layer_staged() { return base::Hash{layer_entry().staged}; }
  // A layer state holding the folder `source` (and nothing else), stored in the layer's repository.
  base::Hash layer_state_with_folder(std::string_view source) {
    auto state = ok(run_coro(state::read_state_data(*layer_context, base::Hash{})));
    node::Node folder;
    folder.name_hash = fsutil::folded_name_hash(source);
    ok(run_coro(state::add_child_node(*state, 0, source, folder)));
    return ok(run_coro(state::serialize_state(state)));
  }
};

// A path inside a layer is staged into the layer's own repository below its
// source path: the layer file records the new staged state, the repository's
// own staged anchor is not written, and the layer's folder never enters the
// repository's state.
TEST(FileStage, APathInsideALayerIsStagedIntoTheLayersRepository) {
  Layered repo;
  repo.save_layer("assets", repo.layer_state_with_folder("assets"));
  repo.write("art/tex.png", "layer content");
  repo.write("scene.blend", "own content");
  Events events;
  ok(repo.stage_paths_in_call(events, {"art/tex.png"}));
  EXPECT_FALSE(repo.staged_anchor().has_value());
  const base::Hash layer_staged = repo.layer_staged();
  ASSERT_NE(layer_staged, base::Hash{});
  EXPECT_EQ(events.revisions, std::vector<base::Hash>{layer_staged});
  EXPECT_EQ(events.revision_repositories, std::vector<base::AddressContext>{repo.layer_id});
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0].fileAddCount, 1u);
  auto layer_state = ok(run_coro(state::read_state_data(*repo.layer_context, layer_staged)));
  EXPECT_EQ(layer_state->header().parent, base::Hash{repo.layer_entry().current});
  const node::Node added = ok(run_coro(state::get_node_by_path(layer_state, repo.layer_context, P("assets/tex.png"))));
  EXPECT_EQ(added.flags & node::flags::StagedAdd, node::flags::StagedAdd);
  EXPECT_EQ(added.size, 13u);

  // The root stages the repository's own files and the whole layer; the
  // layer's folder stays out of the repository's state.
  repo.write("art/more/normal.png", "more");
  Events whole;
  const base::Hash staged = ok(repo.stage_paths_in_call(whole, {""}));
  ASSERT_EQ(whole.revision_repositories.size(), 2u);
  EXPECT_EQ(whole.revision_repositories[0], repo.context->id());
  EXPECT_EQ(whole.revision_repositories[1], repo.layer_id);
  auto state = repo.state_at(staged);
  EXPECT_EQ(repo.node_at(state, "scene.blend").flags & node::flags::StagedAdd, node::flags::StagedAdd);
  auto art = run_coro(state::lookup_node(*state, 0, P("art")));
  EXPECT_FALSE(art && node::is_real_node(*art));
  auto layer_again = ok(run_coro(state::read_state_data(*repo.layer_context, repo.layer_staged())));
  EXPECT_TRUE(run_coro(state::get_node_by_path(layer_again, repo.layer_context, P("assets/more/normal.png"))));
  EXPECT_TRUE(run_coro(state::get_node_by_path(layer_again, repo.layer_context, P("assets/tex.png"))));
}

// Refusals and a dry run: a source path the layer's state does not hold
// fails before anything is stored; a dry run reports the layer's new state
// and leaves the layer file alone.
TEST(FileStage, ALayerWithoutItsSourceFailsAndADryRunRecordsNoLayerState) {
  {
    Layered repo;
    repo.save_layer("assets");
    repo.write("art/tex.png", "layer content");
    Events events;
    auto refused = repo.stage_paths_in_call(events, {"art/tex.png"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().debug().find("Failed to locate layer source base node"), std::string::npos)
        << refused.error().debug();
    EXPECT_EQ(repo.layer_staged(), base::Hash{});
    EXPECT_FALSE(repo.staged_anchor().has_value());
  }
  {
    Layered repo;
    repo.save_layer("");
    repo.write("art/tex.png", "layer content");
    Events events;
    ok(repo.stage_paths_in_call(events, {"art"}, true, Settings{.dry_run = true}));
    ASSERT_EQ(events.revisions.size(), 1u);
    EXPECT_EQ(events.revision_repositories[0], repo.layer_id);
    EXPECT_EQ(repo.layer_staged(), base::Hash{});
    // Without the dry run the same stage records it.
    Events stored;
    ok(repo.stage_paths_in_call(stored, {"art"}));
    EXPECT_EQ(repo.layer_staged(), stored.revisions.at(0));
  }
}

// A staged folder that became a repository of its own: what the staged state
// held below it is removed when the folder is staged again, the folder's node
// kept.
TEST(FileStage, ContentOfAFolderThatBecameANestedRepositoryLeavesTheStagedState) {
  Repo repo;
  repo.write("top.txt", "top");
  Events first;
  ok(repo.stage_paths_in_call(first, {""}));
  repo.commit_staged();
  repo.write("sub/inner.txt", "inner");
  repo.write("sub/deeper/more.txt", "more");
  Events added;
  const base::Hash with_sub = ok(repo.stage_paths_in_call(added, {""}));
  ASSERT_TRUE(node::is_real_node(ok(run_coro(state::lookup_node(*repo.state_at(with_sub), 0, P("sub/deeper/more.txt"))))));
  stdfs::create_directories(repo.work / "sub" / ".kestrine");
  repo.write("top.txt", "top, edited");
  Events events;
  const base::Hash staged = ok(repo.stage_paths_in_call(events, {""}));
  auto state = repo.state_at(staged);
  const std::uint32_t sub = ok(run_coro(state::lookup_node(*state, 0, P("sub"))));
  ASSERT_TRUE(node::is_real_node(sub));
  for (const char* gone : {"sub/inner.txt", "sub/deeper", "sub/deeper/more.txt"}) {
    auto found = run_coro(state::lookup_node(*state, 0, P(gone)));
    EXPECT_FALSE(found && node::is_real_node(*found)) << gone;
  }
  EXPECT_EQ(repo.node_at(state, "top.txt").flags & node::flags::StagedModify, node::flags::StagedModify);
}

// The working files' metadata, a named file's held until a time of the test's clock.
class SlowMetadata final : public fs::WorkingFileCalls {
 public:
  SlowMetadata(const vellumo::common::ManualClock& clock, vellumo::common::MonotonicTime until)
      : clock_(clock), until_(until) {}
  io::IoTask<io::FileInfo> symlink_metadata(std::filesystem::path path) override {
    if (path.filename() == "slow.txt") co_await vellumo::common::async::sleep_until(clock_, until_);
    auto symlink_metadata_awaitable = fs::WorkingFileCalls::symlink_metadata(std::move(path));
    co_return co_await std::move(symlink_metadata_awaitable);
  }

 private:
  const vellumo::common::ManualClock& clock_;
  vellumo::common::MonotonicTime until_;
};

TEST(FileStage, ProgressIsReportedEveryIntervalOfTheInjectedClockWhileTargetsStage) {
  Repo repo;
  repo.write("slow.txt", "takes its time");
  vellumo::common::ManualClock clock;
  const auto start = clock.monotonic_now();
  StageRequest request;
  request.paths = {"slow.txt"};
  request.options = stage_options_from_request(1, 1);
  request.clock = &clock;
  request.filesystem = fs::os_filesystem_source(repo.work, std::make_shared<SlowMetadata>(clock, start + std::chrono::seconds(10)));
  std::thread advancer([&] {
    // The stage's interval and the held file each wait on the clock.
    for (int tick = 0; tick < 3; ++tick) {
      clock.wait_for_waiters(2);
      clock.advance(STAGE_PROGRESS_INTERVAL);
    }
    clock.wait_for_waiters(2);
    clock.advance(std::chrono::seconds(10));
  });
  Events events;
  auto staged = repo.in_call(events, stage_paths(repo.context, std::move(request)));
  advancer.join();
  ok(std::move(staged));
  // One event per interval passed while the target was held, the last
  // (with the target released in the same step) at most one more.
  EXPECT_GE(events.progress.size(), 3u);
  EXPECT_LE(events.progress.size(), 4u);
  // While the target was held nothing was counted yet.
  for (std::size_t i = 0; i < 3 && i < events.progress.size(); ++i) EXPECT_EQ(events.progress[i].totalCount, 0u);
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0].fileAddCount, 1u);
}

// Every listed file's metadata held until a time of the test's clock.
class HeldMetadata final : public fs::WorkingFileCalls {
 public:
  HeldMetadata(const vellumo::common::ManualClock& clock, vellumo::common::MonotonicTime until)
      : clock_(clock), until_(until) {}
  io::IoTask<io::FileInfo> symlink_metadata(std::filesystem::path path) override {
    if (path.filename().string().starts_with("held")) co_await vellumo::common::async::sleep_until(clock_, until_);
    auto symlink_metadata_awaitable = fs::WorkingFileCalls::symlink_metadata(std::move(path));
    co_return co_await std::move(symlink_metadata_awaitable);
  }

 private:
  const vellumo::common::ManualClock& clock_;
  vellumo::common::MonotonicTime until_;
};

TEST(FileStage, AtMostOneThousandAndOneStagingTasksAreHeldAtOnce) {
  Repo repo;
  std::vector<std::string> texts;
  for (int i = 0; i < 2500; ++i) {
    const std::string name = "held" + std::to_string(i) + ".txt";
    repo.write("many/" + name, "x");
    texts.push_back("many/" + name);
  }
  vellumo::common::ManualClock clock;
  const auto until = clock.monotonic_now() + std::chrono::hours(1);
  StageRequest request;
  request.paths = texts;
  request.options = stage_options_from_request(1, 1);
  request.clock = &clock;
  request.filesystem = fs::os_filesystem_source(repo.work, std::make_shared<HeldMetadata>(clock, until));
  std::size_t held = 0;
  std::thread advancer([&] {
    clock.wait_for_waiters(MAX_STAGING_TASKS_HELD + 1, std::chrono::seconds(60));
    // Let a spawner that does not wait run on for a while before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held = clock.waiting_count();
    clock.advance(std::chrono::hours(2));
  });
  Events events;
  auto staged = repo.in_call(events, stage_paths(repo.context, std::move(request)));
  advancer.join();
  ok(std::move(staged));
  EXPECT_EQ(held, MAX_STAGING_TASKS_HELD + 1);
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0].fileAddCount, 2500u);
}

TEST(FileStage, NoProgressIsReportedWhenStagingNeedsNoTime) {
  Repo repo;
  repo.write("quick.txt", "q");
  vellumo::common::ManualClock clock;
  StageRequest request;
  request.paths = {"quick.txt"};
  request.options = stage_options_from_request(1, 1);
  request.clock = &clock;
  Events events;
  ok(repo.in_call(events, stage_paths(repo.context, std::move(request))));
  EXPECT_TRUE(events.progress.empty());
  EXPECT_EQ(events.ends.size(), 1u);
}

// ---------------------------------------------------------------------------
// File info.

// With a remote in use, file information first asks it for the state's
// structure; a remote that cannot be reached only costs that attempt.
TEST(FileInfo, AnUnreachableRemoteOnlyCostsTheCachingOfTheStatesStructure) {
  Repo repo;
  repo.write("kept.txt", "kept");
  Events staging;
  ok(repo.stage_paths_in_call(staging, {""}));
  repo.commit_staged();
  auto down = std::make_shared<repository::RemoteConnectionCell>(
      repository::FailedState{error_set::transport_error_internal("remote is down")});
  std::shared_ptr<repository::RepositoryContext> online = repo.with_remote(down);
  storage::testing::TargetLogCapture logs{std::string(state::STATE_LOG_TARGET)};
  Events events;
  FileInfoRequest request;
  request.paths = {"kept.txt"};
  ok(repo.in_call(events, file_info(online, request)));
  ASSERT_NE(events.info("kept.txt"), nullptr);
  EXPECT_EQ(events.info("kept.txt")->size, 4u);
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("Caching the state's payloads from the remote failed: ", 0) == 0;
                          }),
            1);
  // Without a remote nothing is asked.
  storage::testing::TargetLogCapture quiet{std::string(state::STATE_LOG_TARGET)};
  Events local_events;
  ok(repo.in_call(local_events, file_info(repo.context, request)));
  for (const auto& l : quiet.lines()) EXPECT_EQ(l.find("Caching the state's payloads"), std::string::npos) << l;
}

TEST(FileInfo, ReportsChangedAddedDeletedAndAbsentPaths) {
  Repo repo;
  repo.write("changed.txt", "old");
  repo.write("gone.txt", "soon gone");
  repo.write("dir/x.bin", "12345");
  Events staging;
  ok(repo.stage_paths_in_call(staging, {""}));
  repo.commit_staged();
  repo.write("changed.txt", "new content");
  repo.write("added.txt", "fresh!");
  stdfs::remove(repo.work / "gone.txt");

  Events events;
  FileInfoRequest request;
  request.paths = {"changed.txt", "added.txt", "gone.txt", "never.txt", "dir"};
  ok(repo.in_call(events, file_info(repo.context, request)));
  EXPECT_EQ(events.infos.size(), 4u);
  EXPECT_EQ(events.info("never.txt"), nullptr);

  const InfoSeen* changed = events.info("changed.txt");
  ASSERT_NE(changed, nullptr);
  EXPECT_TRUE(changed->is_file);
  EXPECT_FALSE(changed->is_dir);
  EXPECT_TRUE(changed->modified);
  EXPECT_EQ(changed->size, 3u);
  EXPECT_EQ(changed->local_size, 11u);
  EXPECT_NE(changed->local_hash, changed->hash);
  EXPECT_NE(changed->local_hash, base::Hash{});

  const InfoSeen* added = events.info("added.txt");
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(added->added);
  EXPECT_TRUE(added->is_file);
  EXPECT_EQ(added->local_size, 6u);  // also with `local` off
  EXPECT_EQ(added->hash, base::Hash{});

  const InfoSeen* gone = events.info("gone.txt");
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->deleted);
  EXPECT_EQ(gone->size, 9u);
  EXPECT_EQ(gone->local_size, 0u);

  const InfoSeen* dir = events.info("dir");
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(dir->is_dir);
  EXPECT_FALSE(dir->deleted);
}

// Pseudo-random bytes (content-defined cuts need content that varies).
std::string varied_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Small files are one payload, larger ones fragments over content-defined
// chunks; whatever the size, an unchanged file reports the node's hash and a
// changed one the hash committing it stores.
TEST(FileInfo, AnUnchangedFileReportsTheNodesHashAndTheHashOfAChangeMatchesItsStoredForm) {
  struct Row {
    std::size_t size;
    std::size_t changed_size;
  };
  for (const Row row : {Row{10, 19}, Row{base::FRAGMENT_SIZE_THRESHOLD, base::FRAGMENT_SIZE_THRESHOLD + 1},
                        Row{1'500'000, 1'500'000}, Row{3'000'000, 2'000'000}, Row{9'000'000, 9'500'000}}) {
    Repo repo;
    repo.write("a.bin", varied_bytes(row.size, 1));
    Events staging;
    ok(repo.stage_paths_in_call(staging, {""}));
    repo.commit_staged();
    Events events;
    FileInfoRequest request;
    request.paths = {"a.bin"};
    ok(repo.in_call(events, file_info(repo.context, request)));
    ASSERT_EQ(events.infos.size(), 1u) << row.size;
    EXPECT_FALSE(events.infos[0].modified) << row.size;
    EXPECT_EQ(events.infos[0].local_hash, events.infos[0].hash) << row.size;

    // The hash reported for a changed file is the one committing it stores.
    repo.write("a.bin", varied_bytes(row.changed_size, 2));
    Events changed;
    ok(repo.in_call(changed, file_info(repo.context, request)));
    Events restage;
    ok(repo.stage_paths_in_call(restage, {"a.bin"}));
    const base::Hash second = repo.commit_staged();
    ASSERT_EQ(changed.infos.size(), 1u) << row.size;
    EXPECT_TRUE(changed.infos[0].modified) << row.size;
    EXPECT_EQ(changed.infos[0].local_hash, repo.node_at(repo.state_at(second), "a.bin").address.hash) << row.size;
  }
}

TEST(FileInfo, SkippingTheComparisonStillGivesTheStoredAddressWithoutHashingTheWorkingFile) {
  // Both ways of hashing a working file: whole, and in fragments.
  for (const std::size_t size : {std::size_t{64}, std::size_t{3'000'000}}) {
    Repo repo;
    repo.write("a.bin", varied_bytes(size, 1));
    repo.write("gone.bin", "soon gone");
    Events staging;
    ok(repo.stage_paths_in_call(staging, {""}));
    const base::Hash first = repo.commit_staged();
    const base::Hash stored = repo.node_at(repo.state_at(first), "a.bin").address.hash;
    repo.write("a.bin", varied_bytes(size + 7, 2));
    stdfs::remove(repo.work / "gone.bin");

    FileInfoRequest request;
    request.paths = {"a.bin", "gone.bin"};
    Events compared;
    ok(repo.in_call(compared, file_info(repo.context, request)));
    request.skip_compare = true;
    Events skipped;
    ok(repo.in_call(skipped, file_info(repo.context, request)));

    const InfoSeen* with = compared.info("a.bin");
    const InfoSeen* without = skipped.info("a.bin");
    ASSERT_NE(with, nullptr) << size;
    ASSERT_NE(without, nullptr) << size;
    EXPECT_TRUE(with->modified) << size;
    EXPECT_NE(with->local_hash, base::Hash{}) << size;
    EXPECT_EQ(without->hash, stored) << size;
    EXPECT_FALSE(without->modified) << size;
    EXPECT_EQ(without->local_hash, base::Hash{}) << size;
    EXPECT_EQ(without->size, size) << size;
    EXPECT_EQ(without->local_size, size + 7) << size;
    const InfoSeen* gone = skipped.info("gone.bin");
    ASSERT_NE(gone, nullptr) << size;
    EXPECT_TRUE(gone->deleted) << size;
  }
}

TEST(FileInfo, SizesOfAFolderLeaveOutTheRepositoryFolderAndLinksAndWalkDeepChains) {
  Repo repo;
  repo.write("top/a.bin", std::string(100, 'a'));
  repo.write("top/sub/b.bin", std::string(20, 'b'));
  stdfs::create_directory_symlink("..", repo.work / "top" / "sub" / "loop");
  stdfs::create_symlink(repo.work / "top" / "a.bin", repo.work / "top" / "alias");
  stdfs::path folder = repo.work / "top" / "chain";
  stdfs::create_directories(folder);
  for (int i = 0; i < 1000; ++i) {
    folder /= "c";
    stdfs::create_directory(folder);
  }
  storage::testing::write_bytes(folder / "d.bin", std::string(7, 'd'));
  Events staging;
  ok(repo.stage_paths_in_call(staging, {""}));
  ASSERT_EQ(staging.ends.size(), 1u);
  EXPECT_EQ(staging.ends[0].fileAddCount, 3u);
  repo.commit_staged();

  Events events;
  FileInfoRequest request;
  request.paths = {"top", ""};
  request.local = true;
  request.filtered = true;
  ok(repo.in_call(events, file_info(repo.context, request)));
  const InfoSeen* top = events.info("top");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->local_size, 127u);
  EXPECT_EQ(top->filter_size, 127u);
  const InfoSeen* root = events.info("");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->local_size, 127u);  // the root's .kestrine folder does not count
  EXPECT_EQ(root->filter_size, 127u);
}

// A folder chain longer than a path the kernel takes, made and removed one
// level at a time below the process's working directory (whatever the test's
// assertions did, so the temporary folder can be removed afterwards).
struct DeepChain {
  std::string root;
  int depth = 0;
  DeepChain(std::string folder, int levels) : root(std::move(folder)) {
    if (::mkdir(root.c_str(), 0755) != 0 || ::chdir(root.c_str()) != 0) return;
    for (; depth < levels; ++depth) {
      if (::mkdir("c", 0755) != 0 || ::chdir("c") != 0) break;
    }
    if (::chdir("/") != 0) return;
  }
  ~DeepChain() {
    if (::chdir(root.c_str()) != 0) return;
    int down = 0;
    while (::chdir("c") == 0) ++down;
    for (; down > 0; --down) {
      if (::chdir("..") != 0) break;
      ::rmdir("c");
    }
    if (::chdir("/") != 0) return;
  }
};

TEST(FileSizes, AChainDeeperThanAPathCanBeFailsCleanly) {
  Repo repo;
  DeepChain chain((repo.work / "long").string(), 10000);
  ASSERT_EQ(chain.depth, 10000);
  auto provider = fs::FilesystemProvider::make_os(repo.work);
  auto sized = run_coro(local_size(repo.context, provider, P("long")));
  EXPECT_FALSE(sized.has_value());
  // Staging the root over the same chain ends with an error too, nothing stored.
  Events events;
  auto staged = repo.stage_paths_in_call(events, {""});
  EXPECT_FALSE(staged.has_value());
  EXPECT_FALSE(repo.staged_anchor().has_value());
}

// ---------------------------------------------------------------------------
// File write.

struct Committed {
  Repo repo;
  base::Hash revision;
  std::string revision_text;
  Committed() {
    repo.write("model.blend", "model bytes");
    repo.write("empty.txt", "");
    repo.write("run.sh", "#!/bin/sh\n");
    ::chmod((repo.work / "run.sh").c_str(), 0744);
    Events staging;
    ok(repo.stage_paths_in_call(staging, {""}));
    revision = repo.commit_staged();
    revision_text = base::fmt_hash(revision);
  }
  FileWriteRequest request(std::string path, stdfs::path output) {
    FileWriteRequest r;
    r.path = std::move(path);
    r.revision = revision_text;
    r.output = output.string();
    return r;
  }
};

TEST(FileWrite, WritesARevisionsFileAndRefusesAnExistingOneWithoutForce) {
  Committed c;
  c.repo.write("model.blend", "edited since");
  const stdfs::path out = c.repo.outside.path() / "model-r1.blend";
  Events events;
  ok(c.repo.write_out(events, c.request("model.blend", out)));
  EXPECT_EQ(storage::testing::read_bytes(out), "model bytes");
  EXPECT_EQ(events.written, std::vector<std::string>{out.string()});

  auto refused = c.repo.write_out(events, c.request("model.blend", out));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().holds<error_set::InvalidPath>());

  storage::testing::write_bytes(out, "older");
  ok(c.repo.write_out(events, c.request("model.blend", out), Settings{.force = true}));
  EXPECT_EQ(storage::testing::read_bytes(out), "model bytes");

  // A relative output is the caller's, relative to its working directory
  // (the working tree here); the event names the absolute path.
  Events relative;
  ok(c.repo.write_out(relative, c.request("model.blend", "../beside.blend")));
  const stdfs::path beside = c.repo.work.parent_path() / "beside.blend";
  EXPECT_EQ(storage::testing::read_bytes(beside), "model bytes");
  EXPECT_EQ(relative.written, std::vector<std::string>{beside.string()});
}

TEST(FileWrite, AnEmptyFileIsWrittenThroughTheTemporaryNameAndExecuteBitsFollowReadBits) {
  Committed c;
  const stdfs::path empty = c.repo.outside.path() / "empty.txt";
  storage::testing::write_bytes(empty, "to be emptied");
  Events events;
  ok(c.repo.write_out(events, c.request("empty.txt", empty), Settings{.force = true}));
  EXPECT_EQ(stdfs::file_size(empty), 0u);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(storage::temporary_path_for(empty))));

  const stdfs::path script = c.repo.outside.path() / "run.sh";
  ok(c.repo.write_out(events, c.request("run.sh", script)));
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  const mode_t read_bits = st.st_mode & 0444;
  EXPECT_EQ((st.st_mode & 0111), read_bits >> 2);
  EXPECT_NE(st.st_mode & 0100, 0u);
}

TEST(FileWrite, OutputsThatAreNotPlainFilesAreRefusedOrReplacedNeverWrittenThrough) {
  Committed c;
  const stdfs::path dir = c.repo.outside.path();
  const stdfs::path victim = dir / "victim.txt";
  storage::testing::write_bytes(victim, "must stay");
  const stdfs::path link = dir / "link.blend";
  stdfs::create_symlink(victim, link);
  const stdfs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const stdfs::path folder = dir / "folder";
  stdfs::create_directories(folder);

  const struct {
    stdfs::path output;
    bool force;
    bool succeeds;
  } cases[] = {
      {link, false, false}, {fifo, false, false}, {fifo, true, false}, {folder, false, false}, {folder, true, false},
      {link, true, true},
  };
  for (const auto& row : cases) {
    Events events;
    auto written = c.repo.write_out(events, c.request("model.blend", row.output), Settings{.force = row.force});
    EXPECT_EQ(written.has_value(), row.succeeds) << row.output << " force " << row.force;
    if (!written) {
      EXPECT_TRUE(written.error().holds<error_set::InvalidPath>()) << written.error().debug();
    }
    EXPECT_EQ(storage::testing::read_bytes(victim), "must stay") << row.output;
  }
  // The link was replaced by a file of its own.
  EXPECT_FALSE(stdfs::is_symlink(link));
  EXPECT_EQ(storage::testing::read_bytes(link), "model bytes");
  EXPECT_TRUE(stdfs::is_directory(folder));
  EXPECT_EQ(stdfs::status(fifo).type(), stdfs::file_type::fifo);
}

// No write reaches the repository's own folder, named as it is, in another
// letter case or through a link to it; the repository keeps its id.
TEST(FileWrite, TheRepositorysOwnFolderIsNeverADestination) {
  Committed c;
  const stdfs::path dot = c.repo.work / ".kestrine";
  const std::string id_before = storage::testing::read_bytes(dot / "id");
  const stdfs::path way_in = c.repo.outside.path() / "way-in";
  stdfs::create_directory_symlink(dot, way_in);
  for (const stdfs::path& output : {dot / "id", c.repo.work / ".Kestrine" / "id", way_in / "id", dot / "new-file"}) {
    Events events;
    FileWriteRequest request = c.request("model.blend", output);
    request.write_access = true;  // a holder of the token, as a write inside the working tree is
    auto written = c.repo.write_out(events, request, Settings{.force = true});
    ASSERT_FALSE(written.has_value()) << output;
    EXPECT_TRUE(written.error().holds<error_set::InvalidPath>()) << output << " " << written.error().debug();
  }
  EXPECT_EQ(storage::testing::read_bytes(dot / "id"), id_before);
  EXPECT_FALSE(stdfs::exists(dot / "new-file"));
}

// What stands at the temporary name is nobody's write here: the link is
// neither followed nor removed, and the write goes through a free name beside it.
TEST(FileWrite, ALinkAtTheTemporaryNameIsNeitherFollowedNorRemoved) {
  Committed c;
  const stdfs::path victim = c.repo.outside.path() / "victim.txt";
  storage::testing::write_bytes(victim, "must stay");
  const stdfs::path out = c.repo.outside.path() / "out.txt";
  const stdfs::path temporary = storage::temporary_path_for(out);
  stdfs::create_symlink(victim, temporary);
  Events events;
  ok(c.repo.write_out(events, c.request("empty.txt", out)));
  EXPECT_EQ(storage::testing::read_bytes(out), "");
  ok(c.repo.write_out(events, c.request("model.blend", out), Settings{.force = true}));
  EXPECT_EQ(storage::testing::read_bytes(out), "model bytes");
  EXPECT_EQ(storage::testing::read_bytes(victim), "must stay");
  EXPECT_EQ(stdfs::read_symlink(temporary), victim);
}

TEST(FileWrite, AFailedWriteLeavesTheOldFileWhole) {
  Committed c;
  const stdfs::path out = c.repo.outside.path() / "keep.txt";
  storage::testing::write_bytes(out, "old contents");
  FileWriteRequest request;
  request.address = base::fmt_hash(base::Hash{{1, 2, 3}}) + "-" + std::string(32, '0');
  request.output = out.string();
  Events events;
  auto written = c.repo.write_out(events, request, Settings{.force = true});
  EXPECT_FALSE(written.has_value());
  EXPECT_EQ(storage::testing::read_bytes(out), "old contents");
  EXPECT_TRUE(events.written.empty());
}

TEST(FileWrite, RefusalsTable) {
  Committed c;
  const struct {
    std::string name;
    FileWriteRequest request;
    std::string kind;
  } cases[] = {
      {"inside the working tree", c.request("model.blend", c.repo.work / "copy.blend"), "WriteRequired"},
      {"a folder path", c.request("", c.repo.outside.path() / "x"), "FileNotFound"},
      {"not in the revision", c.request("nope.txt", c.repo.outside.path() / "y"), "FileNotFound"},
      {"an unknown revision", [&] {
         auto r = c.request("model.blend", c.repo.outside.path() / "z");
         r.revision = "HEAD~9";
         return r;
       }(),
       "RevisionNotFound"},
      {"a bad address", [&] {
         FileWriteRequest r;
         r.address = "abc123";
         r.output = (c.repo.outside.path() / "w").string();
         return r;
       }(),
       "InvalidAddress"},
  };
  for (const auto& row : cases) {
    Events events;
    auto written = c.repo.write_out(events, row.request);
    ASSERT_FALSE(written.has_value()) << row.name;
    EXPECT_EQ(written.error().kind_name(), row.kind) << row.name << ": " << written.error().debug();
  }
  EXPECT_FALSE(stdfs::exists(c.repo.work / "copy.blend"));
}

// ---------------------------------------------------------------------------
// Obliterate.

TEST(FileObliterate, ByAddressRemovesThePayloadOfflineAndCountsIt) {
  Committed c;
  auto state = c.repo.state_at(c.revision);
  const base::Address address = c.repo.node_at(state, "model.blend").address;
  Events events;
  ok(c.repo.in_call(events, file_obliterate(c.repo.context, base::fmt_address(address), "ignored.txt")));
  ASSERT_EQ(events.obliterated.size(), 1u);
  EXPECT_EQ(events.obliterated[0].address, address);
  EXPECT_GE(events.obliterated[0].numPayloads + events.obliterated[0].numFragments, 1u);
  auto read = run_coro(immutable::read_immutable(c.repo.context->revision_store(), {},
                                                 c.repo.context->make_read_options(), address));
  EXPECT_FALSE(read.has_value());
  EXPECT_TRUE(c.repo.exists("model.blend"));  // the working copy is not touched

  auto bad = c.repo.in_call(events, file_obliterate(c.repo.context, "not-an-address", ""));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().holds<error_set::InvalidAddress>());
}

TEST(FileObliterate, ByPathDeletesTheFileAndStagesItsDeletionOverTheCurrentState) {
  Committed c;
  const base::Address address = c.repo.node_at(c.repo.state_at(c.revision), "model.blend").address;
  Events events;
  ok(c.repo.in_call(events, file_obliterate(c.repo.context, "", "model.blend")));
  EXPECT_FALSE(c.repo.exists("model.blend"));
  ASSERT_EQ(events.obliterated.size(), 1u);
  auto staged = c.repo.staged_anchor();
  ASSERT_TRUE(staged.has_value());
  auto state = c.repo.state_at(*staged);
  EXPECT_EQ(state->header().parent, c.revision);
  const node::Node deleted = c.repo.node_at(state, "model.blend");
  EXPECT_EQ(deleted.flags & node::flags::StagedDelete, node::flags::StagedDelete);
  EXPECT_EQ(c.repo.node_at(state, "run.sh").flags & node::flags::Staged, 0);
  auto read = run_coro(immutable::read_immutable(c.repo.context->revision_store(), {},
                                                 c.repo.context->make_read_options(), address));
  EXPECT_FALSE(read.has_value());
}

TEST(FileObliterate, ByPathKeepsWorkAlreadyStaged) {
  Committed c;
  c.repo.write("new.txt", "staged work");
  Events staging;
  ok(c.repo.stage_paths_in_call(staging, {"new.txt"}));
  Events events;
  ok(c.repo.in_call(events, file_obliterate(c.repo.context, "", "run.sh")));
  auto state = c.repo.state_at(*c.repo.staged_anchor());
  EXPECT_EQ(c.repo.node_at(state, "new.txt").flags & node::flags::StagedAdd, node::flags::StagedAdd);
  EXPECT_EQ(c.repo.node_at(state, "run.sh").flags & node::flags::StagedDelete, node::flags::StagedDelete);
}

TEST(FileObliterate, ByPathRefusesFoldersAndMissingPathsWithoutObliterating) {
  Committed c;
  c.repo.write("sub/f.txt", "f");
  Events staging;
  ok(c.repo.stage_paths_in_call(staging, {"sub"}));
  const struct {
    std::string path;
    std::string kind;
  } cases[] = {{"sub", "InvalidPath"}, {"never.txt", "FileNotFound"}, {"", "FileNotFound"}};
  for (const auto& row : cases) {
    Events events;
    auto result = c.repo.in_call(events, file_obliterate(c.repo.context, "", row.path));
    ASSERT_FALSE(result.has_value()) << row.path;
    EXPECT_EQ(result.error().kind_name(), row.kind) << row.path;
    EXPECT_TRUE(events.obliterated.empty());
  }
}

TEST(FileObliterate, AnUnreadableStagedAnchorFailsAndObliteratesNothing) {
  Committed c;
  const base::Address address = c.repo.node_at(c.repo.state_at(c.revision), "model.blend").address;
  // The staged anchor's file stands there but cannot be read as one.
  stdfs::create_directories(*c.repo.context->dot_kestrine_folder() / "staged" / "x");
  Events events;
  auto result = c.repo.in_call(events, file_obliterate(c.repo.context, "", "model.blend"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(events.obliterated.empty());
  EXPECT_TRUE(c.repo.exists("model.blend"));
  EXPECT_EQ(c.repo.stored_text(address), "model bytes");
  stdfs::remove_all(*c.repo.context->dot_kestrine_folder() / "staged");
  EXPECT_FALSE(c.repo.staged_anchor().has_value());
}

}  // namespace
}  // namespace kestrine::revision::file_ops
