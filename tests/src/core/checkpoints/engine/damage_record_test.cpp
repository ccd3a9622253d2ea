// Over the library: the record of damaged checkpoints (damaged.json) and its mark that damage was
// seen (damage_seen), damaged in every way the shared damage kinds give and in the ways a backup
// tool or a hand leaves it (put back as "[]", put back as it was before the damage, deleted with
// its mark, an entry that is no checkpoint id, another checkpoint's id in place), each over a head
// whose scene reads back whole and over one whose scene does not. The record never makes the turn
// "unchanged" over a damaged head: the dedupe reads the head's scene whole whenever the record
// cannot vouch for it. A record that cannot be read is told naming the file; the listing is never
// shorter; no checkpoint number is given twice; the turn's scene restores byte-exact; verify names
// exactly the checkpoints that do not read back.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/kestrine/storage/file_damage.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

using kestrine::storage::testing::damage_file;
using kestrine::storage::testing::damage_name;
using kestrine::storage::testing::FileDamage;
using kestrine::storage::testing::kFileDamages;
using kestrine::storage::testing::kNotAFileDamages;

// What a row does to the record (and its mark) once the head is as the row wants it.
struct RecordDamage {
  std::string name;
  std::optional<FileDamage> kind;  // one of the shared kinds on damaged.json
  enum class Other { none, put_back_empty, put_back_before, deleted_with_mark, entry_no_id, other_id } other = Other::none;
};

std::vector<RecordDamage> record_damages() {
  std::vector<RecordDamage> rows;
  rows.push_back({"untouched", std::nullopt, RecordDamage::Other::none});
  for (const FileDamage kind : kFileDamages) rows.push_back({damage_name(kind), kind, RecordDamage::Other::none});
  for (const FileDamage kind : kNotAFileDamages) rows.push_back({damage_name(kind), kind, RecordDamage::Other::none});
  rows.push_back({"put back as []", std::nullopt, RecordDamage::Other::put_back_empty});
  rows.push_back({"put back as before the damage", std::nullopt, RecordDamage::Other::put_back_before});
  rows.push_back({"deleted with its mark", std::nullopt, RecordDamage::Other::deleted_with_mark});
  rows.push_back({"an entry that is no id", std::nullopt, RecordDamage::Other::entry_no_id});
  rows.push_back({"another checkpoint's id", std::nullopt, RecordDamage::Other::other_id});
  return rows;
}

