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
constexpr std::string_view kCurrentViewPrefix = "current_view capture failed: ";
constexpr std::string_view kLegacyFailurePrefix = "scene thumbnail render failed: ";

std::atomic<std::uint64_t> capture_sequence{0};
std::atomic<bool> fall_through_reported{false};

std::optional<std::string> text_at(const Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> unsigned_at(const Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::uint32_t> u32_at(const Value& object, std::string_view key) {
  auto value = unsigned_at(object, key);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

CaptureAttempt attempt_of(const Value& entry) {
  CaptureAttempt attempt;
  if (entry.is_object()) {
    attempt.strategy = text_at(entry, "strategy");
    attempt.error = text_at(entry, "error");
  } else if (entry.is_string()) {
    const std::string& line = entry.get_ref<const std::string&>();
    const auto at = line.find(": ");
    if (at == std::string::npos) {
      attempt.error = line;
    } else {
      attempt.strategy = line.substr(0, at);
      attempt.error = line.substr(at + 2);
    }
  }
  return attempt;
}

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

bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::vector<std::string_view> path_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

// --- Staged file names ---------------------------------------------------------------------------

unsigned __int128 next_capture_number() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const std::uint64_t high = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
  const std::uint64_t low = capture_sequence.fetch_add(1, std::memory_order_relaxed);
  return (static_cast<unsigned __int128>(high) << 64) | low;
}

std::string capture_number_text(unsigned __int128 number) {
  if (number == 0) return "0";
  std::string digits;
  while (number != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(number % 10)));
    number /= 10;
  }
  return digits;
}

fs::path checkpoint_shot_tmp_path(const fs::path& root, std::string_view label, unsigned __int128 number) {
  return root / ".tmp" / fmt::format("checkpoint_shot_{}_{}.png", label, capture_number_text(number));
}

fs::path checkpoint_graph_tmp_path(const fs::path& root, std::string_view label, unsigned __int128 number) {
  return root / ".tmp" / fmt::format("checkpoint_graph_{}_{}.json", label, capture_number_text(number));
}

fs::path checkpoint_blend_tmp_path(const fs::path& root, std::string_view label, unsigned __int128 number) {
  return root / ".tmp" / fmt::format("checkpoint_shot_{}_{}.blend", label, capture_number_text(number));
}

// --- Thumbnail answers ---------------------------------------------------------------------------

ThumbnailCapture parse_thumbnail_capture(const Value& answer) {
  ThumbnailCapture capture;
  if (!answer.is_object()) return capture;
  if (auto it = answer.find("attempts"); it != answer.end() && it->is_array()) {
    std::vector<CaptureAttempt> attempts;
    for (const auto& entry : *it) {
      if (attempts.size() == kMaxCaptureAttempts) break;
      attempts.push_back(attempt_of(entry));
    }
    capture.attempts = std::move(attempts);
  }
  capture.capture_intent = text_at(answer, "capture_intent");
  capture.strategy = text_at(answer, "strategy");
  if (auto it = answer.find("color_managed"); it != answer.end() && it->is_boolean()) {
    capture.color_managed = it->get<bool>();
  }
  capture.selection_provenance = text_at(answer, "selection_provenance");
  capture.shading_mode = text_at(answer, "shading_mode");
  capture.width = u32_at(answer, "width");
  capture.height = u32_at(answer, "height");
  capture.duration_ms = unsigned_at(answer, "duration_ms");
  capture.view_hash = text_at(answer, "view_hash");
  return capture;
}

std::expected<ThumbnailCapture, std::string> check_current_view_acknowledgement(ThumbnailCapture capture) {
  auto failed = [](std::string_view code) { return std::unexpected(fmt::format("{}{}", kCurrentViewPrefix, code)); };
  if (!capture.capture_intent) return failed("unsupported_addon");
  if (*capture.capture_intent != "current_view") return failed("invalid_acknowledgement");
  if (!capture.strategy) return failed("unsupported_addon");
  if (*capture.strategy != "_thumbnail_viewport_screenshot") return failed("invalid_acknowledgement");
  if (!capture.color_managed) return failed("unsupported_addon");
  if (!*capture.color_managed) return failed("not_color_managed");
  return capture;
}

std::string_view capture_strategy_label(std::string_view strategy) noexcept {
  for (std::string_view known : {"_thumbnail_viewport_screenshot", "_thumbnail_offscreen_gpu",
                                 "_thumbnail_render_opengl", "_thumbnail_camera_render"}) {
    if (strategy == known) return known;
  }
  return "unknown";
}

