// The front end's Blender status commands: whether the bridge answers, the Blender status with
// its diagnosis when it does not, and the scene's objects behind the same probe. The probes
// never take the shared connection's lock: they open fresh connections with 1-second limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/blender/records/blender_records.h"
#include "src/core/blender/types/blender_types.h"
#include "src/core/blender/types/process_calls.h"

namespace vellumo::app {

namespace blender = core::blender;

// The managed health probe (1 s), and when it gives no snapshot the plain probe (connect and
// handshake, every limit 1 s). `settings` is the bridge's default endpoint.
boost::asio::awaitable<bool> probe_blender_connected(blender::BlenderConnection settings);

// The status. Connected: from the health probe (with its snapshot) or the plain probe. Not
// connected: the probe's failure is recorded on `connection` (when given) as its link state; the
// installation lookup and the link probe that the recorded state and process pair choose run side
// by side (`gather_blender_status`), and a port conflict names the port's listening programs.
// Then the pending restart (`blender_version_matches`), and the transition log.
boost::asio::awaitable<blender::records::BlenderStatus> get_blender_status(
    blender::SharedBlenderConnection* connection, blender::BlenderConnection settings,
    blender::BlenderServices services = blender::blender_services());

// Not connected → {"connected":false,"response":null} without touching the connection; else the
// command through the shared connection: {"connected":true,"response":<its answer>}.
boost::asio::awaitable<blender::records::Json> get_blender_scene_objects(blender::SharedBlenderConnection& connection,
                                                                        blender::BlenderConnection probe_settings,
                                                                        blender::records::BlenderCommand command);

// Whether the restart is required, and the generation to clear (connected or not_running).
struct RestartDecision {
  bool required = false;
  std::optional<std::uint64_t> clear_generation;
};
RestartDecision restart_required_for(const blender::RestartRequiredState& state,
                                     blender::records::BlenderDiagnosis diagnosis,
                                     const std::optional<std::string>& running_version);

// The process-wide record of the last reported diagnosis and when it changed.
class BlenderStatusTracker {
 public:
  struct Change {
    std::optional<blender::records::BlenderDiagnosis> previous;
    std::uint64_t seconds = 0;  // whole seconds since the previous change
  };
  // A change when the diagnosis differs from the last one (or is the first); none otherwise.
  std::optional<Change> observe_status_transition(blender::records::BlenderDiagnosis diagnosis,
                                                  common::MonotonicTime now);

 private:
  std::mutex mutex_;
  std::optional<blender::records::BlenderDiagnosis> last_;
  common::MonotonicTime changed_at_{};
};
BlenderStatusTracker& blender_status_tracker();

// Logs "blender_status transition: …" at info under `app_lib` when the diagnosis changed.
void track_blender_status(const blender::records::BlenderStatus& status,
                          const common::Clock& clock = common::system_clock());

}  // namespace vellumo::app
