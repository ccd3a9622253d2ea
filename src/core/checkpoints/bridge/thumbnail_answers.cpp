/*
 * Reads the JSON that describes a thumbnail capture and condenses its failure texts into a small
 * fixed vocabulary. The field readers treat a missing key and a value of the wrong type alike, as
 * absent, so parsing does not fail on odd answers. The acknowledgement check then decides whether
 * a parsed capture really shows the current view. The summarizing functions build their output
 * from known words and reparsed numbers, which keeps paths and other free text out of it. All
 * functions work on their arguments alone and share no state.
 */
#include "src/core/checkpoints/bridge/thumbnail_answers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/text/ascii.h"

namespace vellumo::core::checkpoints::bridge {

namespace {

constexpr std::string_view kCurrentViewPrefix = "current_view capture failed: ";

std::optional<std::uint32_t> u32_at(const Value& object, std::string_view key) {
  auto value = unsigned_at(object, key);
  // A value too large is absent rather than cut down: 4294967296 would otherwise wrap to 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// An attempt comes as an object or as one line; anything else gives an attempt with both fields
// absent, which still takes a place in the list.
CaptureAttempt attempt_of(const Value& entry) {
  CaptureAttempt attempt;
  if (entry.is_object()) {
    attempt.strategy = text_at(entry, "strategy");
    attempt.error = text_at(entry, "error");
  } else if (entry.is_string()) {
    const std::string& line = entry.get_ref<const std::string&>();
    // Splits at the first separator, so "x: y: z" gives strategy "x" and error "y: z"; a line
    // without one is all error.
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

// Splits at both kinds of slash and drops empty parts: "C:\a//b/" gives "C:", "a" and "b". The
// parts are views into the given text, which must outlive them.
std::vector<std::string_view> path_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end, so the last part is closed without a separator after it.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::optional<std::string> text_at(const Value& object, std::string_view key) {
  // Checked first because a keyed lookup makes sense on an object alone; scalars and arrays answer
  // absent.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> unsigned_at(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // Negative numbers and fractions are absent, not converted.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

ThumbnailCapture parse_thumbnail_capture(const Value& answer) {
  ThumbnailCapture capture;
  if (!answer.is_object()) return capture;
  if (auto it = answer.find("attempts"); it != answer.end() && it->is_array()) {
    std::vector<CaptureAttempt> attempts;
    for (const auto& entry : *it) {
      // Stops at the limit and keeps the earliest attempts, so a long list cannot grow the result
      // without bound.
      if (attempts.size() == kMaxCaptureAttempts) break;
      attempts.push_back(attempt_of(entry));
    }
    // An empty array gives an empty list, while a missing or mistyped one leaves the field absent.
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
  // Only 16 hex digits are a view hash (kept in lower case); anything else never reaches a log line.
  if (auto hash = text_at(answer, "view_hash");
      hash && hash->size() == 16 && hash->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    for (char& c : *hash) c = common::text::ascii_lower(c);
    capture.view_hash = std::move(*hash);
  }
  return capture;
}

// The order decides which code is given. A missing field reads as an extension that does not know
// the request, a wrong value as a bad acknowledgement, and an explicit false for colour management
// has a code of its own. The first mismatch ends the check.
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
    // Returns the matching literal, not the argument, so the result stays valid after the caller's
    // text is gone.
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
  // The rejection must be the first word; found later in the text it does not count, and the fixed
  // phrases below are tried instead.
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
      // The whole text after the equals sign must be one finite number: "0.5x" leaves a rest, and
      // "nan" or "inf" parse but are not finite, so all three are skipped.
      if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) continue;
      summary += fmt::format(" {}={:.6f}", key, number);
    }
    return summary;
  }
  // These two phrases must match exactly, whereas the colour management one below may stand
  // anywhere in the text.
  if (detail == "produced blank image" || detail == "produced no file") return std::string(detail);
  if (detail.find("do_color_management unsupported") != std::string_view::npos) return "do_color_management unsupported";
  return "strategy failed";
}

std::optional<std::string> summarize_capture_failure_line(std::string_view line) {
  const auto at = line.find(": ");
  if (at == std::string_view::npos) return std::nullopt;
  const auto label = capture_strategy_label(line.substr(0, at));
  // A line whose strategy is not known gives nothing at all, so unknown names do not reach the
  // summary.
  if (label == "unknown") return std::nullopt;
  // For example, "_thumbnail_offscreen_gpu: uniform alpha_min=1" becomes "_thumbnail_offscreen_gpu
  // (uniform alpha_min=1.000000)".
  return fmt::format("{} ({})", label, summarize_capture_failure_detail(line.substr(at + 2)));
}

// Compares as text without touching the disk: "\a\b" equals "/a/b/", but "a/b" differs from "/a/b"
// because one is rooted. Letter case counts, and "." or ".." are ordinary parts that are not
// resolved.
bool same_path_text(std::string_view a, std::string_view b) {
  const bool a_rooted = !a.empty() && (a.front() == '/' || a.front() == '\\');
  const bool b_rooted = !b.empty() && (b.front() == '/' || b.front() == '\\');
  return a_rooted == b_rooted && path_parts(a) == path_parts(b);
}

}  // namespace vellumo::core::checkpoints::bridge
