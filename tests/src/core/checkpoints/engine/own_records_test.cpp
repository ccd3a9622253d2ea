// What the engine's own records beside the store cost and how each is read: the turns folder
// sought for a missing record of the newest acknowledged turn once per open project, a record of
// damaged checkpoints larger than the checkpoints numbered refused before it is asked of the
// store entry by entry and read once per call, no further than its load takes, and the record of
// unfinished obliterations read once per check.
#include <cstdint>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kestrine/storage/file_damage.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

namespace api = ::kestrine::api;
using ::vellumo::core::logging::ScopedRecordingSink;

// The library's file look-ups of files in one folder, counted by file name.
struct LookupCount {
  fs::path folder;
  std::map<std::string, int> by_name;
};
LookupCount& lookups() {
  static LookupCount counted;
  return counted;
}

boost::asio::awaitable<std::int32_t> counting_file_info(api::KestrineGlobalArgs globals, api::KestrineFileInfoArgs args,
                                                        api::KestrineEventCallback callback, void* user_data) {
  if (args.paths.length > 0) {
    const fs::path file(std::string(args.paths.pointer[0].view()));
    if (file.parent_path() == lookups().folder) ++lookups().by_name[file.filename().string()];
  }
  return engine_operations().file_info(globals, args, callback, user_data);
}

// The store's checks of one stored content, counted.
int& fragment_checks() {
  static int checks = 0;
  return checks;
}

boost::asio::awaitable<std::int32_t> counting_verify_fragment(api::KestrineGlobalArgs globals,
                                                              api::KestrineRepositoryVerifyFragmentArgs args,
                                                              api::KestrineEventCallback callback, void* user_data) {
  ++fragment_checks();
  return engine_operations().repository_verify_fragment(globals, args, callback, user_data);
}

// What runs while the store checks its state, between the steps of a check before it and after.
std::function<void()>& during_state_check() {
  static std::function<void()> step;
  return step;
}

boost::asio::awaitable<std::int32_t> stepping_verify_state(api::KestrineGlobalArgs globals,
                                                           api::KestrineRepositoryVerifyStateArgs args,
                                                           api::KestrineEventCallback callback, void* user_data) {
  if (during_state_check()) during_state_check()();
  return engine_operations().repository_verify_state(globals, args, callback, user_data);
}

// Whether a turn's stage ran since the flag was last cleared.
bool& staged_yet() {
  static bool staged = false;
  return staged;
}

boost::asio::awaitable<std::int32_t> noting_stage(api::KestrineGlobalArgs globals, api::KestrineFileStageArgs args,
                                                  api::KestrineEventCallback callback, void* user_data) {
  staged_yet() = true;
  return engine_operations().file_stage(globals, args, callback, user_data);
}

class OwnRecordsTest : public EngineFixture {
 protected:
  void TearDown() override {
    during_state_check() = nullptr;
    lookups() = LookupCount{};
    fragment_checks() = 0;
    EngineFixture::TearDown();
  }

  // A new engine (the program started again) whose library calls are counted.
  void open_counting_engine() {
    EngineOptions options;
    options.operations = engine_operations();
    options.operations.file_info = &counting_file_info;
    options.operations.repository_verify_fragment = &counting_verify_fragment;
    options.operations.repository_verify_state = &stepping_verify_state;
    options.operations.file_stage = &noting_stage;
    options.file_ops = &ops_;
    options.clock = &clock_;
    engine_ = std::make_unique<CheckpointEngine>(root_, std::move(options));
  }

  // A turn that runs no code: it leaves no turn record.
  Checkpoint turn_without_code(const std::string& content) {
    auto made = commit(content, {});
    EXPECT_TRUE(made && *made) << (made ? "not committed" : made.error().text());
    return made && *made ? **made : Checkpoint{};
  }

