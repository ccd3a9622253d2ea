// Checkpoint store records: project.json, variations.json, the checkpoint commit trailer, and
// the engine's reports of one checkpoint and of a repository check.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::core::checkpoints::records {

namespace layer = ::vellumo::core::records;
using layer::Json;
using layer::Tag;
using layer::Value;

inline constexpr std::string_view kProjectMetaFileName = "project.json";
inline constexpr std::string_view kVariationsFileName = "variations.json";
inline constexpr std::string_view kTrailerPrefix = "x-checkpoint-v1: ";
inline constexpr std::string_view kPreRestorePromptPrefix = "Before restoring to ";

// A project id that passed the one check where it came in: 32 lower-case hexadecimal digits.
// Only `ProjectId::check` makes one, so the layers that take a `ProjectId` do not check again.
class ProjectId {
 public:
  static std::optional<ProjectId> check(std::string_view text);
  const std::string& text() const noexcept { return text_; }
  operator std::string_view() const noexcept { return text_; }
  friend bool operator==(const ProjectId& id, std::string_view text) noexcept { return id.text_ == text; }

 private:
  explicit ProjectId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The content of project.json.
struct ProjectMeta {
  std::string project_id;
  std::string blend_path;
  std::optional<std::string> blender_version;
  std::string created_at;
  std::optional<std::uint64_t> retention_keep;
  friend bool operator==(const ProjectMeta&, const ProjectMeta&) = default;
};
constexpr auto describe(Tag<ProjectMeta>) {
  using R = ProjectMeta;
  return layer::record<R>("ProjectMeta", layer::field("project_id", &R::project_id),
                          layer::field("blend_path", &R::blend_path),
                          layer::field("blender_version", &R::blender_version).defaulted(),
                          layer::field("created_at", &R::created_at),
                          layer::field("retention_keep", &R::retention_keep).defaulted());
}

// The content of head_scene.json: the working copy's scene file as it stood when it was known to
// hold what `revision` stores (its device, inode, size, change and modification times). Any write
// of the file gives it another identity.
struct HeadSceneRecord {
  std::string revision;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const HeadSceneRecord&, const HeadSceneRecord&) = default;
};
constexpr auto describe(Tag<HeadSceneRecord>) {
  using R = HeadSceneRecord;
  return layer::record<R>("HeadSceneRecord", layer::field("revision", &R::revision),
                          layer::field("device", &R::device), layer::field("inode", &R::inode),
                          layer::field("size", &R::size), layer::field("changed_s", &R::changed_s),
                          layer::field("changed_ns", &R::changed_ns), layer::field("modified_s", &R::modified_s),
                          layer::field("modified_ns", &R::modified_ns));
}

// The content of newest_checkpoint.json: the newest checkpoint the engine acknowledged (a turn's,
// or a restore's safety checkpoint), its number, the project it belongs to, the time its commit
// message gives it, what the record of damaged checkpoints was when this record was written, and
// `check` (`newest_checkpoint_check`): a copy of another project's record or a flipped byte fails
// it. A record written before the time and the damage record's state were kept has neither.
struct NewestCheckpointRecord {
  std::string project_id;
  std::string revision;
  std::uint64_t number = 0;
  std::optional<std::string> timestamp;
  // The lower-case hex SHA-256 of the record of damaged checkpoints and its mark as they stood
  // (`damage_record_state`), or `kDamageRecordUnvouched` while they may be an older copy.
  std::optional<std::string> damage_record;
  std::string check;
  friend bool operator==(const NewestCheckpointRecord&, const NewestCheckpointRecord&) = default;
};
constexpr auto describe(Tag<NewestCheckpointRecord>) {
  using R = NewestCheckpointRecord;
  return layer::record<R>("NewestCheckpointRecord", layer::field("project_id", &R::project_id),
                          layer::field("revision", &R::revision), layer::field("number", &R::number),
                          layer::field("timestamp", &R::timestamp).omit_when_absent(),
                          layer::field("damage_record", &R::damage_record).omit_when_absent(),
                          layer::field("check", &R::check));
}
// The content of acknowledged_turn.json: the newest checkpoint the engine acknowledged (a turn's,
// with or without code, or a restore's safety checkpoint), by the name of the turn record its turn
// wrote in the working copy's turns folder (empty where it wrote none), its number and revision,
// the project it belongs to, and `check` (`acknowledged_turn_check`). A turn record is written before
// its commit, so that record alone proves only the checkpoint below it made (its commit may have
// failed or been cut short by a kill); named here, written and flushed before the answer that
// gives the checkpoint, it proves its own number given. It lives beside the store, not in the
// working copy: a change there would be committed by the next turn, and a sync would undo it.
// `repaired` names a record found damaged (cut, flipped, another project's copy, no file a read
// takes) and written again from the branch head (or by the turn that met it), until a check of
// the store that repairs has told it.
// Records written before it was kept, and every record since that no repair wrote, have none.
struct AcknowledgedTurnRecord {
  std::string project_id;
  std::string record;
  std::uint64_t number = 0;
  std::string revision;
  std::optional<std::string> repaired;
  std::string check;
  friend bool operator==(const AcknowledgedTurnRecord&, const AcknowledgedTurnRecord&) = default;
};
constexpr auto describe(Tag<AcknowledgedTurnRecord>) {
  using R = AcknowledgedTurnRecord;
  return layer::record<R>("AcknowledgedTurnRecord", layer::field("project_id", &R::project_id),
                          layer::field("record", &R::record), layer::field("number", &R::number),
                          layer::field("revision", &R::revision),
                          layer::field("repaired", &R::repaired).defaulted().omit_when_absent(),
                          layer::field("check", &R::check));
}
// The lower-case hex SHA-256 of the record's project, turn record name, number and revision, each
// on a line of its own, and of its `repaired` on a line of its own when it has it.
std::string acknowledged_turn_check(const AcknowledgedTurnRecord& record);

