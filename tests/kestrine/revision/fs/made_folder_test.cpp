// The folders an operation makes, in its record of writes: noted as about to
// be made, then each folder made with its identity; taking the operation back
// removes a folder only while it is empty and still the folder made, whatever
// the user did to the tree since.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrine/base/little_endian.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

// A note of a making as the record held it before folders were known by
// their identity: the step, zero flags and mode, four zero numbers, the path
// and an empty source.
std::vector<std::uint8_t> old_making_entry(const std::string& path) {
  std::vector<std::uint8_t> body = {static_cast<std::uint8_t>(WriteStep::MadeFolder), 0, 0, 0};
  body.insert(body.end(), 32, 0);
  base::put_u32(body, static_cast<std::uint32_t>(path.size()));
  body.insert(body.end(), path.begin(), path.end());
  base::put_u32(body, 0);
  return body;
}

TEST(MadeFolder, ItsNotesReadBackAndAnOlderRecordsNoteStaysAMaking) {
  const RecordedWrite making{WriteStep::MadeFolder, "x", "", {}};
  const RecordedWrite made{WriteStep::MadeFolder, "x/a", "x", {7, 42, 0, 0, std::nullopt}};
  const RecordedWrite made_on_device_zero{WriteStep::MadeFolder, "y", "y", {0, 43, 0, 0, std::nullopt}};
  std::vector<std::uint8_t> bytes = encode_write_record_header({MERGE_WRITES, {}, {}});
  for (const RecordedWrite& write : {making, made, made_on_device_zero}) {
    const std::vector<std::uint8_t> entry = encode_recorded_write(write);
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  // The note of a making is byte for byte the one older records hold.
  const std::vector<std::uint8_t> entry = encode_recorded_write(making);
  const std::vector<std::uint8_t> old = old_making_entry("x");
  ASSERT_EQ(entry.size(), 4 + old.size() + 8);
  EXPECT_TRUE(std::equal(old.begin(), old.end(), entry.begin() + 4));
  auto read = parse_write_record(bytes);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->writes.size(), 3u);
  EXPECT_FALSE(names_folder_made(read->writes[0]));
  EXPECT_EQ(read->writes[0].path, "x");
  EXPECT_TRUE(names_folder_made(read->writes[1]));
  EXPECT_EQ(read->writes[1].path, "x/a");
  EXPECT_EQ(read->writes[1].source, "x");
  EXPECT_EQ(read->writes[1].identity.device, 7u);
  EXPECT_EQ(read->writes[1].identity.inode, 42u);
  EXPECT_TRUE(names_folder_made(read->writes[2]));
}

struct Standing {
  bool folder = false;
  friend bool operator==(const Standing&, const Standing&) = default;
};
using Tree = std::map<std::string, Standing>;

Tree tree_of(const stdfs::path& root) {
  Tree out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    out[it->path().lexically_relative(root).generic_string()] = Standing{it->is_directory() && !it->is_symlink()};
  }
  return out;
}

bool has_below(const Tree& tree, const std::string& path) {
  const auto from = tree.lower_bound(path + "/");
  return from != tree.end() && from->first.starts_with(path + "/");
}

// The oracle over the tree as the user left it, knowing which of the
// folders made are no longer the ones made (`remade`: removed, maybe made
// again): the notes newest first, a folder noted with its identity goes
// where it still is the one made and nothing is left below it, and anything
// else standing at a noted name is kept; a making noted with nothing of what
// it made goes by the older rule, every empty folder at and below its name.
std::pair<Tree, std::size_t> model(Tree tree, const std::vector<RecordedWrite>& writes,
                                   const std::set<std::string>& remade) {
  std::size_t kept = 0;
  std::set<std::string> known;
  for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
    if (names_folder_made(*it)) {
      known.insert(it->source);
      const auto at = tree.find(it->path);
      if (at == tree.end()) continue;
      const bool ours = at->second.folder && remade.count(it->path) == 0;
      if (ours && !has_below(tree, it->path)) {
        tree.erase(at);
      } else {
        ++kept;
      }
      continue;
    }
    if (known.erase(it->path) != 0) continue;
    std::vector<std::string> below;
    for (const auto& [path, standing] : tree) {
      if ((path == it->path || path.starts_with(it->path + "/")) && standing.folder) below.push_back(path);
    }
    for (auto folder = below.rbegin(); folder != below.rend(); ++folder) {
      if (!has_below(tree, *folder)) tree.erase(*folder);
    }
  }
  return {tree, kept};
}

std::string shown(const Tree& tree) {
  std::string out;
  for (const auto& [path, standing] : tree) out += path + (standing.folder ? "/ " : " ");
  return out.empty() ? "(empty)" : out;
}

