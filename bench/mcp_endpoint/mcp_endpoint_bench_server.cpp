// Serves /mcp on a loopback port for the benchmark script and prints the port. The turn is
// stubbed in process: the prompt route accepts at once into a fresh thread, and the thread's first
// re-read holds the reply.
// Usage: mcp_endpoint_bench_server [threads]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "common/async/runtime.h"
#include "src/core/server/http_server.h"
#include "src/core/server/mcp_route/mcp_route.h"

namespace server = vellumo::core::server;
namespace mcp = vellumo::core::server::mcp_route;

namespace {

constexpr std::string_view kToken = "bench-token";

// One instance is shared by every request through the captured shared_ptr, so thread ids and read
// state carry over from one request to the next. The set is touched only under the mutex; the
// counter is atomic and needs no lock.
struct StubTurns {
  std::mutex mutex;
  std::unordered_set<std::string> started;
  std::atomic<std::uint64_t> next{0};
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t threads = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 4;
  auto bound = server::bind_loopback("127.0.0.1:0");
  // The port is bound before the runtime is built, so a failure ends here with status 1 and
  // nothing on standard output.
  if (!bound) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error().message().c_str());
    return 1;
  }
  auto turns = std::make_shared<StubTurns>();
  auto coordinator = std::make_shared<server::external_agent::PromptCoordinator>(nullptr);
  auto handlers = std::make_shared<server::RouteHandlers>();
  handlers->mcp = [turns, coordinator](server::Request& request) -> boost::asio::awaitable<server::Response> {
    // Built afresh for each request, since it is moved into the call below; only the turns and the
    // coordinator outlive the request.
    mcp::McpContext context;
    context.token = std::string(kToken);
    context.threads_folder = "/nonexistent-threads";
    context.coordinator = coordinator;
    context.prompt = [turns](server::Request&) -> boost::asio::awaitable<server::Response> {
      // fetch_add returns the value before the addition, so the first thread is t0 and prompts
      // arriving together still get different ids.
      const std::string thread = "t" + std::to_string(turns->next.fetch_add(1));
      co_return server::json_response(202, R"({"threadId":")" + thread + R"(","requestId":"r","status":"accepted"})");
    };
    context.read_thread = [turns](const std::filesystem::path&, const std::string& thread)
        -> boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> {
      // Nothing is awaited while this lock is held, so the coroutine cannot suspend with it.
      std::lock_guard lock(turns->mutex);
      // insert reports true only when the id was absent: for t0 the first read stores it and
      // returns no messages, the second finds it, erases it and returns the reply. Erasing keeps
      // the set from growing with finished turns.
      if (turns->started.insert(thread).second) co_return std::vector<nlohmann::json>{};
      turns->started.erase(thread);
      co_return std::vector<nlohmann::json>{nlohmann::json{{"role", "assistant"}, {"content", "done"}}};
    };
    auto handle_mcp_request_awaitable = mcp::handle_mcp_request(request, std::move(context));
    co_return co_await std::move(handle_mcp_request_awaitable);
  };
  server::ServerContext context;
  context.handlers = handlers;
  vellumo::common::async::Runtime runtime(threads == 0 ? 1 : threads, "bench-mcp");
  server::start_local_server(runtime.executor(), *bound, context);
  std::printf("%u\n", bound->port);
  // Without the flush the port could stay in the buffer of a piped stdout while the process sits
  // in sigwait.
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
