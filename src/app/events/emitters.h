// The emitters that the set-up hook hands to the restore, bisect and prompt coordinators
// and to the external-agent registry. Each owns its emit function (bound to the
// application) and drops the outcome of every emit: a failed emit is neither logged
// nor reported, and the caller is not told.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumo::app {

// Sends one event to every window; the application's emit path bound to its handle.
using EmitFunction = std::function<std::expected<void, std::string>(std::string_view name, const nlohmann::json& payload)>;

inline constexpr std::string_view kCheckpointsUpdatedEvent = "checkpoints:updated";
inline constexpr std::string_view kConfirmRestoreEvent = "checkpoints:confirm-restore";
inline constexpr std::string_view kAskBisectEvent = "checkpoints:ask-bisect";
inline constexpr std::string_view kCheckpointsPreviewEvent = "checkpoints:preview";
inline constexpr std::string_view kExternalAgentPromptEvent = "external-agent-prompt";
inline constexpr std::string_view kExternalAgentConnectionEvent = "external-agent-connection";
inline constexpr std::string_view kMcpUpdateEvent = "mcp-update";
inline constexpr std::string_view kModelValidationStartedEvent = "onModelValidationStarted";
inline constexpr std::string_view kBlenderInstallStatusEvent = "blender-install-status";
inline constexpr std::string_view kThemeChangedEvent = "theme-changed";
inline constexpr std::string_view kAppShuttingDownEvent = "app-shutting-down";

// Payload builders. The object payloads are JSON maps (keys in sorted order).
nlohmann::json confirm_restore_payload(std::string_view request_id, std::string_view project_id,
                                       std::string_view checkpoint_id, std::string_view title, std::string_view time);
nlohmann::json ask_bisect_payload(std::string_view request_id, std::string_view checkpoint_id,
                                  std::string_view question);
nlohmann::json external_agent_prompt_payload(std::string_view request_id, std::string_view prompt,
                                             const std::optional<std::string>& thread_id,
                                             const std::optional<std::string>& app);

using ConfirmRestoreEmitter = std::function<void(std::string_view request_id, std::string_view project_id,
                                                 std::string_view checkpoint_id, std::string_view title,
                                                 std::string_view time)>;
using CheckpointsUpdatedEmitter = std::function<void()>;
using AskBisectEmitter =
    std::function<void(std::string_view request_id, std::string_view checkpoint_id, std::string_view question)>;
using ExternalAgentPromptEmitter =
    std::function<void(std::string_view request_id, std::string_view prompt, const std::optional<std::string>& thread_id,
                       const std::optional<std::string>& app)>;
// Takes the JSON form of the `AppConnection` record.
using ExternalAgentConnectionEmitter = std::function<void(const nlohmann::json& connection)>;

ConfirmRestoreEmitter make_emit_confirm_restore(EmitFunction emit);
CheckpointsUpdatedEmitter make_emit_checkpoints_updated(EmitFunction emit);
AskBisectEmitter make_emit_ask_bisect(EmitFunction emit);
ExternalAgentPromptEmitter make_emit_external_agent_prompt(EmitFunction emit);
ExternalAgentConnectionEmitter make_emit_external_agent_connection(EmitFunction emit);

}  // namespace vellumo::app
