// Upload then download of 1 GiB in 256 KiB fragments over loopback TLS:
//   ours: the gRPC storage client (grpcs, the connector's storage, 64 requests
//         in flight) against the fake remote's storage service, and the QUIC
//         storage client (kestrines://, the connector's storage, 64 in flight)
//         against the fake QUIC storage server;
//   peer: curl --http2 --parallel (64 at once) against a local nginx serving
//         the same 4,096 fragments and taking uploads at a `return 204`
//         location (run.sh starts it with the certificate written here).
// The program is linked with the application's allocator (mimalloc in place
// of the C library's malloc, for gRPC's and OpenSSL's buffers too), so that
// ours is measured as the application runs it.
// The two fake servers run in a child process of their own, as a remote and
// nginx do: in this process they would share gRPC's threads, pollers and locks
// and the allocator with the client and be measured with it
// (KESTRINE_REMOTE_BENCH_IN_PROCESS=1 keeps them here, to compare).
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
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
    auto put_awaitable = storage->put(id, address_of(i), fragment, payload);
    auto put = co_await std::move(put_awaitable);
    co_return put.has_value();
  });
  const double down = timed_workers([storage, id](std::size_t i) -> boost::asio::awaitable<bool> {
    auto get_awaitable = storage->get(id, address_of(i));
    auto got = co_await std::move(get_awaitable);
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

// Where the fakes listen.
struct Servers {
  std::string grpc_url;
  std::string grpc_auth_url;
  std::string quic_url;
};

// How the fake's replies waited to be written, over every round: a stream
// writes one reply at a time, so replies queued ahead of most of the ones in
// flight mean the fake's writing set the pace, not the client's reading.
void print_write_queues(FakeKestrineRemote& remote) {
  for (const char* method : {"Put", "Get"}) {
    const auto stats = remote.storage().write_queue_stats(method);
    if (stats.replies == 0 || stats.writes == 0) continue;
    std::printf("fake %s replies: %zu, on average %.1f of the %zu in flight queued ahead of each, %.0f us a write\n",
                method, stats.replies, static_cast<double>(stats.queued_ahead) / static_cast<double>(stats.replies),
                IN_FLIGHT, std::chrono::duration<double, std::micro>(stats.writing).count() /
                               static_cast<double>(stats.writes));
  }
  std::fflush(stdout);
}

// Runs both fakes until `stop` is closed by the parent (or the parent ends);
// their addresses go out on `report`, one a line.
[[noreturn]] void serve_fakes(int report, int stop, const kestrine::fakes::quic::CertificateFiles& certificates) {
  {
    FakeKestrineRemote remote(FakeKestrineRemote::Security::Tls);
    remote.storage().set_recording(false);
    kestrine::fakes::quic::FakeQuicStorageServer quic(certificates);
    quic.set_recording(false);
    const std::string lines = remote.remote_url() + "\n" + remote.auth_url() + "\n" + quic.url() + "\n";
    if (::write(report, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) std::_Exit(1);
    ::close(report);
    char byte = 0;
    while (::read(stop, &byte, 1) > 0) {
    }
    print_write_queues(remote);
  }
  // The parent owns the temporary folders: no exit handlers here.
  std::_Exit(0);
}

// Starts the fakes' process before this one has any thread; empty when it
// could not start.
std::optional<Servers> start_fake_process(const kestrine::fakes::quic::CertificateFiles& certificates,
                                          pid_t& child, int& stop_writer) {
  int report[2];
  int stop[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return std::nullopt;
  child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(report[0]);
    ::close(stop[1]);
    serve_fakes(report[1], stop[0], certificates);
  }
  ::close(report[1]);
  ::close(stop[0]);
  stop_writer = stop[1];
  std::string text;
  char chunk[512];
  for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  ::close(report[0]);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  if (lines.size() != 3) return std::nullopt;
  return Servers{lines[0], lines[1], lines[2]};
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
  // The channel trusts the authority that signed the fake's certificate
  // (made here, before the fakes' process starts, so that both have it;
  // nginx has the one written by --write-tls, which curl trusts).
  setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", vellumo::tests::fakes::fake_tls_material().ca_file.c_str(), 1);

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
    std::optional<FakeKestrineRemote> local_remote;
    std::optional<kestrine::fakes::quic::FakeQuicStorageServer> local_quic;
    Servers servers;
    pid_t child = -1;
    int stop_writer = -1;
    const char* in_process = std::getenv("KESTRINE_REMOTE_BENCH_IN_PROCESS");
    if (in_process != nullptr && std::string(in_process) == "1") {
      local_remote.emplace(FakeKestrineRemote::Security::Tls);
      local_remote->storage().set_recording(false);
      local_quic.emplace(certificates);
      local_quic->set_recording(false);
      servers = Servers{local_remote->remote_url(), local_remote->auth_url(), local_quic->url()};
    } else {
      auto started = start_fake_process(certificates, child, stop_writer);
      if (!started) {
        std::fprintf(stderr, "the fakes' process did not start\n");
        return 1;
      }
      servers = *started;
    }

    // KESTRINE_REMOTE_BENCH_ONLY=grpc|quic runs that path alone (for profiling).
    const char* only_env = std::getenv("KESTRINE_REMOTE_BENCH_ONLY");
    const std::string only = only_env != nullptr ? only_env : "";
    std::vector<double> grpc_up, grpc_down, quic_up, quic_down, peer_up, peer_down;
    for (int r = 0; r < rounds; ++r) {
      Round g, q, p;
      for (int step = 0; step < 3; ++step) {
        switch ((r + step) % 3) {
          case 0:
            if (only.empty() || only == "grpc") g = ours(servers.grpc_url, servers.grpc_auth_url);
            break;
          case 1:
            if (only.empty() || only == "quic") q = ours(servers.quic_url, "");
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
    if (child > 0) {
      std::fflush(stdout);  // the fakes' process prints its lines after these
      ::close(stop_writer);
      int ended = 0;
      ::waitpid(child, &ended, 0);
    }
    if (local_remote) {
      print_write_queues(*local_remote);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(quic_folder, ignored);
  return status;
}
