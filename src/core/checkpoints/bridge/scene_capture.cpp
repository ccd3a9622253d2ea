/*
 * Sends scene commands to Blender, checks what comes back against what was asked and against the
 * files on disk, and turns thumbnail outcomes into logs and reports. The coroutines share one
 * path: build the params, await checkpoint_bridge_call, pass on its error text, then validate the
 * answer. A reply alone does not prove success, so staged files are looked up at the paths the
 * command named. finalize_thumbnail_capture comes after a capture and decides whether the shot is
 * kept. The one piece of shared state is a process-wide flag that limits the fall-through report
 * to one filing.
 */
#include "src/core/checkpoints/bridge/scene_capture.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>

#include "common/json_reader/json_reader.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "src/core/blender/bridge/vocabularies.h"
#include "src/core/checkpoints/bridge/png_buffer.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::checkpoints::bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCheckpointsArea = "checkpoints";
// Starts the current-view failure texts made here, followed by a short code such as
// screenshot_no_output. finalize_thumbnail_capture hands the whole text to capture_failure_code.
constexpr std::string_view kCurrentViewPrefix = "current_view capture failed: ";
// A legacy failure text with this prefix is read as a list of entries separated by a semicolon and
// a space.
constexpr std::string_view kLegacyFailurePrefix = "scene thumbnail render failed: ";

// Atomic because the test and the set must be one step: with exchange, just one of several
// concurrent captures sees false and files the report.
std::atomic<bool> fall_through_reported{false};

