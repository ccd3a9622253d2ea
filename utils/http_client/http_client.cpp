#include "utils/http_client/http_client.h"

#include <curl/curl.h>

#include <fstream>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/async/channel.h"
#include "common/unique_fd/close_on_exec.h"

namespace vellumo::utils::http_client {

namespace {

using Result = std::expected<Response, Error>;
using Completion = std::function<void(Result)>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

struct StreamedResponse::State {
  long status = 0;
  std::string reason;
  Headers headers;
  StreamLimits limits;
  common::async::Channel<std::string> chunks{1};  // the one chunk between curl and the consumer
  std::mutex mutex;
  std::optional<Error> failure;  // set before `chunks` closes
  std::function<void()> resume;  // a chunk was taken: let curl go on
  // Set on the client's strand when the transfer paused or joined bytes wait for the slot: only
  // then does taking a chunk need a trip to the client's strand (most chunks need none).
  std::atomic<bool> resume_wanted{false};
  std::function<void()> cancel;
  std::size_t coalesce_bytes = 0;  // the request's
  // Coalescing (`coalesce_bytes`): bytes that came while a chunk waited, joined into the
  // next one (used on the client's strand only), and what was left of them when the transfer
  // ended, delivered after the last chunk (under `mutex`).
  std::string joined;
  std::string rest;
};

namespace {

using HeadResult = std::expected<std::shared_ptr<StreamedResponse::State>, Error>;

// Easy handles a client keeps for reuse once their transfers ended.
constexpr std::size_t kIdleEasyHandles = 16;

// The connections a client keeps open for reuse once their transfers ended.
constexpr long kKeptConnections = 32;

// Curl's receive buffer for a coalescing exchange (its default is 16 KiB).
constexpr long kCoalescedReadBytes = 64 * 1024;

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Request request;
  Response response;
  Completion complete;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool body_refused = false;
  bool peer_refused = false;
  // Set with nothing but the options every transfer sets anew (see `CurlClient::add`): its handle
  // may serve the next transfer without a reset.
  bool plain = false;
  bool finished = false;
  // A streamed exchange: the head goes to `head_complete`, the body through `stream`.
  std::shared_ptr<StreamedResponse::State> stream;
  std::function<void(HeadResult)> head_complete;
  bool head_delivered = false;
  bool paused = false;
  // The head limit of a streamed exchange: past `head_deadline` without a head, the transfer
  // ends as timed out. One timer on the client's strand, or a wake of a manual clock.
  std::optional<common::MonotonicTime> head_deadline;
  std::unique_ptr<asio::steady_timer> head_timer;
  common::ManualClock::WakeCanceller head_wake;
  void stop_head_timer() {
    if (head_timer) head_timer->cancel();
    head_wake();
  }
  ~Transfer() {
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

class CurlClient;

// The clients of one execution context, whose transfers go when the context shuts down, as the
// pending operations of Asio's own I/O objects do. A transfer's completion owns the coroutine that
// waits for it, and that coroutine may own the client: a request still under way when the context
// went (a trace or report sent as the program ends) would otherwise keep the client and the
// coroutine alive through each other, never destroyed.
class ClientShutdown final : public asio::execution_context::service {
 public:
  using key_type = ClientShutdown;
  static inline asio::execution_context::id id;

  explicit ClientShutdown(asio::execution_context& context) : asio::execution_context::service(context) {}

  void enter(const std::shared_ptr<CurlClient>& client);
  void leave(const CurlClient* client) {
    std::lock_guard lock(mutex_);
    clients_.erase(client);
  }

 private:
  // Runs once no thread runs the context's handlers any more.
  void shutdown() override;

  std::mutex mutex_;
  std::map<const CurlClient*, std::weak_ptr<CurlClient>> clients_;
};

class CurlClient final : public HttpClient, public std::enable_shared_from_this<CurlClient> {
 public:
  // `serial`: `executor` already runs one handler at a time (a strand), and the client's work runs
  // on it as is; otherwise the client makes a strand of its own from it.
  CurlClient(asio::any_io_executor executor, bool serial)
      : strand_(serial ? std::move(executor) : asio::any_io_executor(asio::make_strand(executor))),
        timer_(strand_),
        shutdown_(asio::use_service<ClientShutdown>(asio::query(strand_, asio::execution::context))) {
    global_init();
    multi_ = curl_multi_init();
    // The multi handle's wake-up pair is made without close-on-exec and is out of our reach.
    common::set_close_on_exec_above_stderr();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlClient::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlClient::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // A fixed bound of idle connections kept: curl's own follows the transfers under way (four
    // per transfer), so a client busy with many at once closed most connections as they ended.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
  }

  ~CurlClient() override {
    shutdown_.leave(this);
    drop_transfers();
    for (auto& [fd, entry] : sockets_) entry->descriptor.release();
    sockets_.clear();
    for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
  }

  asio::awaitable<Result> send(Request request) override {
    auto self = shared_from_this();
    // A named initiation: no temporary with a destructor inside the co_await expression.
    auto initiation = [self](auto handler, Request request) {
          auto executor = asio::get_associated_executor(handler, self->strand_);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto slot = asio::get_associated_cancellation_slot(*shared);
          Completion complete = [executor, shared, slot](Result result) mutable {
            asio::post(executor, [shared, slot, result = std::move(result)]() mutable {
              if (slot.is_connected()) slot.clear();
              // Invoked from a local, as Asio does: the handler owns the waiting coroutine.
              auto handler = std::move(*shared);
              std::move(handler)(std::move(result));
            });
          };
          auto transfer = std::make_shared<Transfer>();
          transfer->request = std::move(request);
          transfer->complete = std::move(complete);
          if (slot.is_connected()) {
            std::weak_ptr<CurlClient> weak = self;
            std::weak_ptr<Transfer> weak_transfer = transfer;
            slot.assign([weak, weak_transfer](asio::cancellation_type) {
              if (auto client = weak.lock()) {
                asio::post(client->strand_, [client, weak_transfer] {
                  if (auto t = weak_transfer.lock()) {
                    client->finish(t, std::unexpected(Error{ErrorKind::cancelled, "request cancelled", 0, 0, std::nullopt}));
                  }
                });
              }
            });
          }
          // Run at once when the caller is on the client's strand already (a client sharing its
          // caller's strand), else queued there.
          asio::dispatch(self->strand_, [self, transfer] { self->add(transfer); });
        };
    Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        initiation, asio::use_awaitable, std::move(request));
    co_return result;
  }

  asio::awaitable<std::expected<std::unique_ptr<StreamedResponse>, Error>> open(Request request,
                                                                                StreamLimits limits) override {
    auto self = shared_from_this();
    auto initiation = [self](auto handler, Request request, StreamLimits limits) {
      auto executor = asio::get_associated_executor(handler, self->strand_);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto slot = asio::get_associated_cancellation_slot(*shared);
      auto transfer = std::make_shared<Transfer>();
      transfer->request = std::move(request);
      transfer->request.on_data = nullptr;
      transfer->request.timeout = std::chrono::milliseconds{0};
      transfer->stream = std::make_shared<StreamedResponse::State>();
      transfer->stream->limits = limits;
      transfer->stream->coalesce_bytes = transfer->request.coalesce_bytes;
      if (limits.head_timeout.count() > 0) {
        const common::Clock& clock = limits.clock ? *limits.clock : common::system_clock();
        transfer->head_deadline = clock.monotonic_now() + limits.head_timeout;
      }
      std::weak_ptr<CurlClient> weak = self;
      std::weak_ptr<Transfer> weak_transfer = transfer;
      auto on_strand = [weak, weak_transfer](auto action) {
        if (auto client = weak.lock()) {
          asio::post(client->strand_, [client, weak_transfer, action] {
            if (auto t = weak_transfer.lock()) action(*client, t);
          });
        }
      };
      transfer->stream->resume = [on_strand] {
        on_strand([](CurlClient& client, const std::shared_ptr<Transfer>& t) { client.resume(t); });
      };
      transfer->stream->cancel = [on_strand] {
        on_strand([](CurlClient& client, const std::shared_ptr<Transfer>& t) {
          client.finish(t, std::unexpected(Error{ErrorKind::cancelled, "request cancelled", 0, 0, std::nullopt}));
        });
      };
      transfer->head_complete = [executor, shared, slot](HeadResult result) mutable {
        asio::post(executor, [shared, slot, result = std::move(result)]() mutable {
          if (slot.is_connected()) slot.clear();
          auto handler = std::move(*shared);
          std::move(handler)(std::move(result));
        });
      };
      if (slot.is_connected()) {
        slot.assign([cancel = transfer->stream->cancel](asio::cancellation_type) { cancel(); });
      }
      asio::dispatch(self->strand_, [self, transfer] { self->add(transfer); });
    };
    // The head limit runs from here; its timer lives with the transfer on the client's strand
    // (see `start_head_timer`), so the wait needs no race of its own.
    auto wait_head = asio::async_initiate<decltype(asio::use_awaitable), void(HeadResult)>(
        initiation, asio::use_awaitable, std::move(request), limits);
    HeadResult head = co_await std::move(wait_head);
    if (!head) co_return std::unexpected(std::move(head.error()));
    co_return std::make_unique<StreamedResponse>(std::move(*head));
  }

  // The context shut down: nothing runs a completion any more. The transfers under way go without
  // being answered, their waiting coroutines destroyed with them (which may release this client:
  // the caller holds it meanwhile).
  void abandon() { drop_transfers(); }
  ClientShutdown& shutdown_set() { return shutdown_; }

 private:
  void drop_transfers() {
    auto transfers = std::move(transfers_);
    transfers_.clear();
    for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi_, easy);
  }

