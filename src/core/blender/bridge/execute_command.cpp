// One ordinary command on the shared link, and the answers and reports of its failures.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "common/async/race.h"
#include "common/async/timer.h"
#include "common/text/ascii.h"
#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/blender/types/process_calls.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::blender {

namespace {

constexpr std::string_view kBridgeArea = "blender_bridge";
constexpr std::string_view kBusyMessage = "Blender bridge is busy with another command; retry after it finishes";

// Works on a copy. Patterns searched in the result must be written in lower case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = common::text::ascii_lower(c);
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Durations in the answers are whole milliseconds ("120.004s", "250ms").
std::string whole_milliseconds(std::chrono::nanoseconds duration) {
  // The cast cuts off and does not round: 250.9 ms is given as 250 ms.
  return format_duration(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
}

// The budget's failure. When it ran out inside an exchange (`response_limit_secs` given), the
// text names what the peer left unanswered: a silent extension is told apart from one that
// never opened.
BlenderBridgeError budget_exhausted(std::chrono::nanoseconds elapsed, DeliveryPhase phase,
                                    std::optional<std::uint64_t> response_limit_secs = std::nullopt) {
  std::string message = fmt::format("Blender bridge retry budget exhausted after {}", whole_milliseconds(elapsed));
  if (response_limit_secs && phase == DeliveryPhase::handshake) {
    message += fmt::format(": the Blender extension accepted the connection but never answered the handshake (limit {}s)",
                           *response_limit_secs);
  } else if (response_limit_secs && phase == DeliveryPhase::read) {
    message += fmt::format(": Blender response timed out (limit {}s)", *response_limit_secs);
  }
  // The phase travels with the error because it decides later whether the answer is a plain
  // failure or an uncertain delivery.
  return BlenderBridgeError::other(std::move(message), phase);
}

// The bridge port refused the connection (nothing listens there).
bool is_refused_connect(const BlenderBridgeError& error) {
  // Both tests are needed: the phase shows that nothing was sent yet, and the text tells an
  // unreachable port from other connect failures.
  return error.delivery_phase == DeliveryPhase::connect && is_refused_port_text(error.message);
}

}  // namespace

// The launch check comes first, and a launch in progress ends the judgement: the process status is
// then not queried and the diagnosis keeps its default.
asio::awaitable<RefusedPortVerdict> judge_refused_port(std::chrono::seconds launch_window) {
  RefusedPortVerdict verdict;
  verdict.launch_in_progress = co_await blender_launch_in_progress(launch_window);
  if (verdict.launch_in_progress) co_return verdict;
  const std::optional<std::uint32_t> no_owner;
  auto status = co_await blender_process_status(no_owner);
  verdict.diagnosis = status.diagnosis;
  verdict.running_version = std::move(status.running_version);
  co_return verdict;
}

// The cap is applied before the cast, so a very large setting cannot turn into a negative window.
std::chrono::seconds launch_window_of(const BlenderConnection& settings) noexcept {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(settings.launch_window_secs, kMaxLaunchWindowSecs)));
}

// Recognition rests on the wording of the connect error. Changing that opening there without
// changing it here would stop refused ports from being diagnosed.
bool is_refused_port_text(std::string_view message) noexcept { return message.starts_with("Cannot reach Blender at "); }

// Replaces only the closing advice, so the address and the system's error text in front of it
// survive. A message without that advice at its end comes back unchanged.
std::string refused_port_text(std::string message, const RefusedPortVerdict& verdict) {
  using D = records::BlenderDiagnosis;
  // A port held by another user's listener is told as it is.
  if (verdict.launch_in_progress || !message.ends_with(kStartBlenderAdvice) || contains(message, "belongs to another user"))
    return message;
  std::string advice;
  if (verdict.diagnosis == D::extension_not_enabled) {
    advice =
        "Blender is running, but the vellumo extension is not listening (extension_not_enabled): enable the vellumo "
        "extension in Blender's preferences, or restart Blender.";
  } else if (verdict.diagnosis == D::incompatible_blender_running) {
    // With a known version "4.1" the text reads "The running Blender 4.1 is older"; without one,
    // the space is left out too.
    advice = fmt::format(
        "The running Blender{} is older than 4.2 (incompatible_blender_running): start Blender 4.2+ with the vellumo "
        "extension enabled.",
        verdict.running_version ? " " + *verdict.running_version : std::string());
  } else {
    return message;
  }
  // The ends_with test above guarantees that the advice is the tail of the message, so the
  // subtraction cannot wrap below zero.
  message.resize(message.size() - kStartBlenderAdvice.size());
  message += advice;
  return message;
}

