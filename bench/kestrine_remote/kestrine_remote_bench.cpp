// Upload then download of 1 GiB in 256 KiB fragments over loopback TLS:
//   ours: the gRPC storage client (grpcs, the connector's storage, 64 requests
//         in flight) against the fake remote's storage service in this
//         process;
//   peer: curl --http2 --parallel (64 at once) against a local nginx serving
//         the same 4,096 fragments and taking uploads at a `return 204`
//         location (run.sh starts it with the certificate written here).
// Rounds alternate ours / peer; medians of MB/s per direction; the ratio is
// ours / peer (at least 0.8 is the goal).
//
// Usage: kestrine_remote_bench --write-tls DIR
//        kestrine_remote_bench ROUNDS PEER_URL CURL_CONFIG_DIR   ("-" as the folder: ours only)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/grpc/storage_client.h"
#include "kestrine/transport/registry.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/fakes/kestrine_remote/tls_material.h"

namespace {

using namespace kestrine;
using namespace kestrine::transport;
using Clock = std::chrono::steady_clock;
using vellumo::tests::fakes::FakeKestrineRemote;

constexpr std::size_t FRAGMENTS = 4096;
constexpr std::size_t FRAGMENT_BYTES = 256 * 1024;
constexpr std::size_t IN_FLIGHT = 64;
constexpr double TOTAL_MB = static_cast<double>(FRAGMENTS * FRAGMENT_BYTES) / 1e6;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::net_runtime_handle().block_on(std::move(task));
}

base::Address address_of(std::size_t index) {
  base::Address address;
  for (std::size_t i = 0; i < 8; ++i) address.hash.bytes[i] = static_cast<std::uint8_t>(index >> (8 * i));
  address.hash.bytes[31] = 0x5a;
  return address;
}

// Runs `body(i)` for every fragment, IN_FLIGHT workers on the net runtime;
// the seconds it took.
template <class Body>
double timed_workers(Body body) {
  std::latch done(IN_FLIGHT);
  std::atomic<std::size_t> failures{0};
  const auto began = Clock::now();
  for (std::size_t w = 0; w < IN_FLIGHT; ++w) {
    base::net_runtime_handle().spawn([](std::size_t first, Body body, std::latch& done,
                                        std::atomic<std::size_t>& failures) -> boost::asio::awaitable<void> {
      for (std::size_t i = first; i < FRAGMENTS; i += IN_FLIGHT) {
        const bool ok = co_await body(i);
        if (!ok) failures.fetch_add(1);
      }
      done.count_down();
    }(w, body, done, failures));
  }
  done.wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (failures.load() != 0) {
    std::fprintf(stderr, "%zu requests failed\n", failures.load());
    std::exit(1);
  }
  return seconds;
}

struct Round {
  double upload_mbps = 0;
  double download_mbps = 0;
};

Round ours(FakeKestrineRemote& remote, int round) {
  RepositoryId repository{};
  repository[0] = 1;  // every round overwrites the same fragments
  (void)round;
  auto resolved = resolve_remote_url(remote.remote_url());
  auto credentials = std::make_shared<SuppliedCredentials>("", "access-1");
  auto made = run(resolved->connector->connect({}, remote.remote_url(), remote.auth_url(), "alice", repository, 0,
                                               credentials));
  if (!made) {
    std::fprintf(stderr, "connect: %s\n", made.error().display().c_str());
    std::exit(1);
  }
  std::shared_ptr<RemoteStorage> storage = *made;
  auto session = run(storage->session_start(repository, "bench"));
  const std::uint32_t id = *session;
  const io::SharedBytes payload = io::SharedBytes::copy_of(std::string(FRAGMENT_BYTES, 'k'));
  const base::Fragment fragment{0, static_cast<std::uint32_t>(FRAGMENT_BYTES), FRAGMENT_BYTES};

  Round out;
  const double up = timed_workers([storage, id, payload, fragment](std::size_t i) -> boost::asio::awaitable<bool> {
    auto put = co_await storage->put(id, address_of(i), fragment, payload);
    co_return put.has_value();
  });
  const double down = timed_workers([storage, id](std::size_t i) -> boost::asio::awaitable<bool> {
    auto got = co_await storage->get(id, address_of(i));
    co_return got.has_value() && got->payload.size() == FRAGMENT_BYTES;
  });
  run(storage->session_end(id));
  out.upload_mbps = TOTAL_MB / up;
  out.download_mbps = TOTAL_MB / down;
  return out;
}

double timed_command(const std::string& command) {
  const auto began = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - began).count();
}

Round peer(const std::string& configs) {
  const std::string curl = "curl --http2 --parallel --parallel-max 64 --silent --no-progress-meter --show-error --fail --cacert " +
                           configs + "/ca.pem --config ";
  Round out;
  out.upload_mbps = TOTAL_MB / timed_command(curl + configs + "/upload.conf");
  out.download_mbps = TOTAL_MB / timed_command(curl + configs + "/download.conf");
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-tls") {
    const auto& material = vellumo::tests::fakes::fake_tls_material();
    const std::filesystem::path dir = argv[2];
    std::ofstream(dir / "ca.pem") << material.ca_pem;
    std::ofstream(dir / "server.pem") << material.server_certificate_pem;
    std::ofstream(dir / "server.key") << material.server_key_pem;
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s --write-tls DIR | %s ROUNDS PEER_URL CURL_CONFIG_DIR\n", argv[0], argv[0]);
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[1]));
  const std::string configs = argv[3];
  // The channel trusts the authority that signed the fake's certificate (this
  // process's; nginx has the one written by --write-tls, which curl trusts).
  setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", vellumo::tests::fakes::fake_tls_material().ca_file.c_str(), 1);
  FakeKestrineRemote remote(FakeKestrineRemote::Security::Tls);
  remote.storage().set_recording(false);

  std::vector<double> our_up, our_down, peer_up, peer_down;
  for (int r = 0; r < rounds; ++r) {
    const Round a = ours(remote, r);
    if (configs == "-") {  // ours only (profiling)
      std::printf("round %d: ours up %.0f down %.0f MB/s\n", r + 1, a.upload_mbps, a.download_mbps);
      continue;
    }
    const Round b = peer(configs);
    our_up.push_back(a.upload_mbps);
    our_down.push_back(a.download_mbps);
    peer_up.push_back(b.upload_mbps);
    peer_down.push_back(b.download_mbps);
    std::printf("round %d: ours up %.0f down %.0f MB/s; curl up %.0f down %.0f MB/s\n", r + 1, a.upload_mbps,
                a.download_mbps, b.upload_mbps, b.download_mbps);
  }
  if (peer_up.empty()) {
    return 0;
  }
  const double up = median(our_up), down = median(our_down), pup = median(peer_up), pdown = median(peer_down);
  std::printf("upload:   ours %.0f MB/s, curl+nginx %.0f MB/s, ratio %.2f\n", up, pup, up / pup);
  std::printf("download: ours %.0f MB/s, curl+nginx %.0f MB/s, ratio %.2f\n", down, pdown, down / pdown);
  return 0;
}