  struct SocketEntry {
    explicit SocketEntry(const asio::any_io_executor& strand, curl_socket_t fd) : descriptor(strand, fd) {}
    asio::posix::stream_descriptor descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
    std::uint64_t generation = 0;
  };

  // Trusts `pem` besides the system's roots: the default bundle and `pem` as one blob.
  static void trust_also(CURL* easy, const std::string& pem) {
    std::string roots;
    char* default_bundle = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &default_bundle) == CURLE_OK && default_bundle != nullptr) {
      std::ifstream in(default_bundle, std::ios::binary);
      constexpr std::size_t kMaxBundleBytes = 16 * 1024 * 1024;
      std::string chunk(64 * 1024, '\0');
      while (in && roots.size() < kMaxBundleBytes) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        roots.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
      }
      if (!roots.empty() && roots.back() != '\n') roots.push_back('\n');
    }
    roots += pem;
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }

  // Work curl asks for from inside its calls (a timeout "at once", a socket's waits) is done once
  // the outermost call into curl on the strand has returned, instead of being posted: each post
  // may wake another thread, and a request made several.
  struct CurlCall {
    explicit CurlCall(CurlClient& client) : client(client) { ++client.curl_depth_; }
    ~CurlCall() {
      if (client.curl_depth_ == 1) client.settle();
      --client.curl_depth_;
    }
    CurlCall(const CurlCall&) = delete;
    CurlCall& operator=(const CurlCall&) = delete;
    CurlClient& client;
  };

  // A handle with the client's own options set (kept ones have them already).
  CURL* take_easy() {
    if (idle_easy_.empty()) {
      CURL* easy = curl_easy_init();
      if (easy != nullptr) set_up(easy);
      return easy;
    }
    CURL* easy = idle_easy_.back();
    idle_easy_.pop_back();
    return easy;
  }

  // The options that are the same for every transfer of this client: set once per handle (again
  // only after a reset), not for each request.
  void set_up(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlClient::on_body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlClient::on_header);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlClient::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlClient::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  }

  void settle() {
    while (kick_ || !to_arm_.empty()) {
      if (!to_arm_.empty()) {
        std::vector<curl_socket_t> fds;
        fds.swap(to_arm_);
        for (curl_socket_t fd : fds) arm(fd);
      }
      if (kick_) {
        kick_ = false;
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        check_done();
      }
    }
  }

  void add(const std::shared_ptr<Transfer>& transfer) {
    CurlCall call(*this);
    CURL* easy = take_easy();
    if (easy == nullptr) {
      finish(transfer, std::unexpected(Error{ErrorKind::other, "cannot create a transfer", 0, 0, std::nullopt}));
      return;
    }
    transfer->easy = easy;
    const auto& request = transfer->request;
    // Every option a transfer may change is either set here for each transfer (to its default
    // when the request does not ask for it), or makes the transfer not `plain`: its handle is then
    // reset when it ends, so nothing of it reaches the next transfer.
    transfer->plain = !request.admit_connection && request.extra_trust_pem.empty() && !request.proxy &&
                      !request.no_proxy && !request.ignore_ssl &&
                      (request.method == "GET" || request.method == "POST");
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    if (request.admit_connection) {
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlClient::on_prerequest);
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
    }
    if (!request.extra_trust_pem.empty()) trust_also(easy, request.extra_trust_pem);
    if (request.proxy) {
      curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy->c_str());
      if (request.proxy_username) curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request.proxy_username->c_str());
      if (request.proxy_password) curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request.proxy_password->c_str());
    }
    if (request.no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, request.no_proxy->c_str());
    if (request.ignore_ssl) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    // Coalesced chunks are large: let curl read the socket in pieces to match (else curl's own).
    const bool coalesced = transfer->stream && transfer->stream->coalesce_bytes > 0;
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, coalesced ? kCoalescedReadBytes : static_cast<long>(CURL_MAX_WRITE_SIZE));
    // A streamed body is delivered as received, so nothing is asked to be encoded.
    const bool exact = transfer->stream || request.exact_headers;
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, exact ? nullptr : "");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(request.timeout.count(), 0)));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(request.connect_timeout.count(), 0)));
    const std::string* body = request.shared_body ? request.shared_body.get() : request.body ? &*request.body : nullptr;
    // What a kept handle's last transfer left of the method and body goes first (curl's defaults,
    // as after a reset); then this request's.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (body != nullptr) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      // A GET with a body goes as curl sends it; its handle is reset afterwards.
      if (request.method == "GET") transfer->plain = false;
    } else if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    bool has_expect = false, has_accept = false, has_content_type = false;
    std::string line;
    for (const auto& [name, value] : request.headers) {
      if (name.size() == 6 && lower(name) == "expect") has_expect = true;
      if (name.size() == 6 && lower(name) == "accept") has_accept = true;
      if (name.size() == 12 && lower(name) == "content-type") has_content_type = true;
      // An empty value would read as "remove this header" to curl; "name;" sends it empty.
      line.assign(name);
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
    }
    if (!has_expect) transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");
    if (exact) {
      // Exactly the request's headers: none of curl's own beyond host and length.
      if (!has_accept) transfer->header_list = curl_slist_append(transfer->header_list, "Accept:");
      if (!has_content_type) transfer->header_list = curl_slist_append(transfer->header_list, "Content-Type:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
    transfers_[easy] = transfer;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      transfers_.erase(easy);
      finish(transfer, std::unexpected(Error{ErrorKind::other, "cannot start the transfer", 0, 0, std::nullopt}));
      return;
    }
    if (transfer->head_deadline) start_head_timer(transfer);
    // Curl leaves out a timer call whose expiry equals the last one it asked for, which a
    // transfer removed meanwhile may have made stale: start the new transfer without waiting.
    kick_ = true;
  }

  // Ends a streamed exchange whose head has not come by its deadline (on the strand).
  void start_head_timer(const std::shared_ptr<Transfer>& transfer) {
    std::weak_ptr<CurlClient> weak = weak_from_this();
    std::weak_ptr<Transfer> weak_transfer = transfer;
    auto expire = [weak, weak_transfer] {
      auto client = weak.lock();
      auto t = weak_transfer.lock();
      if (!client || !t || t->finished || t->head_delivered) return;
      client->finish(t, std::unexpected(Error{ErrorKind::timeout, "no answer head within the time limit", 0, 0,
                                              std::nullopt}));
    };
    const common::Clock& clock =
        transfer->stream->limits.clock ? *transfer->stream->limits.clock : common::system_clock();
    if (common::ManualClock* manual = clock.as_manual()) {
      const auto id = manual->call_at(*transfer->head_deadline, [weak, expire] {
        if (auto client = weak.lock()) asio::post(client->strand_, expire);
      });
      transfer->head_wake = manual->canceller(id);
      return;
    }
    transfer->head_timer = std::make_unique<asio::steady_timer>(strand_);
    transfer->head_timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        *transfer->head_deadline - clock.monotonic_now()));
    transfer->head_timer->async_wait([expire](boost::system::error_code error) {
      if (!error) expire();
    });
  }

  void finish(const std::shared_ptr<Transfer>& transfer, Result result) {
    if (transfer->finished) return;
    CurlCall call(*this);
    transfer->finished = true;
    transfer->stop_head_timer();
    if (transfer->easy != nullptr && transfers_.erase(transfer->easy) > 0) {
      // A transfer ended before its answer was whole leaves its connection mid-exchange: never
      // hand that connection to another request.
      if (!result) curl_easy_setopt(transfer->easy, CURLOPT_FORBID_REUSE, 1L);
      curl_multi_remove_handle(multi_, transfer->easy);
      // The handle serves a later request, its buffers and caches kept. A plain transfer that
      // ended well leaves only options the next one sets again (what pointed into this transfer
      // is cleared); any other is reset and set up anew.
      if (idle_easy_.size() < kIdleEasyHandles) {
        CURL* easy = transfer->easy;
        if (transfer->plain && result) {
          curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
          curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
          curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
          curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
          curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        } else {
          curl_easy_reset(easy);
          set_up(easy);
        }
        idle_easy_.push_back(easy);
        transfer->easy = nullptr;
      }
    }
    if (transfer->stream) {
      auto& stream = *transfer->stream;
      if (!stream.joined.empty()) {
        std::lock_guard lock(stream.mutex);
        stream.rest = std::move(stream.joined);
        stream.joined.clear();
      }
      if (!transfer->head_delivered) {
        transfer->head_delivered = true;
        if (!result) {
          transfer->head_complete(std::unexpected(std::move(result.error())));
          stream.chunks.close();
          return;
        }
        // A complete exchange whose head was not seen as such (no body): deliver it now.
        stream.status = result->status;
        stream.reason = result->reason;
        stream.headers = std::move(result->headers);
        transfer->head_complete(transfer->stream);
      }
      if (!result) {
        std::lock_guard lock(stream.mutex);
        stream.failure = std::move(result.error());
      }
      stream.chunks.close();
      return;
    }
    auto complete = std::move(transfer->complete);
    complete(std::move(result));
  }

  // The consumer took the chunk: a paused transfer goes on (curl delivers the held data again).
  void resume(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->finished) return;
    auto& stream = *transfer->stream;
    if (!stream.joined.empty() && stream.chunks.size() == 0) {
      // The bytes that came meanwhile go as the next chunk. This strand is the one producer, so
      // the slot stays free until then; a send refused now means the exchange was cancelled.
      std::string next = std::move(stream.joined);
      stream.joined = std::string();
      (void)stream.chunks.try_send(std::move(next));
    }
    if (!transfer->paused) return;
    transfer->paused = false;
    CurlCall call(*this);
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    check_done();
  }

  void check_done() {
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &pending)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = transfers_.find(message->easy_handle);
      if (found == transfers_.end()) continue;
      auto transfer = found->second;
      const CURLcode code = message->data.result;
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        transfer->response.status = status;
        finish(transfer, std::move(transfer->response));
        continue;
      }
      long os_errno = 0;
      double connect_time = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_OS_ERRNO, &os_errno);
      curl_easy_getinfo(transfer->easy, CURLINFO_CONNECT_TIME, &connect_time);
      long status = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      Error error;
      if (status != 0) error.status = status;
      error.kind = transfer->body_refused || status != 0 ? ErrorKind::body : detail::classify(code, os_errno, connect_time);
      error.curl_code = code;
      error.os_errno = static_cast<int>(os_errno);
      error.message = transfer->error_buffer[0] != '\0' ? std::string(transfer->error_buffer) : curl_easy_strerror(code);
      if (transfer->peer_refused) {
        error.kind = ErrorKind::connect_other;
        error.message = "peer refused";
      }
      finish(transfer, std::unexpected(std::move(error)));
    }
  }

  void socket_action(curl_socket_t fd, int mask) {
    CurlCall call(*this);
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
    check_done();
  }

  void arm(curl_socket_t fd) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end()) return;
    auto& entry = *found->second;
    const auto generation = entry.generation;
    auto self = shared_from_this();
    if ((entry.what & CURL_POLL_IN) && !entry.reading) {
      entry.reading = true;
      entry.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                  [self, fd, generation](boost::system::error_code error) {
                                    self->ready(fd, generation, CURL_CSELECT_IN, error);
                                  });
    }
    if ((entry.what & CURL_POLL_OUT) && !entry.writing) {
      entry.writing = true;
      entry.descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                  [self, fd, generation](boost::system::error_code error) {
                                    self->ready(fd, generation, CURL_CSELECT_OUT, error);
                                  });
    }
  }

  void ready(curl_socket_t fd, std::uint64_t generation, int mask, boost::system::error_code error) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end() || found->second->generation != generation) return;
    auto& entry = *found->second;
    if (mask == CURL_CSELECT_IN) entry.reading = false;
    if (mask == CURL_CSELECT_OUT) entry.writing = false;
    if (error == asio::error::operation_aborted) return;
    socket_action(fd, error ? CURL_CSELECT_ERR : mask);
    arm(fd);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<CurlClient*>(user);
    if (what == CURL_POLL_REMOVE) {
      auto found = self->sockets_.find(fd);
      if (found == self->sockets_.end()) return 0;
      if (self->connections_.count(fd) > 0) {
        // A connection going idle between transfers: its waits end, its registration with the
        // reactor stays for the next transfer on it (two fewer system calls per request). Curl
        // closes it only through `on_close_socket`, which lets the entry go.
        auto& entry = *found->second;
        boost::system::error_code ignored;
        entry.descriptor.cancel(ignored);
        entry.what = 0;
        entry.reading = false;
        entry.writing = false;
        entry.generation = ++self->generation_;  // the cancelled waits' handlers find nothing
        return 0;
      }
      // Any other socket (the resolver's) may be closed without a word: forget it now.
      found->second->descriptor.release();
      self->sockets_.erase(found);
      return 0;
    }
    auto& entry = self->sockets_[fd];
    if (!entry) {
      entry = std::make_unique<SocketEntry>(self->strand_, fd);
      entry->generation = ++self->generation_;
    }
    entry->what = what;
    // Waits are armed from the strand, after curl's call has returned.
    if (self->curl_depth_ > 0) {
      self->to_arm_.push_back(fd);
      return 0;
    }
    asio::post(self->strand_, [weak = self->weak_from_this(), fd] {
      if (auto strong = weak.lock()) strong->arm(fd);
    });
    return 0;
  }

  static int on_prerequest(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
    auto* transfer = static_cast<Transfer*>(user);
    ConnectionEnds ends{local_ip != nullptr ? local_ip : "", local_port, remote_ip != nullptr ? remote_ip : "",
                        remote_port};
    bool admitted = false;
    try {
      admitted = transfer->request.admit_connection(ends);
    } catch (...) {
      admitted = false;
    }
    if (admitted) return CURL_PREREQFUNC_OK;
    transfer->peer_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // Curl opens a connection's socket: noted, so that its registration may outlive a transfer
  // (curl closes these through `on_close_socket` only).
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<CurlClient*>(user);
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) self->connections_.insert(fd);
    return fd;
  }

  // Curl closes a socket: its wait state goes first. Curl does not always say "remove" before it
  // closes, and a stale entry would swallow the waits of the next socket given the same number.
  static int on_close_socket(void* user, curl_socket_t fd) {
    auto* self = static_cast<CurlClient*>(user);
    self->connections_.erase(fd);
    auto found = self->sockets_.find(fd);
    if (found != self->sockets_.end()) {
      found->second->descriptor.release();
      self->sockets_.erase(found);
    }
    return ::close(fd);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<CurlClient*>(user);
    self->timer_.cancel();
    if (timeout_ms < 0) return 0;
    if (timeout_ms == 0) {
      // "At once" (curl asks so for every new or resumed transfer): right after the current call
      // into curl, or a post when there is none, not a timer to arm.
      if (self->curl_depth_ > 0) {
        self->kick_ = true;
        return 0;
      }
      asio::post(self->strand_, [weak = self->weak_from_this()] {
        if (auto strong = weak.lock()) strong->socket_action(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code error) {
      if (error) return;
      if (auto strong = weak.lock()) strong->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer->stream) {
      if (bytes == 0) return 0;
      auto& stream = *transfer->stream;
      if (stream.joined.empty()) {
        auto sent = stream.chunks.try_send(std::string(data, bytes));
        if (sent) return bytes;
        if (sent.error() == common::async::AsyncError::closed) return 0;
      }
      // The chunk before is still waiting: join these bytes to the next chunk while there is
      // room, else hold them in curl until the consumer takes it.
      const std::size_t room = stream.coalesce_bytes;
      const bool join = room > 0 && stream.joined.size() + bytes <= room;
      if (join) {
        if (stream.joined.empty()) stream.joined.reserve(room);  // never grown, so never copied again
        stream.joined.append(data, bytes);
      } else {
        transfer->paused = true;
      }
      // The consumer asks for a resume only when it sees this flag after taking its chunk; one
      // that took it before the flag was up is covered here.
      stream.resume_wanted.store(true);
      if (stream.chunks.size() == 0) stream.resume();
      return join ? bytes : CURL_WRITEFUNC_PAUSE;
    }
    if (transfer->request.on_data) {
      if (!transfer->request.on_data(std::string_view(data, bytes))) {
        transfer->body_refused = true;
        return 0;
      }
      return bytes;
    }
    transfer->response.body.append(data, bytes);
    return bytes;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (transfer->stream && !transfer->head_delivered && trim(line).empty()) {
      // The end of a head: an interim (1xx) one is skipped, the final one delivered at once.
      long status = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) {
        transfer->head_delivered = true;
        transfer->stop_head_timer();
        auto& stream = *transfer->stream;
        stream.status = status;
        // Handed over, not copied: once the head is out, only trailers would come to these.
        stream.reason = std::move(transfer->response.reason);
        stream.headers = std::move(transfer->response.headers);
        transfer->response.headers.clear();
        transfer->head_complete(transfer->stream);
      }
      return bytes;
    }
    if (line.substr(0, 5) == "HTTP/") {
      transfer->response.headers.clear();
      auto space = line.find(' ');
      auto second = space == std::string_view::npos ? std::string_view::npos : line.find(' ', space + 1);
      transfer->response.reason = second == std::string_view::npos ? "" : std::string(trim(line.substr(second + 1)));
      return bytes;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      transfer->response.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return bytes;
  }

  asio::any_io_executor strand_;  // serial: a strand of the client's own or the one it was given
  asio::steady_timer timer_;
  ClientShutdown& shutdown_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::unique_ptr<SocketEntry>> sockets_;
  // The connection sockets curl opened through `on_open_socket` and has not closed yet.
  std::set<curl_socket_t> connections_;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::uint64_t generation_ = 0;
  // Calls into curl under way on the strand (see `CurlCall`), and what they left to do.
  int curl_depth_ = 0;
  bool kick_ = false;
  std::vector<curl_socket_t> to_arm_;
  // Easy handles of ended transfers, reset, for the next ones (at most `kIdleEasyHandles`).
  std::vector<CURL*> idle_easy_;
};

void ClientShutdown::enter(const std::shared_ptr<CurlClient>& client) {
  std::lock_guard lock(mutex_);
  clients_[client.get()] = client;
}

void ClientShutdown::shutdown() {
  std::vector<std::shared_ptr<CurlClient>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, weak] : clients_) {
      if (auto client = weak.lock()) live.push_back(std::move(client));
    }
  }
  // Outside the lock: a coroutine destroyed here may hold the last reference to another client,
  // whose destructor leaves the set.
  for (auto& client : live) client->abandon();
}