  // The record of the newest checkpoint written again as the engine writes it after a write of the
  // record of damaged checkpoints: vouching for that record as it now stands.
  void vouch_for_damage_record() {
    namespace records = ::vellumo::core::checkpoints::records;
    const auto paths = project_paths();
    auto newest = core::records::read_text<records::NewestCheckpointRecord>(read_file(paths.newest_checkpoint_path()));
    ASSERT_TRUE(newest) << newest.error().text();
    newest->damage_record = records::damage_record_state(read_file(paths.damaged_path()), false,
                                                         fs::exists(paths.damage_seen_path()));
    newest->check = records::newest_checkpoint_check(*newest);
    write_file(paths.newest_checkpoint_path(), core::records::to_pretty(*newest));
  }

  static std::string random_id(std::uint64_t& seed) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 64; ++i) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      id += kDigits[seed & 0xF];
    }
    return id;
  }
};

// The record of the newest acknowledged turn, when missing, is sought in the turns folder on the
// project's first open by an engine, and again only once the record was there and went missing:
// never on every turn (every turn writes the record, with code or without). After each turn that
// runs no code, a turn numbered as the new head cut short before its commit leaves its record (no
// revision holds it), so that every search of the folder reads its name and asks the library for it. The model: a step that begins with the record
// missing and the project not sought since the record was last there seeks it (one look-up for
// each turn record numbered as the head); a record there makes the project not sought.
TEST_F(OwnRecordsTest, TheTurnsFolderIsSoughtOncePerOpenAndAgainOnlyWhenTheRecordWentMissing) {
  const auto paths = project_paths();
  std::uint64_t head = 0;
  auto cut_short_after = [&](std::uint64_t number) {
    write_file(paths.turns_dir() / (std::to_string(number) + "-20991231T000000-cut-short.py"), "x = 1");
  };
  auto turn_without_code_then_cut_short = [&] {
    const Checkpoint made = turn_without_code("scene-v" + std::to_string(head + 1));
    ASSERT_EQ(made.seq, head + 1);
    head = made.seq;
    cut_short_after(head);
  };
  auto turn_with_code = [&] {
    const Checkpoint made = must_commit("scene-v" + std::to_string(head + 1));
    ASSERT_EQ(made.seq, head + 1);
    head = made.seq;
  };
  auto listing = [&] { EXPECT_EQ(history().size(), head); };
  auto quick_check = [&] {
    auto verified = engine_->verify_checkpoint_store(project_, false, false);
    ASSERT_TRUE(verified) << verified.error().text();
  };
  auto record_deleted = [&] { ASSERT_TRUE(fs::remove(paths.acknowledged_turn_path())); };
  turn_without_code_then_cut_short();
  ASSERT_TRUE(fs::exists(paths.acknowledged_turn_path())) << "a turn that ran no code writes the record too";
  record_deleted();  // as a project from before the record was kept

  struct Step {
    std::string name;
    bool deletes;  // the record deleted first
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"first open: a listing", false, listing},
      {"a listing", false, listing},
      {"a quick check", false, quick_check},
      {"a turn without code (writes the record)", false, turn_without_code_then_cut_short},
      {"a listing", false, listing},
      {"the record deleted, a turn without code", true, turn_without_code_then_cut_short},
      {"a turn with code (writes the record)", false, turn_with_code},
      {"a listing", false, listing},
      {"the record deleted, a listing", true, listing},
      {"a listing", false, listing},
      {"a turn without code", false, turn_without_code_then_cut_short},
      {"the record deleted, a listing", true, listing},
      {"a quick check", false, quick_check},
      {"a turn without code", false, turn_without_code_then_cut_short},
      {"a turn with code (writes the record)", false, turn_with_code},
      {"the record deleted, a turn with code", true, turn_with_code},
      {"a listing", false, listing},
  };

  lookups().folder = paths.turns_dir();
  open_counting_engine();
  bool sought = false;
  std::ostringstream matrix;
  matrix << "turns folder sought (look-ups of turn records numbered as the head), step by step:\n";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uint64_t head_before = head;
    const auto before = lookups().by_name;
    if (step.deletes) record_deleted();
    const bool missing = !fs::exists(paths.acknowledged_turn_path());
    int numbered_as_head = 0;
    for (const auto& entry : fs::directory_iterator(paths.turns_dir())) {
      const auto told = turn_file_time(entry.path().filename().string());
      if (told && told->first == head_before) ++numbered_as_head;
    }
    const int wanted = missing && !sought ? numbered_as_head : 0;
    step.run();
    if (HasFatalFailure()) return;
    int asked = 0;
    for (const auto& [name, count] : lookups().by_name) {
      const auto told = turn_file_time(name);
      if (told && told->first == head_before) asked += count - (before.contains(name) ? before.at(name) : 0);
    }
    const bool there = fs::exists(paths.acknowledged_turn_path());
    if (missing && !sought) sought = true;
    if (there) sought = false;
    matrix << "  " << std::left << std::setw(40) << step.name << " head " << head_before << " record "
           << (missing ? "missing" : "there  ") << " look-ups " << asked << " (model " << wanted << ")"
           << (there ? ", record there after" : "") << "\n";
    EXPECT_EQ(asked, wanted);
  }
  std::cout << matrix.str() << std::flush;
  // Written again after its deletion: the newest turn, by its own turn record.
  auto record = core::records::read_text<core::checkpoints::records::AcknowledgedTurnRecord>(
      read_file(paths.acknowledged_turn_path()));
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->number, head);
  EXPECT_EQ(record->record.rfind(std::to_string(head) + "-", 0), 0u) << record->record;
  EXPECT_EQ(record->record.find("cut-short"), std::string::npos) << record->record;
}

