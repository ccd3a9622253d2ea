// The newest checkpoint the engine acknowledged, kept beside the store, and the branch head held
// against it on every open: a store file put back to an older copy of itself (a backup tool's, a
// sync client's) leaves a valid head that no longer reaches the checkpoints after it, which a
// listing would leave out and a turn would number again.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/text/hex.h"
#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/kestrine/engine/engine_support.h"
#include "src/core/records/records.h"

namespace vellumo::core::checkpoints::kestrine::engine {

namespace layer = ::vellumo::core::records;
using exec::OpKind;
using exec::run_kestrine_op;

namespace {

bool names_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// A record of the project's kept beside the store, read whole: none where the file is not there;
// a text naming the file where it is a folder, cannot be read, does not parse or names another
// project. The record's own check is its reader's.
template <typename Record>
std::expected<std::optional<Record>, std::string> read_project_record(const fs::path& file, const ProjectId& project) {
  if (names_directory(file)) return std::unexpected("the record " + file.string() + " is a folder, not a file");
  auto text = support::read_store_file(file);
  if (!text) return std::unexpected("the record " + file.string() + " cannot be read (" +
                                    records::IoFailure::from_code(text.error()).text + ")");
  if (!*text) return std::optional<Record>{};
  auto record = layer::read_text<Record>(**text);
  if (!record) return std::unexpected("the record " + file.string() + " does not parse (" + record.error().text() + ")");
  if (record->project_id != project.text()) return std::unexpected("the record " + file.string() + " names another project");
  return std::optional<Record>(std::move(*record));
}

// The all-zero revision of the empty state (or no text at all).
bool names_no_revision(const std::string& revision) { return revision.find_first_not_of('0') == std::string::npos; }

std::string checkpoint_text(const RevisionRef& ref) {
  return "checkpoint " + std::to_string(ref.revision_number) + " (" + ref.revision + ")";
}

// The longest walk down a branch the check makes to tell whether a revision descends from the head.
constexpr std::uint64_t kLongestWalk = 100'000;
// The most entries of one of the project's folders the check reads names from.
constexpr std::size_t kMostNamedFiles = 100'000;

}  // namespace

std::optional<std::string> unreached_numbers_text(std::uint64_t head, const RevisionRef& lost,
                                                  const std::set<std::uint64_t>& found) {
  if (lost.revision_number <= head + 1) return std::nullopt;
  // The runs of numbers found on no line, in order, as far as they are named; then how many more.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  std::uint64_t unfound = 0;
  std::uint64_t named = 0;
  auto run = [&](std::uint64_t first, std::uint64_t last) {
    unfound += last - first + 1;
    if (runs.size() < kMostUnreachedRunsNamed) {
      runs.emplace_back(first, last);
      named += last - first + 1;
    }
  };
  std::uint64_t next = head + 1;
  for (auto it = found.upper_bound(head); it != found.end() && *it < lost.revision_number; ++it) {
    if (*it > next) run(next, *it - 1);
    next = *it + 1;
  }
  if (next < lost.revision_number) run(next, lost.revision_number - 1);
  if (unfound == 0) return std::nullopt;
  const bool one = unfound == 1;
  std::string numbers;
  for (const auto& [first, last] : runs) {
    numbers += (numbers.empty() ? "" : ", ") + std::to_string(first);
    if (last != first) numbers += (last == first + 1 ? ", " : " to ") + std::to_string(last);
  }
  if (unfound > named) numbers += " and " + std::to_string(unfound - named) + " more";
  return std::string(one ? "checkpoint " : "checkpoints ") + numbers + ", numbered after the branch head and before " +
         checkpoint_text(lost) + ", " + (one ? "is" : "are") +
         " out of its reach as well and can no longer be found (nothing left names " + (one ? "it" : "them") + " but " +
         (one ? "its number" : "their numbers") + ")";
}

std::expected<std::optional<records::NewestCheckpointRecord>, std::string> CheckpointEngine::read_newest_record(
    const ProjectId& project) const {
  const fs::path file = project_paths(project).newest_checkpoint_path();
  auto record = read_project_record<records::NewestCheckpointRecord>(file, project);
  if (!record || !*record) return record;
  const records::NewestCheckpointRecord& read = **record;
  if (!is_checkpoint_id(read.revision) || read.number == 0 || read.check != records::newest_checkpoint_check(read)) {
    return std::unexpected("the record " + file.string() + " fails its check");
  }
  return record;
}

std::expected<std::optional<RevisionRef>, std::string> CheckpointEngine::read_newest_acknowledged(
    const ProjectId& project) const {
  auto record = read_newest_record(project);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<RevisionRef>{};
  return std::optional<RevisionRef>(RevisionRef{(*record)->revision, (*record)->number});
}

std::string CheckpointEngine::damage_record_now(const ProjectId& project, const DamageRecordBytes* bytes) const {
  const auto paths = project_paths(project);
  std::optional<DamageRecordBytes> read;
  if (bytes == nullptr) bytes = &read.emplace(read_damage_record_bytes(project, most_checkpoints_numbered(project, std::nullopt)));
  std::error_code error;
  const bool mark = fs::exists(fs::symlink_status(paths.damage_seen_path(), error));
  return records::damage_record_state(*bytes ? **bytes : std::nullopt, !*bytes, mark);
}

CheckpointEngine::DamageTie CheckpointEngine::damage_tie(const ProjectId& project, std::string* why,
                                                         const RevisionRef* head, const DamageRecordBytes* bytes) const {
  auto say = [&](DamageTie tie, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return tie;
  };
  const auto paths = project_paths(project);
  auto record = read_newest_record(project);
  // Until it is written again (the next open does), nothing tells what the damage record was.
  if (!record) return say(DamageTie::broken, record.error() + ", so nothing tells the record of damaged checkpoints apart "
                                                              "from an older copy of it");
  // A project from before the damage record's state was kept in it (or before the record was).
  if (!*record || !(*record)->damage_record) {
    return say(DamageTie::unknown, "the record of the newest checkpoint " + paths.newest_checkpoint_path().string() +
                                       " does not say yet what the record of damaged checkpoints holds");
  }
  if (head != nullptr && (*record)->revision != head->revision && (*record)->number <= head->revision_number) {
    return say(DamageTie::broken, "the record of the newest checkpoint " + paths.newest_checkpoint_path().string() +
                                      " names " + checkpoint_text(RevisionRef{(*record)->revision, (*record)->number}) +
                                      ", older than the branch head, " + checkpoint_text(*head) +
                                      ": it and the record of damaged checkpoints may be older copies");
  }
  if (*(*record)->damage_record == records::kDamageRecordUnvouched) {
    return say(DamageTie::broken, "the record of damaged checkpoints " + paths.damaged_path().string() +
                                      " may be an older copy of itself and has not been checked against every scene "
                                      "since");
  }
  if (*(*record)->damage_record != damage_record_now(project, bytes)) {
    return say(DamageTie::broken, "the record of damaged checkpoints " + paths.damaged_path().string() + " or its mark " +
                                      paths.damage_seen_path().string() +
                                      " is not as the engine last wrote it (an older copy, or changed by hand)");
  }
  return DamageTie::vouched;
}

void CheckpointEngine::write_newest_record(const ProjectId& project, records::NewestCheckpointRecord record,
                                           std::string_view what) {
  record.project_id = project.text();
  record.check = records::newest_checkpoint_check(record);
  const fs::path file = project_paths(project).newest_checkpoint_path();
  // A folder in its place was never the engine's: an empty one goes, so that the record can be written.
  std::error_code ignored;
  if (names_directory(file)) fs::remove(file, ignored);
  if (auto written = support::write_json_file_atomic(file, layer::to_pretty(record), *options_.file_ops); !written) {
    const std::string text = "the record " + file.string() + " of the newest checkpoint, " +
                             checkpoint_text(RevisionRef{record.revision, record.number}) + ", could not be written (" +
                             std::string(what) + "): " + written.error().text();
    support::warn("[checkpoints] " + text);
    support::report_project_event(project, "newest_checkpoint_record_write_failed", text);
  }
}

std::optional<std::string> CheckpointEngine::damage_record_field(const ProjectId& project, DamageTie tie,
                                                                 const DamageRecordBytes* bytes) const {
  switch (tie) {
    case DamageTie::broken: return std::string(records::kDamageRecordUnvouched);
    case DamageTie::vouched:
    case DamageTie::unknown: return damage_record_now(project, bytes);
  }
  return std::string(records::kDamageRecordUnvouched);
}

void CheckpointEngine::tie_damage_record(const ProjectId& project, DamageTie before, bool checked,
                                         const DamageRecordBytes* bytes) {
  auto record = read_newest_record(project);
  // A record that is missing or cannot be read is written again from the branch head on the next
  // open, with nothing vouched for.
  if (!record || !*record) return;
  const std::optional<std::string> field = damage_record_field(project, checked ? DamageTie::vouched : before, bytes);
  if ((*record)->damage_record == field) return;
  records::NewestCheckpointRecord updated = **record;
  updated.damage_record = field;
  write_newest_record(project, std::move(updated), "with the state of the record of damaged checkpoints");
}

void CheckpointEngine::record_acknowledged(const ProjectId& project, const RevisionRef& made,
                                           const std::optional<std::string>& timestamp, const std::string& turn_record,
                                           bool standing) {
  revision_numbers_[{project.text(), made.revision}] = made.revision_number;
  auto recorded = read_newest_record(project);
  // The damage record stays as vouched for as it was: an acknowledged checkpoint vouches for
  // nothing it holds (a project whose record never said sets it from here on).
  records::NewestCheckpointRecord record;
  record.revision = made.revision;
  record.number = made.revision_number;
  // Acknowledged again (a turn that found its scene committed already): the time it was first.
  record.timestamp = recorded && *recorded && (*recorded)->revision == made.revision && (*recorded)->timestamp
                         ? (*recorded)->timestamp
                         : timestamp;
  // The record of damaged checkpoints read once for both: it names no more checkpoints than the
  // number just made.
  const DamageRecordBytes damage_bytes = read_damage_record_bytes(project, made.revision_number);
  record.damage_record =
      damage_record_field(project, damage_tie(project, nullptr, nullptr, &damage_bytes), &damage_bytes);
  record.project_id = project.text();
  record.check = records::newest_checkpoint_check(record);
  if (!recorded || !*recorded || **recorded != record) write_newest_record(project, std::move(record), "acknowledged");
  // Then beside the store, apart from the record above.
  record_acknowledged_turn(project, turn_record, made, standing);
}

void CheckpointEngine::rebuild_acknowledged(const ProjectId& project, const RevisionRef& head, const std::string& why,
                                            bool missing) {
  const std::string told = why + "; written again from the branch head, " + checkpoint_text(head);
  support::warn("[checkpoints] " + told);
  support::report_project_event(project, "newest_checkpoint_record_rebuilt", told);
  revision_numbers_[{project.text(), head.revision}] = head.revision_number;
  records::NewestCheckpointRecord record;
  record.revision = head.revision;
  record.number = head.revision_number;
  // One that is missing is also the record of a project made before the engine kept it: what the
  // damage record holds is vouched for by the next write, as for such a project. One that was
  // damaged, another project's or an older copy may have been put back with an older copy of the
  // damage record: nothing vouches for that until every listed scene is checked.
  if (!missing) record.damage_record = std::string(records::kDamageRecordUnvouched);
  write_newest_record(project, std::move(record), "rebuilt");
}

std::optional<std::uint64_t> CheckpointEngine::revision_number_of(
    const ProjectId& project, const std::string& revision,
    std::optional<std::pair<std::string, std::uint64_t>>* unreadable, std::optional<CheckpointEngineError>* failed) {
  const std::pair<std::string, std::string> key{project.text(), revision};
  if (auto known = revision_numbers_.find(key); known != revision_numbers_.end()) return known->second;
  api::KestrineRevisionHistoryArgs args{};
  args.revision = api::KestrineString::make(revision);
  args.length = 1;
  auto run = exec::run_kestrine_op_keeping("revision::history", OpKind::history_list,
                                           options_.operations.revision_history, project_globals(project), args);
  // One the store holds but cannot read (its state lost, its file unreadable) is damage, never
  // another project's: told to the caller, and asked again on the next look-up.
  if (run && !run->history.empty() && run->history.front().revision == revision && run->history.front().damaged) {
    if (unreadable != nullptr) *unreadable = std::pair{*run->history.front().damaged, run->history.front().revision_number};
    return std::nullopt;
  }
  // An address the store holds no entry for at all, or a revision it does not know: none of its own.
  constexpr std::int32_t kAddressNotFound = 80;
  constexpr std::int32_t kRevisionNotFound = 88;
  if (!run && library_damage(run.error().error) == LibraryDamage::content) {
    const CheckpointEngineError& error = run.error().error;
    if (error.code() != kAddressNotFound || error.op_detail_contains("the store could not read its file")) {
      if (unreadable != nullptr) *unreadable = std::pair{error.text(), std::uint64_t{0}};
      return std::nullopt;
    }
  }
  // Any other failure (a busy store, a read that failed, a record of the store it could not
  // reach) tells nothing of the revision: never remembered, told to the caller, and asked again
  // on the next look-up.
  if (!run) {
    const CheckpointEngineError& error = run.error().error;
    const bool not_held = error.kind() == CheckpointEngineError::Kind::Op &&
                          ((error.code() == kAddressNotFound && library_damage(error) == LibraryDamage::content) ||
                           error.code() == kRevisionNotFound);
    if (!not_held) {
      if (failed != nullptr) *failed = error;
      return std::nullopt;
    }
  }
  // A revision the store does not hold (none of its own, a name in a file that never was one) is
  // no newer checkpoint the head could be moved to. Never remembered: the store may hold it on the
  // next look-up (its folders put back to an older copy and forward again by a sync client, with
  // nothing in them telling of lost entries), and a number remembered as free would be given again.
  if (!run || run->history.empty() || run->history.front().revision != revision) return std::nullopt;
  revision_numbers_[key] = run->history.front().revision_number;
  return run->history.front().revision_number;
}

void CheckpointEngine::forget_store_answers(const ProjectId& project) {
  const std::string id = project.text();
  std::erase_if(revision_numbers_, [&](const auto& entry) { return entry.first.first == id; });
  std::erase_if(scene_addresses_, [&](const auto& entry) { return entry.first.first == id; });
  recorded_retention_at_.erase(id);
}

EngineResult<std::optional<std::vector<std::string>>> CheckpointEngine::walk_down_to(const ProjectId& project,
                                                                                     const RevisionRef& from,
                                                                                     const RevisionRef& to) {
  using Line = std::optional<std::vector<std::string>>;
  if (from.revision_number <= to.revision_number) return Line{};
  const std::uint64_t length = from.revision_number - to.revision_number + 1;
  if (length > kLongestWalk) return Line{};
  api::KestrineRevisionHistoryArgs args{};
  args.revision = api::KestrineString::make(from.revision);
  args.length = static_cast<std::uint32_t>(length);
  auto run = exec::run_kestrine_op_keeping("revision::history", OpKind::history_list,
                                           options_.operations.revision_history, project_globals(project), args);
  if (!run) return std::unexpected(std::move(run.error().error));
  if (run->history.empty() || run->history.front().revision != from.revision) return Line{};
  if (run->history.front().damaged) {
    return std::unexpected(CheckpointEngineError::message("its revision state cannot be read (" +
                                                          *run->history.front().damaged + ")"));
  }
  std::vector<std::string> line;
  for (const auto& entry : run->history) {
    revision_numbers_[{project.text(), entry.revision}] = entry.revision_number;
    line.push_back(entry.revision);
    if (entry.revision == to.revision) return Line(std::move(line));
  }
  return Line{};
}

std::set<std::string> CheckpointEngine::ids_named_by_project_files(const ProjectId& project) const {
  const auto paths = project_paths(project);
  std::set<std::string> ids;
  for (const auto& [folder, extension] : {std::pair{paths.thumbs_dir(), ".png"}, std::pair{paths.graphs_dir(), ".json"}}) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    std::size_t read = 0;
    for (auto it = fs::begin(entries); !error && it != fs::end(entries) && read < kMostNamedFiles; it.increment(error)) {
      ++read;
      const fs::path name = it->path().filename();
      if (name.extension() == extension && is_checkpoint_id(name.stem().string())) ids.insert(name.stem().string());
    }
  }
  // Files that cannot be read name nothing here; verify names them.
  if (auto labels = load_labels(project)) {
    for (const auto& [id, label] : *labels) {
      if (is_checkpoint_id(id)) ids.insert(id);
    }
  }
  if (auto variations = load_variations(project)) {
    for (const auto& [id, record] : variations->checkpoints) {
      for (const std::string* named : {&id, &record.base_id}) {
        if (is_checkpoint_id(*named)) ids.insert(*named);
      }
    }
  }
  return ids;
}

