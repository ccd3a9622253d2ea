// The set-up hook: brings the core up in a fixed order, once, on the main thread, before any
// command. The hook is an ordered list of steps; a later subsystem inserts its step at its
// place in `setup_steps()` (setup.cpp). A step that may fail without stopping the start logs,
// files its handled report and returns success; a step returning an error fails the hook and
// the framework ends the program with "Failed to setup app: {}".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/runtime.h"
#include "platform/webview/webview.h"
#include "src/core/server/http_server.h"

namespace vellumo::core::auth {
class KerrowinListenerRegistry;
}

namespace vellumo::app {

using platform::webview::Application;

// What the steps hand on to later steps (later subsystems add their members).
struct SetupContext {
  // The asynchronous runtime on which steps start their tasks (never null while the hook runs).
  common::async::Runtime* runtime = nullptr;
  std::filesystem::path data_folder;
  std::filesystem::path log_file_path;
  // The local server's listener, from its bind (steps 28 and 30) to its start (step 36).
  std::optional<core::server::BoundListener> local_server;
  // The secret store's outcome, from its opening (step 7) to its report (step 15): the repair
  // made while opening, or the open error's text.
  std::optional<std::string> secret_store_recovery_code;
  std::optional<std::string> secret_store_recovery_message;
  std::optional<std::string> secret_store_error;
  // The helper listener registry the accounts built (registered at step 10).
  std::shared_ptr<core::auth::KerrowinListenerRegistry> listener_registry;
};

struct SetupStep {
  std::string_view name;
  std::function<std::expected<void, std::string>(Application&, SetupContext&)> run;
};

// The steps in their order.
std::span<const SetupStep> setup_steps();

// Runs the steps in order; the first error ends the run and is returned.
std::expected<void, std::string> run_setup_steps(Application& app, std::span<const SetupStep> steps,
                                                 SetupContext& context);

// The runtime handed to the steps through `SetupContext::runtime`. Set by the run function.
void set_setup_runtime(common::async::Runtime* runtime);

// The hook the run function installs.
std::expected<void, std::string> setup(Application& app);

}  // namespace vellumo::app