// A record of damaged checkpoints that names more entries than the project ever numbered
// checkpoints and a check keeps damaged contents (store findings, spelled as ids are), or is
// larger than such a record takes, is damaged: a quick check refuses it before reading it whole,
// never asks the store of each of its entries, checks every listed scene instead, writes the
// record again and reports the repair. A record within both bounds goes by as before. The model:
// refused when its entries outnumber the checkpoints numbered and the contents kept, or its bytes
// outgrow their room.
TEST_F(OwnRecordsTest, ADamageRecordLargerThanTheCheckpointsNumberedIsRefusedBeforeItIsAskedEntryByEntry) {
  const Checkpoint first = must_commit("scene-v1");
  must_commit("scene-v2");
  constexpr std::uint64_t kNumbered = 2;
  constexpr std::size_t kEntryRoom = 256;
  constexpr std::size_t kFrameRoom = 4096;
  constexpr std::size_t kAddressRoom = 96;
  constexpr std::size_t kAddressesKept = std::size_t{1} << 16;
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto ids_text = [&](std::size_t count, bool pretty) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(random_id(seed));
    if (pretty) return core::records::to_pretty(ids);
    std::string text = "[";
    for (const auto& id : ids) text += (text.size() > 1 ? ",\"" : "\"") + id + "\"";
    return text + "]";
  };
  struct Row {
    std::string name;
    std::string text;
    std::size_t ids;  // how many entries it holds (0 where it is no list)
  };
  const std::vector<Row> rows = {
      {"the engine's own, naming a listed checkpoint", core::records::to_pretty(std::vector<std::string>{first.id}), 1},
      {"three ids, compact, two numbered", ids_text(3, false), 3},
      {"one past the bound, as the engine writes them", ids_text(kNumbered + kAddressesKept + 1, true),
       kNumbered + kAddressesKept + 1},
      {"eight megabytes of one letter", std::string(8u << 20, 'x'), 0},
  };
  std::ostringstream matrix;
  matrix << "damage record against " << kNumbered << " checkpoints numbered:\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(project_paths().damaged_path(), row.text);
    ASSERT_NO_FATAL_FAILURE(vouch_for_damage_record());
    const bool refused = row.ids > kNumbered + kAddressesKept ||
                         row.text.size() > kFrameRoom + kNumbered * kEntryRoom + kAddressesKept * kAddressRoom;
    open_counting_engine();
    ScopedRecordingSink sink;
    auto verified = engine_->verify_checkpoint_store(project_, false, false);
    ASSERT_TRUE(verified) << verified.error().text();
    // Refused for its size: its rebuild says so.
    std::optional<std::string> rebuilt;
    for (const auto& event : sink.events()) {
      const auto detail = event.extras.find("detail");
      if (event.failure == "damage_record_rebuilt" && detail != event.extras.end() &&
          detail->second.find("ever numbered") != std::string::npos) {
        rebuilt = detail->second;
      }
    }
    matrix << "  " << std::left << std::setw(48) << row.name << " " << std::setw(8) << row.text.size() << " bytes: "
           << (rebuilt ? "refused, written again" : "read") << ", store asked " << fragment_checks() << "x (model "
           << (refused ? "refused" : "read") << ")\n";
    EXPECT_EQ(rebuilt.has_value(), refused) << verified->message.value_or("(no message)");
    // Never more checks of the store than one for each listed scene and one for each entry of a
    // record it could read.
    EXPECT_LE(static_cast<std::uint64_t>(fragment_checks()), kNumbered + (refused ? 0 : row.ids));
    if (refused && rebuilt) {
      EXPECT_NE(rebuilt->find(project_paths().damaged_path().string()), std::string::npos) << *rebuilt;
      EXPECT_TRUE(verified->repaired) << verified->message.value_or("(no message)");
      EXPECT_NE(verified->message.value_or("").find("Repaired"), std::string::npos)
          << verified->message.value_or("(no message)");
      EXPECT_EQ(read_file(project_paths().damaged_path()), core::records::to_pretty(std::vector<std::string>{}));
    }
    fragment_checks() = 0;
  }
  std::cout << matrix.str() << std::flush;
}