EngineResult<void> CheckpointEngine::move_head(const ProjectId& project, const std::string& revision) {
  if (options_.operations.branch_reset == nullptr) {
    return std::unexpected(CheckpointEngineError::message("the library in use cannot move a branch head"));
  }
  api::KestrineBranchResetArgs args{};
  args.revision = api::KestrineString::make(revision);
  auto run = run_kestrine_op("branch::reset", OpKind::nothing, options_.operations.branch_reset,
                             project_globals(project), args);
  if (!run) return std::unexpected(run.error());
  return {};
}

EngineResult<std::optional<RevisionRef>> CheckpointEngine::current_revision_ref(const ProjectId& project) {
  api::KestrineRevisionInfoArgs args{};
  auto run = run_kestrine_op("revision::info", OpKind::revision_info, options_.operations.revision_info,
                             project_globals(project), args);
  if (!run) return std::unexpected(run.error());
  return run->revision_ref;
}

std::optional<std::string> CheckpointEngine::id_named_by_head_scene(const ProjectId& project) const {
  auto text = support::read_store_file(project_paths(project).head_scene_path());
  if (!text || !*text) return std::nullopt;
  auto recorded = layer::read_text<records::HeadSceneRecord>(**text);
  if (!recorded || !is_checkpoint_id(recorded->revision)) return std::nullopt;
  return std::move(recorded->revision);
}

