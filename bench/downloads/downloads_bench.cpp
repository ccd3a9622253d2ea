// Usage: downloads_bench [rounds] [MiB]
// Serves a file of the given size (1024 MiB by default) from a loopback server, then alternates
// our download (download_files: HEAD, transfer, move into place, SHA-256 in 64 KiB chunks)
// with `curl -s -o FILE URL` followed by `sha256sum FILE`, and prints the median throughput of
// each and the ratio ours / theirs (the goal is at least 0.9). Files go under $TMPDIR and are
// removed after every run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.h"
#include "src/core/downloads/tasks/download_task.h"

namespace {

namespace fs = std::filesystem;
namespace downloads = vellumo::core::downloads;
using Seconds = std::chrono::duration<double>;

// One block is 1,048,576 bytes, so a number of blocks is also a size in MiB; main hands its MiB
// argument on as the block count.
constexpr std::size_t kBlock = 1 << 20;

// The served content: one 1 MiB block of varied bytes, repeated.
std::string make_block() {
  std::string block(kBlock, '\0');
  // A xorshift generator: the state must start nonzero, since zero would stay zero and fill the
  // block with equal bytes. The fixed start gives the same content in every run.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& c : block) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  return block;
}

// Hashes the whole served content while holding a single block in memory, by feeding that block
// once per repeat. The result is lowercase hex, the form sha256sum prints, because the curl side
// compares the two as text.
std::string sha256_of_repeats(const std::string& block, std::size_t blocks) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  for (std::size_t i = 0; i < blocks; ++i) EVP_DigestUpdate(context, block.data(), block.size());
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  for (unsigned char b : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High four bits first: 0xAF gives index 10, 'a', then index 15, 'f'.
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a peer that has hung up into a false return instead of a SIGPIPE that would end the
// process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A loopback server answering HEAD and GET of any path with the repeated block.
class BlockServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for url().
  // The socket already listens when the thread starts, so a client that connects before the first
  // accept waits in the backlog. The block is kept by reference and must outlive the server.
  BlockServer(const std::string& block, std::size_t blocks) : block_(block), blocks_(blocks) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The shutdown wakes the thread blocked in accept4, which then returns. That
  // thread is joined before the workers, because it alone appends to workers_ and the list may be
  // walked only once it has ended.
  ~BlockServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
    for (auto& worker : workers_) worker.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.bin"; }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // One thread per connection, so a HEAD and the GET after it need not wait for each other.
      // The threads are kept until the destructor joins them.
      workers_.emplace_back([this, fd] { answer(fd); });
    }
  }
  void answer(int fd) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the request head. The size limit stops a client that
    // never sends one from growing the string without end.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const bool is_head = head.starts_with("HEAD ");
    // The length is announced for HEAD and GET alike; 1024 blocks give 1,073,741,824 bytes. Each
    // connection carries one reply and is then closed.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(block_.size() * blocks_) + "\r\nConnection: close\r\n\r\n";
    if (send_all(fd, reply.data(), reply.size()) && !is_head) {
      // The body is empty because the sending happens in the condition: the loop ends after the
      // last block or at the first failed send.
      for (std::size_t i = 0; i < blocks_ && send_all(fd, block_.data(), block_.size()); ++i) {
      }
    }
    ::close(fd);
  }

  const std::string& block_;
  std::size_t blocks_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Runs a program to its end; its standard output when asked for.
std::string run(const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // Output is drained before waitpid, since a child that filled the pipe would block and never
  // exit. The parent has closed its own write end, otherwise read would never report the end of
  // the data.
  std::string out;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that could not be started arrives here too, through the child's exit code 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", arguments[0].c_str());
    std::exit(1);
  }
  return out;
}

// Takes a copy, so the caller's order stays as it was. Five values give index 2, the middle one;
// an even count gives the upper of the two middle values. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // At least five rounds are run; text that is not a number counts as 0 and so also gives five.
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 1024;
  spdlog::set_level(spdlog::level::warn);
  const std::string block = make_block();
  // Computed before any timing starts, so the cost of the expected digest falls on neither side.
  const std::string digest = sha256_of_repeats(block, mib);
  const std::uint64_t bytes = static_cast<std::uint64_t>(mib) * kBlock;
  BlockServer server(block, mib);

  // mkdtemp replaces the six X in place, hence a string that can be modified.
  std::string pattern = (fs::temp_directory_path() / "vellumo-downloads-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = fs::canonical(pattern);

  vellumo::common::async::Runtime runtime(4, "dl-bench");
  auto tasks = std::make_shared<downloads::DownloadTasks>();
  int task_number = 0;
  // One timed run of our side. The client is created anew each time, and the task gets a fresh
  // name. Removing the file falls inside the measured time, as it does for curl.
  const auto ours = [&] {
    downloads::DownloadEnvironment environment;
    environment.data_folder = work;
    environment.emit = [](const std::string&, const std::string&) {};
    environment.client = vellumo::utils::http_client::HttpClient::create(runtime.executor());
    downloads::records::DownloadItem item;
    item.url = server.url();
    item.save_path.value = "models/model.bin";
    item.sha256 = digest;
    item.size = bytes;
    std::vector<downloads::records::DownloadItem> items{item};
    const std::string task = "bench-" + std::to_string(++task_number);
    auto result = runtime.block_on(
        downloads::download_files(tasks, std::move(environment), std::move(items), task, nlohmann::json::object()));
    if (!result) {
      std::fprintf(stderr, "our download failed: %s\n", result.error().c_str());
      std::exit(1);
    }
    fs::remove_all(work / "models");
  };
  const auto theirs = [&] {
    const std::string file = (work / "curl-model.bin").string();
    run({"curl", "-s", "-o", file, server.url()});
    const std::string sum = run({"sha256sum", file});
    // sha256sum prints the digest followed by the file name, so only the start of the line is
    // compared.
    if (!sum.starts_with(digest)) {
      std::fprintf(stderr, "curl's file has another digest\n");
      std::exit(1);
    }
    fs::remove(file);
  };
  std::vector<double> our_times, their_times;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      // Swaps who goes first each round: round 0 runs ours then theirs, round 1 theirs then ours.
      // Neither side always gets the position after the other. The sync that follows writes out
      // what the previous run left dirty before the clock starts.
      const bool run_ours = (turn == 0) == (round % 2 == 0);
      ::sync();
      const auto start = std::chrono::steady_clock::now();
      if (run_ours) {
        ours();
      } else {
        theirs();
      }
      (run_ours ? our_times : their_times).push_back(Seconds(std::chrono::steady_clock::now() - start).count());
    }
  }
  fs::remove_all(work);
  // Bytes to MiB, then divided by the median seconds: 1024 MiB in 2 s is 512 MiB/s.
  const double our_rate = static_cast<double>(bytes) / (1 << 20) / median(our_times);
  const double their_rate = static_cast<double>(bytes) / (1 << 20) / median(their_times);
  std::printf("%zu MiB from loopback with SHA-256 check, %d rounds alternated\n", mib, rounds);
  std::printf("curl -o + sha256sum  median %8.1f MiB/s (%.2f s)\n", their_rate, median(their_times));
  std::printf("ours (download task) median %8.1f MiB/s (%.2f s)\n", our_rate, median(our_times));
  std::printf("throughput ratio ours/theirs %.3f (goal >= 0.9)\n", our_rate / their_rate);
  return 0;
}
