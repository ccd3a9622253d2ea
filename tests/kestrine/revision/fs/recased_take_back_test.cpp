// Taking back an operation that renamed a folder in letter case only
// (`keep` to `Keep`) and wrote in it, while the user gives the folder yet
// other spellings: before the take-back, beside any number of the user's
// own folders spelled alike, and at each step of the take-back itself. The
// take-back answers done only where the tree is what it was before the
// operation (the folder back at `keep`, nothing of the operation's left);
// anywhere else it fails, naming the folder it did not reach.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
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
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/fs/record_take_back.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using io::faults::FileStep;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::take_back;
using testing::TakenBack;

using Tree = std::map<std::string, std::string>;

Tree tree_of(const stdfs::path& root) {
  Tree out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    out[name] = it->is_directory() ? "folder" : "file:" + read_bytes(it->path());
  }
  return out;
}

std::string shown(const Tree& tree) {
  std::string out;
  for (const auto& [name, text] : tree) out += name + (text == "folder" ? "/ " : " ");
  return out.empty() ? "(empty)" : out;
}

// Every spelling of `name` in letter case, in a fixed order.
std::vector<std::string> spellings_of(const std::string& name) {
  std::vector<std::string> out;
  for (std::uint32_t mask = 0; mask < (1u << name.size()); ++mask) {
    std::string spelled = name;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if ((mask >> i) & 1u) spelled[i] = static_cast<char>(spelled[i] - 'a' + 'A');
    }
    out.push_back(spelled);
  }
  return out;
}

struct Place {
  TempFolder temp;
  stdfs::path root = temp.path() / "work";
  stdfs::path outside = temp.path() / "outside";
  std::uint64_t folder_inode = 0;

  // This side's `keep/old.txt`; the operation renames `keep` to `Keep` and
  // writes `Keep/a.txt`, `Keep/sub/` and `Keep/sub/c.txt` in it.
  Place() {
    stdfs::create_directories(outside);
    write_bytes(root / "keep" / "old.txt", "this side's\n");
    auto record = WriteRecord::begin_blocking(outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
    EXPECT_TRUE(record) << record.error().to_string();
    if (!record) return;
    ProviderHandle provider = FilesystemProvider::make_os(root);
    provider->set_write_record(*record);
    const auto ran = [](const FsResult<void>& done, const char* what) {
      EXPECT_TRUE(done) << what << ": " << done.error().debug();
    };
    ran(run_coro(provider->rename_path(paths::path_from_str("keep"), paths::path_from_str("Keep"))), "the move");
    ran(run_coro(provider->create_empty_file(paths::path_from_str("Keep/a.txt"))), "a.txt");
    ran(run_coro(provider->create_directories(paths::path_from_str("Keep/sub"))), "sub");
    ran(run_coro(provider->create_empty_file(paths::path_from_str("Keep/sub/c.txt"))), "c.txt");
    struct stat st {};
    EXPECT_EQ(::lstat((root / "Keep").c_str(), &st), 0);
    folder_inode = static_cast<std::uint64_t>(st.st_ino);
  }

  // The spelling the operation's folder stands under now (by its inode); empty where none.
  std::string folder_now() const {
    for (const auto& entry : stdfs::directory_iterator(root)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_ino) == folder_inode) {
        return entry.path().filename().string();
      }
    }
    return {};
  }
};

// The oracle's tree once everything is taken back: this side's folder under
// `spelled` holding its file alone, and the user's folders as they were.
Tree taken_back_tree(const std::string& spelled, const std::vector<std::string>& users) {
  Tree out{{spelled, "folder"}, {spelled + "/old.txt", "file:this side's\n"}};
  for (const std::string& user : users) {
    out[user] = "folder";
    out[user + "/mine.txt"] = "file:the user's " + user + "\n";
  }
  return out;
}

