// Round trips of {"type":"get_scene_info","params":{}} (a reply of about 100 bytes) against the
// fake extension, one connection each, same fake, same run:
// - BM_ExecuteKeptStream: execute_blender_command on the kept stream, managed operations off;
// - BM_RawBlockingClient: a minimal blocking client (no-delay, write the line, read to the LF);
// - BM_ExecuteManaged: execute_blender_command with managed operations on (a health exchange on a
//   control connection before every command);
// - BM_ExecuteKeptStreamPool: the kept stream on a runtime of the program's thread count;
// - BM_DecodeSceneReply: the reply above decoded from one read (no socket);
// - BM_ReplyInSmallReads/<read size>: the reply accumulator taking a 1 MiB reply in reads of the
//   given size, as a slow or trickling peer hands it over (no socket).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/async/runtime.h"
#include "src/core/blender/bridge/shared_connection.h"
#include "tests/fakes/blender_extension/fake_blender_extension.h"

namespace {

using namespace vellumo::core::blender;

constexpr std::string_view kSceneReply =
    R"({"status":"success","result":{"name":"Scene","object_count":3,"objects":["Cube","Camera","Light"]}})"
    "\n";

vellumo::tests::fakes::FakeBlenderExtension& fake() {
  static auto* instance = [] {
    auto* created = new vellumo::tests::fakes::FakeBlenderExtension();
    created->set_handler("get_scene_info", [](const nlohmann::json&) {
      return vellumo::tests::fakes::FakeBlenderExtension::Action::raw(std::string(kSceneReply));
    });
    created->start();
    return created;
  }();
  return *instance;
}

void run_execute(benchmark::State& state, bool managed, std::size_t threads = 1) {
  vellumo::common::async::Runtime runtime{threads};
  BlenderConnection settings;
  settings.port = fake().port();
  SharedBlenderConnection connection(managed, settings);
  const BlenderCommand command{"get_scene_info", records::Value::object()};
  bool failed = false;
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      auto execute_blender_command_awaitable = execute_blender_command(connection, command);
      auto reply = co_await std::move(execute_blender_command_awaitable);
      if (reply.status != "success") failed = true;
    }
  }());
  connection.kept_stream.reset();
  if (failed) state.SkipWithError("a command failed");
}

void BM_ExecuteKeptStream(benchmark::State& state) { run_execute(state, false); }
void BM_ExecuteManaged(benchmark::State& state) { run_execute(state, true); }
// The program's own runtime size: the reply may wake another thread of the pool.
void BM_ExecuteKeptStreamPool(benchmark::State& state) {
  run_execute(state, false, vellumo::common::async::Runtime::kDefaultThreads);
}

void BM_RawBlockingClient(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(fake().port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("connect");
    return;
  }
  const std::string line = "{\"type\":\"get_scene_info\",\"params\":{}}\n";
  char buffer[4096];
  for (auto _ : state) {
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    while (true) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        state.SkipWithError("closed");
        break;
      }
      if (buffer[got - 1] == '\n') break;
    }
  }
  ::close(fd);
}

void BM_DecodeSceneReply(benchmark::State& state) {
  for (auto _ : state) {
    ReplyAccumulator accumulator;
    auto step = accumulator.add(kSceneReply);
    if (!step.response) state.SkipWithError("the reply did not decode");
    benchmark::DoNotOptimize(step);
  }
}

void BM_ReplyInSmallReads(benchmark::State& state) {
  const std::string head = R"({"status":"success","message":")";
  const std::string reply = head + std::string(kMaxReplyBytes - head.size() - 3, 'x') + "\"}\n";
  const auto piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    ReplyAccumulator accumulator;
    ReplyAccumulator::Step step;
    for (std::size_t at = 0; at < reply.size() && !step.response && !step.failure; at += piece) {
      step = accumulator.add(std::string_view(reply).substr(at, piece));
    }
    if (!step.response) state.SkipWithError("the reply did not decode");
    benchmark::DoNotOptimize(step);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

BENCHMARK(BM_RawBlockingClient)->UseRealTime();
BENCHMARK(BM_ExecuteKeptStream)->UseRealTime();
BENCHMARK(BM_ExecuteManaged)->UseRealTime();
BENCHMARK(BM_ExecuteKeptStreamPool)->UseRealTime();
BENCHMARK(BM_DecodeSceneReply);
BENCHMARK(BM_ReplyInSmallReads)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