// The model of a readable record: a plain file this process may read, holding a JSON array of
// checkpoint ids. Anything else in its place (a folder, a link, a FIFO, a socket, a file one has
// no right to read) is no record.
bool record_reads(const fs::path& file) {
  std::error_code error;
  const auto status = fs::symlink_status(file, error);
  if (!fs::exists(status)) return true;  // missing: nothing on record
  if (!fs::is_regular_file(status)) return false;
  if (::access(file.c_str(), R_OK) != 0) return false;
  const auto parsed = nlohmann::json::parse(read_file(file), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return false;
  for (const auto& entry : parsed) {
    if (!entry.is_string() || !is_checkpoint_id(entry.get<std::string>())) return false;
  }
  return true;
}

class DamageRecordTest : public EngineFixture {
 protected:
  void settle() {
    ASSERT_TRUE(engine_->flush_library());
    make_engine();
  }
  // What `made_with_damage` committed: each scene, its checkpoint and its content's hash.
  struct Made {
    std::vector<std::string> scenes;
    std::vector<Checkpoint> checkpoints;
    std::vector<std::string> contents;
  };
  // Commits `count` scenes of random bytes (seeded from `seed` on), settles the library, then
  // flips a stored window of each of the first three scenes whose bit is set in `damaged_set`.
  void made_with_damage(std::size_t count, std::uint64_t seed, unsigned damaged_set, Made& out) {
    for (std::size_t at = 0; at < count; ++at) {
      out.scenes.push_back(pseudo_random_bytes(20'000, seed + at));
      out.checkpoints.push_back(must_commit(out.scenes.back()));
      auto address = engine_->file_info(project_, out.checkpoints.back().id);
      ASSERT_TRUE(address) << address.error().text();
      out.contents.push_back(address->hash);
    }
    ASSERT_TRUE(engine_->flush_library());
    make_engine();
    for (std::size_t at = 0; at < 3; ++at) {
      if ((damaged_set >> at) & 1u) ASSERT_EQ(flip_stored_window(dot(), out.scenes[at].substr(10'000, 64)), 1);
    }
  }
  // The listed checkpoints whose scene does not read back as it was committed.
  std::vector<std::string> unreadable_scenes(const std::map<std::string, std::string>& scenes) {
    std::vector<std::string> lost;
    for (const auto& checkpoint : history()) {
      const fs::path out = temp_ / "probe.blend";
      auto written = engine_->write_checkpoint_scene(project_, checkpoint.id, out);
      const auto known = scenes.find(checkpoint.id);
      if (!written || known == scenes.end() || read_file(out) != known->second) lost.push_back(checkpoint.id);
      fs::remove(out);
    }
    return lost;
  }
  // A full verify judged against what reads back: it names exactly the listed checkpoints whose
  // scene does not read back (intact when none), or, with a folder in the record's place, fails
  // naming the file. What it answered, for the matrix.
  std::string judge_verify(const std::map<std::string, std::string>& scenes, bool folder, const fs::path& record) {
    const auto lost = unreadable_scenes(scenes);
    auto verified = engine_->verify_checkpoint_store(project_, true, true);
    if (folder) {
      EXPECT_FALSE(verified) << "verify answered over a folder in the record's place";
      if (verified) return "answered";
      EXPECT_NE(verified.error().text().find(record.string()), std::string::npos) << verified.error().text();
      EXPECT_EQ(verified.error().text().find("Invalid argument"), std::string::npos) << verified.error().text();
      return "told";
    }
    EXPECT_TRUE(verified) << verified.error().text();
    if (!verified) return "failed";
    const std::vector<std::string>& named = verified->damaged;
    EXPECT_EQ(std::set<std::string>(named.begin(), named.end()), std::set<std::string>(lost.begin(), lost.end()));
    EXPECT_EQ(verified->intact, lost.empty()) << verified->message.value_or("");
    return verified->intact ? "intact" : "names " + std::to_string(named.size());
  }
};

TEST_F(DamageRecordTest, NoDamageOfTheRecordMakesAnUnchangedTurnOverADamagedHead) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no packfiles";
  const auto damages = record_damages();
  std::ostringstream matrix;
  matrix << std::left << std::setw(32) << "record" << std::setw(9) << "head" << std::setw(8) << "reads"
         << std::setw(10) << "listing" << std::setw(11) << "dedupe" << std::setw(10) << "turn" << std::setw(9)
         << "restore" << std::setw(11) << "verify" << "verify after\n";
  int row = 0;
  for (const bool head_damaged : {false, true}) {
    for (const RecordDamage& damage : damages) {
      SCOPED_TRACE(damage.name + (head_damaged ? ", damaged head" : ", whole head"));
      // The kinds that leave no file a read takes may not apply here (a file with every
      // permission taken away, where this process reads every file).
      if (damage.kind && std::ranges::find(kNotAFileDamages, *damage.kind) != std::end(kNotAFileDamages)) {
        if (auto reason = kestrine::storage::testing::not_applicable("[]", *damage.kind)) {
          matrix << std::left << std::setw(32) << damage.name << std::setw(9) << (head_damaged ? "damaged" : "whole")
                 << "n/a: " << *reason << "\n";
          continue;
        }
      }
      start_row(++row);
      std::map<std::string, std::string> scenes;
      std::vector<Checkpoint> made;
      for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        const std::string scene = pseudo_random_bytes(200'000, 100 * static_cast<std::uint64_t>(row) + seed);
        made.push_back(must_commit(scene));
        scenes[made.back().id] = scene;
      }
      const std::string head_scene = scenes[made.back().id];
      const auto paths = project_paths();
      ASSERT_TRUE(fs::is_regular_file(paths.damaged_path())) << "a new project starts with its record";
      const std::string record_before = read_file(paths.damaged_path());
      settle();
      if (head_damaged) {
        ASSERT_EQ(flip_stored_window(paths.repo_dot_dir(), head_scene.substr(100'000, 64)), 1);
        make_engine();
        auto found = engine_->verify_checkpoint_store(project_, true, true);
        ASSERT_TRUE(found) << found.error().text();
        ASSERT_EQ(found->damaged, std::vector<std::string>{made.back().id});
      }

      // The damage of the record.
      const fs::path record = paths.damaged_path();
      const std::string whole_record = read_file(record);
      switch (damage.other) {
        case RecordDamage::Other::none:
          if (damage.kind) {
            // A link to a copy outside names a copy in the test's own folder, never below the
            // working folder.
            kestrine::storage::testing::DamageSources sources;
            sources.outside = temp_ / "outside";
            damage_file(record, whole_record, *damage.kind, sources);
          }
          break;
        case RecordDamage::Other::put_back_empty: write_file(record, "[]"); break;
        case RecordDamage::Other::put_back_before: write_file(record, record_before); break;
        case RecordDamage::Other::deleted_with_mark:
          fs::remove(record);
          fs::remove(paths.damage_seen_path());
          break;
        case RecordDamage::Other::entry_no_id: write_file(record, "[\"not-a-checkpoint\"]"); break;
        case RecordDamage::Other::other_id: write_file(record, "[\"" + made.front().id + "\"]"); break;
      }
      const bool reads = record_reads(record);
      const bool folder = fs::is_directory(fs::symlink_status(record));
      make_engine();

      // The record as the listing reads it: told naming the file, or read; the history whole.
      std::string listing = "lists 3";
      auto loaded = engine_->load_damaged(project_);
      EXPECT_EQ(static_cast<bool>(loaded), reads) << (loaded ? "read" : loaded.error().text());
      if (!loaded) {
        listing = "told";
        EXPECT_NE(loaded.error().text().find(record.string()), std::string::npos) << loaded.error().text();
        EXPECT_EQ(loaded.error().text().find("Invalid argument"), std::string::npos) << loaded.error().text();
      }
      const auto listed = history();
      ASSERT_EQ(listed.size(), made.size());
      for (std::size_t at = 0; at < made.size(); ++at) EXPECT_EQ(listed[at].id, made[at].id);

      // The dedupe: unchanged exactly when the head's scene reads back whole.
      const fs::path same = temp_ / "same.blend";
      write_file(same, head_scene);
      auto compared = engine_->head_if_same_scene(project_, same);
      ASSERT_TRUE(compared) << compared.error().text();
      const bool unchanged = compared->has_value();
      EXPECT_EQ(unchanged, !head_damaged) << "the dedupe called the turn unchanged over a damaged head";
      if (unchanged) {
        EXPECT_EQ((*compared)->id, made.back().id);
      }

      // Verify, before the turn, names the head exactly when it is damaged.
      const std::string told_before = judge_verify(scenes, folder, record);
      if (!folder) {
        EXPECT_EQ(told_before, head_damaged ? "names 1" : "intact");
      }

      // The turn of that scene: committed above the head (never at it) unless unchanged; its scene
      // restores byte-exact either way.
      std::string turn = "skipped";
      std::string kept = made.back().id;
      if (!unchanged) {
        auto committed = commit(head_scene, {});
        ASSERT_TRUE(committed) << committed.error().text();
        ASSERT_TRUE(*committed);
        EXPECT_GT((*committed)->seq, made.back().seq) << "committed at the head";
        EXPECT_NE((*committed)->id, made.back().id);
        kept = (*committed)->id;
        scenes[kept] = head_scene;
        turn = "seq " + std::to_string((*committed)->seq);
      }
      const std::string changed = pseudo_random_bytes(200'000, 100 * static_cast<std::uint64_t>(row) + 9);
      const Checkpoint next = must_commit(changed);
      scenes[next.id] = changed;
      std::set<std::uint64_t> numbers;
      for (const auto& checkpoint : history()) {
        EXPECT_TRUE(numbers.insert(checkpoint.seq).second) << "number " << checkpoint.seq << " given twice";
      }
      write_file(blend_, "scene-user");
      auto restored = engine_->restore_checkpoint(project_, kept);
      ASSERT_TRUE(restored) << restored.error().text();
      EXPECT_EQ(read_file(blend_), head_scene) << "the turn's scene is gone";
      scenes[restored->pre_restore.id] = "scene-user";
      const std::string restore = "ok";

      const std::string told_after = judge_verify(scenes, folder, record);
      matrix << std::left << std::setw(32) << damage.name << std::setw(9) << (head_damaged ? "damaged" : "whole")
             << std::setw(8) << (reads ? "yes" : "no") << std::setw(10) << listing << std::setw(11)
             << (unchanged ? "unchanged" : "proceed") << std::setw(10) << turn << std::setw(9) << restore << std::setw(11)
             << told_before << told_after << "\n";
      if (HasFatalFailure()) break;
    }
  }
  std::cout << matrix.str();
}

// The record, its mark and the record of the newest checkpoint put back together, in every
// combination, from a copy of the project's folder taken before the head's damage was found: after
// the turn before the last, or after the last turn. Nothing but the three files changes; the
// head's scene stays damaged. The model of the put-back: the three files are one older state of
// the program's that names the head exactly when all three come from the copy taken after the
// last turn; nothing can tell that state from the present (the damage the store holds is found
// only by reading it), so only there may the dedupe call the turn unchanged. Everywhere else it
// reads the head's scene and proceeds, the quick check after a restore names the head, the next
// turn commits above it and restores byte-exact, and a full verify names exactly what does not
// read back. A project whose newest-checkpoint record is from before the record's state was kept
// in it is read as before (the record names the head damaged) and its next turn writes the state in.
TEST_F(DamageRecordTest, TheRecordAndItsMarkPutBackToAnOlderCopyAreToldByTheNewestCheckpointRecord) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no packfiles";
  enum File { record = 1, mark = 2, newest = 4 };
  struct Row {
    int files;            // what is put back (a set of `File`); 0: the newest record made as an older build made it
    bool after_last_turn;  // from the copy taken after the last turn, else after the one before
  };
  std::vector<Row> rows;
  for (const bool after_last_turn : {false, true}) {
    for (int files = 1; files < 8; ++files) rows.push_back({files, after_last_turn});
  }
  rows.push_back({0, true});
  auto name_of = [](const Row& row) {
    if (row.files == 0) return std::string("newest record without the record's state");
    std::string name;
    for (const auto& [file, text] : {std::pair{record, "record"}, std::pair{mark, "mark"}, std::pair{newest, "newest"}}) {
      if ((row.files & file) != 0) name += (name.empty() ? "" : "+") + std::string(text);
    }
    return name + (row.after_last_turn ? " from after turn 3" : " from after turn 2");
  };
  std::ostringstream matrix;
  matrix << std::left << std::setw(44) << "put back" << std::setw(14) << "model" << std::setw(11) << "dedupe"
         << std::setw(13) << "quick check" << std::setw(9) << "turn" << "verify\n";
  int row_number = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(name_of(row));
    start_row(++row_number);
    const auto paths = project_paths();
    const std::vector<fs::path> files{paths.damaged_path(), paths.damage_seen_path(), paths.newest_checkpoint_path()};
    // What each copy holds of the three files (none: the file is missing there).
    using Copy = std::vector<std::optional<std::string>>;
    auto copy_now = [&] {
      Copy copy;
      for (const fs::path& file : files) {
        copy.push_back(fs::exists(fs::symlink_status(file)) ? std::optional<std::string>(read_file(file)) : std::nullopt);
      }
      return copy;
    };
    std::map<std::string, std::string> scenes;
    std::vector<Checkpoint> made;
    Copy before_last, after_last;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      if (seed == 3) before_last = copy_now();
      const std::string scene = pseudo_random_bytes(200'000, 100 * static_cast<std::uint64_t>(row_number) + seed);
      made.push_back(must_commit(scene));
      scenes[made.back().id] = scene;
    }
    after_last = copy_now();
    const std::string head_scene = scenes[made.back().id];
    settle();
    ASSERT_EQ(flip_stored_window(paths.repo_dot_dir(), head_scene.substr(100'000, 64)), 1);
    make_engine();
    auto found = engine_->verify_checkpoint_store(project_, true, true);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->damaged, std::vector<std::string>{made.back().id});
    ASSERT_TRUE(fs::exists(paths.damage_seen_path()));

    if (row.files == 0) {
      // As an older build wrote it: the checkpoint and its check, nothing of the record's state.
      auto recorded = engine_->read_newest_acknowledged(project_);
      ASSERT_TRUE(recorded && *recorded);
      core::checkpoints::records::NewestCheckpointRecord older;
      older.project_id = project_.text();
      older.revision = (*recorded)->revision;
      older.number = (*recorded)->revision_number;
      older.check = core::checkpoints::records::newest_checkpoint_check(older.project_id, older.revision, older.number);
      write_file(paths.newest_checkpoint_path(), core::records::to_pretty(older));
    }
    const Copy& from = row.after_last_turn ? after_last : before_last;
    for (std::size_t at = 0; at < files.size(); ++at) {
      if ((row.files & (1 << at)) == 0) continue;
      fs::remove(files[at]);
      if (from[at]) write_file(files[at], *from[at]);
    }
    // One older state of the program's, naming the head: nothing tells it.
    const bool told = !(row.files == (record | mark | newest) && row.after_last_turn);
    make_engine();

    const fs::path same = temp_ / "same.blend";
    write_file(same, head_scene);
    auto compared = engine_->head_if_same_scene(project_, same);
    ASSERT_TRUE(compared) << compared.error().text();
    const bool unchanged = compared->has_value();
    if (told) {
      EXPECT_FALSE(unchanged) << "the dedupe called the turn unchanged over a damaged head";
    }

    // The quick check after a restore names the head wherever the put-back is told.
    write_file(blend_, "scene-user");
    auto restored = engine_->restore_checkpoint(project_, made.front().id);
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(read_file(blend_), scenes[made.front().id]);
    scenes[restored->pre_restore.id] = "scene-user";
    auto quick = engine_->verify_checkpoint_store(project_, false, true);
    ASSERT_TRUE(quick) << quick.error().text();
    const bool quick_names = std::find(quick->damaged.begin(), quick->damaged.end(), made.back().id) != quick->damaged.end();
    if (told) {
      EXPECT_TRUE(quick_names) << "the restore's check does not name the damaged head: " << quick->message.value_or("");
    }

    // The scene the dedupe was asked about, committed above the head (the restore's safety
    // checkpoint is the head now), restores byte-exact.
    auto committed = commit(head_scene, {});
    ASSERT_TRUE(committed && *committed) << (committed ? "not committed" : committed.error().text());
    EXPECT_GT((*committed)->seq, restored->pre_restore.seq);
    scenes[(*committed)->id] = head_scene;
    write_file(blend_, "scene-user-2");
    auto back = engine_->restore_checkpoint(project_, (*committed)->id);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(read_file(blend_), head_scene) << "the turn's scene is gone";
    scenes[back->pre_restore.id] = "scene-user-2";
    if (row.files == 0) {
      auto upgraded = engine_->read_newest_acknowledged(project_);
      ASSERT_TRUE(upgraded && *upgraded);
      EXPECT_NE(read_file(paths.newest_checkpoint_path()).find("\"damage_record\""), std::string::npos)
          << "the next turn did not write the record's state in";
    }
    const std::string verdict = judge_verify(scenes, false, paths.damaged_path());
    matrix << std::left << std::setw(44) << name_of(row) << std::setw(14) << (told ? "told" : "not tellable")
           << std::setw(11) << (unchanged ? "unchanged" : "proceed") << std::setw(13)
           << (quick_names ? "names head" : "names none") << std::setw(9) << ("seq " + std::to_string((*committed)->seq))
           << verdict << "\n";
    if (HasFatalFailure()) break;
  }
  std::cout << matrix.str();
}

// The damaged scene of a checkpoint retention takes away is retention's own removal, not damage:
// the next quick check takes it off the record, and keeps every other entry (another damaged
// checkpoint and its content, which the store still holds damaged). Four checkpoints, each a scene
// stored as one payload; every set of the three below the head damaged; retention keeping 3 and 2
// of them. A full check first puts the damage on record (each damaged checkpoint and its stored
// content). The oracle: after retention and a quick check, the record holds exactly the damaged
// checkpoints retention kept and their contents.
TEST_F(DamageRecordTest, AContentRetentionObliteratedLeavesTheRecordAtTheNextQuickCheck) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no content store";
  constexpr std::size_t kMade = 4;
  std::ostringstream matrix;
  std::size_t row = 400;
  for (unsigned damaged_set = 1; damaged_set < 8; ++damaged_set) {
    for (const std::uint64_t keep : {3u, 2u}) {
      SCOPED_TRACE("damaged set " + std::to_string(damaged_set) + ", keeping " + std::to_string(keep));
      start_row(++row);
      Made committed;
      ASSERT_NO_FATAL_FAILURE(made_with_damage(kMade, 7717 * row, damaged_set, committed));
      std::vector<Checkpoint>& made = committed.checkpoints;
      std::vector<std::string>& contents = committed.contents;
      make_engine();
      auto full = engine_->verify_checkpoint_store(project_, true, false);
      ASSERT_TRUE(full) << full.error().text();
      auto pruned = engine_->prune_checkpoints(project_, keep, false);
      ASSERT_TRUE(pruned) << pruned.error().text();
      make_engine();
      auto quick = engine_->verify_checkpoint_store(project_, false, false);
      ASSERT_TRUE(quick) << quick.error().text();
      const auto record = nlohmann::json::parse(read_file(paths().damaged_path()), nullptr, false);
      ASSERT_TRUE(record.is_array()) << read_file(paths().damaged_path());
      std::set<std::string> got;
      for (const auto& entry : record) got.insert(entry.get<std::string>());
      // The model: the oldest kMade - keep are taken; each damaged one kept stays, with its content.
      std::set<std::string> expected;
      std::string damaged_names, taken_names;
      for (std::size_t at = 0; at < 3; ++at) {
        const bool damaged = (damaged_set >> at) & 1u;
        const bool taken = at < kMade - keep;
        if (damaged) damaged_names += "C" + std::to_string(at + 1);
        if (taken) taken_names += "C" + std::to_string(at + 1);
        if (damaged && !taken) expected.insert({made[at].id, contents[at]});
      }
      auto names = [&](const std::set<std::string>& entries) {
        std::string text;
        for (std::size_t at = 0; at < kMade; ++at) {
          if (entries.contains(made[at].id)) text += " C" + std::to_string(at + 1);
          if (entries.contains(contents[at])) text += " content" + std::to_string(at + 1);
        }
        for (const auto& entry : entries) {
          if (std::find(contents.begin(), contents.end(), entry) == contents.end() &&
              std::none_of(made.begin(), made.end(), [&](const Checkpoint& c) { return c.id == entry; })) {
            text += " other";
          }
        }
        return text.empty() ? std::string(" nothing") : text;
      };
      EXPECT_EQ(names(got), names(expected)) << quick->message.value_or("");
      EXPECT_EQ(quick->intact, expected.empty()) << quick->message.value_or("");
      matrix << "damaged " << std::left << std::setw(8) << damaged_names << " taken " << std::setw(6) << taken_names
             << " record after:" << std::setw(40) << names(got)
             << (names(got) == names(expected) ? "" : "   EXPECTED" + names(expected)) << "\n";
    }
  }
  std::cout << matrix.str();
}

// The record of contents retention obliterated is a file of the project like the others: put back
// from an older copy, copied from a sibling project holding the same contents, cut short by a
// kill, or a link in its place. None of it takes damage off the record that the store still holds:
// a content the store's own check finds damaged, or the scene of a listed checkpoint on record, is
// no content retention took away. Four checkpoints, each a scene stored as one payload; every set
// of the three below the head damaged; the file as each kind below; then a full check, a quick
// one, a full one and a quick one. The oracle: retention took nothing, so after each check the
// record holds exactly the damaged checkpoints and their contents.
TEST_F(DamageRecordTest, NoRecordOfRetentionsContentsTakesDamageTheStoreHoldsOffTheRecord) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no content store";
  constexpr std::size_t kMade = 4;
  enum class Copy { none, every_content, every_entry, cut_short, link };
  const std::vector<std::pair<Copy, std::string>> copies = {{Copy::none, "none"},
                                                            {Copy::every_content, "every content"},
                                                            {Copy::every_entry, "every id and content"},
                                                            {Copy::cut_short, "cut short"},
                                                            {Copy::link, "a link to a copy"}};
  const std::vector<std::pair<bool, std::string>> checks = {{true, "full"}, {false, "quick"}, {true, "full"},
                                                            {false, "quick"}};
  std::ostringstream matrix;
  std::size_t row = 500;
  for (unsigned damaged_set = 1; damaged_set < 8; ++damaged_set) {
    for (const auto& [copy, copy_name] : copies) {
      SCOPED_TRACE("damaged set " + std::to_string(damaged_set) + ", file " + copy_name);
      start_row(++row);
      Made committed;
      ASSERT_NO_FATAL_FAILURE(made_with_damage(kMade, 7919 * row, damaged_set, committed));
      std::vector<Checkpoint>& made = committed.checkpoints;
      std::vector<std::string>& contents = committed.contents;
      std::vector<std::string> named;
      for (std::size_t at = 0; at < kMade; ++at) {
        if (copy != Copy::every_content) named.push_back(made[at].id);
        named.push_back(contents[at]);
      }
      const fs::path file = paths().obliterated_contents_path();
      const std::string text = nlohmann::json(named).dump();
      if (copy == Copy::every_content || copy == Copy::every_entry) write_file(file, text);
      if (copy == Copy::cut_short) write_file(file, text.substr(0, text.size() / 2));
      if (copy == Copy::link) {
        write_file(temp_ / "copy.json", text);
        fs::create_symlink(temp_ / "copy.json", file);
      }
      // The model: every damaged checkpoint and its content stays on record.
      std::set<std::string> expected;
      std::string damaged_names;
      for (std::size_t at = 0; at < 3; ++at) {
        if (((damaged_set >> at) & 1u) == 0) continue;
        damaged_names += "C" + std::to_string(at + 1);
        expected.insert({made[at].id, contents[at]});
      }
      auto names = [&](const std::set<std::string>& entries) {
        std::string out;
        for (std::size_t at = 0; at < kMade; ++at) {
          if (entries.contains(made[at].id)) out += " C" + std::to_string(at + 1);
          if (entries.contains(contents[at])) out += " content" + std::to_string(at + 1);
        }
        return out.empty() ? std::string(" nothing") : out;
      };
      matrix << "damaged " << std::left << std::setw(7) << damaged_names << " file " << std::setw(21) << copy_name;
      for (const auto& [full, check_name] : checks) {
        make_engine();
        auto checked = engine_->verify_checkpoint_store(project_, full, false);
        ASSERT_TRUE(checked) << checked.error().text();
        const auto record = nlohmann::json::parse(read_file(paths().damaged_path()), nullptr, false);
        ASSERT_TRUE(record.is_array()) << read_file(paths().damaged_path());
        std::set<std::string> got;
        for (const auto& entry : record) got.insert(entry.get<std::string>());
        EXPECT_EQ(names(got), names(expected)) << check_name << ": " << checked->message.value_or("");
        EXPECT_FALSE(checked->intact) << check_name;
        matrix << " " << check_name << ":" << names(got) << (names(got) == names(expected) ? "" : " (EXPECTED" + names(expected) + ")");
      }
      matrix << "\n";
    }
  }
  std::cout << matrix.str();
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