std::expected<std::optional<records::AcknowledgedTurnRecord>, std::string> CheckpointEngine::read_acknowledged_turn(
    const ProjectId& project) const {
  const fs::path file = project_paths(project).acknowledged_turn_path();
  auto record = read_project_record<records::AcknowledgedTurnRecord>(file, project);
  if (!record || !*record) return record;
  const records::AcknowledgedTurnRecord& read = **record;
  // A checkpoint that wrote no turn record (a turn that ran no code, a restore's safety
  // checkpoint) names none.
  const bool named_right = read.record.empty() || [&] {
    const auto named = turn_file_time(read.record);
    return named && named->first == read.number;
  }();
  if (!named_right || !is_checkpoint_id(read.revision) ||
      read.check != records::acknowledged_turn_check(read)) {
    return std::unexpected("the record " + file.string() + " fails its check");
  }
  return record;
}

void CheckpointEngine::record_acknowledged_turn(const ProjectId& project, const std::string& turn_record,
                                                const RevisionRef& made, bool standing_head) {
  records::AcknowledgedTurnRecord record;
  record.record = turn_record;
  record.number = made.revision_number;
  record.revision = made.revision;
  // A repair of the record stays named until a repairing check tells it. One found damaged here
  // (the open met other damage and left it as it stood) is written over as a repair of its own:
  // reported, and named on the record written, as the open's rebuild does.
  std::optional<std::string> damaged;
  if (auto standing = read_acknowledged_turn(project); !standing) {
    damaged = standing.error();
  } else if (*standing && (*standing)->number + (standing_head ? 0 : 1) < made.revision_number) {
    // Below the head the turn found (the open's rewrite of an older copy failed): a repair too.
    damaged = "the record " + project_paths(project).acknowledged_turn_path().string() + " named " +
              checkpoint_text(RevisionRef{(*standing)->revision, (*standing)->number}) +
              ", below the branch head (an older copy of it, or a turn cut short between its two records)";
  } else if (*standing) {
    // One an answer told already is taken back here, as the next call takes it back.
    if (!repair_told(project, (*standing)->repaired)) record.repaired = (*standing)->repaired;
  } else {
    // Missing as a read takes it, though something stands at its name (a link to nothing).
    std::error_code error;
    const fs::path file = project_paths(project).acknowledged_turn_path();
    if (fs::is_symlink(fs::symlink_status(file, error))) damaged = "the record " + file.string() + " is missing";
  }
  std::string told;
  if (damaged) {
    told = *damaged + "; the record of the newest acknowledged turn is written again from " +
           (standing_head ? "the standing head, " + checkpoint_text(made) + ", which the turn left as it was"
                          : "the checkpoint just made, " + checkpoint_text(made)) +
           (turn_record.empty() ? std::string() : ", and its turn record " + turn_record);
    record.repaired = told;
    support::warn("[checkpoints] " + told);
  }
  if (write_acknowledged_turn(project, std::move(record)) && damaged) {
    support::report_project_event(project, "acknowledged_turn_record_rebuilt", told);
  }
}

