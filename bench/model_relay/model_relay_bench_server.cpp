// Starts the local server with the model relay on a loopback port for the benchmark script and
// prints the port. Agents' bearers pass through (no relay-key authority).
// Usage: model_relay_bench_server <services base URL> [threads]
// As the application serves: the runtime has as many lanes (an io_context and a thread each) as
// shared threads, connections are served on the lanes, each lane with its upstream client.
// With MODEL_RELAY_BENCH_SHARED set, connections are served on strands of the shared io_context
// with the shared upstream clients instead; with MODEL_RELAY_BENCH_CLIENT_PER_REQUEST set, there
// too, and every request gets an HTTP client of its own.
// With MODEL_RELAY_BENCH_LOG_FILE set, it logs as the program does (level debug: standard output
// from info, the rotating file everything, flushed on warnings and every second) instead of
// warnings only; the file has the program's buffer. The window mirror is not part of it.
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/async/runtime.h"
#include "src/core/server/http_server.h"
#include "src/core/server/model_relay/relay_route.h"

// The program's log file buffer (see `log_file_events` in src/app/logging_setup).
spdlog::file_event_handlers file_events() {
  auto buffer = std::make_shared<std::vector<char>>(64 * 1024);
  spdlog::file_event_handlers events;
  events.after_open = [buffer](const spdlog::filename_t&, std::FILE* file) {
    if (file != nullptr) std::setvbuf(file, buffer->data(), _IOFBF, buffer->size());
  };
  return events;
}

int main(int argc, char** argv) {
  namespace server = vellumo::core::server;
  if (argc < 2) {
    std::fprintf(stderr, "usage: model_relay_bench_server <services base URL> [threads]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (const char* log_file = std::getenv("MODEL_RELAY_BENCH_LOG_FILE")) {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_level(spdlog::level::info);
    std::vector<spdlog::sink_ptr> sinks{console,
                                        std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file, 5'242'880, 8, false,
                                                                                               file_events())};
    auto logger = std::make_shared<spdlog::logger>("app", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    spdlog::flush_every(std::chrono::seconds(1));
  } else {
    spdlog::set_level(spdlog::level::warn);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const std::size_t threads = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 4;
  auto bound = server::bind_loopback("127.0.0.1:0");
  if (!bound) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error().message().c_str());
    return 1;
  }
  const bool shared = std::getenv("MODEL_RELAY_BENCH_SHARED") != nullptr ||
                      std::getenv("MODEL_RELAY_BENCH_CLIENT_PER_REQUEST") != nullptr;
  vellumo::common::async::Runtime runtime(threads == 0 ? 1 : threads, "bench-relay", {},
                                          shared ? 0 : (threads == 0 ? 1 : threads));
  server::model_relay::RelaySettings settings;
  settings.base_url = argv[1];
  server::ServerOptions options;
  if (std::getenv("MODEL_RELAY_BENCH_CLIENT_PER_REQUEST") != nullptr) {
  } else if (shared) {
    settings.make_client = server::model_relay::shared_upstream_client(runtime.executor());
  } else {
    options.lanes = server::ConnectionLanes::of_runtime(runtime);
    settings.make_client = server::model_relay::lane_upstream_client(options.lanes, runtime.executor());
  }
  server::ServerContext context;
  context.handlers = server::model_relay::route_handlers_with_relay(server::RouteHandlers{}, settings);
  server::start_local_server(runtime.executor(), *bound, std::move(context), std::move(options));
  std::printf("%u\n", bound->port);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}