// The bytes this process has read so far (read(2) and its kin, as the kernel counts them).
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// The record of damaged checkpoints is read once per call, its state (held against what the
// record of the newest checkpoint vouches for) taken from that one read, and never further than
// the call's load of it takes: a check's load refuses a record larger than the checkpoints
// numbered take before reading a byte of it, the turn's dedupe reads one up to the largest store
// file. Every call on every record, the bytes the whole call read counted by the kernel. The
// model: the record's size once where its load takes it, nothing of it where it refuses it; the
// rest of the call (a project of two small scenes) reads less than a record of this size.
TEST_F(OwnRecordsTest, TheRecordOfDamagedCheckpointsIsReadOnceAndNoFurtherThanItsLoadTakes) {
  must_commit("scene-v1");
  must_commit("scene-v2");
  constexpr std::uint64_t kNumbered = 2;
  constexpr std::uint64_t kCheckLoadTakes = 4096 + kNumbered * 256 + (std::uint64_t{1} << 16) * 96;
  constexpr std::uint64_t kDedupeLoadTakes = 16u << 20;
  constexpr std::uint64_t kRestOfTheCall = 2u << 20;
  struct Record {
    std::string name;
    std::string text;
  };
  const std::vector<Record> records = {
      {"the engine's own, empty", core::records::to_pretty(std::vector<std::string>{})},
      {"an empty list spaced out to 12 MiB", "[" + std::string(12u << 20, ' ') + "]\n"},
  };
  struct Call {
    std::string name;
    std::uint64_t load_takes;
    std::function<void()> run;
  };
  const std::vector<Call> calls = {
      {"a quick check", kCheckLoadTakes,
       [&] {
         auto verified = engine_->verify_checkpoint_store(project_, false, false);
         ASSERT_TRUE(verified) << verified.error().text();
       }},
      {"a full check", kCheckLoadTakes,
       [&] {
         auto verified = engine_->verify_checkpoint_store(project_, true, false);
         ASSERT_TRUE(verified) << verified.error().text();
       }},
      {"the turn's dedupe", kDedupeLoadTakes,
       [&] {
         write_file(blend_, "scene-v2");
         auto same = engine_->head_if_same_scene(project_, blend_.string());
         ASSERT_TRUE(same) << same.error().text();
       }},
  };
  std::ostringstream matrix;
  matrix << "bytes read by a call over the record of damaged checkpoints (" << kNumbered << " checkpoints numbered):\n";
  for (const Call& call : calls) {
    for (const Record& record : records) {
      SCOPED_TRACE(call.name + " over " + record.name);
      write_file(project_paths().damaged_path(), record.text);
      ASSERT_NO_FATAL_FAILURE(vouch_for_damage_record());
      open_counting_engine();
      const std::uint64_t model = record.text.size() <= call.load_takes ? record.text.size() : 0;
      const std::uint64_t before = bytes_read_so_far();
      ASSERT_NO_FATAL_FAILURE(call.run());
      const std::uint64_t read = bytes_read_so_far() - before;
      matrix << "  " << std::left << std::setw(18) << call.name << " over " << std::setw(36) << record.name << ": "
             << std::setw(9) << read << " bytes (model: the record's " << model << " and under " << kRestOfTheCall
             << " more)\n";
      EXPECT_GE(read, model);
      EXPECT_LT(read, model + kRestOfTheCall);
    }
  }
  std::cout << matrix.str() << std::flush;
}

