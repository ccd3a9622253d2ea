/*
 * Computes the check hashes of the store's records and writes and reads the checkpoint commit
 * message. Each check function joins a record's fields into one text and hashes it, leaving out
 * the record's own `check` field, so a writer fills the other fields first and a reader recomputes
 * the hash to compare. The exact text is part of the stored format: a changed separator, label or
 * order makes records already on disk fail their check. For commits,
 * `build_checkpoint_commit_message` writes a title and a trailer line, and
 * `parse_checkpoint_commit` recovers the fields through `find_trailer` and `parse_trailer`.
 */
#include "src/core/checkpoints/records/store_records.h"
#include "common/digest/sha256.h"
#include "common/text/hex.h"


#include <array>

namespace vellumo::core::checkpoints::records {

// A request of 0 becomes 1, so at least one checkpoint is kept; 1 and above pass unchanged, with
// no upper limit.
std::uint64_t stored_retention_keep(std::uint64_t requested) {
  return requested == 0 ? 1 : requested;
}

void set_retention_keep(ProjectMeta& meta, std::uint64_t requested) {
  meta.retention_keep = stored_retention_keep(requested);
}

std::optional<ProjectId> ProjectId::check(std::string_view text) {
  if (!common::text::is_lower_hex(text, 32)) return std::nullopt;
  return ProjectId(std::string(text));
}

// Hashes the path's bytes as given, so two spellings of the path to one file give two ids. The 32
// digits have the form `ProjectId::check` accepts.
std::string project_id_for_path(std::string_view blend_path) {
  return common::digest::sha256_hex(blend_path, 16);
}

std::string newest_checkpoint_check(std::string_view project_id, std::string_view revision, std::uint64_t number) {
  return common::digest::sha256_hex(std::string(project_id) + ":" + std::string(revision) + ":" + std::to_string(number));
}

std::string newest_checkpoint_check(const NewestCheckpointRecord& record) {
  // Records with neither field keep the older colon-joined text, so their stored checks still
  // match. With either one present the longer text is used, and an absent partner leaves an empty
  // line, which keeps the other on its own line.
  if (!record.timestamp && !record.damage_record) {
    return newest_checkpoint_check(record.project_id, record.revision, record.number);
  }
  return common::digest::sha256_hex(record.project_id + ":" + record.revision + ":" + std::to_string(record.number) +
                                    "\n" + record.timestamp.value_or("") + "\n" + record.damage_record.value_or(""));
}

std::string acknowledged_turn_check(const AcknowledgedTurnRecord& record) {
  std::string text = record.project_id + "\n" + record.record + "\n" + std::to_string(record.number) + "\n" +
                     record.revision;
  // Added only when present, so a record without it hashes to the same text as before the field
  // existed.
  if (record.repaired) text += "\nrepaired " + *record.repaired;
  return common::digest::sha256_hex(text);
}

std::string retention_witness_check(const RetentionWitnessRecord& record) {
  // For project p, keep 5 and after 12 the hashed text is "retention", "p", "5" and "after 12",
  // one per line. The labels on the optional lines keep an `after` from being taken for a
  // `repaired`.
  std::string text = "retention\n" + record.project_id + "\n" + std::to_string(record.keep);
  if (record.after) text += "\nafter " + std::to_string(*record.after);
  if (record.repaired) text += "\nrepaired " + *record.repaired;
  return common::digest::sha256_hex(text);
}

std::string damage_record_state(const std::optional<std::string>& record_text, bool unreadable, bool mark) {
  std::string state = mark ? "mark present\n" : "mark absent\n";
  // `unreadable` wins over any text passed with it. An empty file counts as "record holds", so its
  // state differs from that of a missing file.
  state += unreadable ? "record unreadable\n" : record_text ? "record holds\n" + *record_text : "record missing\n";
  return common::digest::sha256_hex(state);
}

std::string build_checkpoint_commit_message(CheckpointKind kind, std::string_view prompt,
                                            const std::optional<std::string>& turn_id,
                                            const std::optional<std::string>& chat_id,
                                            std::uint64_t revision_number, std::string_view ts,
                                            std::optional<std::uint64_t> retention_keep) {
  CommitTrailer trailer;
  trailer.retention_keep = retention_keep;
  // Spelled with an underscore because `parse_checkpoint_commit` compares against this exact word;
  // the hyphenated label below is for the title alone.
  trailer.kind = kind == CheckpointKind::pre_restore ? "pre_restore" : "turn";
  trailer.turn_id = turn_id;
  trailer.chat_id = chat_id;
  trailer.prompt = std::string(prompt);
  trailer.ts = std::string(ts);
  const std::string label = kind == CheckpointKind::pre_restore ? "pre-restore" : "turn";
  // Writing the prompt as a JSON string escapes its line feeds, so a prompt of several lines stays
  // within the title and can't start a line that looks like a trailer. Revision 3 with the prompt
  // add lamp gives the title `turn 3: "add lamp"`. The number isn't in the trailer.
  return label + " " + std::to_string(revision_number) + ": " + layer::write_compact(Json(std::string(prompt))) +
         "\n\n" + std::string(kTrailerPrefix) + layer::to_compact(trailer);
}

namespace {

// The message's lines: split at line feeds, a carriage return before a line feed removed.
std::vector<std::string_view> message_lines(std::string_view message) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < message.size()) {
    const std::size_t feed = message.find('\n', start);
    // The last piece, with no line feed after it, is taken as it stands, including a trailing
    // carriage return. A message that ends in a line feed yields no extra empty line.
    if (feed == std::string_view::npos) {
      lines.push_back(message.substr(start));
      break;
    }
    std::string_view line = message.substr(start, feed - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = feed + 1;
  }
  return lines;
}

}  // namespace

