// Starts the local server with the model relay on a loopback port for the benchmark script and
// prints the port. Agents' bearers pass through (no relay-key authority).
// Usage: model_relay_bench_server <services base URL> [threads]
// With MODEL_RELAY_BENCH_CLIENT_PER_REQUEST set, every request gets an HTTP client of its own.
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/async/runtime.h"
#include "src/core/server/http_server.h"
#include "src/core/server/model_relay/relay_route.h"

int main(int argc, char** argv) {
  namespace server = vellumo::core::server;
  if (argc < 2) {
    std::fprintf(stderr, "usage: model_relay_bench_server <services base URL> [threads]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  spdlog::set_level(spdlog::level::warn);  // the relay's per-request lines would dominate the run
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
  vellumo::common::async::Runtime runtime(threads == 0 ? 1 : threads, "bench-relay");
  server::model_relay::RelaySettings settings;
  settings.base_url = argv[1];
  // As the application does: one client for every request, its connections reused (with
  // MODEL_RELAY_BENCH_CLIENT_PER_REQUEST set, one client per request instead).
  if (std::getenv("MODEL_RELAY_BENCH_CLIENT_PER_REQUEST") == nullptr) {
    settings.make_client = server::model_relay::shared_upstream_client(runtime.executor());
  }
  server::ServerContext context;
  context.handlers = server::model_relay::route_handlers_with_relay(server::RouteHandlers{}, settings);
  server::start_local_server(runtime.executor(), *bound, std::move(context));
  std::printf("%u\n", bound->port);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}
