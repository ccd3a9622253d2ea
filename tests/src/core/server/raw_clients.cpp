#include "tests/src/core/server/raw_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vellumo::core::server::testing {

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

RawSocket::RawSocket(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawSocket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawSocket::receive(std::size_t max, std::chrono::milliseconds limit) {
  if (ended_) return {};
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
  std::string out(max, '\0');
  ssize_t n = ::recv(fd_, out.data(), max, 0);
  if (n <= 0) {
    ended_ = true;
    return {};
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool RawSocket::wait_closed(std::chrono::milliseconds limit, std::string* rest) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::string got = receive(65536, left);
    if (rest) *rest += got;
  }
  return true;
}

std::string flood_exchange(std::uint16_t port, const std::string& head, std::size_t flood_size, char flood_byte,
                           const std::string& tail, std::chrono::milliseconds limit) {
  RawSocket socket(port);
  std::thread writer([&] {
    if (!socket.send(head)) return;
    std::string block(65536, flood_byte);
    for (std::size_t sent = 0; sent < flood_size; sent += block.size())
      if (!socket.send(std::string_view(block).substr(0, std::min(block.size(), flood_size - sent)))) return;
    socket.send(tail);
    ::shutdown(socket.fd(), SHUT_WR);
  });
  std::string answer;
  socket.wait_closed(limit, &answer);
  ::shutdown(socket.fd(), SHUT_RDWR);
  writer.join();
  return answer;
}

std::pair<unsigned, std::string> parse_http1_answer(const std::string& bytes) {
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || bytes.size() < 12) return {0, ""};
  unsigned status = static_cast<unsigned>(std::stoul(bytes.substr(9, 3)));
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return {status, ""};
  std::size_t length = 0;
  std::string head = bytes.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = head.find("\r\ncontent-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 18));
  return {status, bytes.substr(end + 4, length)};
}

namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

std::uint32_t get32(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

}  // namespace

RawH2Client::RawH2Client(std::uint16_t port) : socket_(port) {
  nghttp2_hd_deflate_new(&deflater_, 4096);
  nghttp2_hd_inflate_new(&inflater_);
  socket_.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  send_frame(kSettings, 0, 0, "");
}

RawH2Client::~RawH2Client() {
  nghttp2_hd_deflate_del(deflater_);
  nghttp2_hd_inflate_del(inflater_);
}

void RawH2Client::send_frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
  std::string frame;
  std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  frame += static_cast<char>((length >> 16) & 0xff);
  frame += static_cast<char>((length >> 8) & 0xff);
  frame += static_cast<char>(length & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  put32(frame, static_cast<std::uint32_t>(stream));
  frame += payload;
  socket_.send(frame);
}

std::string RawH2Client::encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), nva.data(),
                                    nva.size());
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

void RawH2Client::send_request(std::int32_t stream, const std::string& method, const std::string& path,
                               bool end_stream, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  send_frame(kHeaders, static_cast<std::uint8_t>(kEndHeaders | (end_stream ? kEndStream : 0)), stream, encode(fields));
}

std::optional<H2Frame> RawH2Client::read_frame(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pending_.size() >= 9) {
      std::size_t length = (static_cast<unsigned char>(pending_[0]) << 16) |
                           (static_cast<unsigned char>(pending_[1]) << 8) | static_cast<unsigned char>(pending_[2]);
      if (pending_.size() >= 9 + length) {
        H2Frame frame;
        frame.type = static_cast<std::uint8_t>(pending_[3]);
        frame.flags = static_cast<std::uint8_t>(pending_[4]);
        frame.stream = static_cast<std::int32_t>(get32(std::string_view(pending_).substr(5)) & 0x7fffffff);
        frame.payload = pending_.substr(9, length);
        pending_.erase(0, 9 + length);
        handle(frame);
        return frame;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::string got = socket_.receive(1 << 20, left);
    if (got.empty()) {
      if (socket_.ended()) {
        connection_ended_ = true;
        for (auto& [id, answer] : answers_) answer.connection_ended = true;
        return std::nullopt;
      }
      continue;
    }
    pending_ += got;
  }
}

