/*
 * Opens gRPC channels, shares one record per endpoint text across the process and replaces a
 * broken channel in place. grpc_channel finds the endpoint's slot in a process-wide table and,
 * under that slot's lock, joins the live record or has connect_endpoint build a new channel.
 * connect_endpoint hands the blocking build and wait to a runtime thread, so the coroutine is
 * merely suspended meanwhile. After a break, reconnect_channel compares the generation the caller
 * saw with the record's, then stores a fresh channel and raises the generation, or sets it to 0
 * and tells the owners.
 */
#include "kestrine/transport/grpc/channel.h"

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include "kestrine/base/log.h"
#include "kestrine/base/retry.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/transport/grpc/authorization.h"
#include "kestrine/transport/grpc/metadata.h"

namespace kestrine::transport::grpc {

namespace async = vellumo::common::async;
using base::LogLevel;

namespace {

// The largest roots file read (Debian's bundle is about 200 KiB).
constexpr std::uintmax_t MAX_ROOTS_FILE_BYTES = 8u << 20;

// Null stands for the system clock. The pointer is not owned, so a clock set here has to outlive
// the reconnects that wait on it.
std::atomic<const vellumo::common::Clock*> reconnect_clock{nullptr};

const vellumo::common::Clock& clock_for_reconnects() {
  const auto* clock = reconnect_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : vellumo::common::system_clock();
}

// Returns an empty string when the size can't be read or is over the limit; gRPC then falls back
// to its own default roots. The size is checked first so that an oversized file isn't loaded into
// memory.
std::string system_roots() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(SYSTEM_ROOTS_FILE, ec);
  if (ec || size > MAX_ROOTS_FILE_BYTES) {
    return {};
  }
  std::ifstream in(SYSTEM_ROOTS_FILE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "idle";
    case GRPC_CHANNEL_CONNECTING:
      return "connecting";
    case GRPC_CHANNEL_READY:
      return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "connection failed";
    case GRPC_CHANNEL_SHUTDOWN:
      return "shut down";
  }
  return "unknown";
}

constexpr int STREAM_RECEIVE_WINDOW_BYTES = 16 << 20;

// The channel is set even when the connect failed, so failure has to be checked before channel is
// used.
struct Built {
  std::shared_ptr<::grpc::Channel> channel;
  std::string failure;  // empty: connected
};

// Builds the channel and waits, on a blocking thread, until it is ready, fails
// or the connect limit passes.
Built build_and_connect(const Endpoint& endpoint) {
  keep_grpc_initialised();
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keep_alive_interval().count() * 1000));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keep_alive_timeout().count() * 1000));
  // Ours first; the gRPC library adds its own after it.
  args.SetUserAgentPrefix(transport_user_agent());
  // A channel of its own connection: a reconnect must not get the broken one back.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(RECONNECT_FIRST_DELAY_MS));
  // Session and lock replies reach 32 MiB; the channel is shared by every
  // service of the endpoint, so the limit is the channel's.
  args.SetMaxReceiveMessageSize(SESSION_MAX_RESPONSE_BYTES);
  // A storage stream carries every reply of its kind: its window lets many
  // full fragments be on their way at once rather than a few frames.
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, STREAM_RECEIVE_WINDOW_BYTES);
  Built built;
  built.channel = ::grpc::CreateCustomChannel(endpoint.target, transport_channel_credentials(endpoint.tls), args);
  built.failure = wait_channel_ready(built.channel, CONNECT_TIMEOUT);
  return built;
}

// One endpoint's place in the table. build_lock is held across a whole connect, so callers for the
// same endpoint queue while other endpoints go on. The record is weak: the table keeps no channel
// alive, and once the last holder lets go the next caller builds anew.
struct Slot {
  async::AsyncMutex build_lock;
  std::weak_ptr<SharedChannel> record;
};

// The mutex guards the map alone and is held just for the lookup, never across a co_await. Slots
// are not erased, so a key keeps the same build_lock for the life of the process.
struct ChannelTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots;
};