// Each upper limit belongs to the next bucket: 5 gives "5_15s", and exactly 120 already gives
// "gt_120s".
std::string_view capture_elapsed_bucket(std::uint64_t whole_seconds) noexcept {
  if (whole_seconds < 1) return "lt_1s";
  if (whole_seconds < 5) return "1_5s";
  if (whole_seconds < 15) return "5_15s";
  if (whole_seconds < 30) return "15_30s";
  if (whole_seconds < 60) return "30_60s";
  if (whole_seconds < 120) return "60_120s";
  return "gt_120s";
}

std::string_view capture_elapsed_bucket(std::chrono::nanoseconds elapsed) noexcept {
  // Fractions are dropped, so 4.9 s counts as 4 and falls into "1_5s". A negative duration counts
  // as zero, as the unsigned cast would otherwise make it huge.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return capture_elapsed_bucket(seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds));
}

std::string_view delivery_class_name(DeliveryClass value) noexcept {
  switch (value) {
    case DeliveryClass::uncertain: return "uncertain";
    case DeliveryClass::rejected: return "rejected";
    case DeliveryClass::connect_failed: return "connect_failed";
    case DeliveryClass::timed_out: return "timed_out";
    case DeliveryClass::other: break;
  }
  return "other";
}

// Judges by exact text or by opening words, with case mattering. Texts it does not know get the
// caller's fallback.
DeliveryClass classify_bridge_failure(std::string_view message, DeliveryClass fallback) noexcept {
  if (message == "blender_delivery_uncertain") return DeliveryClass::uncertain;
  if (message.starts_with("Connection to Blender at ") || message.starts_with("Blender response timed out after ") ||
      message == "Send to Blender timed out")
    return DeliveryClass::timed_out;
  return fallback;
}

// Marks how far the command may have got. A failed write may have delivered part or all of it, and
// a failed read comes after the write; before that there is no label because the command itself
// was not sent.
std::optional<std::string_view> delivery_submission_label(DeliveryPhase phase) noexcept {
  if (phase == DeliveryPhase::write) return "possibly_submitted";
  if (phase == DeliveryPhase::read) return "submitted";
  return std::nullopt;
}

// Returns the table's own constant and not a view of the argument, so the label stays valid after
// the command is gone. Unknown types become "other", which keeps arbitrary text out of the
// reports.
std::string_view command_type_label(std::string_view type) noexcept {
  static constexpr std::array<std::string_view, 16> kLabels = {
      "handshake",       "get_blender_info",   "get_installed_addons",       "get_scene_info",
      "get_scene_graph", "get_object_info",    "get_mesh_stats",             "get_viewport_screenshot",
      "get_scene_thumbnail", "execute_code",   "save_mainfile",              "capture_checkpoint",
      "revert_mainfile_if_project", "save_as_mainfile", "revert_mainfile",   "plugin_call"};
  for (auto label : kLabels) {
    if (type == label) return label;
  }
  return "other";
}

Json bridge_failure_detail(const BlenderBridgeError& error, const BlenderCommand& command) {
  Json detail = Json::object();
  detail["delivery_phase"] = delivery_phase_label(error.delivery_phase);
  detail["command_type"] = command_type_label(command.type);
  if (auto label = delivery_submission_label(error.delivery_phase)) detail["delivery"] = *label;
  detail["io_error_kind"] = bridge_io_error_kind_label(error.io_error_kind);
  // The bucket and the read limit belong together and appear only when the error carries an
  // elapsed time.
  if (error.elapsed) {
    detail["elapsed_bucket"] = capture_elapsed_bucket(*error.elapsed);
    detail["read_timeout_s"] = error.read_timeout_s;
  }
  return detail;
}