bool CheckpointEngine::repair_told(const ProjectId& project, const std::optional<std::string>& repaired) const {
  const auto told = repairs_told_.find(project.text());
  return repaired && told != repairs_told_.end() && told->second == *repaired;
}

void CheckpointEngine::take_back_told_repair(const ProjectId& project) {
  const auto told = repairs_told_.find(project.text());
  if (told == repairs_told_.end()) return;
  auto standing = read_acknowledged_turn(project);
  if (standing && *standing && (*standing)->repaired == told->second) {
    records::AcknowledgedTurnRecord record = std::move(**standing);
    record.repaired.reset();
    // Left named where the write fails: told once more is no loss.
    if (!write_acknowledged_turn(project, std::move(record))) return;
  }
  repairs_told_.erase(told);
}

bool CheckpointEngine::write_acknowledged_turn(const ProjectId& project, records::AcknowledgedTurnRecord record) {
  record.project_id = project.text();
  record.check = records::acknowledged_turn_check(record);
  const fs::path file = project_paths(project).acknowledged_turn_path();
  // A folder in its place was never the engine's: an empty one goes, so that the record can be written.
  std::error_code ignored;
  if (names_directory(file)) fs::remove(file, ignored);
  if (auto written = support::write_json_file_atomic(file, layer::to_pretty(record), *options_.file_ops); !written) {
    const std::string text = "the record " + file.string() + " of the newest acknowledged turn, " +
                             checkpoint_text(RevisionRef{record.revision, record.number}) +
                             ", could not be written: " + written.error().text();
    support::warn("[checkpoints] " + text);
    support::report_project_event(project, "acknowledged_turn_record_write_failed", text);
    return false;
  }
  // There now: once it goes missing, the turns folder is sought again.
  acknowledged_turn_sought_.erase(project.text());
  return true;
}

void CheckpointEngine::rebuild_acknowledged_turn(const ProjectId& project, const RevisionRef& head) {
  const auto paths = project_paths(project);
  std::error_code error;
  const auto status = fs::symlink_status(paths.acknowledged_turn_path(), error);
  // What is wrong with the record where something stands at its name; none where it is missing.
  std::optional<std::string> damaged;
  // A whole record of a checkpoint below the head (a kill between a turn's record of the newest
  // checkpoint and this one, or an older copy of it put back): it proves no more than that
  // checkpoint's number, so that a put-back losing exactly the head would give its number again.
  // Written again from the head, its repair (if one is named) kept.
  std::optional<records::AcknowledgedTurnRecord> lagging;
  if (fs::exists(status) || fs::is_symlink(status)) {
    auto standing = read_acknowledged_turn(project);
    if (standing && *standing && (*standing)->revision == head.revision) {
      acknowledged_turn_sought_.erase(project.text());
      return;
    }
    if (standing && *standing && (*standing)->number < head.revision_number) {
      lagging = std::move(**standing);
    } else if (standing && *standing) {
      // Another revision under the head's number that the store does not hold as such (the open
      // names one it holds as damage and leaves the record): the record is not what a turn wrote.
      damaged = "the record " + paths.acknowledged_turn_path().string() + " named " +
                checkpoint_text(RevisionRef{(*standing)->revision, (*standing)->number}) +
                ", but the branch head is " + checkpoint_text(head) + " and the store holds no such checkpoint";
    } else {
      damaged = standing ? "the record " + paths.acknowledged_turn_path().string() + " is missing" : standing.error();
    }
  } else {
    if (error && error != std::errc::no_such_file_or_directory) return;
    // Sought already, and not found there since: nothing a listing would find has changed but by
    // a turn of this engine, which writes the record itself.
    if (!acknowledged_turn_sought_.insert(project.text()).second) return;
  }
  // The turn records numbered as the head, newest name first: the head's own is the one its
  // revision holds (one cut short before its commit, and tried again, is not).
  std::vector<std::string> names;
  error.clear();
  fs::directory_iterator entries(paths.turns_dir(), error);
  std::size_t read = 0;
  for (auto it = fs::begin(entries); !error && it != fs::end(entries) && read < kMostNamedFiles; it.increment(error)) {
    ++read;
    std::string name = it->path().filename().string();
    const auto told = turn_file_time(name);
    if (told && told->first == head.revision_number) names.push_back(std::move(name));
  }
  std::sort(names.rbegin(), names.rend());
  std::string held_record;
  for (const std::string& name : names) {
    // A file the revision does not hold has the all-zero address.
    auto held = file_address(project, paths.turns_dir() / name, head.revision);
    if (!held || names_no_revision(held->hash)) continue;
    held_record = name;
    break;
  }
  // None the head holds: its checkpoint wrote none (a turn that ran no code, a restore's safety
  // checkpoint). The head proves its own number given all the same: written from it, so that a
  // put-back losing exactly that checkpoint cannot give its number again.
  const std::string source = "the branch head, " + checkpoint_text(head) +
                             (held_record.empty() ? ", which holds no turn record of its own"
                                                  : ", and its turn record " + held_record);
  records::AcknowledgedTurnRecord record;
  record.record = held_record;
  record.number = head.revision_number;
  record.revision = head.revision;
  if (lagging) {
    // One checkpoint behind, on the head's own line: what a turn killed between its commit and
    // this record leaves (or a copy of that moment put back). It loses nothing, and that turn was
    // never answered: written again with a log line only, not told as a repair.
    bool cut_short = false;
    if (lagging->number + 1 == head.revision_number) {
      auto walked = walk_down_to(project, head, RevisionRef{lagging->revision, lagging->number});
      cut_short = walked && walked->has_value();
    }
    if (cut_short) {
      support::warn("[checkpoints] the record " + paths.acknowledged_turn_path().string() +
                    " of the newest acknowledged turn named " +
                    checkpoint_text(RevisionRef{lagging->revision, lagging->number}) +
                    ", the checkpoint below the branch head (a turn cut short before its record); written from " +
                    source);
      write_acknowledged_turn(project, std::move(record));
      return;
    }
    // A repair of its own, told as such: what stood and what was written. A repair the older copy
    // named is its own past, not this record's (the copy may hold one told long ago).
    const std::string told = "the record " + paths.acknowledged_turn_path().string() +
                             " of the newest acknowledged turn named " +
                             checkpoint_text(RevisionRef{lagging->revision, lagging->number}) +
                             ", below the branch head (an older copy of it, or a turn cut short between its two "
                             "records); written again from " + source;
    record.repaired = told;
    support::warn("[checkpoints] " + told);
    if (write_acknowledged_turn(project, std::move(record))) {
      support::report_project_event(project, "acknowledged_turn_record_rebuilt", told);
    }
    return;
  }
  if (!damaged) {
    support::warn("[checkpoints] the record " + paths.acknowledged_turn_path().string() +
                  " of the newest acknowledged turn is missing (a project from before it was kept); written from " +
                  source);
    write_acknowledged_turn(project, std::move(record));
    return;
  }
  // Damage, not a project from before the record: written again, reported, and named on the
  // record until a repairing check of the store tells it.
  const std::string told = *damaged + "; the record of the newest acknowledged turn is written again from " + source;
  record.repaired = told;
  support::warn("[checkpoints] " + told);
  if (write_acknowledged_turn(project, std::move(record))) {
    support::report_project_event(project, "acknowledged_turn_record_rebuilt", told);
  }
}