// The result is a view into `message`, so the caller must keep that text alive while using it.
std::optional<std::string_view> find_trailer(std::string_view message) {
  const auto lines = message_lines(message);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with(kTrailerPrefix)) return it->substr(kTrailerPrefix.size());
  }
  return std::nullopt;
}

std::optional<ParsedCommitTrailer> parse_trailer(std::string_view message) {
  const auto text = find_trailer(message);
  if (!text) return std::nullopt;
  auto trailer = layer::read_text<ParsedCommitTrailer>(*text);
  // A last trailer that doesn't read ends the search; earlier trailer lines aren't tried.
  if (!trailer) return std::nullopt;
  return std::move(*trailer);
}

ParsedCheckpointCommit parse_checkpoint_commit(std::string_view message) {
  ParsedCheckpointCommit out;
  auto trailer = parse_trailer(message);
  // Without a readable trailer the whole first line becomes the prompt, title label included, and
  // the kind stays `turn`. An empty message gives an empty prompt.
  if (!trailer) {
    const auto lines = message_lines(message);
    out.prompt = lines.empty() ? std::string() : std::string(lines.front());
    return out;
  }
  // A kind word other than "pre_restore" is read as a turn rather than refused.
  out.kind = trailer->kind == "pre_restore" ? CheckpointKind::pre_restore : CheckpointKind::turn;
  out.prompt = std::move(trailer->prompt);
  out.turn_id = std::move(trailer->turn_id);
  out.chat_id = std::move(trailer->chat_id);
  // "Before restoring to abc" gives the target "abc". The size test leaves the target unset when
  // nothing follows the prefix, instead of storing an empty one.
  if (out.kind == CheckpointKind::pre_restore && out.prompt.starts_with(kPreRestorePromptPrefix) &&
      out.prompt.size() > kPreRestorePromptPrefix.size()) {
    out.restored_target = out.prompt.substr(kPreRestorePromptPrefix.size());
  }
  return out;
}

}  // namespace vellumo::core::checkpoints::records
