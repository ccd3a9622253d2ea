// The shell's external-agent wiring: the connections store loaded at start-up, the prompt
// coordinator with its front-end event, and the two local-server routes over them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/webview/webview.h"
#include "src/app/external_agent_states.h"
#include "src/core/server/dispatcher.h"

namespace vellumo::app {

struct ExternalAgentFiles;

// Registers the connections store read from `files` (kept in memory only without a file).
void load_connections_store(platform::webview::Application& app, const ExternalAgentFiles& files);

// Registers the prompt coordinator, announcing prompts as "external-agent-prompt".
void register_prompt_coordinator(platform::webview::Application& app);

// `base` with "/mcp" and "/v1/prompt": the token file read per request, the chat threads of
// `data_folder`, the registered coordinator and store, and "external-agent-connection" events.
std::shared_ptr<const core::server::RouteHandlers> with_external_agent_routes(
    const core::server::RouteHandlers& base, platform::webview::Application& app,
    const std::optional<std::filesystem::path>& token_path, const std::filesystem::path& data_folder);

}  // namespace vellumo::app