// The structured result lets a caller see that the outcome is unknown, which a plain failure would
// not show: the command may have run in Blender although no answer came back.
BlenderResponse delivery_uncertain_response(std::string message, std::string_view delivery) {
  BlenderResponse response = BlenderResponse::failure(std::move(message));
  records::Value result = records::Value::object();
  result["code"] = "blender_delivery_uncertain";
  result["delivery"] = delivery;
  result["outcome"] = "unknown";
  response.result = std::move(result);
  return response;
}

// The order of the tests decides. "Blender bridge retry budget exhausted after 120s: Blender
// response timed out (limit 60s)" contains two patterns and must count as an exhausted budget;
// likewise a "Cannot reach Blender" text that mentions a timeout counts as "timeout".
std::string_view bridge_failure_kind_name(std::string_view message) {
  const std::string text = lower(message);
  if (contains(text, "retry budget exhausted")) return "retry_budget_exhausted";
  if (contains(text, "did not report its protocol version") || contains(text, "no protocol_version") ||
      contains(text, "no version information"))
    return "extension_stale";
  if (contains(text, "protocol mismatch")) return "protocol_mismatch";
  if (contains(text, "timed out") || contains(text, "timeout")) return "timeout";
  if (contains(text, "cannot reach blender")) return "unreachable";
  if (contains(text, "handshake failed")) return "handshake_failed";
  if (contains(text, "failed to parse blender response")) return "parse_failed";
  if (contains(text, "connection closed")) return "connection_closed";
  return "unknown";
}

// Reports the failure and then builds the answer for the caller. An unreachable Blender or an
// outdated extension is reported as a warning, everything else as an error.
BlenderResponse bridge_failure_kind(const BlenderCommand& command, const BlenderBridgeError& error) {
  const Json detail = bridge_failure_detail(error, command);
  const std::string_view kind = bridge_failure_kind_name(error.message);
  logging::ReportMap extras;
  for (const auto& [key, value] : detail.items()) extras[key] = value;
  if (kind == "unreachable" || kind == "extension_stale") {
    logging::report_handled_warning_with_detail(kBridgeArea, kind, error.message, std::nullopt, extras);
  } else {
    logging::report_handled_error_with_detail(kBridgeArea, kind, error.message, std::nullopt, extras);
  }
  // A write or read failure must not look like a command that never ran, so it gets the uncertain
  // form.
  if (auto label = delivery_submission_label(error.delivery_phase)) return delivery_uncertain_response(error.message, *label);
  return BlenderResponse::failure(error.message);
}

// Every caller that finds the link busy gets the same answer, but the log line and the report are
// made only when mark_contended returns true. settle_contention closes the episode after a
// release.
BlenderResponse log_bridge_reconnect_diagnostic(SharedBlenderConnection& connection) {
  if (connection.contention.mark_contended()) {
    spdlog::warn("diagnostic_schema={} event={} outcome={} failure={} failure_stage={} retry_scheduled={}",
                 records::kReconnectDiagnosticSchema, "connection_lock_contended", "terminal_tool_error", "bridge_busy",
                 "lock_acquire", false);
    logging::report_handled_error_with_detail(
        kBridgeArea, "bridge_busy", std::nullopt,
        logging::ReportMap{{"diagnostic_schema", records::kReconnectDiagnosticSchema},
                           {"event", "connection_lock_contended"},
                           {"outcome", "terminal_tool_error"},
                           {"failure_stage", "lock_acquire"}},
        logging::ReportMap{{"retry_scheduled", false}});
  }
  return BlenderResponse::failure(kBusyMessage);
}

void settle_contention(SharedBlenderConnection& connection) {
  if (connection.contention.clear_on_release()) spdlog::info("{}", records::settled_event_line());
}

// The phase goes before the text: a timeout while reading is uncertain, not timed_out, because the
// command had already gone out.
int bridge_failure_delivery_class(const BlenderBridgeError& error) {
  if (delivery_submission_label(error.delivery_phase)) return static_cast<int>(DeliveryClass::uncertain);
  return static_cast<int>(classify_bridge_failure(error.message, DeliveryClass::other));
}

