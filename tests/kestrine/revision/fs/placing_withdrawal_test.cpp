// A placing noted in the operation's record whose rename then fails: every
// way a working file is placed (written whole in one job or step by step,
// large, patched, empty, made empty, copied, merged as text) withdraws its
// note, so that the record names placed only what may stand placed; where the
// file made could not even go back from its placing name to its temporary
// one, the note stays, the failure names the path, and the next operation
// (a take-back here) finds the file there by that note and removes it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/merge/text_merge.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/payload_file.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/fs/faulty_calls.h"
#include "tests/kestrine/revision/fs/placed_contents.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
namespace faults = io::faults;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::content_of;
using testing::text_version;

using Tree = std::map<std::string, std::string>;

Tree tree_of(const stdfs::path& root) {
  Tree out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    out[it->path().lexically_relative(root).generic_string()] =
        it->is_directory() ? "folder" : "file:" + std::to_string(stdfs::file_size(it->path()));
  }
  return out;
}

std::string shown(const Tree& tree) {
  std::string out;
  for (const auto& [name, text] : tree) out += name + "=" + text + " ";
  return out.empty() ? "(empty)" : out;
}

constexpr std::size_t LARGE = PATCH_MIN_SIZE + (64 << 10);

struct Bench {
  TempFolder temp;
  stdfs::path root = temp.path() / "work";
  std::shared_ptr<revision::testing::FolderRepository> repo =
      revision::testing::FolderRepository::open(temp.path() / "repo");
  std::shared_ptr<repository::RepositoryContext> context = repo->root_context(base::AddressContext{});
  Bench() { stdfs::create_directories(root); }

  node::Node stored(const std::string& content) const {
    node::Node node;
    node.flags = node::flags::File;
    node.size = content.size();
    if (!content.empty()) {
      auto address = run_coro(immutable::write_immutable_content(
          context->revision_store(), context->make_write_options(), io::SharedBytes::copy_of(content), context->id()));
      EXPECT_TRUE(address) << address.error().debug();
      if (address) node.address = *address;
    }
    return node;
  }
};

// One way of placing the file `x`: what it needs standing first, and the write.
struct Placing {
  std::string name;
  bool needs_old = false;  // works over a file standing at `x` only
  std::function<void(Bench&)> prepare;
  std::function<std::string(Bench&, const std::shared_ptr<WriteRecord>&)> place;  // the failure, empty where none
};

std::string failure_of(const FsResult<FileInfo>& done) { return done ? std::string() : done.error().debug(); }
std::string failure_of(const FsResult<void>& done) { return done ? std::string() : done.error().debug(); }

std::vector<Placing> placings() {
  const auto written = [](std::size_t size, bool seam, bool patched) {
    return [size, seam, patched](Bench& bench, const std::shared_ptr<WriteRecord>& record) {
      auto provider = seam ? FilesystemProvider::make_os(bench.root, std::make_shared<testing::FaultyCalls>())
                           : FilesystemProvider::make_os(bench.root);
      provider->set_write_record(record);
      std::optional<base::Address> on_disk;
      std::string content = content_of(size, 'n');
      if (patched) {
        std::string old = content;
        for (std::size_t i = 200000; i < 264000; ++i) old[i] = 'o';
        on_disk = bench.stored(old).address;
      }
      return failure_of(
          run_coro(provider->write_node_file(paths::path_from_str("x"), bench.stored(content), *bench.context, on_disk)));
    };
  };
  const auto old_large = [](Bench& bench) {
    std::string old = content_of(LARGE, 'n');
    for (std::size_t i = 200000; i < 264000; ++i) old[i] = 'o';
    write_bytes(bench.root / "x", old);
  };
  return {
      {"a small file, one job", false, {}, written(40, false, false)},
      {"a small file, step by step", false, {}, written(40, true, false)},
      {"a large file", false, {}, written(LARGE, false, false)},
      {"a large file, patched", true, old_large, written(LARGE, false, true)},
      {"an empty file written", false, {}, written(0, false, false)},
      {"an empty file made",
       false,
       {},
       [](Bench& bench, const std::shared_ptr<WriteRecord>& record) {
         auto provider = FilesystemProvider::make_os(bench.root);
         provider->set_write_record(record);
         return failure_of(run_coro(provider->create_empty_file(paths::path_from_str("x"))));
       }},
      {"a copy",
       false,
       [](Bench& bench) { write_bytes(bench.root / "src", "the copy's source\n"); },
       [](Bench& bench, const std::shared_ptr<WriteRecord>& record) {
         auto provider = FilesystemProvider::make_os(bench.root);
         provider->set_write_record(record);
         return failure_of(run_coro(provider->copy_file(paths::path_from_str("src"), paths::path_from_str("x"))));
       }},
      {"a merged text",
       true,
       [](Bench& bench) {
         write_bytes(bench.root / "x", text_version(true, false));
         write_bytes(bench.root / "x~base", text_version(false, false));
         write_bytes(bench.root / "x~mine", text_version(true, false));
         write_bytes(bench.root / "x~theirs", text_version(false, true));
       },
       [](Bench& bench, const std::shared_ptr<WriteRecord>& record) {
         merge::TextMergeRequest merging;
         merging.root = bench.root;
         merging.base = "x~base";
         merging.mine = "x~mine";
         merging.theirs = "x~theirs";
         merging.output = "x";
         merging.write_output = true;
         merging.write_record = record;
         auto merged = run_coro(merge::merge_text_files(std::move(merging)));
         return merged ? std::string() : merged.error().debug();
       }},
  };
}

