// The shell's building blocks of the Blender status and diagnostics: the health snapshot read
// from the extension's status reply, the "Blender version" diagnostics row, the bridge probe's
// classification, the link probe chosen by the recorded link state (two probes side by side in
// one task), and the version match against the recorded one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/records/blender_records.h"
#include "src/core/blender/types/blender_types.h"

namespace vellumo::app {

namespace blender = core::blender;

inline constexpr std::uint32_t kMinimumBlenderMajor = 4;
inline constexpr std::uint32_t kMinimumBlenderMinor = 2;
inline constexpr std::uint64_t kHeartbeatFreshMs = 10'000;
inline constexpr std::string_view kBlenderDownloadSite = "blender.org";

// --- Health snapshot and diagnostics rows ---------------------------------------------------

// The member `name` of the result's "counts" when it is a non-negative integer.
std::optional<std::uint64_t> status_count(const nlohmann::json& result, std::string_view name);

// The snapshot of a status reply ({"result": {...}}) of a supported Blender (4.2 or later); none
// otherwise. `active_operation_count` is the caller's.
std::optional<blender::records::BlenderHealthSnapshot> bridge_health_snapshot(const nlohmann::json& reply,
                                                                            std::uint64_t active_operation_count);

struct DetectedVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string text;
};
blender::records::DiagnosticRow blender_version_row(const std::optional<DetectedVersion>& detected);

enum class BridgeProbeKind { connected, refused, timed_out, failed };
struct BridgeProbeOutcome {
  BridgeProbeKind kind = BridgeProbeKind::failed;
  std::error_code error;  // failed: the error it carried
};
BridgeProbeOutcome classify_bridge_probe(bool timed_out, const std::optional<std::error_code>& error);

// --- Link probe and version match -------------------------------------------------------------

struct LinkProbeResult {
  blender::BlenderDiagnosis diagnosis = blender::BlenderDiagnosis::unknown;
  std::optional<blender::LivenessResult> liveness;            // the liveness check's result, when it ran
  std::optional<std::vector<blender::BlenderProcess>> processes;  // port conflict: the running Blenders
};

// The probe for the recorded link state: 0 the liveness check; 1 the bridge probe on the
// services' default bridge settings beside the process listing ("port_conflict" when the bridge
// answers, else the liveness check); 2
// "extension_outdated", 3 "extension_needs_restart", anything higher "unknown".
boost::asio::awaitable<LinkProbeResult> probe_blender_link(blender::BlenderServices services, std::uint32_t link_state,
                                                           blender::BlenderProcessPair pair);

// The installation lookup and the link probe side by side; both results once both finished.
boost::asio::awaitable<std::pair<blender::LocateResult, LinkProbeResult>> gather_blender_status(
    blender::BlenderServices services, std::uint32_t link_state, blender::BlenderProcessPair pair);

// (matches, the recorded accompanying number) for a reported version text.
std::pair<bool, std::optional<std::uint64_t>> blender_version_matches(
    const std::optional<blender::BlenderVersion>& recorded, blender::BlenderDiagnosis diagnosis,
    const std::optional<std::string_view>& version_text);

}  // namespace vellumo::app