// A match anywhere in the lowered text is enough, so the system's error may be embedded in a
// longer message.
bool is_transient_bridge_text(std::string_view message) {
  static constexpr std::array<std::string_view, 21> kTransient = {
      "connection refused", "connection reset", "broken pipe",    "timed out",       "timeout",
      "connection closed",  "not connected",    "would block",    "unknown command type: handshake",
      "os error 10053",     "os error 10054",   "os error 10057", "os error 10060",  "os error 10061",
      "os error 32",        "os error 104",     "os error 110",   "os error 111",    "os error 54",
      "os error 60",        "os error 61"};
  const std::string text = lower(message);
  for (auto part : kTransient) {
    if (contains(text, part)) return true;
  }
  return false;
}

// Needs a transient text and a command that can be repeated without harm. Up to the handshake that
// holds for every command, since none has been sent yet; the comparison relies on connect and
// handshake being declared before the later phases.
bool is_retryable_bridge_failure(const BlenderCommand& command, const BlenderBridgeError& error) {
  if (!is_transient_bridge_text(error.message)) return false;
  if (error.delivery_phase <= DeliveryPhase::handshake) return true;
  // After the write has begun, only these queries are repeated. An execute_code whose answer was
  // lost may have changed the scene already, and sending it again could apply the change twice.
  static constexpr std::array<std::string_view, 7> kReadOnly = {
      "handshake", "get_blender_info", "get_installed_addons", "get_scene_info",
      "get_scene_graph", "get_object_info", "get_mesh_stats"};
  for (auto type : kReadOnly) {
    if (command.type == type) return true;
  }
  return false;
}