// The content of retention.json: the retention the user last set through the program (how many
// checkpoints the project keeps), the project it belongs to, and `check`
// (`retention_witness_check`). project.json and its copy hold the setting too; this second
// witness of it outside them tells their older copies put back together from the user's setting.
// `after` is the number of the newest checkpoint when the setting was made (0: none yet): a
// setting lower than the one that checkpoint's commit records was lowered through the program
// only when it was made after it. `repaired` names a setting found put back and written again
// from the records that cannot be put back with it, until the user sets the retention again.
// Records written before the two were kept have neither.
struct RetentionWitnessRecord {
  std::string project_id;
  std::uint64_t keep = 0;
  std::optional<std::uint64_t> after;
  std::optional<std::string> repaired;
  std::string check;
  friend bool operator==(const RetentionWitnessRecord&, const RetentionWitnessRecord&) = default;
};
constexpr auto describe(Tag<RetentionWitnessRecord>) {
  using R = RetentionWitnessRecord;
  return layer::record<R>("RetentionWitnessRecord", layer::field("project_id", &R::project_id),
                          layer::field("keep", &R::keep), layer::field("after", &R::after).defaulted().omit_when_absent(),
                          layer::field("repaired", &R::repaired).defaulted().omit_when_absent(),
                          layer::field("check", &R::check));
}
// The lower-case hex SHA-256 of the record's project and count, each on a line of its own, and
// of its `after` and `repaired` on lines of their own when it has them.
std::string retention_witness_check(const RetentionWitnessRecord& record);

// The damage record's state of a newest-checkpoint record written while the record of damaged
// checkpoints could not be vouched for: only a check of every listed scene vouches for it again.
inline constexpr std::string_view kDamageRecordUnvouched = "unvouched";
// The lower-case hex SHA-256 of "{project_id}:{revision}:{number}".
std::string newest_checkpoint_check(std::string_view project_id, std::string_view revision, std::uint64_t number);
// The check of a whole record: the one above for a record with no time and no damage record's
// state, else the SHA-256 of those three and the two, each on a line of its own.
std::string newest_checkpoint_check(const NewestCheckpointRecord& record);
// The state of the record of damaged checkpoints and its mark: the SHA-256 of what the record's
// file holds (none: it is missing; `unreadable`: it cannot be read) and whether the mark stands.
std::string damage_record_state(const std::optional<std::string>& record_text, bool unreadable, bool mark);

// The retention a project stores for a requested count: at least 1.
std::uint64_t stored_retention_keep(std::uint64_t requested);
// Sets the project's retention by that rule.
void set_retention_keep(ProjectMeta& meta, std::uint64_t requested);

// The project identifier of a .blend file: the lower-case hex of the first 16 bytes of the
// SHA-256 of its path (32 digits).
std::string project_id_for_path(std::string_view blend_path);

enum class VariationRole { variation, internal };
constexpr auto describe(Tag<VariationRole>) {
  return layer::enumeration<VariationRole>("VariationRole", "variation", "internal");
}

struct VariationRecord {
  std::string set_id;
  std::string set_label;
  std::string name;
  std::string base_id;
  VariationRole role = VariationRole::variation;
  std::vector<Value> recipe;
  friend bool operator==(const VariationRecord&, const VariationRecord&) = default;
};
constexpr auto describe(Tag<VariationRecord>) {
  using R = VariationRecord;
  return layer::record<R>("VariationRecord", layer::field("setId", &R::set_id),
                          layer::field("setLabel", &R::set_label), layer::field("name", &R::name),
                          layer::field("baseId", &R::base_id), layer::field("role", &R::role),
                          layer::field("recipe", &R::recipe).defaulted());
}

