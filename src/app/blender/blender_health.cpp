/*
 * Judges the state of the local Blender and of the link to it. One part turns a status reply into
 * a snapshot, refusing replies whose version is missing or below the minimum; the row builder
 * applies the same version test to a detected install. The coroutine part picks a probe by the
 * recorded link state and can run it beside the installation lookup. The small JSON helpers answer
 * null or none for absent or mistyped members, so the callers chain lookups without checking types
 * themselves. Nothing here keeps state between calls.
 */
#include "src/app/blender/blender_health.h"

#include <charconv>

#include <fmt/format.h>

#include "common/async/both.h"

namespace vellumo::app {

namespace {

using records_t = blender::records::DiagnosticStatus;

// Accepts plain decimal digits that fill the whole text. Blanks, signs and values above 4294967295
// give none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars succeeds on a numeric prefix, so "2rc" would read as 2. Comparing `end` with the
  // end of the text turns such input into none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first two "."-separated parts of `text` as numbers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> major_minor(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(dot + 1);
  // The minor part ends at the second dot or, without one, at the end of the text: "4.2.1" and
  // "4.2" both give 4 and 2, while "4" has no dot and gives none.
  const auto second_dot = rest.find('.');
  auto major = parse_u32(text.substr(0, dot));
  auto minor = parse_u32(second_dot == std::string_view::npos ? rest : rest.substr(0, second_dot));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

bool supported(std::uint32_t major, std::uint32_t minor) {
  return major > kMinimumBlenderMajor || (major == kMinimumBlenderMajor && minor >= kMinimumBlenderMinor);
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A JSON integer built from a signed C++ value is stored as signed even when it is positive, so
  // the unsigned test alone would lose it. Negative numbers, and floats such as 3.0, give none.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

// The result points into `object`, so it holds only while that document lives unchanged. A
// non-object gives null instead of the exception that a direct lookup could raise.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// `tail` must bring its own leading blank or full stop, because it is joined directly to the site
// name.
std::string install_remedy(std::string_view tail) {
  return fmt::format("Install Blender {}.{}+ from {}{}", kMinimumBlenderMajor, kMinimumBlenderMinor,
                     kBlenderDownloadSite, tail);
}

}  // namespace

// None covers a missing "counts", a missing name and a value of the wrong type alike; a count of 0
// stays distinct from these.
std::optional<std::uint64_t> status_count(const nlohmann::json& result, std::string_view name) {
  const nlohmann::json* counts = member(result, "counts");
  if (counts == nullptr) return std::nullopt;
  return non_negative_integer(member(*counts, name));
}

std::optional<blender::records::BlenderHealthSnapshot> bridge_health_snapshot(const nlohmann::json& reply,
                                                                            std::uint64_t active_operation_count) {
  using blender::records::MainThreadState;
  const nlohmann::json* result = member(reply, "result");
  if (result == nullptr) return std::nullopt;
  const nlohmann::json* version = member(*result, "blender_version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  const std::string& text = version->get_ref<const std::string&>();
  // Takes the first blank-delimited word, so " 4.5.0 LTS" is cut to "4.5.0" and read as 4 and 5.
  // Without the cut, a text such as "4.5 LTS" would fail, since the number parser accepts digits
  // only.
  const auto word_start = text.find_first_not_of(" \t\r\n\f\v");
  if (word_start == std::string::npos) return std::nullopt;
  const auto word_end = text.find_first_of(" \t\r\n\f\v", word_start);
  auto parts = major_minor(std::string_view(text).substr(word_start, word_end == std::string::npos
                                                                         ? std::string::npos
                                                                         : word_end - word_start));
  if (!parts || !supported(parts->first, parts->second)) return std::nullopt;

  blender::records::BlenderHealthSnapshot snapshot;
  snapshot.listener_responding = true;
  snapshot.active_operation_count = active_operation_count;
  const nlohmann::json* age = member(*result, "heartbeat_age_ms");
  // The pointer `age` is kept as well as the number, because the state choice below must tell an
  // absent or null age from one that is present but unusable.
  snapshot.heartbeat_age_ms = non_negative_integer(age);
  if (const nlohmann::json* seen = member(*result, "heartbeat_seen"); seen && seen->is_boolean()) {
    snapshot.heartbeat_seen = seen->get<bool>();
  }
  // `heartbeat_seen` is optional, so comparing with true and false leaves a third case, not
  // reported, which ends as unknown. An age of 10000 ms is still responsive and 10001 ms is
  // delayed.
  if (snapshot.heartbeat_seen == true && snapshot.heartbeat_age_ms) {
    snapshot.main_thread_state =
        *snapshot.heartbeat_age_ms <= kHeartbeatFreshMs ? MainThreadState::responsive : MainThreadState::delayed;
  } else if (snapshot.heartbeat_seen == false && (age == nullptr || age->is_null())) {
    snapshot.main_thread_state = MainThreadState::starting;
  } else {
    snapshot.main_thread_state = MainThreadState::unknown;
  }
  snapshot.queued_count = status_count(*result, "queued");
  snapshot.running_count = status_count(*result, "running");
  return snapshot;
}

// Both failing cases carry a remedy and the passing one leaves it unset. Only an undetected
// Blender gets the hint about a custom path, since an old one was already found.
blender::records::DiagnosticRow blender_version_row(const std::optional<DetectedVersion>& detected) {
  blender::records::DiagnosticRow row;
  row.id = std::string(blender::records::kCheckBlenderVersionId);
  row.label = std::string(blender::records::kCheckBlenderVersionLabel);
  if (!detected) {
    row.status = records_t::fail;
    row.detail = "Blender was not detected on this machine";
    row.remedy = install_remedy(" or set a custom path in Settings.");
  } else if (supported(detected->major, detected->minor)) {
    row.status = records_t::pass;
    row.detail = fmt::format("Detected Blender {}", detected->text);
  } else {
    row.status = records_t::fail;
    row.detail = fmt::format("Detected Blender {}", detected->text);
    row.remedy = install_remedy(".");
  }
  return row;
}

// The caller's own timeout outranks the error, so a probe cut off by its timer counts as timed out
// whatever error came with it. No timeout and no error means connected.
BridgeProbeOutcome classify_bridge_probe(bool timed_out, const std::optional<std::error_code>& error) {
  if (timed_out) return {BridgeProbeKind::timed_out, {}};
  if (!error) return {BridgeProbeKind::connected, {}};
  // Comparing with std::errc matches by meaning, so the platform's own code for a timeout or a
  // refusal is recognised too. Only the remaining errors are kept in the outcome.
  if (*error == std::errc::timed_out) return {BridgeProbeKind::timed_out, {}};
  if (*error == std::errc::connection_refused) return {BridgeProbeKind::refused, {}};
  return {BridgeProbeKind::failed, *error};
}

namespace {

boost::asio::awaitable<LinkProbeResult> liveness_probe(blender::BlenderServices services,
                                                       blender::BlenderProcessPair pair) {
  auto checking = blender::check_blender_liveness(std::move(services), pair);
  blender::LivenessResult checked = co_await std::move(checking);
  // The diagnosis is copied out before `checked` is moved into the result, which carries both.
  const auto diagnosis = checked.diagnosis;
  co_return LinkProbeResult{diagnosis, std::move(checked), std::nullopt};
}

}  // namespace

// Creating an awaitable runs nothing; the work starts at co_await. Link states 2 and above answer
// at once, without contacting Blender or listing processes.
boost::asio::awaitable<LinkProbeResult> probe_blender_link(blender::BlenderServices services,
                                                           std::uint32_t link_state,
                                                           blender::BlenderProcessPair pair) {
  using Diagnosis = blender::BlenderDiagnosis;
  switch (link_state) {
    case 0: {
      auto checking = liveness_probe(std::move(services), pair);
      co_return co_await std::move(checking);
    }
    case 1: {
      // An empty `default_bridge_settings` function would throw when called, so
      // default-constructed settings stand in for it.
      auto bridge_settings = services.default_bridge_settings ? services.default_bridge_settings()
                                                              : blender::BridgeSettings{};
      auto bridge = blender::probe_bridge(services, std::move(bridge_settings));
      auto listing = blender::list_blender_processes_powershell(services);
      auto probes = common::async::both(std::move(bridge), std::move(listing));
      auto [answered, processes] = co_await std::move(probes);
      // A bridge that answers ends the probe here, and the listing goes along to show which
      // processes are running. Otherwise the listing is dropped and the liveness check decides.
      // `services` is moved only after this point, because both probes above use it.
      if (answered) co_return LinkProbeResult{Diagnosis::port_conflict, std::nullopt, std::move(processes)};
      auto checking = liveness_probe(std::move(services), pair);
      co_return co_await std::move(checking);
    }
    case 2:
      co_return LinkProbeResult{Diagnosis::extension_outdated, std::nullopt, std::nullopt};
    case 3:
      co_return LinkProbeResult{Diagnosis::extension_needs_restart, std::nullopt, std::nullopt};
    default:
      co_return LinkProbeResult{Diagnosis::unknown, std::nullopt, std::nullopt};
  }
}

boost::asio::awaitable<std::pair<blender::LocateResult, LinkProbeResult>> gather_blender_status(
    blender::BlenderServices services, std::uint32_t link_state, blender::BlenderProcessPair pair) {
  // The lookup is created before the next statement moves `services` away, so these two lines
  // can't change places.
  auto locating = blender::locate_blender(services);
  auto probing = probe_blender_link(std::move(services), link_state, pair);
  auto gathering = common::async::both(std::move(locating), std::move(probing));
  auto [located, probed] = co_await std::move(gathering);
  co_return std::pair{std::move(located), std::move(probed)};
}

std::pair<bool, std::optional<std::uint64_t>> blender_version_matches(
    const std::optional<blender::BlenderVersion>& recorded, blender::BlenderDiagnosis diagnosis,
    const std::optional<std::string_view>& version_text) {
  using Diagnosis = blender::BlenderDiagnosis;
  if (!recorded) return {false, std::nullopt};
  // These two diagnoses report no match but hand back the recorded extra number; the other paths
  // leave that number out.
  if (diagnosis == Diagnosis::connected || diagnosis == Diagnosis::not_running) return {false, recorded->extra};
  if (diagnosis != Diagnosis::extension_not_enabled || !version_text) return {false, std::nullopt};
  auto parts = major_minor(*version_text);
  // Only major and minor are compared, so a recorded 4.5 matches the text "4.5.3". An unreadable
  // text gives no match.
  const bool matches = parts && parts->first == recorded->major && parts->second == recorded->minor;
  return {matches, std::nullopt};
}

}  // namespace vellumo::app
