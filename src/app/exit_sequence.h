// The run-event handler and the exit sequence: on Exit, in order and bounded, the steps of
// `exit_steps()` run on the main thread. A later subsystem inserts its step at its place
// (exit_sequence.cpp).
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "platform/webview/webview.h"

namespace vellumo::app {

struct ExitStep {
  std::string_view name;
  std::function<void(platform::webview::Application&)> run;
};

std::span<const ExitStep> exit_steps();

// Looks only at Exit; every other run event passes without effect.
void handle_run_event(platform::webview::Application& app, const platform::webview::RunEvent& event);

}  // namespace vellumo::app