std::string summarize_capture_failure_detail(std::string_view detail) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < detail.size()) {
    while (i < detail.size() && common::text::is_ascii_space(detail[i])) ++i;
    const std::size_t start = i;
    while (i < detail.size() && !common::text::is_ascii_space(detail[i])) ++i;
    if (i > start) words.push_back(detail.substr(start, i - start));
  }
  static constexpr std::string_view kRejections[] = {"near_black", "uniform", "flat", "transparent", "load_failed"};
  static constexpr std::string_view kMetrics[] = {"mean_luma", "max_channel_spread", "alpha_min", "alpha_max",
                                                  "structured_samples"};
  if (!words.empty() && std::find(std::begin(kRejections), std::end(kRejections), words.front()) != std::end(kRejections)) {
    std::string summary(words.front());
    for (std::size_t w = 1; w < words.size(); ++w) {
      const auto word = words[w];
      const auto equals = word.find('=');
      if (equals == std::string_view::npos) continue;
      const auto key = word.substr(0, equals);
      if (std::find(std::begin(kMetrics), std::end(kMetrics), key) == std::end(kMetrics)) continue;
      const auto text = word.substr(equals + 1);
      double number = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) continue;
      summary += fmt::format(" {}={:.6f}", key, number);
    }
    return summary;
  }
  if (detail == "produced blank image" || detail == "produced no file") return std::string(detail);
  if (detail.find("do_color_management unsupported") != std::string_view::npos) return "do_color_management unsupported";
  return "strategy failed";
}

std::optional<std::string> summarize_capture_failure_line(std::string_view line) {
  const auto at = line.find(": ");
  if (at == std::string_view::npos) return std::nullopt;
  const auto label = capture_strategy_label(line.substr(0, at));
  if (label == "unknown") return std::nullopt;
  return fmt::format("{} ({})", label, summarize_capture_failure_detail(line.substr(at + 2)));
}

void reset_thumbnail_report_once() { fall_through_reported.store(false); }