std::optional<std::pair<std::uint64_t, std::string>> CheckpointEngine::number_proven_by_turn_records(
    const ProjectId& project) const {
  std::optional<std::pair<std::uint64_t, std::string>> newest;
  std::error_code error;
  fs::directory_iterator entries(project_paths(project).turns_dir(), error);
  std::size_t read = 0;
  for (auto it = fs::begin(entries); !error && it != fs::end(entries) && read < kMostNamedFiles; it.increment(error)) {
    ++read;
    const std::string name = it->path().filename().string();
    const auto told = turn_file_time(name);
    if (!told || told->first < 2) continue;
    if (!newest || told->first - 1 > newest->first) newest = std::pair{told->first - 1, "the turn record " + it->path().string()};
  }
  // A record that cannot be read proves nothing more than the turn files do; it is written again
  // by the next turn acknowledged.
  auto acknowledged = read_acknowledged_turn(project);
  if (!acknowledged) {
    support::warn("[checkpoints] " + acknowledged.error() + "; only the turn records tell the numbers given");
  } else if (*acknowledged && (!newest || (*acknowledged)->number > newest->first)) {
    newest = std::pair{(*acknowledged)->number, "the record of the newest acknowledged turn " +
                                                    project_paths(project).acknowledged_turn_path().string() +
                                                    " (" +
                                                    ((*acknowledged)->record.empty()
                                                         ? std::string()
                                                         : "its turn record " + (*acknowledged)->record + ", ") +
                                                    checkpoint_text(RevisionRef{(*acknowledged)->revision,
                                                                                (*acknowledged)->number}) + ")"};
  }
  return newest;
}

std::optional<std::uint64_t> CheckpointEngine::most_checkpoints_numbered(const ProjectId& project,
                                                                        const std::optional<RevisionRef>& working) const {
  std::uint64_t most = 0;
  auto take = [&](std::uint64_t number) { most = std::max(most, number); };
  if (working) take(working->revision_number);
  if (auto recorded = read_newest_record(project); recorded && *recorded) take((*recorded)->number);
  if (auto turn = read_acknowledged_turn(project); turn && *turn) take((*turn)->number);
  if (auto proven = number_proven_by_turn_records(project)) take(proven->first);
  if (most == 0) return std::nullopt;
  return most;
}

