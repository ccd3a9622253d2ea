// The shell plug-in ("plugin:shell|..."): runs the programs its command scopes allow.
//   spawn {"program","args","options":{"cwd","env"},"sidecar","onEvent"} → pid; the program's
//     output and end reach "onEvent" as stdio records ({"event":"Stdout"|"Stderr"|"Terminated",
//     "payload"}).
//   stdin_write {"pid","buffer"} and kill {"pid"}: only for a live child this plug-in started.
//   execute {"program","args","options"} → {"code","signal","stdout","stderr"}.
//   open {"path"} → null: an address that the opener's global scope admits (mailto:, tel:,
//     http:, https:), handed to the desktop's handler; never run through a shell or "with"
//     another program.
// Programs are named by their scope entry; "$RESOURCE/" resolves in the resource folder, a bare
// name in the PATH the child will have. Children get the agent's cleared environment (the
// allow-listed variables of ours) plus "env": none of our other variables (secrets) reach them.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>

#include "platform/process/desktop_open.h"
#include "platform/webview/webview.h"
#include "src/gen/permissions.h"

namespace vellumo::app {

using platform::webview::Plugin;

// The most bytes `execute` keeps of each output stream; the rest is dropped.
inline constexpr std::size_t kShellExecuteOutputLimit = 8 * 1024 * 1024;
// The most bytes one stdin_write may carry.
inline constexpr std::size_t kShellStdinWriteLimit = 16 * 1024 * 1024;

// The plug-in named "shell"; its children's tasks, and the handler of `open`, run on `executor`.
Plugin shell_plugin(const gen::ResolvedPermissions& permissions, boost::asio::any_io_executor executor,
                    platform::process::DesktopLauncher launch = platform::process::desktop_launcher());

}  // namespace vellumo::app