void RawH2Client::handle(const H2Frame& frame) {
  switch (frame.type) {
    case kSettings:
      if (!(frame.flags & kAck)) {
        for (std::size_t at = 0; at + 6 <= frame.payload.size(); at += 6) {
          unsigned id = (static_cast<unsigned char>(frame.payload[at]) << 8) | static_cast<unsigned char>(frame.payload[at + 1]);
          if (id == 4) {
            std::int64_t value = get32(std::string_view(frame.payload).substr(at + 2));
            for (auto& [stream, window] : stream_windows_) window += value - initial_stream_window_;
            initial_stream_window_ = value;
          }
        }
        send_frame(kSettings, kAck, 0, "");
      }
      break;
    case kWindowUpdate: {
      std::int64_t increment = get32(frame.payload) & 0x7fffffff;
      if (frame.stream == 0) connection_window_ += increment;
      else stream_windows_[frame.stream] += increment;
      break;
    }
    case kHeaders: {
      H2Answer& answer = answers_[frame.stream];
      std::string_view block = frame.payload;
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, reinterpret_cast<const std::uint8_t*>(block.data()),
                                           block.size(), 1);
        if (n < 0) break;
        block.remove_prefix(static_cast<std::size_t>(n));
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          std::string name(reinterpret_cast<char*>(nv.name), nv.namelen);
          std::string value(reinterpret_cast<char*>(nv.value), nv.valuelen);
          if (name == ":status") answer.status = static_cast<unsigned>(std::stoul(value));
          else answer.headers[name] = value;
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inflater_);
          break;
        }
        if (n == 0 && block.empty()) break;
      }
      if (frame.flags & kEndStream) answer.ended = true;
      break;
    }
    case kData: {
      H2Answer& answer = answers_[frame.stream];
      if (answer.ended) answer.data_after_end = true;
      answer.body += frame.payload;
      if (frame.flags & kEndStream) answer.ended = true;
      break;
    }
    case kRstStream:
      answers_[frame.stream].reset = get32(frame.payload);
      break;
    case kGoaway:
      goaway_ = true;
      for (auto& [id, answer] : answers_) answer.goaway = true;
      break;
    default:
      break;
  }
}

H2Answer RawH2Client::read_answer(std::int32_t stream, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!answers_[stream].ended && !answers_[stream].reset && !connection_ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_frame(left)) break;
  }
  return answers_[stream];
}

bool RawH2Client::wait_closed(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!connection_ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    read_frame(left);
  }
  return true;
}

std::size_t RawH2Client::send_body(const std::vector<std::int32_t>& streams, std::size_t size_each,
                                   std::chrono::milliseconds quiet) {
  std::map<std::int32_t, std::size_t> remaining;
  for (auto id : streams) {
    remaining[id] = size_each;
    stream_windows_.try_emplace(id, initial_stream_window_);
  }
  const std::string block(16384, 'b');
  std::size_t total = 0;
  for (;;) {
    bool left = false;
    for (auto id : streams) {
      const H2Answer& answer = answers_[id];
      while (remaining[id] > 0 && !answer.reset && connection_window_ > 0 && stream_windows_[id] > 0) {
        std::size_t n = std::min<std::size_t>({block.size(), remaining[id], static_cast<std::size_t>(connection_window_),
                                               static_cast<std::size_t>(stream_windows_[id])});
        send_frame(kData, 0, id, std::string_view(block).substr(0, n));
        remaining[id] -= n;
        connection_window_ -= static_cast<std::int64_t>(n);
        stream_windows_[id] -= static_cast<std::int64_t>(n);
        total += n;
      }
      if (remaining[id] > 0 && !answer.reset) left = true;
    }
    if (!left) return total;
    // The windows are shut: go on once the server opens them again.
    if (!read_frame(quiet)) return total;
  }
}

}  // namespace vellumo::core::server::testing