// Allocated and never deleted, so that threads still running at exit don't meet a destroyed table.
ChannelTable& channel_table() {
  static ChannelTable* table = new ChannelTable();
  return *table;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

void keep_grpc_initialised() {
  // Held for the life of the process: the library's own shutdown, when its
  // last object goes, races the next object's start-up.
  static const bool initialised = [] {
    grpc_init();
    return true;
  }();
  (void)initialised;
}

std::shared_ptr<::grpc::ChannelCredentials> transport_channel_credentials(bool tls) {
  if (!tls) {
    return ::grpc::InsecureChannelCredentials();
  }
  ::grpc::SslCredentialsOptions options;
  // Roots set in the options would take precedence over the variable, so they are filled in when
  // it is unset.
  if (std::getenv(GRPC_ROOTS_VARIABLE) == nullptr) {
    options.pem_root_certs = system_roots();
  }
  return ::grpc::SslCredentials(options);
}

// Must run on a thread that may block. The deadline is fixed at entry, so several state changes
// share one limit rather than restarting it.
std::string wait_channel_ready(const std::shared_ptr<::grpc::Channel>& channel, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::system_clock::now() + limit;
  // Passing true asks an idle channel to start connecting; without it the state could stay idle
  // until the limit.
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // Returns at the first failure, although gRPC would go on retrying by itself; repeated tries
    // are left to reconnect_channel.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::string(state_name(state));
    }
    // Waits for a state other than the one just read, so a change between the two calls isn't
    // missed. False means the deadline came first.
    if (!channel->WaitForStateChange(state, deadline)) {
      return fmt::format("no answer within {} ms", limit.count());
    }
    state = channel->GetState(true);
  }
  return {};
}

void set_reconnect_clock(const vellumo::common::Clock* clock) { reconnect_clock.store(clock); }

SharedChannel::SharedChannel(Endpoint endpoint, std::weak_ptr<ChannelOwner> owner,
                             std::shared_ptr<::grpc::Channel> channel)
    : endpoint_(std::move(endpoint)), channel_(std::move(channel)) {
  add_owner(std::move(owner));
}

void SharedChannel::add_owner(std::weak_ptr<ChannelOwner> owner) {
  // An empty pointer counts as expired too, so a caller without an owner may pass one.
  if (owner.expired()) {
    return;
  }
  std::lock_guard lock(owners_mutex_);
  // Drops owners that are gone, so the list doesn't keep growing with past users. Live duplicates
  // stay: an owner added twice is told twice.
  std::erase_if(owners_, [](const std::weak_ptr<ChannelOwner>& held) { return held.expired(); });
  owners_.push_back(std::move(owner));
}

std::shared_ptr<::grpc::Channel> SharedChannel::current() const {
  std::lock_guard lock(channel_mutex_);
  return channel_;
}

boost::asio::awaitable<TransportOutcome<std::shared_ptr<::grpc::Channel>>> connect_endpoint(Endpoint endpoint) {
  // The user agent goes out as a header, so an unusable value is refused before any connection
  // work.
  if (!is_ascii_metadata_value(transport_user_agent())) {
    co_return std::unexpected(transport_error_with_context(std::string("not a valid header value"),
                                                           "setting user agent for {}", endpoint.text));
  }
  const auto started = std::chrono::steady_clock::now();
  base::kestrine_log(LogLevel::Debug, GRPC_LOG_TARGET, "gRPC connecting: {}", endpoint.text);
  auto job = [endpoint]() { return build_and_connect(endpoint); };
  Built built;
  try {
    base::RuntimeHandle net = base::net_runtime_handle();
    auto blocking = net.spawn_blocking(std::move(job));
    built = co_await std::move(blocking);
  } catch (const std::exception& failure) {
    co_return std::unexpected(transport_error_with_context(std::string(failure.what()),
                                                           "gRPC connection task to {}", endpoint.text));
  }
  if (!built.failure.empty()) {
    TransportError error = transport_error_disconnected();
    co_return std::unexpected(push_transport_context(
        std::move(error), fmt::format("gRPC connection to {} failed: {}", endpoint.text, built.failure)));
  }
  base::kestrine_log(LogLevel::Debug, GRPC_LOG_TARGET, "gRPC connected in {}ms: {}", elapsed_ms(started),
                     endpoint.text);
  co_return std::move(built.channel);
}