// The folder re-spelled by the user before the take-back, beside 0..9 of
// the user's own folders spelled alike (1..10 spellings side by side, the
// operation's one at each position among them).
TEST(RecasedTakeBack, FindsTheFolderAmongAnyNumberOfSpellings) {
  std::vector<std::string> candidates;
  for (const std::string& spelled : spellings_of("keep")) {
    if (spelled != "keep" && spelled != "Keep") candidates.push_back(spelled);
  }
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (std::size_t count = 1; count <= 10; ++count) {
    for (std::size_t ours = 0; ours < count; ++ours) {
      Place place;
      std::vector<std::string> users;
      for (std::size_t i = 0; i < count; ++i) {
        if (i == ours) {
          stdfs::rename(place.root / "Keep", place.root / candidates[i]);
        } else {
          users.push_back(candidates[i]);
          write_bytes(place.root / candidates[i] / "mine.txt", "the user's " + candidates[i] + "\n");
        }
      }
      const TakenBack taken = take_back(place);
      const Tree after = tree_of(place.root);
      // The oracle: the folder is found whatever stands beside it, so the take-back is whole.
      const Tree want = taken_back_tree("keep", users);
      const bool sound = taken.ok && after == want;
      ++rows;
      wrong += sound ? 0 : 1;
      EXPECT_TRUE(sound) << count << " spellings, ours " << candidates[ours] << ": "
                         << (taken.ok ? "ok" : taken.error) << " | " << shown(after) << " | want " << shown(want);
      if (ours == 0 || !sound) {
        matrix += "  " + std::to_string(count) + " spellings, ours " + candidates[ours] + " -> " +
                  (taken.ok ? "ok" : "failed") + (sound ? "" : " WRONG: " + shown(after)) + "\n";
      }
    }
  }
  std::printf("spellings side by side, the operation's folder at each position (%zu rows, %zu wrong; first "
              "position shown)\n%s",
              rows, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

// The user re-spells the folder (to `kEep`) just before each step of each
// kind the take-back runs, with the folder as the operation left it or
// re-spelled (`KEEP`) before the take-back. The oracle: done only where the
// tree is the taken-back one, the folder under `keep` (or under `kEep` where
// the user's rename came once it was back at `keep`); otherwise a failure
// naming the folder, with this side's file and nothing of the operation's
// lost or added beyond what stands unreached.
TEST(RecasedTakeBack, ARecasingAtEachStepOfTheTakeBackIsNeverAnsweredDone) {
  const std::vector<std::pair<const char*, FileStep>> kinds = {
      {"write", FileStep::Write},         {"sync", FileStep::Sync},
      {"rename", FileStep::Rename},       {"remove", FileStep::Remove},
      {"set aside", FileStep::SetAside},  {"look", FileStep::Look},
      {"put back", FileStep::PutBack},    {"flagged rename", FileStep::FlaggedRename},
      {"place", FileStep::Place},         {"name list", FileStep::NameList},
      {"identity", FileStep::Identity},   {"list read", FileStep::ListRead},
  };
  std::string matrix;
  std::size_t rows = 0, wrong = 0, failed = 0;
  for (const bool respelled_before : {false, true}) {
    for (const auto& [kind_name, kind] : kinds) {
      // How many steps of the kind the take-back runs, counted on a take-back left alone.
      std::uint64_t steps = 0;
      {
        Place place;
        if (respelled_before) stdfs::rename(place.root / "Keep", place.root / "KEEP");
        io::faults::on_step(kind, [](std::uint64_t) {});
        const TakenBack taken = take_back(place);
        steps = io::faults::steps_seen(kind);
        io::faults::reset();
        EXPECT_TRUE(taken.ok) << taken.error;
        EXPECT_EQ(tree_of(place.root), taken_back_tree("keep", {}));
      }
      for (std::uint64_t n = 1; n <= steps; ++n) {
        Place place;
        if (respelled_before) stdfs::rename(place.root / "Keep", place.root / "KEEP");
        std::string renamed_from;
        io::faults::on_step(kind, [&](std::uint64_t seen) {
          if (seen != n || !renamed_from.empty()) return;
          renamed_from = place.folder_now();
          if (!renamed_from.empty()) stdfs::rename(place.root / renamed_from, place.root / "kEep");
        });
        const TakenBack taken = take_back(place);
        io::faults::reset();
        const Tree after = tree_of(place.root);
        // Where the rename found the folder back at `keep`, the take-back had
        // done its part: the user's spelling is the user's.
        const Tree whole = taken_back_tree(renamed_from == "keep" ? "kEep" : "keep", {});
        const bool is_whole = after == whole;
        // A failure names the folder: as one renamed in letter case, or in
        // the path of the write inside it that it could not take back.
        const bool names_it =
            !taken.ok && (taken.error.find("a folder renamed in letter case") != std::string::npos ||
                          taken.error.find(" at " + std::string(respelled_before ? "KEEP" : "Keep") + "/") !=
                              std::string::npos);
        const bool kept_this_sides = after.count(place.folder_now() + "/old.txt") != 0;
        const bool sound = kept_this_sides && (taken.ok ? is_whole : names_it && !is_whole);
        ++rows;
        failed += taken.ok ? 0 : 1;
        wrong += sound ? 0 : 1;
        const std::string row = std::string(respelled_before ? "KEEP before, " : "") + "renamed from " +
                                (renamed_from.empty() ? "(nowhere)" : renamed_from) + " before " + kind_name + ":" +
                                std::to_string(n);
        EXPECT_TRUE(sound) << row << ": " << (taken.ok ? "ok" : taken.error) << " | " << shown(after);
        matrix += "  " + row + " -> " + (taken.ok ? "done" : "failed, naming the folder") + " | " + shown(after) +
                  (sound ? "" : " WRONG") + "\n";
      }
    }
  }
  std::printf("a re-casing before each step of the take-back -> answer | tree after (%zu rows, %zu failed, %zu "
              "wrong)\n%s",
              rows, failed, wrong, matrix.c_str());
  EXPECT_GT(failed, 0u) << "no re-casing landed where the take-back had still to reach the folder";
  EXPECT_EQ(wrong, 0u);
}

// The operation's folder `Keep/sub` (made, holding its `c.txt`) re-spelled
// by the user to `SUB`, then nothing, an empty folder, or a folder holding
// the user's own `c.txt` made at its old spelling; and the moved folder
// `Keep` re-spelled to `KEEP` with the user's own `Keep/sub/c.txt` and
// `Keep/a.txt` in its place, or both, the old spellings taken. The oracle: done only where nothing the
// operation wrote stands (its empty `c.txt` under any spelling of `sub`), and
// the user's files made after stay whole either way.
TEST(RecasedTakeBack, AFolderMadeAtTheOldSpellingHidesNothingOfTheOperations) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> hand;
  };
  const std::vector<Case> cases = {
      {"sub re-spelled", [](const stdfs::path& root) { stdfs::rename(root / "Keep/sub", root / "Keep/SUB"); }},
      {"sub re-spelled, an empty sub made",
       [](const stdfs::path& root) {
         stdfs::rename(root / "Keep/sub", root / "Keep/SUB");
         stdfs::create_directories(root / "Keep/sub");
       }},
      {"sub re-spelled, the user's sub/c.txt made",
       [](const stdfs::path& root) {
         stdfs::rename(root / "Keep/sub", root / "Keep/SUB");
         write_bytes(root / "Keep/sub/c.txt", "the user's c\n");
       }},
      {"Keep re-spelled, the user's Keep made",
       [](const stdfs::path& root) {
         stdfs::rename(root / "Keep", root / "KEEP");
         write_bytes(root / "Keep/a.txt", "the user's a\n");
       }},
      {"sub re-spelled, then Keep, the user's Keep/sub/c.txt made",
       [](const stdfs::path& root) {
         stdfs::rename(root / "Keep/sub", root / "Keep/SUB");
         stdfs::rename(root / "Keep", root / "KEEP");
         write_bytes(root / "Keep/sub/c.txt", "the user's c\n");
       }},
      {"sub re-spelled, its name taken, then Keep, the user's Keep/sub/c.txt made",
       [](const stdfs::path& root) {
         stdfs::rename(root / "Keep/sub", root / "Keep/SUB");
         write_bytes(root / "Keep/sub/c.txt", "the user's c\n");
         stdfs::rename(root / "Keep", root / "KEEP");
         write_bytes(root / "Keep/sub/c.txt", "the user's other c\n");
       }},
  };
  std::string matrix;
  std::size_t wrong = 0;
  for (const Case& hand : cases) {
    Place place;
    hand.hand(place.root);
    const Tree users_before = [&] {
      Tree out;
      for (const auto& [name, text] : tree_of(place.root)) {
        if (text.rfind("file:the user's", 0) == 0) out[name] = text;
      }
      return out;
    }();
    const TakenBack taken = take_back(place);
    const Tree after = tree_of(place.root);
    bool operations_left = false;
    for (const auto& [name, text] : after) operations_left |= text == "file:";
    bool users_whole = true;
    // Each of the user's files whole wherever its folder now stands (the moved one back at `keep`).
    for (const auto& [name, text] : users_before) {
      std::string back = name;
      if (name.size() > 5 && name[4] == '/') {
        std::string first = name.substr(0, 4);
        for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (first == "keep") back = "keep" + name.substr(4);
      }
      users_whole &= (after.count(name) && after.at(name) == text) || (after.count(back) && after.at(back) == text);
    }
    const bool sound = users_whole && (!taken.ok || !operations_left);
    wrong += sound ? 0 : 1;
    EXPECT_TRUE(sound) << hand.name << ": " << (taken.ok ? "ok" : taken.error) << " | " << shown(after);
    matrix += std::string("  ") + hand.name + " -> " + (taken.ok ? "done" : "failed, naming the folder") + " | " +
              shown(after) + (sound ? "" : " WRONG") + "\n";
  }
  std::printf("a folder of the operation's re-spelled and another made at its name (%zu rows, %zu wrong)\n%s",
              cases.size(), wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kestrine::revision::fs