// The connection is held by reference across every suspension, so it must outlive the coroutine.
// Bridge failures are returned as responses, and one budget covers both the kept stream and all
// fresh links.
asio::awaitable<BlenderResponse> execute_blender_command(SharedBlenderConnection& connection, BlenderCommand command,
                                                         AdmittedHook on_admitted) {
  const common::Clock& clock = connection.clock;
  // 1. The lock, briefly; a busy link answers instead of queueing.
  auto guard = co_await connection.lock.lock_for(clock, kConnectionLockWait);
  if (!guard) co_return log_bridge_reconnect_diagnostic(connection);
  // 2. The admission gate.
  const auto started = clock.monotonic_now();
  // The start time was read just before, so time spent in the admission gate counts against the
  // budget, while the wait for the lock does not.
  auto refused = co_await run_managed_operation(connection);
  if (refused) co_return std::move(*refused);
  // From here on the release settles a contention episode that began meanwhile.
  struct Settle {
    SharedBlenderConnection& connection;
    common::async::MutexGuard& guard;
    ~Settle() {
      // The lock is freed before the episode is settled, so the settled event is logged when the
      // link is really available. As a destructor this runs on every later exit, exceptions
      // included.
      guard.release();
      settle_contention(connection);
    }
  } settle{connection, *guard};
  // 3. The caller's bookkeeping of an executed command.
  if (on_admitted) on_admitted(command);
  // 4. Settings and the kept stream out of the state.
  const BlenderConnection settings = connection.settings;
  // The stream is taken out of the shared state, and only a successful exchange puts one back.
  // After a failure the next command therefore cannot pick up a half-used link.
  BlenderStream kept = std::move(connection.kept_stream);
  const auto budget = std::chrono::seconds(static_cast<std::int64_t>(settings.operation_deadline_secs));
  auto elapsed = [&] { return clock.monotonic_now() - started; };
  // Never negative: once the budget is spent the result is zero, which the checks below treat as
  // the end.
  auto remaining = [&]() -> std::chrono::nanoseconds {
    const auto spent = elapsed();
    return spent >= budget ? std::chrono::nanoseconds(0) : budget - spent;
  };
  // 5. The kept stream, when it is still healthy.
  if (kept) {
    // A stream found stale gives nothing here, and control goes on to the fresh links without
    // counting it as a failure.
    if (auto usable = drop_stale_cached_stream(std::move(kept), "[blender]")) {
      BlenderStream stream = std::move(*usable);
      std::optional<BlenderBridgeError> failure;
      const auto left = remaining();
      if (left.count() <= 0) {
        // The connect phase is used because nothing was sent, so the caller gets a plain failure
        // and not an uncertain delivery.
        failure = BlenderBridgeError::other("Blender bridge retry budget exhausted before command submission",
                                            DeliveryPhase::connect);
      } else {
        // The budget bounds each wait of the exchange itself (no timer around it).
        DeliveryProgress progress;
        // A fixed point in time, not a duration, so the successive waits of the exchange share one
        // limit and do not each start anew.
        const common::MonotonicTime deadline = started + budget;
        auto reply = co_await send_and_receive(settings, stream, command, progress, deadline, clock);
        if (reply) {
          connection.kept_stream = std::move(stream);
          co_return std::move(*reply);
        }
        // A deadline hit inside the exchange is retold as an exhausted budget, keeping the phase
        // that shows what was left unanswered.
        if (reply.error().deadline_passed) {
          failure = budget_exhausted(elapsed(), reply.error().delivery_phase, settings.response_timeout_secs);
        } else {
          failure = std::move(reply.error());
        }
      }
      // The failed link is dropped before a fresh one is tried, because a late reply on it could
      // be taken for the answer to another command.
      stream.reset();
      // With the budget spent no fresh link is tried: the answer keeps what the peer left unanswered.
      if (!is_retryable_bridge_failure(command, *failure) || remaining().count() <= 0) {
        spdlog::warn("[blender] bridge command failed: {}", failure->message);
        co_return bridge_failure_kind(command, *failure);
      }
      spdlog::warn("[blender] dropping stale TCP stream: {}", failure->message);
    }
  }
  // 6. Fresh links, with back-off, inside the budget.
  std::chrono::nanoseconds back_off = kFirstBackOff;
  // Remembers how far the latest failed try got, so that a budget running out between two tries is
  // still reported with that phase.
  DeliveryPhase last_phase = DeliveryPhase::connect;
  while (true) {
    const auto left = remaining();
    if (left.count() <= 0) {
      auto failure = budget_exhausted(elapsed(), last_phase);
      spdlog::warn("[blender] {}", failure.message);
      co_return bridge_failure_kind(command, failure);
    }
    // The progress lives outside the send, so its phase can still be read after the timeout has
    // abandoned the exchange.
    auto progress = new_delivery_progress();
    // The result has two layers: an empty outer value means that the time ran out, while the inner
    // one holds the reply or the exchange's own error.
    auto sent = co_await common::async::with_timeout(clock, left, send_command(settings, command, *progress, clock));
    BlenderBridgeError failure;
    if (!sent) {
      failure = budget_exhausted(elapsed(), progress->get(), settings.response_timeout_secs);
    } else if (*sent) {
      connection.kept_stream = std::move((*sent)->stream);
      co_return std::move((*sent)->response);
    } else {
      failure = std::move(sent->error());
    }
    const auto now_left = remaining();
    // The pause must be shorter than the time left. With 2 s of both, the retry would wake to an
    // empty budget, so the real failure is answered now.
    bool retry = is_retryable_bridge_failure(command, failure) && back_off < now_left;
    // A refused port opens by waiting only while a launch is in progress: otherwise (no Blender,
    // or one open without our extension listening) it is answered at once with the diagnosis.
    if (retry && is_refused_connect(failure) && connection.refused_port) {
      // Without an installed refused_port hook this step is skipped, and a refusal is retried like
      // any other transient failure.
      const std::chrono::seconds window = launch_window_of(settings);
      const RefusedPortVerdict verdict = co_await connection.refused_port(window);
      if (!verdict.launch_in_progress) {
        // Only the text changes; the phase stays at connect, so the answer remains a plain
        // failure.
        failure.message = refused_port_text(std::move(failure.message), verdict);
        retry = false;
      }
    }
    if (retry) {
      last_phase = failure.delivery_phase;
      spdlog::warn("[blender] transient connect/handshake error after {}, retrying in {}: {}", whole_milliseconds(elapsed()),
                   format_duration(back_off), failure.message);
      co_await common::async::sleep_for(clock, back_off);
      // The wait doubles after each failed try up to the cap, so a longer outage is polled less
      // often.
      back_off = std::min<std::chrono::nanoseconds>(back_off * 2, kMaxBackOff);
      continue;
    }
    spdlog::warn("[blender] terminal bridge failure: {}", failure.message);
    co_return bridge_failure_kind(command, failure);
  }
}

}  // namespace vellumo::core::blender
