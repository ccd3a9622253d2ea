// SIGTERM and SIGINT end the application the way a window close does: the first one asks the
// framework to exit, which runs the exit sequence. Later ones are ignored while it runs.
#pragma once

#include <functional>

namespace vellumo::app {

// Installs the handlers and starts the thread that calls `on_exit_signal` (once) when one of
// the signals arrives. Returns false when the handlers could not be installed.
bool install_exit_signal_handlers(std::function<void()> on_exit_signal);

}  // namespace vellumo::app
