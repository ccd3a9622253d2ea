// Starts the local server on a loopback port for the benchmark script and prints the port.
// Usage: local_server_bench_server [threads]
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/async/runtime.h"
#include "src/core/server/http_server.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t threads = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 4;
  auto bound = vellumo::core::server::bind_loopback("127.0.0.1:0");
  if (!bound) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error().message().c_str());
    return 1;
  }
  vellumo::common::async::Runtime runtime(threads == 0 ? 1 : threads, "bench-http");
  vellumo::core::server::start_local_server(runtime.executor(), *bound, vellumo::core::server::ServerContext{});
  std::printf("%u\n", bound->port);
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}