// Where the write fails: its nth rename (a plain one, or the first of the
// two a placing takes), the second of the two (Place), or the second with
// the file made then refused its way back to the temporary name.
enum class Failure { Rename, Place, PlaceNotBack };
const char* failure_name(Failure failure) {
  switch (failure) {
    case Failure::Rename: return "rename";
    case Failure::Place: return "place";
    case Failure::PlaceNotBack: return "place, not put back";
  }
  return "?";
}

struct RowRun {
  std::optional<std::uint64_t> x_inode;  // of the file at `x` once the write answered
  std::string failure;
  Tree tree;
  std::vector<RecordedWrite> placed;  // the Placed notes of `x` the record holds, withdrawals left out
  bool taken_back = false;
  std::string take_back_error;
  Tree after_take_back;
};

RowRun run_row(const Placing& placing, bool old_first, Failure failure, std::uint64_t n, Tree* before,
            std::uint64_t* renames, std::uint64_t* places) {
  Bench bench;
  if (placing.prepare) placing.prepare(bench);
  if (old_first && !placing.needs_old) write_bytes(bench.root / "x", "the file as it was\n");
  if (before) *before = tree_of(bench.root);
  const stdfs::path record_file = bench.temp.path() / "record";
  auto record = WriteRecord::begin_blocking(record_file, WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
  EXPECT_TRUE(record) << record.error().to_string();
  if (!record) return {};
  if (n == 0) {
    faults::on_step(faults::FileStep::Rename, [](std::uint64_t) {});
    faults::on_step(faults::FileStep::Place, [](std::uint64_t) {});
  } else if (failure == Failure::Rename) {
    faults::fail_nth(faults::FileStep::Rename, n);
  } else {
    faults::fail_nth(faults::FileStep::Place, n);
    if (failure == Failure::PlaceNotBack) {
      // The flagged rename right after the failed one is the way back.
      faults::on_step(faults::FileStep::Place, [n](std::uint64_t seen) {
        if (seen == n) faults::fail_nth(faults::FileStep::FlaggedRename, 1);
      });
    }
  }
  RowRun out;
  out.failure = placing.place(bench, *record);
  if (renames) *renames = faults::steps_seen(faults::FileStep::Rename);
  if (places) *places = faults::steps_seen(faults::FileStep::Place);
  faults::reset();
  record->reset();
  out.tree = tree_of(bench.root);
  struct stat st {};
  if (::lstat((bench.root / "x").c_str(), &st) == 0) out.x_inode = static_cast<std::uint64_t>(st.st_ino);
  auto loaded = load_write_record_blocking(record_file);
  EXPECT_TRUE(loaded && *loaded);
  if (!loaded || !*loaded) return out;
  for (const RecordedWrite& write : (*loaded)->writes) {
    if (write.step == WriteStep::Placed && write.path == "x") out.placed.push_back(write);
  }
  // The next operation over what the failed one left: its take-back, onto the empty revision.
  auto empty = state::RevisionState::new_empty(state::state_storage(*bench.context));
  ProviderHandle taking = FilesystemProvider::make_os(bench.root);
  auto taken = run_coro(take_back_recorded_writes(*bench.context, *taking, **loaded, empty));
  out.taken_back = taken.has_value();
  if (!taken) out.take_back_error = taken.error().debug();
  out.after_take_back = tree_of(bench.root);
  return out;
}

TEST(PlacingWithdrawal, EveryPlacingWhoseRenameFailsWithdrawsItsNoteUnlessItsFileStaysAtItsPlacingName) {
  std::string matrix;
  std::size_t rows = 0, wrong = 0, stranded_rows = 0;
  for (const Placing& placing : placings()) {
    for (const bool old_first : {false, true}) {
      if (placing.needs_old && !old_first) continue;
      const std::string kind = placing.name + (old_first ? " over a file" : " where nothing stood");
      SCOPED_TRACE(kind);
      Tree before;
      std::uint64_t renames = 0, places = 0;
      const RowRun through = run_row(placing, old_first, Failure::Rename, 0, &before, &renames, &places);
      EXPECT_TRUE(through.failure.empty()) << through.failure;
      EXPECT_GT(renames + places, 0u) << "the write renamed nothing";
      for (const Failure failure : {Failure::Rename, Failure::Place, Failure::PlaceNotBack}) {
        const std::uint64_t count = failure == Failure::Rename ? renames : places;
        for (std::uint64_t n = 1; n <= count; ++n) {
          const RowRun run = run_row(placing, old_first, failure, n, nullptr, nullptr, nullptr);
          // The oracle. What stands beyond what stood before is the file
          // made, at its placing name, only where it could not go back.
          std::vector<std::string> added;
          for (const auto& [name, text] : run.tree) {
            if (before.count(name) == 0) added.push_back(name);
          }
          const bool stranded = failure == Failure::PlaceNotBack;
          // A patch refused goes on to write the file whole: done, the whole
          // write's placing noted (and the patch's, where its file stays at
          // its placing name), and the file is the operation's to take back.
          const bool whole_after = run.failure.empty() && placing.needs_old && placing.name.find("patched") != std::string::npos;
          std::vector<RecordedWrite> unplaced = run.placed;
          Tree taken_back_to = before;
          if (whole_after) {
            const auto at_x = std::find_if(unplaced.begin(), unplaced.end(), [&](const RecordedWrite& write) {
              return run.x_inode && write.identity.inode == *run.x_inode;
            });
            if (at_x != unplaced.end()) unplaced.erase(at_x);
            added.erase(std::remove(added.begin(), added.end(), std::string("x")), added.end());
            taken_back_to.erase("x");
          }
          std::string why;
          if (run.failure.empty() && !whole_after) why = "the write answered done";
          if (whole_after && unplaced.size() + 1 != run.placed.size()) why = "the file written whole is not noted";
          if (!stranded && !whole_after && run.tree != before) why = "the tree changed: " + shown(run.tree);
          if (!stranded && !unplaced.empty()) why = "a placing that did not run is still noted";
          if (stranded) {
            const bool one_placed = unplaced.size() == 1;
            const stdfs::path temporary = storage::temporary_path_for(stdfs::path("x"));
            const std::string placing_name =
                one_placed ? io::psync::placing_path_of(temporary, {unplaced[0].identity.device,
                                                                     unplaced[0].identity.inode})
                                 .generic_string()
                           : std::string();
            if (!one_placed) why = "the placing of the file left at its placing name is not noted";
            else if (added != std::vector<std::string>{placing_name}) why = "not left at its placing name alone";
            else if (!whole_after && run.failure.find("/work/x ") == std::string::npos &&
                     run.failure.find("/work/x:") == std::string::npos)
              why = "the failure does not name the path";
            else if (!whole_after && run.failure.find("its placing stays noted") == std::string::npos)
              why = "the failure does not tell the placing stays noted";
          }
          if (!run.taken_back) why = "the take-back failed: " + run.take_back_error;
          else if (run.after_take_back != taken_back_to) why = "the take-back left " + shown(run.after_take_back);
          const bool sound = why.empty();
          ++rows;
          stranded_rows += stranded ? 1 : 0;
          wrong += sound ? 0 : 1;
          EXPECT_TRUE(sound) << failure_name(failure) << ":" << n << ": " << why << " | answer: " << run.failure;
          matrix += "  " + kind + ", " + failure_name(failure) + ":" + std::to_string(n) + " -> " +
                    (run.failure.empty() ? "done" : "failed") + ", " + std::to_string(run.placed.size()) +
                    " placing noted, " + std::to_string(added.size()) + " left; take-back " +
                    (run.taken_back ? "done" : "failed") + (sound ? "" : " WRONG: " + why) + "\n";
        }
      }
    }
  }
  std::printf("placing kind × what stood × failed step -> answer, placings noted, entries left, take-back (%zu "
              "rows, %zu left at a placing name, %zu wrong)\n%s",
              rows, stranded_rows, wrong, matrix.c_str());
  EXPECT_GT(stranded_rows, 0u);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kestrine::revision::fs
