/*
 * Answers version and reachability questions for diagnostics as coroutines. The version functions
 * take a recorded version where there is one and await a probe otherwise. The label functions
 * handle one entry after another, so their lists follow the order of the input. The connection
 * attempt races a connect against a timer and reports its failures as values.
 */
#include "src/core/blender/diagnostics/blender_diagnostics.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/close_on_exec_socket.h"
#include "common/async/race.h"
#include "src/core/blender/process/blender_process.h"

namespace vellumo::core::blender::diagnostics {

namespace fs = std::filesystem;

namespace {

void append_unique(std::vector<std::string>& labels, std::string label) {
  // Labels are compared as exact text, so "4.2" and "4.2.1" both stay in the list.
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
}

}  // namespace

asio::awaitable<std::optional<DetectedBlenderVersion>> detect_diagnostics_version(
    std::optional<std::string> stored_path, locator::LocatorEnvironment environment, const common::Clock& clock) {
  const auto install = locator::override_or_disk_install(stored_path, environment);
  if (!install) co_return std::nullopt;
  // A recorded version of 4 and 2 is answered as "4.2" without running a probe.
  if (install->version) {
    co_return DetectedBlenderVersion{install->version->first, install->version->second,
                                     fmt::format("{}.{}", install->version->first, install->version->second)};
  }
  auto run_version_probe_awaitable = process::run_version_probe(install->path, process::kVersionProbeTimeout, clock);
  auto probed = co_await std::move(run_version_probe_awaitable);
  if (!probed) co_return std::nullopt;
  co_return DetectedBlenderVersion{probed->major, probed->minor, probed->raw};
}

asio::awaitable<LoopbackAttempt> attempt_loopback_connect(std::string host, std::uint16_t port,
                                                          std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) co_return LoopbackAttempt{false, std::error_code(EINVAL, std::generic_category())};
  asio::ip::tcp::socket socket(executor);
  // async_connect would open a closed socket by itself; opening it first, in the address's own
  // family, lets the close-on-exec helper do it.
  if (const auto opened =
          common::async::open_close_on_exec(socket, address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4())) {
    co_return LoopbackAttempt{false, std::error_code(opened.value(), std::generic_category())};
  }
  asio::steady_timer timer(executor, limit);
  auto connecting = socket.async_connect(asio::ip::tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = common::async::race(std::move(connecting), std::move(waiting));
  auto outcome = co_await std::move(raced);
  // Index 0 is the connect, so any other winner is the timer, and a timeout carries no error.
  if (outcome.winner != 0) co_return LoopbackAttempt{true, std::nullopt};
  const auto [connect_error] = *outcome.first;
  boost::system::error_code ignored;
  // A close error is dropped because the connect's own result decides the answer.
  socket.close(ignored);
  if (!connect_error) co_return LoopbackAttempt{};
  co_return LoopbackAttempt{false, std::error_code(connect_error.value(), std::generic_category())};
}

asio::awaitable<std::string> blender_version_label(const fs::path& executable, std::optional<MajorMinor> version) {
  if (version) co_return fmt::format("{}.{}", version->first, version->second);
  auto probe_blender_version_awaitable = process::probe_blender_version(executable);
  auto probed = co_await std::move(probe_blender_version_awaitable);
  if (probed) co_return probed->raw;
  co_return std::string("unknown");
}

asio::awaitable<std::vector<std::string>> installed_version_labels(const std::vector<BlenderInstall>& installs) {
  std::vector<std::string> labels;
  for (const BlenderInstall& install : installs) {
    // The vector is held by reference across this await, so the caller must keep it alive until
    // the coroutine ends.
    append_unique(labels, co_await blender_version_label(install.path, install.version));
  }
  co_return labels;
}

asio::awaitable<std::vector<std::string>> running_version_labels(
    const std::optional<std::vector<RunningBlender>>& running) {
  std::vector<std::string> labels;
  // A missing scan and a scan that found nothing give the same empty list.
  if (!running) co_return labels;
  for (const RunningBlender& entry : *running) {
    append_unique(labels, co_await blender_version_label(entry.exe_path, entry.version));
  }
  co_return labels;
}

}  // namespace vellumo::core::blender::diagnostics