EngineResult<CheckpointEngine::HeadCheck> CheckpointEngine::check_head(const ProjectId& project, const KnownHead& known,
                                                                       const std::vector<Checkpoint>* listed,
                                                                       const std::optional<RevisionRef>* working_read) {
  // A call after the answer that told a repair of the record of the newest acknowledged turn.
  take_back_told_repair(project);
  // Another project's folder in this one's place: its history is none of this project's, and none
  // of its records (all that tells whose folder it is) is written again over it.
  if (auto foreign = another_projects_folder(project)) {
    auto head = history_head(project, known);
    if (!head) return std::unexpected(head.error());
    HeadCheck check;
    check.head = *head;
    check.damage = *foreign;
    check.hides = true;
    support::warn("[checkpoints] " + *foreign);
    return check;
  }
  auto checked = check_head_named(project, known, listed, working_read);
  if (!checked) return checked;
  // A checkpoint named beyond the head that the store holds but cannot read: its number is given
  // (where none tells it, any number past the head may be its own: none is given, and nothing is
  // listed, until the store reads it again).
  for (const auto& [named, number] : checked->unreadable_named) {
    const std::string told = "checkpoint history is damaged: " + named + "; the branch head, " +
                             (checked->head ? checkpoint_text(*checked->head) : std::string("none")) +
                             ", does not reach it, and no checkpoint is made while its number would be given again "
                             "(to go on, put the project's checkpoint folder back from a backup that holds it, or "
                             "delete the project's checkpoints to start them anew)";
    checked->damage = checked->damage ? *checked->damage + "; " + told : told;
    if (number == 0) checked->unnumbered = true;
    if (number != 0) checked->given_unreached = std::max(checked->given_unreached.value_or(0), number);
    support::warn("[checkpoints] " + told);
  }
  auto proven = number_proven_by_turn_records(project);
  if (!checked->head) {
    // A repository that holds no revision (or none at all) while a number was given: its store was
    // emptied, put back to the copy it had when it was made, or lost its branch heads. Never a new
    // history: the record of the newest checkpoint tells a number given too.
    if (auto recorded = read_newest_record(project); recorded && *recorded &&
                                                     (!proven || (*recorded)->number > proven->first)) {
      proven = std::pair{(*recorded)->number, "the record of the newest checkpoint " +
                                                  project_paths(project).newest_checkpoint_path().string()};
    }
    if (!proven) return checked;
    checked->given_unreached = proven->first;
    checked->damage = "checkpoint history is damaged: " + proven->second + " tells that checkpoint " +
                      std::to_string(proven->first) + " was made, but the repository of " + project.text() +
                      " holds no checkpoint at all (its store was emptied or put back to an older copy); no "
                      "checkpoint is listed or made while its number would be given again (to go on, put the "
                      "project's checkpoint folder back from a backup that holds it, or delete the project's "
                      "checkpoints to start them anew)";
    support::warn("[checkpoints] " + *checked->damage);
    return checked;
  }
  // A number given is never given again: a turn record numbered past the head's reach proves the
  // checkpoint before it was made, and the record of the newest acknowledged turn its own, though
  // nothing else may name its revision any more (the record of the newest checkpoint and the
  // record of the working copy's scene put back with the keyed store). An acknowledged checkpoint
  // the damage names already holds it.
  if (!checked->damage) {
    if (auto twice = number_given_twice(project, *checked->head); !twice) {
      return std::unexpected(std::move(twice.error()));
    } else if (*twice) {
      checked->damage = std::move(**twice);
      checked->hides = true;
      support::warn("[checkpoints] " + *checked->damage);
      return checked;
    }
  }
  if (!proven || proven->first <= checked->head->revision_number) {
    // A project from before the record of the newest acknowledged turn was kept has it from its
    // first open over a head that reaches every number given, not from its next turn: until then
    // a put-back losing exactly that turn would go untold.
    if (!checked->damage) rebuild_acknowledged_turn(project, *checked->head);
    return checked;
  }
  if (checked->acknowledged && checked->acknowledged->revision_number >= proven->first) return checked;
  checked->given_unreached = std::max(checked->given_unreached.value_or(0), proven->first);
  const std::string told = "checkpoint history is damaged: " + proven->second + " tells that checkpoint " +
                           std::to_string(proven->first) + " was made, but the branch head, " +
                           checkpoint_text(*checked->head) +
                           ", does not reach it; no checkpoint is listed or made "
                           "while its number would be given again (to go on, put the project's checkpoint folder "
                           "back from a backup that holds it, or delete the project's checkpoints to start them anew)";
  checked->damage = checked->damage ? *checked->damage + "; " + told : told;
  support::warn("[checkpoints] " + told);
  return checked;
}

EngineResult<std::optional<std::string>> CheckpointEngine::number_given_twice(const ProjectId& project,
                                                                              const RevisionRef& head) {
  auto turn = read_acknowledged_turn(project);
  if (!turn || !*turn || (*turn)->revision == head.revision || (*turn)->number != head.revision_number) {
    return std::optional<std::string>{};
  }
  const RevisionRef named{(*turn)->revision, (*turn)->number};
  std::optional<std::pair<std::string, std::uint64_t>> unreadable;
  std::optional<CheckpointEngineError> failed;
  const auto number = revision_number_of(project, named.revision, &unreadable, &failed);
  if (failed) return std::unexpected(std::move(*failed));
  // One the store does not hold, or holds under a lower number, is a record not as a turn wrote
  // it: the open writes it again from the head as its repair.
  const bool held = (number && *number >= named.revision_number) ||
                    (unreadable && (unreadable->second == 0 || unreadable->second >= named.revision_number));
  if (!held) return std::optional<std::string>{};
  return std::optional<std::string>(
      "checkpoint history is damaged: the record " + project_paths(project).acknowledged_turn_path().string() +
      " of the newest acknowledged turn names " + checkpoint_text(named) + ", which the store holds, but the branch " +
      "head is " + checkpoint_text(head) + ": the number " + std::to_string(head.revision_number) +
      " was given to two checkpoints, and the branch head does not reach the acknowledged one; no checkpoint is " +
      "listed or made until it does (to go on, put the project's checkpoint folder back from a backup that holds " +
      "it, or delete the project's checkpoints to start them anew)");
}