// A making of x/a (x missing) through the provider with a record of writes,
// then each thing a user may do to the tree since, then a take-back of the
// record as the making noted it, and of the record cut before the folders'
// identities (a stop between the making and their note; an older record).
TEST(MadeFolder, ATakeBackRemovesOnlyTheFoldersItsOperationMade) {
  struct UserStep {
    std::string name;
    std::function<void(const stdfs::path&)> run;
    std::set<std::string> remade;  // the folders made that this step removed (and maybe made again)
  };
  const auto own_x = [](const stdfs::path& w) {
    stdfs::remove_all(w / "x");
    ASSERT_EQ(::mkdir((w / "x").c_str(), 0700), 0);
  };
  const std::set<std::string> both = {"x", "x/a"};
  const std::vector<UserStep> steps = {
      {"nothing: the folders as made", [](const stdfs::path&) {}, {}},
      {"x made again by the user", own_x, both},
      {"x made again by the user, a file in it",
       [&](const stdfs::path& w) {
         own_x(w);
         write_bytes(w / "x/mine.txt", "the user's\n");
       },
       both},
      {"x/a made again by the user",
       [](const stdfs::path& w) {
         stdfs::remove(w / "x/a");
         stdfs::create_directory(w / "x/a");
       },
       {"x/a"}},
      {"a file of the user's in the x made", [](const stdfs::path& w) { write_bytes(w / "x/mine.txt", "mine\n"); }, {}},
      {"an empty folder of the user's in the x made",
       [](const stdfs::path& w) { stdfs::create_directory(w / "x/b"); }, {}},
      {"a file of the user's at x",
       [](const stdfs::path& w) {
         stdfs::remove_all(w / "x");
         write_bytes(w / "x", "a file\n");
       },
       both},
      {"nothing there", [](const stdfs::path& w) { stdfs::remove_all(w / "x"); }, both},
  };
  std::string matrix;
  for (const UserStep& step : steps) {
    for (const bool identities_noted : {true, false}) {
      SCOPED_TRACE(step.name + (identities_noted ? "" : ", the making only noted"));
      TempFolder temp;
      const stdfs::path root = temp.path() / "w";
      stdfs::create_directories(root);
      const stdfs::path record_file = temp.path() / "merge-writes";
      const WriteRecordHeader header{MERGE_WRITES, {}, {}};
      {
        ProviderHandle provider = FilesystemProvider::make_os(root);
        auto record = WriteRecord::begin_blocking(record_file, header, false);
        ASSERT_TRUE(record) << record.error().to_string();
        provider->set_write_record(*record);
        auto made = run_coro(provider->create_directories(paths::path_from_str("x/a")));
        ASSERT_TRUE(made);
      }
      auto loaded = load_write_record_blocking(record_file);
      ASSERT_TRUE(loaded && *loaded);
      LoadedWriteRecord record = **loaded;
      // Noted before the making, then each folder made with its identity.
      ASSERT_EQ(record.writes.size(), 3u);
      EXPECT_FALSE(names_folder_made(record.writes[0]));
      EXPECT_EQ(record.writes[0].path, "x");
      for (std::size_t i = 1; i < 3; ++i) {
        const RecordedWrite& write = record.writes[i];
        ASSERT_TRUE(names_folder_made(write));
        EXPECT_EQ(write.source, "x");
        struct stat st {};
        ASSERT_EQ(::lstat((root / write.path).c_str(), &st), 0) << write.path;
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino), write.identity.inode) << write.path;
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_dev), write.identity.device) << write.path;
      }
      if (!identities_noted) record.writes.resize(1);
      step.run(root);
      const Tree before = tree_of(root);
      const auto [want, want_kept] = model(before, record.writes, step.remade);
      auto repo = revision::testing::FolderRepository::open(temp.path() / "repo");
      auto context = repo->root_context(base::AddressContext{});
      auto empty = state::RevisionState::new_empty(state::state_storage(*context));
      ProviderHandle taking = FilesystemProvider::make_os(root);
      auto taken = run_coro(take_back_recorded_writes(*context, *taking, record, empty));
      ASSERT_TRUE(taken);
      const Tree got = tree_of(root);
      EXPECT_EQ(shown(got), shown(want));
      EXPECT_EQ(got, want);
      EXPECT_EQ(taken->kept, want_kept);
      char line[400];
      std::snprintf(line, sizeof line, "%-46s %-16s before: %-28s after: %-24s kept %zu%s\n", step.name.c_str(),
                    identities_noted ? "identities" : "making only", shown(before).c_str(), shown(got).c_str(),
                    taken->kept, got == want && taken->kept == want_kept ? "" : " (WRONG)");
      matrix += line;
    }
  }
  std::printf("the folders a take-back removes\n%s", matrix.c_str());
}

}  // namespace
}  // namespace kestrine::revision::fs
