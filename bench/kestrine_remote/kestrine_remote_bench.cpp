// Upload then download of 1 GiB in 256 KiB fragments over loopback TLS:
//   ours: the gRPC storage client (grpcs, the connector's storage, 64 requests
//         in flight) against the fake remote's storage service in this
//         process, and the QUIC storage client (kestrines://, the connector's
//         storage, 64 in flight) against the fake QUIC storage server in this
//         process;
//   peer: curl --http2 --parallel (64 at once) against a local nginx serving
//         the same 4,096 fragments and taking uploads at a `return 204`
//         location (run.sh starts it with the certificate written here).
// The program is linked with the application's allocator (mimalloc in place
// of the C library's malloc, for gRPC's and OpenSSL's buffers too), so that
// ours is measured as the application runs it.
// Rounds alternate gRPC / QUIC / peer (the first of them rotating from round to
// round); medians of MB/s per path and direction; the ratio is ours / peer (at
// least 0.8 is the goal), given both of the medians and as the median of each
// round's own ratio.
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
#include "tests/fakes/kestrine_remote/quic/fake_quic_storage_server.h"
#include "tests/fakes/kestrine_remote/quic/test_certificates.h"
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

// One upload then download through the storage a connector makes for `url`.
Round ours(const std::string& url, const std::string& auth_url) {
  RepositoryId repository{};
  repository[0] = 1;  // every round overwrites the same fragments
  auto resolved = resolve_remote_url(url);
  if (!resolved) {
    std::fprintf(stderr, "resolve %s: %s\n", url.c_str(), resolved.error().display().c_str());
    std::exit(1);
  }
  auto credentials = std::make_shared<SuppliedCredentials>("", "access-1");
  auto made = run(resolved->connector->connect({}, url, auth_url, "alice", repository, 0, credentials));
  if (!made) {
    std::fprintf(stderr, "connect: %s\n", made.error().display().c_str());
    std::exit(1);
  }
  std::shared_ptr<RemoteStorage> storage = *made;
  auto session = run(storage->session_start(repository, "bench"));
  if (!session) {
    std::fprintf(stderr, "session start: %s\n", session.error().display().c_str());
    std::exit(1);
  }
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
  run(storage->close());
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

  // The QUIC fake's certificates live in a folder of this run.
  char pattern[] = "/tmp/kestrine-remote-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path quic_folder = made;
  const auto certificates = kestrine::fakes::quic::make_ca_signed_server(quic_folder);
  setenv("KESTRINE_QUIC_CA_FILE", certificates.ca.c_str(), 1);
  int status = 0;
  {
    kestrine::fakes::quic::FakeQuicStorageServer quic(certificates);
    quic.set_recording(false);

    // KESTRINE_REMOTE_BENCH_ONLY=grpc|quic runs that path alone (for profiling).
    const char* only_env = std::getenv("KESTRINE_REMOTE_BENCH_ONLY");
    const std::string only = only_env != nullptr ? only_env : "";
    std::vector<double> grpc_up, grpc_down, quic_up, quic_down, peer_up, peer_down;
    for (int r = 0; r < rounds; ++r) {
      Round g, q, p;
      for (int step = 0; step < 3; ++step) {
        switch ((r + step) % 3) {
          case 0:
            if (only.empty() || only == "grpc") g = ours(remote.remote_url(), remote.auth_url());
            break;
          case 1:
            if (only.empty() || only == "quic") q = ours(quic.url(), "");
            break;
          default:
            if (configs != "-") p = peer(configs);
            break;
        }
      }
      grpc_up.push_back(g.upload_mbps);
      grpc_down.push_back(g.download_mbps);
      quic_up.push_back(q.upload_mbps);
      quic_down.push_back(q.download_mbps);
      peer_up.push_back(p.upload_mbps);
      peer_down.push_back(p.download_mbps);
      std::printf("round %d: grpc up %.0f down %.0f; quic up %.0f down %.0f; curl up %.0f down %.0f MB/s\n", r + 1,
                  g.upload_mbps, g.download_mbps, q.upload_mbps, q.download_mbps, p.upload_mbps, p.download_mbps);
      std::fflush(stdout);
    }
    if (configs != "-") {
      const double pup = median(peer_up), pdown = median(peer_down);
      const double gup = median(grpc_up), gdown = median(grpc_down), qup = median(quic_up), qdown = median(quic_down);
      std::printf("upload:   grpc %.0f MB/s (%.2f), quic %.0f MB/s (%.2f), curl+nginx %.0f MB/s\n", gup, gup / pup, qup,
                  qup / pup, pup);
      std::printf("download: grpc %.0f MB/s (%.2f), quic %.0f MB/s (%.2f), curl+nginx %.0f MB/s\n", gdown,
                  gdown / pdown, qdown, qdown / pdown, pdown);
      // The machine's load drifts between rounds: the ratio of each round's
      // neighbours is steadier than the ratio of the medians.
      std::vector<double> r_gup, r_gdown, r_qup, r_qdown;
      for (std::size_t r = 0; r < peer_up.size(); ++r) {
        r_gup.push_back(grpc_up[r] / peer_up[r]);
        r_gdown.push_back(grpc_down[r] / peer_down[r]);
        r_qup.push_back(quic_up[r] / peer_up[r]);
        r_qdown.push_back(quic_down[r] / peer_down[r]);
      }
      std::printf("median of round ratios: upload grpc %.2f quic %.2f; download grpc %.2f quic %.2f\n", median(r_gup),
                  median(r_qup), median(r_gdown), median(r_qdown));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(quic_folder, ignored);
  return status;
}