// A check reads the record of unfinished obliterations once: a file changed while the check runs
// (between what it takes out of the damage and what it says of the file) never gives it two
// views. The model: the answer names the file as damaged exactly when it was damaged as the
// check began.
TEST_F(OwnRecordsTest, ACheckReadsTheRecordOfUnfinishedObliterationsOnce) {
  must_commit("scene-v1");
  must_commit("scene-v2");
  const fs::path file = project_paths().obliterating_path();
  const std::string whole = core::records::to_pretty(std::vector<std::string>{});
  const std::string damaged = "[\"not an id\"";
  struct Row {
    std::string name;
    std::string at_start;
    std::string while_checking;
  };
  const std::vector<Row> rows = {
      {"whole, damaged while the check runs", whole, damaged},
      {"damaged, made whole while the check runs", damaged, whole},
      {"whole throughout", whole, whole},
      {"damaged throughout", damaged, damaged},
  };
  std::ostringstream matrix;
  matrix << "record of unfinished obliterations changed during a check:\n";
  for (const bool full : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + (full ? ", full check" : ", quick check"));
      write_file(file, row.at_start);
      open_counting_engine();
      during_state_check() = [&] { write_file(file, row.while_checking); };
      auto verified = engine_->verify_checkpoint_store(project_, full, false);
      during_state_check() = nullptr;
      ASSERT_TRUE(verified) << verified.error().text();
      const std::string message = verified->message.value_or("");
      const bool named = message.find(file.string()) != std::string::npos;
      const bool wanted = row.at_start == damaged;
      matrix << "  " << std::left << std::setw(44) << row.name << (full ? " full " : " quick") << ": "
             << (named ? "named" : "not named") << " (model " << (wanted ? "named" : "not named") << ")\n";
      EXPECT_EQ(named, wanted) << message;
      EXPECT_EQ(verified->intact, !wanted) << message;
    }
  }
  std::cout << matrix.str() << std::flush;
}