// An empty project id gives an empty map, so the report carries no project_id tag at all rather
// than a blank one.
logging::ReportMap project_tags(std::string_view project_id) {
  logging::ReportMap tags;
  if (!project_id.empty()) tags["project_id"] = std::string(project_id);
  return tags;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The shot path as text, when it is valid UTF-8.
std::optional<std::string> path_text(const fs::path& path) {
  std::string text = path.string();
  if (!common::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The error_code overload does not throw: a missing or unreadable path simply answers false. It
// follows links, unlike the check in read_captured_scene_graph.
bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

// --- Thumbnail answers ---------------------------------------------------------------------------

void reset_thumbnail_report_once() { fall_through_reported.store(false); }

std::optional<KeptThumbnail> finalize_thumbnail_capture(const fs::path& shot,
                                                        const std::expected<ThumbnailCapture, std::string>& outcome,
                                                        std::string_view project_id, bool current_view) {
  // A failed capture is logged and reported here and nothing is kept. The raw message is not
  // written out: current-view mode reduces it to a code, legacy mode to summaries or a fixed
  // sentence.
  if (!outcome) {
    const std::string& message = outcome.error();
    std::string failure;
    std::string detail;
    if (current_view) {
      failure = std::string(blender::as_str(blender::capture_failure_code(message, true)));
      detail = "capture_intent=current_view failure=" + failure;
    } else {
      failure = std::string(blender::as_str(blender::CaptureFailureCode::legacy_capture_failed));
      if (std::string_view(message).starts_with(kLegacyFailurePrefix)) {
        std::vector<std::string> entries;
        std::string_view rest = std::string_view(message).substr(kLegacyFailurePrefix.size());
        // The piece after the last separator is handled before the break, because substr up to
        // npos takes all that is left. "a; b" therefore yields "a", then "b". Pieces without a
        // summary are dropped, and if none remains the fixed sentence below is used.
        while (true) {
          const auto at = rest.find("; ");
          if (auto entry = summarize_capture_failure_line(rest.substr(0, at))) entries.push_back(std::move(*entry));
          if (at == std::string_view::npos) break;
          rest.remove_prefix(at + 2);
        }
        detail = entries.empty() ? "thumbnail command returned an error" : "strategies failed: " + join(entries, ", ");
      } else {
        detail = "thumbnail capture did not complete";
      }
    }
    spdlog::warn("[checkpoints] thumbnail capture failed: capture_intent={} failure={} detail={}",
                 current_view ? "current_view" : "legacy", failure, detail);
    add_bridge_breadcrumb("thumbnail capture skipped");
    if (current_view) {
      // The current-view report carries only these three fixed fields, without the detail text or
      // the project id; the legacy report below sends both.
      logging::report_handled_error_unflagged(
          kCheckpointsArea, "thumbnail_capture_failed", std::nullopt,
          logging::ReportMap{{"diagnostic_schema", "scene_preview_v1"},
                             {"capture_intent", "current_view"},
                             {"capture_failure", failure}});
    } else {
      logging::report_handled_error_with_detail(kCheckpointsArea, "thumbnail_capture_failed", detail,
                                                project_tags(project_id));
    }
    return std::nullopt;
  }
  const ThumbnailCapture& capture = *outcome;
  const std::string strategy(capture_strategy_label(capture.strategy.value_or("")));
  std::vector<std::string> entries;
  // Attempts list the strategies that were skipped before the winner. A missing list counts as
  // none, giving 0 fall-throughs in the log.
  if (capture.attempts) {
    for (const auto& attempt : *capture.attempts) {
      entries.push_back(fmt::format("{}: {}", capture_strategy_label(attempt.strategy.value_or("")),
                                    summarize_capture_failure_detail(attempt.error.value_or(""))));
    }
  }
  if (entries.empty()) {
    spdlog::info("[checkpoints] thumbnail captured via {} after 0 fall-through(s)", strategy);
  } else {
    spdlog::info("[checkpoints] thumbnail captured via {} after {} fall-through(s) [{}]", strategy, entries.size(),
                 join(entries, ", "));
  }
  add_bridge_breadcrumb("thumbnail captured via " + strategy);
  if (!entries.empty()) {
    const std::string text = "winner=" + strategy + "; skipped=" + join(entries, ", ");
    spdlog::warn("[checkpoints] thumbnail capture fell through: {}", text);
    // The warning above is logged on each fall-through, but the report is filed once per process
    // until reset_thumbnail_report_once clears the flag.
    if (!fall_through_reported.exchange(true)) {
      auto tags = project_tags(project_id);
      tags["thumbnail-strategy"] = strategy;
      tags["thumbnail-fallthrough-count"] = entries.size();
      logging::report_handled_warning_with_detail(kCheckpointsArea, "thumbnail_capture_fell_through", text, tags);
    }
  }
  // Stands outside the once-only guard, so it is filed for each such capture. The image is still
  // kept.
  if (capture.color_managed == false) {
    logging::report_handled_error_with_detail(
        kCheckpointsArea, "thumbnail_not_color_managed",
        "thumbnail strategy " + strategy + " produced a non-colour-managed image", project_tags(project_id));
  }
  return KeptThumbnail{shot, capture};
}

// --- Operations ----------------------------------------------------------------------------------

asio::awaitable<ThumbnailOutcome> capture_scene_thumbnail(blender::SharedBlenderConnection& connection,
                                                          fs::path store_root, std::optional<std::string> label,
                                                          bool current_view) {
  std::error_code ignored;
  // An error here does not stop the capture; whether the shot exists is decided after Blender's
  // answer.
  fs::create_directories(store_root / ".tmp", ignored);
  const std::string name = label && !label->empty() ? *label : std::string("preview");
  // Starts out as a failure with an empty text; each path below sets the capture before returning.
  // The shot path is filled in either way, so the caller knows it even when the capture failed. A
  // new number is taken on each call to name the shot.
  ThumbnailOutcome outcome{checkpoint_shot_tmp_path(store_root, name, next_capture_number()),
                           std::unexpected(std::string())};
  add_bridge_breadcrumb(current_view ? "get_scene_thumbnail_current_view" : "get_scene_thumbnail");
  auto text = path_text(outcome.shot);
  if (!text) {
    // Nothing is sent for such a path, since it could not be carried as JSON text. The legacy
    // message shows a repaired copy of the path, while current-view mode gives only a code.
    outcome.capture = std::unexpected(current_view ? fmt::format("{}invalid_output_path", kCurrentViewPrefix)
                                                   : fmt::format("thumbnail path is not valid UTF-8: {}",
                                                                 common::text::to_valid_utf8(outcome.shot.string())));
    co_return outcome;
  }
  Value params = Value::object();
  params["filepath"] = *text;
  params["max_size"] = kThumbnailMaxSize;
  if (current_view) params["capture_intent"] = "current_view";
  std::string type = "get_scene_thumbnail";
  auto checkpoint_bridge_call_awaitable = checkpoint_bridge_call(connection, std::move(type), std::move(params));
  auto answer = co_await std::move(checkpoint_bridge_call_awaitable);
  if (!answer) {
    outcome.capture = std::unexpected(std::move(answer.error()));
    co_return outcome;
  }
  // Blender's answer can claim success without a file having been written, so the disk is checked
  // before the answer is parsed.
  if (!names_regular_file(outcome.shot)) {
    outcome.capture = std::unexpected(current_view ? fmt::format("{}screenshot_no_output", kCurrentViewPrefix)
                                                   : "Blender reported success but no thumbnail was written to " + *text);
    co_return outcome;
  }
  auto capture = parse_thumbnail_capture(*answer);
  if (current_view) {
    // Current-view mode has one more condition: the answer must also pass the acknowledgement
    // check, so a written file alone is not enough there.
    outcome.capture = check_current_view_acknowledgement(std::move(capture));
  } else {
    outcome.capture = std::move(capture);
  }
  co_return outcome;
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> reload_project_scene(
    blender::SharedBlenderConnection& connection, fs::path expected_file) {
  // trimmed is a view into this string, so it must stay a named local; the params get their own
  // copy. The path is a by-value parameter, but the connection is a reference and has to outlive
  // the awaitable.
  const std::string raw = expected_file.string();
  const std::string_view trimmed = common::text::trim(raw);
  if (!common::text::is_valid_utf8(raw) || trimmed.empty()) {
    co_return std::unexpected(std::string("restore_project_unavailable"));
  }
  add_bridge_breadcrumb("revert_mainfile_if_project");
  Value params = Value::object();
  params["expected_filepath"] = std::string(trimmed);
  std::string type = "revert_mainfile_if_project";
  auto checkpoint_bridge_call_awaitable = checkpoint_bridge_call(connection, std::move(type), std::move(params));
  auto answer = co_await std::move(checkpoint_bridge_call_awaitable);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const Value& value = *answer;
  // The lookup is made only on an object; another kind of answer falls through to the failure
  // below.
  const auto reverted = value.is_object() ? value.find("reverted") : value.end();
  // Only a boolean true counts as reverted. A missing key, false, the number 1 or the text "true"
  // all end in restore_reload_failed.
  if (!value.is_object() || reverted == value.end() || !reverted->is_boolean() || !reverted->get<bool>()) {
    co_return std::unexpected(std::string("restore_reload_failed"));
  }
  // The revert is already confirmed here, so the count is extra information and does not turn the
  // reload into a failure.
  co_return unsigned_at(value, "missing_external_images");
}

std::optional<Value> read_captured_scene_graph(const fs::path& expected, const Value& reported, std::uint64_t limit) {
  // The reported path is only compared. The file opened below is always the expected one, so an
  // answer cannot redirect the read.
  if (!reported.is_string() || !same_path_text(reported.get_ref<const std::string&>(), expected.string())) {
    return std::nullopt;
  }
  std::error_code error;
  // symlink_status looks at the entry itself, so a link is refused even when it points to a
  // regular file.
  if (!fs::is_regular_file(fs::symlink_status(expected, error))) return std::nullopt;
  std::ifstream in(expected, std::ios::binary);
  if (!in) return std::nullopt;
  const auto size = fs::file_size(expected, error);
  // The size is checked before the buffer is allocated, so a huge file costs no memory.
  if (error || size > limit) return std::nullopt;
  // The extra byte reveals a file that grew after it was measured: with limit and size both 10, up
  // to 11 bytes are read, and 11 fails the second limit check.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Asking for one byte more than the file holds normally ends at end of file, which sets the fail
  // bit. Only bad() marks a real read error here; gcount gives the true length.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > limit) return std::nullopt;
  auto parsed = common::json_reader::parse_strict<Value>(bytes);
  if (!parsed || !parsed->is_object() || parsed->contains("error")) return std::nullopt;
  return std::move(*parsed);
}

asio::awaitable<std::expected<CheckpointCaptureReply, std::string>> capture_checkpoint_via_bridge(
    blender::SharedBlenderConnection& connection, CheckpointCaptureCommand command, DeliveryClass& delivery_class) {
  // All three paths are checked before anything is sent, so a path that is not valid UTF-8 fails
  // without reaching Blender.
  auto staged = path_text(command.staged_path);
  auto graph = path_text(command.scene_graph_path);
  auto shot = path_text(command.thumbnail_path);
  if (!staged || !graph || !shot) co_return std::unexpected(std::string("capture path is not valid UTF-8"));
  Value params = Value::object();
  // Missing optional values go out as JSON null, so the message has the same seven keys each time.
  params["expected_filepath"] = command.expected_filepath ? Value(*command.expected_filepath) : Value(nullptr);
  params["expected_process_id"] = command.expected_process_id ? Value(*command.expected_process_id) : Value(nullptr);
  params["managed_filepath"] = command.managed_filepath ? Value(*command.managed_filepath) : Value(nullptr);
  params["staged_path"] = *staged;
  params["scene_graph_path"] = *graph;
  params["thumbnail_path"] = *shot;
  params["current_view"] = command.current_view;
  std::string type = "capture_checkpoint";
  auto checkpoint_bridge_call_awaitable = checkpoint_bridge_call(connection, std::move(type), std::move(params),
                                                                 delivery_class);
  auto answer = co_await std::move(checkpoint_bridge_call_awaitable);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The command is needed again after the wait, which is why it is taken by value and lives in the
  // coroutine frame. The connection and delivery_class are references and must outlive the call.
  co_return check_capture_reply(command, *answer);
}

std::expected<CheckpointCaptureReply, std::string> check_capture_reply(const CheckpointCaptureCommand& command,
                                                                       const Value& answer) {
  // An answer that is not an object is treated as an empty one, so it fails at the project check
  // with snapshot_project_changed.
  const Value reply = answer.is_object() ? answer : Value::object();
  const std::string staged = command.staged_path.string();
  // The expected path takes precedence and the managed path stands in when it is absent. With
  // neither, the check below fails whatever was reported.
  const std::optional<std::string>& expected =
      command.expected_filepath ? command.expected_filepath : command.managed_filepath;
  const auto reported_file = text_at(reply, "blend_filepath");
  if (!expected || !reported_file || !same_path_text(*reported_file, *expected)) {
    return std::unexpected(std::string("snapshot_project_changed"));
  }
  const auto reported_pid = unsigned_at(reply, "process_id");
  // Compared only when the command names a process; a reply without a process id then fails too.
  if (command.expected_process_id && reported_pid != command.expected_process_id) {
    return std::unexpected(std::string("snapshot_project_changed"));
  }
  const auto reported_staged = text_at(reply, "staged_path");
  // The reported path must match and the file must exist: a right name without a file, or a file
  // under another reported name, is refused.
  if (!reported_staged || !same_path_text(*reported_staged, staged) || !names_regular_file(command.staged_path)) {
    return std::unexpected(std::string("snapshot_staging_missing"));
  }

  // From here on nothing fails the reply: the staged scene is confirmed, and a bad graph or
  // thumbnail is recorded in its own field.
  CheckpointCaptureReply result;
  result.staged_path = command.staged_path;
  result.process_id = reported_pid;
  const auto graph_at = reply.find("scene_graph_path");
  // A reply without the key passes null, which the reader rejects because it is not a string,
  // leaving the graph empty.
  result.scene_graph = read_captured_scene_graph(command.scene_graph_path,
                                                 graph_at == reply.end() ? Value(nullptr) : *graph_at);
  const auto thumbnail = reply.find("thumbnail");
  if (thumbnail == reply.end() || !thumbnail->is_object()) {
    result.thumbnail = std::unexpected(std::string("thumbnail_capture_failed"));
  } else if (thumbnail->contains("error") || !names_regular_file(command.thumbnail_path)) {
    // Also reached when the reply names no error but the file is absent; the fallback text then
    // stands in for the missing one.
    auto error = text_at(*thumbnail, "error");
    result.thumbnail = std::unexpected(error.value_or("thumbnail_capture_failed"));
  } else if (command.current_view) {
    result.thumbnail = check_current_view_acknowledgement(parse_thumbnail_capture(*thumbnail));
  } else {
    result.thumbnail = parse_thumbnail_capture(*thumbnail);
  }
  return result;
}

}  // namespace vellumo::core::checkpoints::bridge