std::optional<KeptThumbnail> finalize_thumbnail_capture(const fs::path& shot,
                                                        const std::expected<ThumbnailCapture, std::string>& outcome,
                                                        std::string_view project_id, bool current_view) {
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
    if (!fall_through_reported.exchange(true)) {
      auto tags = project_tags(project_id);
      tags["thumbnail-strategy"] = strategy;
      tags["thumbnail-fallthrough-count"] = entries.size();
      logging::report_handled_warning_with_detail(kCheckpointsArea, "thumbnail_capture_fell_through", text, tags);
    }
  }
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
  fs::create_directories(store_root / ".tmp", ignored);
  const std::string name = label && !label->empty() ? *label : std::string("preview");
  ThumbnailOutcome outcome{checkpoint_shot_tmp_path(store_root, name, next_capture_number()),
                           std::unexpected(std::string())};
  add_bridge_breadcrumb(current_view ? "get_scene_thumbnail_current_view" : "get_scene_thumbnail");
  auto text = path_text(outcome.shot);
  if (!text) {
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
  auto answer = co_await checkpoint_bridge_call(connection, std::move(type), std::move(params));
  if (!answer) {
    outcome.capture = std::unexpected(std::move(answer.error()));
    co_return outcome;
  }
  if (!names_regular_file(outcome.shot)) {
    outcome.capture = std::unexpected(current_view ? fmt::format("{}screenshot_no_output", kCurrentViewPrefix)
                                                   : "Blender reported success but no thumbnail was written to " + *text);
    co_return outcome;
  }
  auto capture = parse_thumbnail_capture(*answer);
  if (current_view) {
    outcome.capture = check_current_view_acknowledgement(std::move(capture));
  } else {
    outcome.capture = std::move(capture);
  }
  co_return outcome;
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> reload_project_scene(
    blender::SharedBlenderConnection& connection, fs::path expected_file) {
  const std::string raw = expected_file.string();
  const std::string_view trimmed = common::text::trim(raw);
  if (!common::text::is_valid_utf8(raw) || trimmed.empty()) {
    co_return std::unexpected(std::string("restore_project_unavailable"));
  }
  add_bridge_breadcrumb("revert_mainfile_if_project");
  Value params = Value::object();
  params["expected_filepath"] = std::string(trimmed);
  std::string type = "revert_mainfile_if_project";
  auto answer = co_await checkpoint_bridge_call(connection, std::move(type), std::move(params));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const Value& value = *answer;
  const auto reverted = value.is_object() ? value.find("reverted") : value.end();
  if (!value.is_object() || reverted == value.end() || !reverted->is_boolean() || !reverted->get<bool>()) {
    co_return std::unexpected(std::string("restore_reload_failed"));
  }
  co_return unsigned_at(value, "missing_external_images");
}

bool same_path_text(std::string_view a, std::string_view b) {
  const bool a_rooted = !a.empty() && (a.front() == '/' || a.front() == '\\');
  const bool b_rooted = !b.empty() && (b.front() == '/' || b.front() == '\\');
  return a_rooted == b_rooted && path_parts(a) == path_parts(b);
}

std::optional<Value> read_captured_scene_graph(const fs::path& expected, const Value& reported, std::uint64_t limit) {
  if (!reported.is_string() || !same_path_text(reported.get_ref<const std::string&>(), expected.string())) {
    return std::nullopt;
  }
  std::ifstream in(expected, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code error;
  const auto size = fs::file_size(expected, error);
  if (error || size > limit) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > limit) return std::nullopt;
  auto parsed = common::json_reader::parse_strict<Value>(bytes);
  if (!parsed || !parsed->is_object() || parsed->contains("error")) return std::nullopt;
  return std::move(*parsed);
}

asio::awaitable<std::expected<CheckpointCaptureReply, std::string>> capture_checkpoint_via_bridge(
    blender::SharedBlenderConnection& connection, CheckpointCaptureCommand command, DeliveryClass& delivery_class) {
  auto staged = path_text(command.staged_path);
  auto graph = path_text(command.scene_graph_path);
  auto shot = path_text(command.thumbnail_path);
  if (!staged || !graph || !shot) co_return std::unexpected(std::string("capture path is not valid UTF-8"));
  Value params = Value::object();
  params["expected_filepath"] = command.expected_filepath ? Value(*command.expected_filepath) : Value(nullptr);
  params["expected_process_id"] = command.expected_process_id ? Value(*command.expected_process_id) : Value(nullptr);
  params["managed_filepath"] = command.managed_filepath ? Value(*command.managed_filepath) : Value(nullptr);
  params["staged_path"] = *staged;
  params["scene_graph_path"] = *graph;
  params["thumbnail_path"] = *shot;
  params["current_view"] = command.current_view;
  std::string type = "capture_checkpoint";
  auto answer = co_await checkpoint_bridge_call(connection, std::move(type), std::move(params), delivery_class);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const Value reply = answer->is_object() ? std::move(*answer) : Value::object();

  const std::optional<std::string>& expected =
      command.expected_filepath ? command.expected_filepath : command.managed_filepath;
  const auto reported_file = text_at(reply, "blend_filepath");
  if (!expected || !reported_file || !same_path_text(*reported_file, *expected)) {
    co_return std::unexpected(std::string("snapshot_project_changed"));
  }
  const auto reported_pid = unsigned_at(reply, "process_id");
  if (command.expected_process_id && reported_pid != command.expected_process_id) {
    co_return std::unexpected(std::string("snapshot_project_changed"));
  }
  const auto reported_staged = text_at(reply, "staged_path");
  if (!reported_staged || !same_path_text(*reported_staged, *staged) || !names_regular_file(command.staged_path)) {
    co_return std::unexpected(std::string("snapshot_staging_missing"));
  }

  CheckpointCaptureReply result;
  result.staged_path = command.staged_path;
  result.process_id = reported_pid;
  const auto graph_at = reply.find("scene_graph_path");
  result.scene_graph = read_captured_scene_graph(command.scene_graph_path,
                                                 graph_at == reply.end() ? Value(nullptr) : *graph_at);
  const auto thumbnail = reply.find("thumbnail");
  if (thumbnail == reply.end() || !thumbnail->is_object()) {
    result.thumbnail = std::unexpected(std::string("thumbnail_capture_failed"));
  } else if (thumbnail->contains("error") || !names_regular_file(command.thumbnail_path)) {
    auto error = text_at(*thumbnail, "error");
    result.thumbnail = std::unexpected(error.value_or("thumbnail_capture_failed"));
  } else if (command.current_view) {
    result.thumbnail = check_current_view_acknowledgement(parse_thumbnail_capture(*thumbnail));
  } else {
    result.thumbnail = parse_thumbnail_capture(*thumbnail);
  }
  co_return result;
}

}  // namespace vellumo::core::checkpoints::bridge