// The record of the newest acknowledged turn damaged in every shared way while nothing before a
// turn's stage can write it again (its rename fails, as on a full disk), so that the checkpoint
// the turn acknowledges writes it over: a new checkpoint, or the standing head, acknowledged by a
// turn that ran no code over the head's own scene (nothing to commit). Each row goes on from the
// one before. The model: where the record was damaged (anything but deleted), the repair the
// checkpoint writes names what it was written from as what it is: "the checkpoint just made,
// checkpoint n + 1" or "the standing head, checkpoint n"; a deleted one is written with no repair,
// as is a folder in its place (the open's refused write removed it).
TEST_F(OwnRecordsTest, ARepairWrittenByATurnNamesTheCheckpointItWasWrittenFromAsWhatItIs) {
  namespace records = ::vellumo::core::checkpoints::records;
  namespace damage = ::kestrine::storage::testing;
  const fs::path record_file = project_paths().acknowledged_turn_path();
  std::string scene = "scene-v1";
  must_commit(scene);
  std::string older = read_file(record_file);
  scene = "scene-v2";
  Checkpoint head = must_commit(scene);
  std::vector<damage::FileDamage> kinds(std::begin(damage::kFileDamages), std::end(damage::kFileDamages));
  kinds.insert(kinds.end(), std::begin(damage::kNotAFileDamages), std::end(damage::kNotAFileDamages));
  std::ostringstream matrix;
  matrix << "the record damaged, nothing before the turn's stage able to write it (model: the repair the turn "
            "writes names what it was written from):\n";
  for (const bool unchanged : {false, true}) {
    for (const damage::FileDamage kind : kinds) {
      const std::string row = std::string(damage::damage_name(kind)) + (unchanged ? ", unchanged turn" : ", turn");
      SCOPED_TRACE(row);
      ASSERT_TRUE(engine_->flush_library());
      engine_.reset();
      const std::string original = read_file(record_file);
      damage::DamageSources sources;
      sources.older = older;
      sources.older_from = "the checkpoint before the head";
      sources.outside = temp_ / "outside";
      if (auto why = damage::not_applicable(original, kind, sources)) {
        make_engine();
        matrix << "  " << std::left << std::setw(28) << row << ": not applicable (" << *why << ")\n";
        continue;
      }
      damage::damage_file(record_file, original, kind, sources);
      staged_yet() = false;
      int refused = 0;
      ops_.fail_rename = [&](const fs::path&, const fs::path& to) {
        if (to != record_file || staged_yet()) return false;
        ++refused;
        return true;
      };
      open_counting_engine();
      auto listed = engine_->load_checkpoint_history(project_);
      EXPECT_TRUE(listed) << listed.error().text();
      auto made = unchanged ? commit(scene) : commit(scene = "scene-after-" + row, {"x = 3"});
      ops_.fail_rename = nullptr;
      std::error_code ignored;
      fs::permissions(record_file, fs::perms::owner_read | fs::perms::owner_write, ignored);
      ASSERT_TRUE(made && *made) << (made ? "not committed" : made.error().text());
      // An empty folder in its place goes before each write of the record, the open's refused one
      // among them (which is reported as a failed write): the turn finds no record there.
      const bool damaged = kind != damage::FileDamage::deleted && kind != damage::FileDamage::folder;
      const std::string wanted = unchanged ? "the standing head, checkpoint " + std::to_string(head.seq)
                                           : "the checkpoint just made, checkpoint " + std::to_string(head.seq + 1);
      EXPECT_EQ((*made)->seq, unchanged ? head.seq : head.seq + 1);
      auto record = core::records::read_text<records::AcknowledgedTurnRecord>(read_file(record_file));
      ASSERT_TRUE(record) << record.error().text();
      EXPECT_EQ(record->number, (*made)->seq);
      EXPECT_EQ(record->repaired.has_value(), damaged) << record->repaired.value_or("(none)");
      const std::string repaired = record->repaired.value_or("");
      if (damaged) {
        EXPECT_NE(repaired.find(wanted), std::string::npos) << repaired;
        EXPECT_EQ(repaired.find(unchanged ? "just made" : "standing head"), std::string::npos) << repaired;
      }
      matrix << "  " << std::left << std::setw(28) << row << ": writes before the stage refused " << refused << "x, "
             << (repaired.empty() ? "no repair named" : repaired.find(wanted) != std::string::npos ? "names " + wanted
                                                                                                  : "WRONG: " + repaired)
             << "\n";
      if ((*made)->id != head.id) older = original;
      head = **made;
    }
  }
  std::cout << matrix.str() << std::flush;
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
