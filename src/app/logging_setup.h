// Logging for the application: one process logger with three outputs in this order, standard
// output, the web view (records of info and above also go to the front end as "log://log"
// events, batched) and the rotating log file "app-<version>.log" in the data folder's "logs"
// folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "platform/webview/webview.h"

namespace vellumo::app {

inline constexpr std::size_t kLogFileMaxBytes = 5'242'880;
inline constexpr std::size_t kLogFileRotations = 8;
inline constexpr std::string_view kLogsFolderName = "logs";
inline constexpr std::string_view kLogEventName = "log://log";
// How long the exit waits for the log records still on their way to the windows.
inline constexpr std::chrono::milliseconds kLogEventFlushLimit{2000};
// The longest text of one log line; the rest of a longer one is cut (and the cut said).
inline constexpr std::size_t kLogLineLimit = 16384;
// The outputs are flushed at every warning or error and at this interval, never per line.
inline constexpr std::chrono::seconds kLogFlushInterval{1};
// The log file's lines gather in a buffer of this size between those flushes, so that a busy
// server writes the file a few times a second rather than every few lines.
inline constexpr std::size_t kLogFileBufferBytes = 64 * 1024;
// Records travel to the windows in batches, one per interval, each record of a run of one level
// joined into one event (at most this many lines each); at most this many records wait, the
// rest are dropped while the windows are behind.
inline constexpr std::chrono::milliseconds kLogWindowBatchInterval{100};
inline constexpr std::size_t kLogWindowLinesPerEvent = 200;
inline constexpr std::size_t kLogWindowQueueLimit = 2000;
// The name the logging plug-in is registered under.
inline constexpr std::string_view kLoggingPluginName = "log";

// "app-<version>.log", or "app.log" when the version is empty.
std::string log_file_name(std::string_view version);

// The log file path, stored process-wide for the log readers.
void set_log_file_path(std::filesystem::path path);
std::optional<std::filesystem::path> log_file_path();

// What the log file sink does when it opens a file (also after each rotation): the file gets a
// buffer of `kLogFileBufferBytes`, one for the sink's life.
spdlog::file_event_handlers log_file_events();

// Builds the logger (level debug) and installs it as the process logger. Fails when a process
// logger is already installed.
std::expected<void, std::string> install_process_logger(platform::webview::Application& app,
                                                        const std::filesystem::path& log_file);

// Waits until the records logged before the call have been handed to the application as
// "log://log" events (and so to the windows and the automation channel), at most `limit`; false
// when some are still on their way then. Called at exit, before the windows and the channel close.
bool flush_log_events(std::chrono::milliseconds limit = kLogEventFlushLimit);

// Stops sending log records to the windows (before the application goes away). Waits for a
// record being handed to the application at that moment; once it returns, the application is
// never called again from the logging outputs.
void stop_log_events();

}  // namespace vellumo::app