struct VariationSetState {
  bool resolved = false;
  std::optional<std::string> kept_id;
  friend bool operator==(const VariationSetState&, const VariationSetState&) = default;
};
constexpr auto describe(Tag<VariationSetState>) {
  using R = VariationSetState;
  return layer::record<R>("VariationSetState", layer::field("resolved", &R::resolved).defaulted(),
                          layer::field("keptId", &R::kept_id).defaulted());
}

// The content of variations.json; both maps are written in ascending key order.
struct Variations {
  std::map<std::string, VariationRecord> checkpoints;
  std::map<std::string, VariationSetState> sets;
  friend bool operator==(const Variations&, const Variations&) = default;
};
constexpr auto describe(Tag<Variations>) {
  using R = Variations;
  return layer::record<R>("Variations", layer::field("checkpoints", &R::checkpoints).defaulted(),
                          layer::field("sets", &R::sets).defaulted());
}

enum class CheckpointKind { turn, pre_restore };
constexpr auto describe(Tag<CheckpointKind>) {
  return layer::enumeration<CheckpointKind>("CheckpointKind", "turn", "pre_restore");
}

// The trailer of a checkpoint commit's message (written as CommitTrailer, read back as
// ParsedCommitTrailer: the same keys).
struct CommitTrailer {
  std::string kind;
  std::optional<std::string> turn_id;
  std::optional<std::string> chat_id;
  std::string prompt;
  std::string ts;
  // How many checkpoints the project kept when the commit was made (commits made before it was
  // recorded have none).
  std::optional<std::uint64_t> retention_keep;
  friend bool operator==(const CommitTrailer&, const CommitTrailer&) = default;
};
using ParsedCommitTrailer = CommitTrailer;
constexpr auto describe(Tag<CommitTrailer>) {
  using R = CommitTrailer;
  return layer::record<R>("CommitTrailer", layer::field("kind", &R::kind),
                          layer::field("turn_id", &R::turn_id).defaulted().omit_when_absent(),
                          layer::field("chat_id", &R::chat_id).defaulted().omit_when_absent(),
                          layer::field("prompt", &R::prompt), layer::field("ts", &R::ts),
                          layer::field("retention_keep", &R::retention_keep).defaulted().omit_when_absent());
}

// The three-line message of a checkpoint commit: "<label> <revision number>: <prompt as JSON
// string>", an empty line, and the trailer line (compact CommitTrailer JSON, with the time and,
// when given, the retention in force). The label is "turn" or "pre-restore".
std::string build_checkpoint_commit_message(CheckpointKind kind, std::string_view prompt,
                                            const std::optional<std::string>& turn_id,
                                            const std::optional<std::string>& chat_id,
                                            std::uint64_t revision_number, std::string_view ts,
                                            std::optional<std::uint64_t> retention_keep = std::nullopt);

// The text after the prefix of the last line that begins with "x-checkpoint-v1: ", or nothing.
std::optional<std::string_view> find_trailer(std::string_view message);

// The trailer of a message: the last trailer line read as ParsedCommitTrailer, or nothing when
// there is no such line or it does not read.
std::optional<ParsedCommitTrailer> parse_trailer(std::string_view message);

// What a commit message says about its checkpoint.
struct ParsedCheckpointCommit {
  CheckpointKind kind = CheckpointKind::turn;
  std::string prompt;
  std::optional<std::string> turn_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> restored_target;
  friend bool operator==(const ParsedCheckpointCommit&, const ParsedCheckpointCommit&) = default;
};
ParsedCheckpointCommit parse_checkpoint_commit(std::string_view message);

// One checkpoint as the engine reports it.
struct Checkpoint {
  std::string id;
  std::uint64_t seq = 0;
  std::string timestamp;
  std::string prompt;
  std::optional<std::string> turn_id;
  std::optional<std::string> chat_id;
  CheckpointKind kind = CheckpointKind::turn;
  std::optional<std::string> restored_target;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
constexpr auto describe(Tag<Checkpoint>) {
  using R = Checkpoint;
  return layer::record<R>("Checkpoint", layer::field("id", &R::id), layer::field("seq", &R::seq),
                          layer::field("timestamp", &R::timestamp),
                          layer::field("prompt", &R::prompt), layer::field("turn_id", &R::turn_id),
                          layer::field("chat_id", &R::chat_id), layer::field("kind", &R::kind),
                          layer::field("restored_target", &R::restored_target).omit_when_absent());
}

// The result of checking (and repairing) a project's repository.
struct VerifyOutcome {
  bool ok = false;
  bool healed = false;
  bool unrecoverable = false;
  std::optional<std::string> detail;
  friend bool operator==(const VerifyOutcome&, const VerifyOutcome&) = default;
};
constexpr auto describe(Tag<VerifyOutcome>) {
  using R = VerifyOutcome;
  return layer::record<R>("VerifyOutcome", layer::field("ok", &R::ok),
                          layer::field("healed", &R::healed),
                          layer::field("unrecoverable", &R::unrecoverable),
                          layer::field("detail", &R::detail));
}

}  // namespace vellumo::core::checkpoints::records