std::shared_ptr<CurlClient> make_client(asio::any_io_executor executor, bool serial) {
  auto client = std::make_shared<CurlClient>(std::move(executor), serial);
  client->shutdown_set().enter(client);
  return client;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

StreamedResponse::StreamedResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}

StreamedResponse::~StreamedResponse() { cancel(); }

long StreamedResponse::status() const { return state_->status; }
const std::string& StreamedResponse::reason() const { return state_->reason; }
const Headers& StreamedResponse::headers() const { return state_->headers; }

std::optional<std::string> StreamedResponse::header(std::string_view name) const {
  for (const auto& [key, value] : state_->headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> StreamedResponse::next_chunk() {
  const auto& limits = state_->limits;
  std::expected<std::string, common::async::AsyncError> got;
  if (limits.chunk_timeout.count() > 0) {
    const common::Clock& clock = limits.clock ? *limits.clock : common::system_clock();
    got = co_await state_->chunks.receive_for(clock, limits.chunk_timeout);
  } else {
    got = co_await state_->chunks.receive();
  }
  if (got) {
    if (state_->resume_wanted.exchange(false)) state_->resume();
    co_return std::optional<std::string>(std::move(*got));
  }
  if (got.error() == common::async::AsyncError::timed_out) {
    co_return std::unexpected(Error{ErrorKind::timeout, "no body data within the time limit", 0, 0, state_->status});
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->rest.empty() && (!state_->failure || state_->failure->kind != ErrorKind::cancelled)) {
    // The joined bytes the transfer still held when it ended come after the last chunk.
    std::string rest = std::move(state_->rest);
    state_->rest.clear();
    co_return std::optional<std::string>(std::move(rest));
  }
  if (state_->failure) {
    Error error = *state_->failure;
    if (error.kind != ErrorKind::cancelled) {
      error.kind = ErrorKind::body;
      error.status = state_->status;
    }
    co_return std::unexpected(std::move(error));
  }
  co_return std::optional<std::string>{};
}

namespace {
void cancel_stream(StreamedResponse::State& state) {
  // The client closes the channel only once the transfer has ended (or a cancel came before this
  // one, which told it already): then there is nothing to end on its strand.
  bool ended = false;
  {
    std::lock_guard lock(state.mutex);
    ended = state.chunks.is_closed();
    if (!state.failure && !ended) {
      state.failure = Error{ErrorKind::cancelled, "request cancelled", 0, 0, state.status};
    }
  }
  state.chunks.close();
  if (!ended && state.cancel) state.cancel();
}
}  // namespace

void StreamedResponse::cancel() {
  if (state_) cancel_stream(*state_);
}

std::function<void()> StreamedResponse::canceller() const {
  return [state = state_] {
    if (state) cancel_stream(*state);
  };
}

std::string Response::status_text() const { return status_with_reason(status); }

namespace {

struct ReasonRow {
  long status;
  std::string_view reason;
};

// The registered status codes and their standard reason phrases.
constexpr ReasonRow kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
    {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
    {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
    {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
    {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view standard_reason(long status) {
  for (const ReasonRow& row : kReasons) {
    if (row.status == status) return row.reason;
  }
  return "<unknown status code>";
}

std::string status_with_reason(long status) { return fmt::format("{} {}", status, standard_reason(status)); }

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::dns: return "dns";
    case ErrorKind::connect_refused: return "connect_refused";
    case ErrorKind::connect_reset: return "connect_reset";
    case ErrorKind::connect_timeout: return "connect_timeout";
    case ErrorKind::connect_other: return "connect_other";
    case ErrorKind::tls: return "tls";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::body: return "body";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::other: return "other";
  }
  return "other";
}

namespace detail {

ErrorKind classify(int curl_code, long os_errno, double connect_time) {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::dns;
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return ErrorKind::connect_refused;
      if (os_errno == ECONNRESET) return ErrorKind::connect_reset;
      if (os_errno == ETIMEDOUT) return ErrorKind::connect_timeout;
      return ErrorKind::connect_other;
    case CURLE_OPERATION_TIMEDOUT:
      return connect_time == 0 ? ErrorKind::connect_timeout : ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      if (os_errno == ECONNRESET || os_errno == EPIPE) return ErrorKind::connect_reset;
      return ErrorKind::body;
    case CURLE_WRITE_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::body;
    default:
      return ErrorKind::other;
  }
}

}  // namespace detail

std::shared_ptr<HttpClient> HttpClient::create(asio::any_io_executor executor) {
  return make_client(std::move(executor), false);
}

std::shared_ptr<HttpClient> HttpClient::create_serial(asio::any_io_executor serial_executor) {
  return make_client(std::move(serial_executor), true);
}

}  // namespace vellumo::utils::http_client