boost::asio::awaitable<TransportOutcome<std::shared_ptr<SharedChannel>>> grpc_channel(
    std::string remote, std::weak_ptr<ChannelOwner> owner, bool use_shared) {
  auto endpoint = grpc_endpoint_from_environment(remote);
  if (!endpoint) {
    co_return std::unexpected(std::move(endpoint.error()));
  }
  // A private record never enters the table, so no other caller can join it.
  if (!use_shared) {
    Endpoint target = *endpoint;
    auto connect_endpoint_awaitable = connect_endpoint(std::move(target));
    auto connected = co_await std::move(connect_endpoint_awaitable);
    if (!connected) {
      co_return std::unexpected(std::move(connected.error()));
    }
    co_return std::make_shared<SharedChannel>(std::move(*endpoint), std::move(owner), std::move(*connected));
  }
  std::shared_ptr<Slot> slot;
  {
    ChannelTable& table = channel_table();
    std::lock_guard lock(table.mutex);
    auto& entry = table.slots[endpoint->text];
    if (!entry) {
      entry = std::make_shared<Slot>();
    }
    slot = entry;
  }
  // Callers that waited here find the first one's record below. A failed connect is not
  // remembered, so the next in the queue makes its own try.
  auto guard = co_await slot->build_lock.lock();
  // Generation 0 means the record was given up and won't recover, so it is passed over and a new
  // record takes its place in the slot.
  if (auto existing = slot->record.lock(); existing && existing->generation() != 0) {
    existing->add_owner(std::move(owner));
    co_return existing;
  }
  Endpoint target = *endpoint;
  auto connect_endpoint_awaitable = connect_endpoint(std::move(target));
  auto connected = co_await std::move(connect_endpoint_awaitable);
  if (!connected) {
    co_return std::unexpected(std::move(connected.error()));
  }
  auto record = std::make_shared<SharedChannel>(std::move(*endpoint), std::move(owner), std::move(*connected));
  slot->record = record;
  co_return record;
}

boost::asio::awaitable<TransportOutcome<std::shared_ptr<::grpc::Channel>>> reconnect_channel(
    std::shared_ptr<SharedChannel> record, std::uint32_t observed) {
  // Calls that saw the same break line up here. If two of them saw generation 1, the first
  // reconnects and raises it to 2; the second then finds 2 > 1 and gets the current channel
  // without connecting.
  auto guard = co_await record->reconnect_lock_.lock();
  const std::uint32_t generation = record->generation();
  if (generation == 0) {
    co_return std::unexpected(transport_error_disconnected());
  }
  if (generation > observed) {
    co_return record->current();
  }
  const auto started = std::chrono::steady_clock::now();
  base::RetryPolicy policy{RECONNECT_FIRST_DELAY_MS, RECONNECT_MAX_DELAY_MS, 0, RECONNECT_RETRIES, 0.5f};
  // The line shows the retry limit, so the eleventh try reads "11 / 10".
  for (std::uint64_t attempt = 1;; ++attempt) {
    base::kestrine_log(LogLevel::Info, GRPC_LOG_TARGET, "Reconnecting to {} attempt {} / {}",
                       record->endpoint().text, attempt, RECONNECT_RETRIES);
    Endpoint target = record->endpoint();
    auto connect_endpoint_awaitable = connect_endpoint(std::move(target));
    auto connected = co_await std::move(connect_endpoint_awaitable);
    if (connected) {
      {
        std::lock_guard lock(record->channel_mutex_);
        record->channel_ = *connected;
      }
      // Raised after channel_ is stored, so whoever reads the new generation also gets the new
      // channel from current().
      const std::uint32_t before = record->generation_.fetch_add(1, std::memory_order_acq_rel);
      base::kestrine_log(LogLevel::Info, GRPC_LOG_TARGET, "Reconnected to {}", record->endpoint().text);
      base::kestrine_log(LogLevel::Debug, GRPC_LOG_TARGET, "gRPC reconnection to {} complete in {}ms ({} -> {})",
                         record->endpoint().text, elapsed_ms(started), before, before + 1);
      co_return std::move(*connected);
    }
    base::kestrine_log(LogLevel::Warn, GRPC_LOG_TARGET, "Reconnect attempt failed: {}", connected.error().display());
    // False ends the loop once the policy's retries are used up: with 10 waits allowed, that is
    // after try 11 has failed.
    const bool again = co_await base::retry_wait(policy, clock_for_reconnects());
    if (!again) {
      break;
    }
  }
  base::kestrine_log(LogLevel::Error, GRPC_LOG_TARGET, "Reconnect attempts exhausted, giving up");
  // Stored while reconnect_lock_ is still held, so calls queued behind this one see 0 and return
  // at once rather than going through all the tries again.
  record->generation_.store(0, std::memory_order_release);
  std::vector<std::weak_ptr<ChannelOwner>> owners;
  {
    std::lock_guard lock(record->owners_mutex_);
    // The list is taken out under the lock and walked after it, so mark_closed runs without
    // owners_mutex_ held.
    owners.swap(record->owners_);
  }
  for (const auto& held : owners) {
    if (auto owner = held.lock()) {
      owner->mark_closed();
    }
  }
  co_return std::unexpected(transport_error_disconnected());
}

}  // namespace kestrine::transport::grpc