EngineResult<CheckpointEngine::HeadCheck> CheckpointEngine::check_head_named(
    const ProjectId& project, const KnownHead& known, const std::vector<Checkpoint>* listed,
    const std::optional<RevisionRef>* working_read) {
  HeadCheck check;
  if (!names_directory(project_paths(project).repo_dot_dir())) return check;
  auto read_head = history_head(project, known);
  if (!read_head) return std::unexpected(read_head.error());
  check.head = *read_head;
  auto recorded = read_newest_acknowledged(project);
  // A repository with no revision yet has nothing to reach.
  if (!check.head) return check;
  RevisionRef head = *check.head;
  // What is known to stand on the head's line: the head, and what the listing walked from it.
  std::set<std::string> on_line{head.revision};
  revision_numbers_[{project.text(), head.revision}] = head.revision_number;
  if (listed != nullptr) {
    for (const auto& entry : *listed) {
      on_line.insert(entry.id);
      revision_numbers_[{project.text(), entry.id}] = entry.seq;
    }
  }

  // Everything that names a revision newer than the head. Of what a turn or a restore writes, the
  // record of the newest checkpoint, the record of the newest acknowledged turn, the working copy's
  // anchor (its revision), head_scene.json,
  // the thumbnails, scene graphs, labels and variations name checkpoints and are asked here; the
  // turn records name numbers only (`check_head` holds the head against them). Not asked:
  // project.json and its copy (the user's file, no checkpoint); the working copy's scene (content,
  // no name); damaged.json and its mark (checkpoints found lost, no head to move to; the record is
  // held against the newest-checkpoint record instead); obliterated.json and obliterating.json
  // (checkpoints taken out of the listing by retention or by the user: never the head, so a newer
  // checkpoint than any of them is named by the files above, and asking each would cost a look-up
  // in the store for every one taken out); the
  // kept scenes (named by a restore's target, a checkpoint the listing reached when it was kept).
  struct Newer {
    RevisionRef ref;
    std::string source;
    // Its number is the store's answer (it reads the revision), not a record's word.
    bool looked_up = false;
  };
  std::vector<Newer> newer;
  std::set<std::string> seen;
  // Whether the head's line holds `id`, the whole line walked once where the listing did not give
  // it (an unreadable checkpoint of no number known may well be an older one, lost content the
  // listing and verify name). The listing leaves out the checkpoints taken out of it and the one
  // where it stopped short; the walk holds every state it read, and the parent the last of them
  // names, where the walk stopped: each stands on the head's line, older than the head.
  bool line_walked = false;
  auto on_head_line = [&](const std::string& id) {
    if (on_line.contains(id)) return true;
    if (!line_walked) {
      line_walked = true;
      api::KestrineRevisionHistoryArgs args{};
      args.revision = api::KestrineString::make(head.revision);
      args.length = static_cast<std::uint32_t>(std::min(head.revision_number, kLongestWalk));
      auto run = exec::run_kestrine_op_keeping("revision::history", OpKind::history_list,
                                               options_.operations.revision_history, project_globals(project), args);
      const exec::OpResult& walked = run ? *run : run.error().kept;
      for (const auto& entry : walked.history) on_line.insert(entry.revision);
      if (!run && !walked.history.empty() && !walked.history.back().damaged &&
          !walked.history.back().parent.empty()) {
        on_line.insert(walked.history.back().parent);
      }
    }
    return on_line.contains(id);
  };
  // The first look-up that failed: what the answer goes by cannot be told without it.
  std::optional<CheckpointEngineError> lookup_failed;
  auto lookup_failure = [&](const std::string& id, const std::string& source, const CheckpointEngineError& error) {
    const std::string told = "looking up checkpoint " + id + ", which " + source + " names, failed, so nothing tells " +
                             "whether it is newer than the branch head, " + checkpoint_text(head) +
                             "; it is asked again on the next call";
    support::warn("[checkpoints] " + told + ": " + error.text());
    if (error.kind() != CheckpointEngineError::Kind::Op) {
      return CheckpointEngineError::message(told + ": " + error.text());
    }
    std::vector<std::string> details{told};
    details.insert(details.end(), error.details().begin(), error.details().end());
    return CheckpointEngineError::op(error.op_name(), error.code(), std::move(details));
  };
  auto consider = [&](const std::string& id, std::optional<std::uint64_t> number, const std::string& source) {
    if (on_line.contains(id) || !seen.insert(id).second) return;
    const bool looked_up = !number;
    if (!number) {
      std::optional<std::pair<std::string, std::uint64_t>> unreadable;
      std::optional<CheckpointEngineError> failed;
      number = revision_number_of(project, id, &unreadable, &failed);
      if (failed) {
        if (!lookup_failed) lookup_failed = lookup_failure(id, source, *failed);
        return;
      }
      if (unreadable && unreadable->second == 0 && on_head_line(id)) return;
      if (unreadable && (unreadable->second == 0 || unreadable->second > head.revision_number)) {
        const std::string which = unreadable->second == 0 ? "checkpoint " + id
                                                           : checkpoint_text(RevisionRef{id, unreadable->second});
        check.unreadable_named.emplace_back(
            source + " names " + which + ", which the store holds but cannot read (" + unreadable->first + ")",
            unreadable->second);
      }
    }
    if (number && *number > head.revision_number) newer.push_back({RevisionRef{id, *number}, source, looked_up});
  };
  std::optional<RevisionRef> acknowledged;
  if (recorded && *recorded) {
    acknowledged = **recorded;
    consider(acknowledged->revision, acknowledged->revision_number, "the record of the newest checkpoint");
  }
  // The newest turn acknowledged, kept beside the store apart from the record above: a put-back
  // of both with the keyed store leaves it naming the turn they lost.
  if (auto turn = read_acknowledged_turn(project); turn && *turn) {
    consider((*turn)->revision, (*turn)->number, "the record of the newest acknowledged turn");
  }
  // The working copy's revision as the caller read it, else read here; one that cannot be read
  // (its record lost, which the caller's own steps name) names nothing newer.
  std::optional<RevisionRef> working;
  // The library's words where it refused the working copy's anchor record as an older copy of
  // itself: the revision it stood on is then told by nothing the library keeps.
  std::optional<std::string> anchor_older;
  if (working_read != nullptr) {
    working = *working_read;
  } else if (auto current = current_revision_ref(project)) {
    working = *current;
  } else if (older_anchor(current.error())) {
    anchor_older = current.error().text();
  } else {
    support::warn("[checkpoints] the working copy's revision of " + project.text() + " cannot be read: " +
                  current.error().text());
  }
  if (working && !names_no_revision(working->revision)) {
    consider(working->revision, working->revision_number, "the working copy");
  }
  // The revision whose scene the working copy held when the engine last wrote it (after every
  // turn and every restore's safety checkpoint); another project's copy names a revision this
  // store cannot read, an older copy one on the head's line: neither names anything newer.
  if (auto scene = id_named_by_head_scene(project)) {
    consider(*scene, std::nullopt, "the record of the working copy's scene");
  }
  for (const std::string& id : ids_named_by_project_files(project)) consider(id, std::nullopt, "the project's files");
  if (lookup_failed) return std::unexpected(std::move(*lookup_failed));

  if (!newer.empty() && known) {
    // A head read before the library finished a commit a kill cut short may be behind: read afresh.
    auto fresh = history_head(project);
    if (fresh && *fresh && **fresh != head) return check_head_named(project, KnownHead{*fresh}, nullptr, working_read);
  }
  // The newest that reaches the head, every state on the way read, becomes the head.
  std::sort(newer.begin(), newer.end(),
            [](const Newer& a, const Newer& b) { return a.ref.revision_number > b.ref.revision_number; });
  std::map<std::string, std::string> unreachable;  // why each newer one the head cannot be moved to
  for (const Newer& candidate : newer) {
    if (check.moved) {
      if (on_line.contains(candidate.ref.revision)) continue;
      unreachable[candidate.ref.revision] = "it is not on the line of " + checkpoint_text(head);
      continue;
    }
    auto line = walk_down_to(project, candidate.ref, head);
    if (!line) {
      unreachable[candidate.ref.revision] = line.error().text();
      continue;
    }
    if (!*line) {
      unreachable[candidate.ref.revision] = "it does not descend from the branch head";
      continue;
    }
    const std::string told = "the branch head of " + project.text() + " was " + checkpoint_text(head) +
                             ", an older copy: " + candidate.source + " names " + checkpoint_text(candidate.ref) +
                             ", which descends from it";
    if (auto moved = move_head(project, candidate.ref.revision); !moved) {
      unreachable[candidate.ref.revision] = "the head could not be moved forward to it (" + moved.error().text() + ")";
      support::warn("[checkpoints] " + told + "; moving it forward failed: " + moved.error().text());
      continue;
    }
    support::warn("[checkpoints] " + told + ": moved forward to it");
    support::report_project_event(project, "branch_head_moved_forward", told + ": moved forward to it");
    check.moved = true;
    head = candidate.ref;
    check.head = head;
    on_line.insert((*line)->begin(), (*line)->end());
  }
  // What the working copy or the project's files name beyond the head's reach is told here; an
  // acknowledged checkpoint below.
  for (const Newer& candidate : newer) {
    const auto found = unreachable.find(candidate.ref.revision);
    if (found == unreachable.end() || (acknowledged && candidate.ref.revision == acknowledged->revision)) continue;
    support::warn("[checkpoints] " + candidate.source + " of " + project.text() + " names " +
                  checkpoint_text(candidate.ref) + ", which the branch head cannot reach: " + found->second);
  }

  // An older copy of the working copy's anchor record, where the head was not moved forward (the
  // reset that moves it takes the record as it stands): where the record of the newest checkpoint
  // is the head, or names the acknowledged checkpoint the head lost (the damage below, kept by the
  // record), the record is taken as it stands through the reset of the head onto itself, and the
  // repair reported; the working copy is then behind or on its head, which its next sync mends.
  // Where the engine's record is missing, cannot be read or lags behind the head, the library's
  // refusal is the only sign of what was lost: every answer names it, and no record is written
  // again from this head (which would vouch for it on the next open).
  const bool renew_anchor = anchor_older && !check.moved;
  // Before a record is written again from the head, the working copy's anchor record is asked
  // even where the caller holds the working copy against the head itself.
  auto anchor_older_now = [&]() -> bool {
    if (check.moved) return false;
    if (working_read != nullptr && !anchor_older) {
      if (auto current = current_revision_ref(project); !current && older_anchor(current.error())) {
        anchor_older = current.error().text();
      }
    }
    return anchor_older.has_value();
  };
  auto older_anchor_damage = [&]() {
    check.damage = "checkpoint history is damaged: " + *anchor_older + "; nothing the engine keeps names the newest " +
                   "checkpoint it acknowledged beyond the branch head, " + checkpoint_text(head) +
                   ", so checkpoints after it may be hidden; no checkpoint is listed or made until the working " +
                   "copy's anchor record is put back (to go on, put the project's checkpoint folder back from a " +
                   "backup, or delete the project's checkpoints to start them anew)";
    check.hides = true;
    support::warn("[checkpoints] " + *check.damage);
    return check;
  };
  auto take_anchor_as_it_stands = [&](const std::string& because) -> bool {
    const std::string told = "the working copy's anchor record of " + project.text() + " was an older copy (" +
                             *anchor_older + "); " + because;
    if (auto renewed = move_head(project, head.revision); !renewed) {
      check.damage = "checkpoint history is damaged: " + told + ", but it could not be taken as it stands (" +
                     renewed.error().text() + ")";
      check.hides = true;
      support::warn("[checkpoints] " + *check.damage);
      return false;
    }
    support::warn("[checkpoints] " + told + ": taken as it stands");
    support::report_project_event(project, "working_copy_anchor_renewed", told + ": taken as it stands");
    return true;
  };
  // The record: the head, or a checkpoint below it on its line (it lags: a turn cut short before
  // it was written, or an older copy of it), else an acknowledged checkpoint the head lost.
  if (!recorded) {
    if (anchor_older_now()) return older_anchor_damage();
    rebuild_acknowledged(project, head, recorded.error(), false);
    return check;
  }
  if (!acknowledged) {
    if (anchor_older_now()) return older_anchor_damage();
    rebuild_acknowledged(project, head, "the record " + project_paths(project).newest_checkpoint_path().string() +
                                            " of the newest checkpoint is missing", true);
    return check;
  }
  if (acknowledged->revision == head.revision) {
    if (renew_anchor) {
      (void)take_anchor_as_it_stands("the branch head, " + checkpoint_text(head) +
                                     ", is the newest checkpoint acknowledged");
    }
    return check;
  }
  std::optional<std::string> why;
  if (auto found = unreachable.find(acknowledged->revision); found != unreachable.end()) why = found->second;
  if (!why && !on_line.contains(acknowledged->revision)) {
    auto line = walk_down_to(project, head, *acknowledged);
    if (!line) {
      why = line.error().text();
    } else if (!*line) {
      why = "it is not on the line of the branch head";
    }
  }
  if (!why) {
    if (anchor_older_now()) return older_anchor_damage();
    rebuild_acknowledged(project, head, "the record of the newest checkpoint named " + checkpoint_text(*acknowledged) +
                                            ", older than the branch head", false);
    return check;
  }
  // One the store still reads is hidden by the head: no answer goes by the head until it reaches
  // it. One the store can no longer read at all is lost content, named like any other: the
  // history the head reaches is listed, and only a checkpoint numbered at or below it would be
  // given a number given before.
  check.acknowledged = *acknowledged;
  std::optional<CheckpointEngineError> failed;
  check.hides = revision_number_of(project, acknowledged->revision, nullptr, &failed).has_value();
  if (failed) return std::unexpected(lookup_failure(acknowledged->revision, "the record of the newest checkpoint", *failed));
  if (check.hides) {
    check.damage = "checkpoint history is damaged: " + checkpoint_text(*acknowledged) +
                   " was acknowledged, but the branch head, " + checkpoint_text(head) + ", does not reach it (" + *why +
                   "); no checkpoint is listed or made until it does";
  } else {
    check.damage = "checkpoint history is damaged: " + checkpoint_text(*acknowledged) +
                   " was acknowledged, but the store can no longer read it (" + *why + "); the branch head is " +
                   checkpoint_text(head) + ", and no checkpoint is made while its number would be given again (to "
                   "go on, put the project's checkpoint folder back from a backup that holds " +
                   checkpoint_text(*acknowledged) + ", or delete the project's checkpoints to start them anew)";
    // Every number between the head's and the lost one's was given, to a checkpoint on the lost
    // one's line or on another: those that no line the store still reads holds (neither the
    // head's, as walked, nor one of the newer checkpoints the project's records name) are named by
    // their number, all that is left of them.
    std::set<std::uint64_t> found;
    for (const std::string& id : on_line) {
      if (auto known = revision_numbers_.find({project.text(), id}); known != revision_numbers_.end()) {
        found.insert(known->second);
      }
    }
    for (const Newer& candidate : newer) {
      if (candidate.looked_up) found.insert(candidate.ref.revision_number);
    }
    if (auto unreached = unreached_numbers_text(head.revision_number, *acknowledged, found)) {
      *check.damage += "; " + *unreached;
    }
  }
  support::warn("[checkpoints] " + *check.damage);
  if (renew_anchor) {
    // The record keeps naming what the head lost, so that the damage is told on every open.
    (void)take_anchor_as_it_stands("the record of the newest checkpoint names " + checkpoint_text(*acknowledged) +
                                   ", which the branch head does not reach");
  }
  return check;
}

}  // namespace vellumo::core::checkpoints::kestrine::engine
