/*
 * Sends commands over multiplexed QUIC streams, matches each reply to its waiting coroutine by
 * command id, and replaces a lost connection. send_command picks a stream, registers a one-shot
 * sender with that stream's ResponseReader and writes the chunks; the reader decodes what arrives
 * and completes the sender. Connecting resolves the remote, races staggered handshakes and returns
 * the first that succeeds. reconnect puts a fresh connection into the shared ConnectionState slot
 * and identifies on it before raising the generation. The slot is read and changed under
 * slot_mutex, which is not held across an await.
 */
#include "kestrine/transport/quic/client.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/async/channel.h"
#include "common/async/race.h"
#include "kestrine/base/log.h"
#include "kestrine/base/retry.h"
#include "kestrine/base/url.h"
#include "kestrine/transport/grpc/settings.h"

namespace kestrine::transport::quic {

namespace asio = boost::asio;
using asio::ip::udp;
// The completion token of awaited operations that report their error as a value.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using base::kestrine_log;
using base::LogLevel;
using vellumo::common::async::make_one_shot;
using vellumo::common::async::OneShotSender;

namespace {

// Undoes a stream's load count when the command leaves, however it leaves.
class LoadGuard {
 public:
  // Takes over a count that the caller has already added; the constructor adds nothing. The
  // counter must outlive the guard, and a null pointer makes the guard do nothing.
  explicit LoadGuard(std::atomic<std::uint64_t>* load) : load_(load) {}
  LoadGuard(const LoadGuard&) = delete;
  LoadGuard& operator=(const LoadGuard&) = delete;
  ~LoadGuard() {
    if (load_ != nullptr) {
      load_->fetch_sub(1, std::memory_order_relaxed);
    }
  }

 private:
  std::atomic<std::uint64_t>* load_;
};

// Whole milliseconds from `since` to now, rounded down: 1.9 ms gives 1.
std::uint64_t ms_since(const vellumo::common::Clock& clock, vellumo::common::MonotonicTime since) {
  const auto now = clock.monotonic_now();
  // A start that is not in the past yields 0; a negative difference cast to an unsigned value
  // would become a huge age.
  if (now <= since) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// Opens a stream on the slot's connection and records it with its reader.
// Called with the slot's mutex held.
std::expected<std::size_t, std::string> open_stream_locked(ConnectionState& state) {
  auto& slot = state.slot;
  if (!slot.connection) {
    return std::unexpected(std::string("no connection"));
  }
  // The new stream's index is its position in both `streams` and `readers`. The two lists grow
  // together, so one index picks a stream and its reader.
  const std::size_t index = slot.streams.size();
  auto reader = std::make_shared<ResponseReader>(index, state.max_message_size, state.v4_headers,
                                                 state.last_receive_ms, state.connected_at, state.clock);
  // The reader has to exist before the stream, since it is handed over as the receiver of the
  // stream's data. When opening fails, neither list has been touched.
  auto opened = slot.connection->open_bidi_stream(reader);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  auto stream = std::make_shared<CommandStream>();
  stream->connection = slot.connection;
  stream->stream_id = *opened;
  slot.streams.push_back(std::move(stream));
  // Command ids are counted per stream and start at 1, because id 0 is not used for a command.
  slot.readers.push_back(ReaderHandle{std::move(reader), std::make_shared<std::atomic<std::uint32_t>>(1)});
  return index;
}

// Copies the bytes into shared storage of their own, so that they no longer depend on the caller's
// buffer.
std::shared_ptr<const ByteVector> bytes_of(std::span<const std::uint8_t> bytes) {
  return std::make_shared<const ByteVector>(bytes.begin(), bytes.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// PendingCommands

bool PendingCommands::insert(std::uint32_t id, OneShotSender<Reply> sender) {
  std::lock_guard lock(mutex_);
  // Once close_with has run, a new sender would never be completed, so it is refused here. The
  // caller has to check the result and must not wait on the receiver after false.
  if (closed_) {
    return false;
  }
  entries_.insert_or_assign(id, std::move(sender));
  return true;
}

// Removes the sender as it hands it out, so a command can be completed by one party only: whoever
// takes the entry first. None means that the id was never registered or is already settled.
std::optional<OneShotSender<Reply>> PendingCommands::take(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  auto sender = std::move(it->second);
  entries_.erase(it);
  return sender;
}

// For commands that expect no reply, such as one that was never written. The id is not remembered,
// so a reply that came after all would count as unknown; abandon is the variant for commands
// already sent.
void PendingCommands::erase(std::uint32_t id) { take(id); }

// Gives up on a command whose reply may still come. The id moves from the entries to the abandoned
// set under one lock, so the reader finds it in one or the other.
void PendingCommands::abandon(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  // When the entry is already gone, the reply was taken just before the timeout. Recording the id
  // then would leave a mark that no later reply clears.
  if (entries_.erase(id) != 0 && !closed_) {
    abandoned_.insert(id);
  }
}

// Forgets the id as it reports it, so one late reply is excused for each abandoned command and a
// second one with the same id is not.
bool PendingCommands::take_abandoned(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  return abandoned_.erase(id) != 0;
}

// Closing and emptying happen in one locked step: an insert either lands before it and is failed
// below, or comes after it and returns false. No command is left waiting between the two.
void PendingCommands::close_with(const QuicCommandError& error) {
  std::unordered_map<std::uint32_t, OneShotSender<Reply>> drained;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    drained.swap(entries_);
    abandoned_.clear();
  }
  // The senders are completed outside the lock, so code that runs on completion can call back into
  // this object without a deadlock.
  for (auto& [id, sender] : drained) {
    sender.send(std::unexpected(error));
  }
}

std::size_t PendingCommands::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---------------------------------------------------------------------------
// ResponseReader

ResponseReader::ResponseReader(std::size_t index, std::uint64_t max_message_size, bool v4_headers,
                               std::shared_ptr<std::atomic<std::uint64_t>> last_receive_ms,
                               vellumo::common::MonotonicTime connected_at, const vellumo::common::Clock& clock)
    : index_(index),
      decoder_(max_message_size, v4_headers, 2 * max_message_size),
      pending_(std::make_shared<PendingCommands>()),
      last_receive_ms_(std::move(last_receive_ms)),
      connected_at_(connected_at),
      clock_(&clock) {
  // This one-shot carries the end of the stream to wait_ended; stop sends on it once.
  auto [sender, receiver] = make_one_shot<bool>();
  ended_sender_ = std::move(sender);
  ended_receiver_ = std::make_shared<vellumo::common::async::OneShotReceiver<bool>>(std::move(receiver));
}

void ResponseReader::on_data(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (ended()) {
    return;
  }
  // Stored as milliseconds since the connection was made, the same scale as last_send_ms, so
  // reconnect can compare both with the connection's age.
  last_receive_ms_->store(ms_since(*clock_, connected_at_), std::memory_order_relaxed);
  // Called by the decoder with a decoded response. The result tells whether the id was expected:
  // true for a waiting or an abandoned command, false for an id unknown to both sets.
  const ResponseDecoder::Deliver deliver = [this](DecodedResponse&& response) {
    auto sender = pending_->take(response.header.command_id);
    if (!sender) {
      // The late reply of a command that stopped waiting is dropped.
      return pending_->take_abandoned(response.header.command_id);
    }
    Reply reply = response.error ? Reply(std::unexpected(*response.error)) : Reply(std::move(response.body));
    // The send fails when the waiting side is gone. That concerns one command only, so the stream
    // goes on and the response still counts as expected.
    if (!sender->send(std::move(reply))) {
      kestrine_log(LogLevel::Debug, READER_LOG_TARGET, "Failed to transfer QUIC command result back to reader");
    }
    return true;
  };
  if (auto stop_error = decoder_.push(offset, data, deliver)) {
    // A reply this client refuses (too large, id 0, an id nothing waits for):
    // the server breaks the protocol, which a reconnect would not mend, so
    // the commands waiting here fail with that error and are not resent.
    stop(std::move(stop_error), true);
  }
}

void ResponseReader::on_end(const StreamEnd& end) {
  // An orderly end leaves no result, while a reset or a loss records an error. In each case stop
  // also fails the commands still waiting, so a finished stream does not leave them hanging.
  switch (end.kind) {
    case StreamEnd::Kind::Finished:
    case StreamEnd::Kind::ClosedLocally:
      stop(std::nullopt);
      return;
    case StreamEnd::Kind::Reset:
      kestrine_log(LogLevel::Debug, READER_LOG_TARGET, "Error reading chunk: {}", end.text);
      stop(QuicCommandError::of(QuicCommandError::Kind::Read));
      return;
    case StreamEnd::Kind::Lost:
      kestrine_log(LogLevel::Debug, READER_LOG_TARGET, "Error reading chunk: {}", end.text);
      stop(QuicCommandError::of(end.crypto_error ? QuicCommandError::Kind::CrytpoError : QuicCommandError::Kind::Read));
      return;
  }
}

// Ends the reader once: records why, fails the waiting commands, then wakes wait_ended. `result`
// is what this reader reports about itself; the waiting commands may be given a different error,
// chosen below.
void ResponseReader::stop(std::optional<QuicCommandError> result, bool refused_reply) {
  // Only the first caller gets past the exchange. A later end event, such as the connection
  // closing after a refused reply, cannot overwrite the result or send on the one-shot twice.
  if (ended_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  const bool crypto = result && result->kind == QuicCommandError::Kind::CrytpoError;
  // Waiting commands normally see Terminated, whatever ended the stream; a read error recorded as
  // the result is not passed on to them. Only a crypto error or a refused reply reaches them as
  // itself.
  QuicCommandError failure =
      QuicCommandError::of(crypto ? QuicCommandError::Kind::CrytpoError : QuicCommandError::Kind::Terminated);
  if (refused_reply && result) {
    failure = *result;
    kestrine_log(LogLevel::Warn, READER_LOG_TARGET, "QUIC stream {} stopped: {}", index_, result->display());
  }
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  // The result is stored and the commands are failed before the end is signalled, so a coroutine
  // woken by that signal finds both done.
  pending_->close_with(failure);
  ended_sender_.send(true);
}

std::optional<QuicCommandError> ResponseReader::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

asio::awaitable<void> ResponseReader::wait_ended() {
  if (ended()) {
    co_return;
  }
  // The local copy keeps the receiver alive while this coroutine is suspended, even if the reader
  // is destroyed in the meantime.
  auto receiver = ended_receiver_;
  co_await receiver->wait();
}

// ---------------------------------------------------------------------------
// ConnectionState and the exchange

ConnectionState::ConnectionState(std::shared_ptr<QuicConnection> connection, const vellumo::common::Clock& clock_in)
    : clock(clock_in),
      connected_at(clock_in.monotonic_now()),
      last_receive_ms(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  slot.connection = std::move(connection);
}

std::uint64_t ConnectionState::elapsed_ms() const { return ms_since(clock, connected_at); }

std::optional<std::size_t> least_loaded_stream(std::span<const std::uint64_t> loads, std::size_t count, bool all,
                                               std::span<const bool> dead) {
  // With three or more streams, ordinary commands skip streams 0 and 1 unless `all` is set. For
  // loads {0, 0, 5, 3, 3} the search starts at index 2, moves to 3 because 3 < 5, and stays there
  // because index 4 is only equal: ties go to the lower index.
  const std::size_t start = (all || count < 3) ? 0 : 2;
  std::optional<std::size_t> best;
  for (std::size_t i = start; i < count && i < loads.size(); ++i) {
    if (i < dead.size() && dead[i]) {
      continue;
    }
    if (!best || loads[i] < loads[*best]) {
      best = i;
    }
  }
  // The other cases already looked at streams 0 and 1 in the loop above, so an empty result there
  // is final.
  if (!best && !all && count >= 3) {
    // Streams 0 and 1 stay as the last resort when every later stream is dead.
    for (std::size_t i = 0; i < 2; ++i) {
      if (!(i < dead.size() && dead[i]) && (!best || loads[i] < loads[*best])) {
        best = i;
      }
    }
  }
  return best;
}

// Opens one more stream and returns its index. At the limit nothing is opened and the last index
// is returned, so callers that find the streams full still succeed.
std::expected<std::size_t, QuicCommandError> add_stream(ConnectionState& state) {
  std::lock_guard lock(state.slot_mutex);
  const std::size_t count = state.slot.streams.size();
  if (count >= MAX_COMMAND_STREAMS) {
    return count - 1;
  }
  auto opened = open_stream_locked(state);
  if (!opened) {
    if (count == 0) {
      kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "Unable to open base stream: {}", opened.error());
    }
    return std::unexpected(QuicCommandError::of(QuicCommandError::Kind::StreamOpen));
  }
  // Published under the slot's mutex after the stream is in the lists, so the count does not run
  // ahead of them.
  state.stream_count.store(static_cast<std::uint32_t>(count + 1));
  return count;
}

// Opens a stream without touching stream_count. reconnect uses it for the first stream of a new
// connection and sets the count itself once identification has succeeded.
std::expected<void, QuicCommandError> open_command_stream(ConnectionState& state) {
  std::lock_guard lock(state.slot_mutex);
  if (!open_stream_locked(state)) {
    return std::unexpected(QuicCommandError::of(QuicCommandError::Kind::StreamOpen));
  }
  return {};
}

// Sends one command and waits for its reply. A failure is returned as the error of the Reply, be
// it local, from the server or from the stream's end. The request is held by value, so the
// connection state it points to lives as long as this coroutine.
asio::awaitable<Reply> send_command(CommandRequest request) {
  auto& state = *request.connection;
  const std::uint32_t old = state.command_counter.fetch_add(1);
  const std::uint32_t count = state.stream_count.load();
  // Streams are added as commands are sent, judged by the low three bits of the running number.
  // With one stream, command 0 opens none (0 >= 1 is false), command 1 opens the second and
  // command 2 the third. With eight streams the test cannot hold, since old & 7 is at most 7. A
  // count of 0 opens nothing here.
  if (count >= 1 && (old & 7) >= count) {
    if (auto added = add_stream(state); !added) {
      co_return std::unexpected(added.error());
    }
  }
  state.last_send_ms.store(state.elapsed_ms());

  auto [sender, receiver] = make_one_shot<Reply>();
  std::shared_ptr<CommandStream> stream;
  std::shared_ptr<ResponseReader> reader;
  std::uint32_t command_id = 0;
  std::size_t index = 0;
  bool no_stream = false;
  bool refused = false;
  {
    // Choosing the stream, drawing the id, counting the load and registering the sender form one
    // step under the mutex. swap_connection therefore cannot empty the lists between the choice
    // and the use of the index.
    std::lock_guard lock(state.slot_mutex);
    const std::size_t open = state.slot.streams.size();
    if (open == 0) {
      no_stream = true;
    } else {
      std::array<std::uint64_t, MAX_COMMAND_STREAMS> loads{};
      std::array<bool, MAX_COMMAND_STREAMS> dead{};
      for (std::size_t i = 0; i < open && i < MAX_COMMAND_STREAMS; ++i) {
        loads[i] = state.stream_loads[i].load(std::memory_order_relaxed);
        dead[i] = state.slot.readers[i].reader->ended();
      }
      auto chosen = least_loaded_stream(loads, std::min(open, MAX_COMMAND_STREAMS), request.all_streams, dead);
      if (!chosen) {
        refused = true;
      } else {
        index = *chosen;
        const auto& handle = state.slot.readers[index];
        command_id = handle.next_command_id->fetch_add(1);
        // The 32-bit counter wraps: after 4294967295 comes 0, which is skipped by drawing again,
        // giving 1.
        if (command_id == 0) {
          command_id = handle.next_command_id->fetch_add(1);
        }
        state.stream_loads[index].fetch_add(1, std::memory_order_relaxed);
        reader = handle.reader;
        stream = state.slot.streams[index];
        // The reader can end after its `ended` check above, as it does not take the slot's mutex.
        // The closed set then refuses the sender, and the load is taken back by hand because no
        // guard exists yet.
        if (!reader->pending()->insert(command_id, std::move(sender))) {
          state.stream_loads[index].fetch_sub(1, std::memory_order_relaxed);
          refused = true;
        }
      }
    }
  }
  if (no_stream) {
    kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "No quic stream available when sending command");
    co_return std::unexpected(QuicCommandError::of(QuicCommandError::Kind::StreamOpen));
  }
  if (refused) {
    // Every stream's reader has ended: the connection is of no more use.
    co_return std::unexpected(QuicCommandError::of(QuicCommandError::Kind::Terminated));
  }
  // Created only after the refusing paths have returned, so the count is undone exactly once. From
  // here on each return and exception goes through the guard.
  LoadGuard guard(&state.stream_loads[index]);

  std::uint64_t size = 0;
  for (const auto& chunk : request.body) {
    size += chunk.size();
  }
  if (size > state.max_message_size) {
    // Nothing has been written, so no reply can come for this id and it is erased rather than
    // abandoned.
    reader->pending()->erase(command_id);
    kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "Client '{}' message too big - message size '{}' exceeds {}",
                 request.code, size, state.max_message_size);
    co_return std::unexpected(QuicCommandError::of(QuicCommandError::Kind::ClientMessageTooBig));
  }
  // The session id goes into the header only for v4 requests; others carry 0 there. The size
  // covers the body chunks, not the header itself.
  CommandHeader header{request.code, false, static_cast<std::uint32_t>(size), command_id,
                       request.v4 ? request.session_id : 0, request.v4};
  std::array<std::uint8_t, LONG_HEADER_SIZE> header_bytes{};
  const std::size_t header_length = encode_command_header_into(header, header_bytes);
  std::vector<SendBytes> chunks;
  chunks.reserve(request.body.size() + 1);
  // The header travels as a chunk of its own ahead of the body, which lets the body chunks be
  // moved along without joining them into one buffer.
  chunks.push_back(bytes_of(std::span<const std::uint8_t>(header_bytes.data(), header_length)));
  for (auto& chunk : request.body) {
    chunks.push_back(std::move(chunk));
  }
  // `stream` holds the connection it was opened on. If a reconnect replaces the slot while this
  // command is under way, the write still goes to the old connection, where stream_id is valid.
  auto connection = stream->connection;
  const std::int64_t stream_id = stream->stream_id;
  auto write_awaitable = connection->write(stream_id, std::move(chunks));
  auto written = co_await std::move(write_awaitable);
  if (!written) {
    reader->pending()->erase(command_id);
    // A lost connection is reported as Terminated, the kind that the reader also gives to commands
    // caught by a lost stream. retried_identify_error accepts it for another attempt, but not
    // WriteChunks.
    if (written.error().connection_lost) {
      co_return std::unexpected(QuicCommandError::of(QuicCommandError::Kind::Terminated));
    }
    kestrine_log(LogLevel::Warn, CLIENT_LOG_TARGET, "{}: {}", QuicCommandError::of(QuicCommandError::Kind::WriteChunks).display(),
                 written.error().text);
    co_return std::unexpected(QuicCommandError::of(QuicCommandError::Kind::WriteChunks));
  }
  // A server that takes the command and never answers (while it answers
  // keep-alives) holds it no longer than the reply deadline.
  const std::chrono::milliseconds limit = grpc::storage_reply_deadline();
  auto reply = co_await receiver.wait_for(state.clock, limit);
  if (!reply && reply.error() == vellumo::common::async::AsyncError::timed_out) {
    // The command was sent, so its reply may still arrive. Abandoning the id lets the reader drop
    // that reply; with a plain erase it would be an unknown id and would stop the stream for the
    // other commands.
    reader->pending()->abandon(command_id);
    kestrine_log(LogLevel::Warn, CLIENT_LOG_TARGET, "No reply to command {} (id {}) within {} ms", request.code,
                 command_id, limit.count());
    co_return std::unexpected(QuicCommandError::of(QuicCommandError::Kind::NoReply));
  }
  if (!reply) {
    kestrine_log(LogLevel::Warn, CLIENT_LOG_TARGET, "{}: {}", QuicCommandError::of(QuicCommandError::Kind::Read).display(),
                 vellumo::common::async::to_text(reply.error()));
    co_return std::unexpected(QuicCommandError::of(QuicCommandError::Kind::Read));
  }
  // Waiting succeeded, but the reply can still hold an error: one sent by the server, or the one
  // close_with gave to the commands of an ended stream.
  co_return std::move(*reply);
}

// Keeps a missing reply distinguishable from the other command errors, which all become internal
// ones. `site` is passed on so that the error names the caller's place.
TransportError command_failure(std::string text, const QuicCommandError& error, std::source_location site) {
  if (error.kind == QuicCommandError::Kind::NoReply) return error_set::transport_error_no_reply(std::move(text), site);
  return error_set::transport_error_internal(std::move(text), site);
}

// The user agent is taken by reference and copied when the coroutine first runs, so the string
// must stay alive until the result is awaited.
asio::awaitable<Reply> send_client_identify(const std::string& user_agent, std::shared_ptr<ConnectionState> state) {
  CommandRequest request;
  request.body.push_back(std::make_shared<const ByteVector>(user_agent.begin(), user_agent.end()));
  request.connection = std::move(state);
  request.session_id = 0;
  request.code = static_cast<std::uint8_t>(CommandCode::ClientIdentify);
  request.v4 = true;
  auto send_command_awaitable = send_command(std::move(request));
  co_return co_await std::move(send_command_awaitable);
}

asio::awaitable<std::expected<void, TransportError>> identify_client(const std::string& user_agent,
                                                                     std::shared_ptr<ConnectionState> state) {
  auto send_client_identify_awaitable = send_client_identify(user_agent, std::move(state));
  auto reply = co_await std::move(send_client_identify_awaitable);
  if (!reply) {
    co_return std::unexpected(
        command_failure(fmt::format("sending ClientIdentify: {}", reply.error().display()), reply.error()));
  }
  // The reply's body is not looked at: any reply without an error counts as accepted.
  co_return std::expected<void, TransportError>{};
}

// ---------------------------------------------------------------------------
// Connecting

std::vector<udp::endpoint> interleave_address_families(const std::vector<udp::endpoint>& addresses) {
  if (addresses.empty()) {
    return {};
  }
  // The family of the first address leads, and each family keeps its own order. From [A6, B6, A4,
  // B4, C4] comes [A6, A4, B6, B4, C4]; once one family runs out, the rest of the other follows.
  const bool first_v6 = addresses.front().address().is_v6();
  std::vector<udp::endpoint> same;
  std::vector<udp::endpoint> other;
  for (const auto& address : addresses) {
    (address.address().is_v6() == first_v6 ? same : other).push_back(address);
  }
  std::vector<udp::endpoint> out;
  out.reserve(addresses.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < same.size() || j < other.size()) {
    if (i < same.size()) {
      out.push_back(same[i++]);
    }
    if (j < other.size()) {
      out.push_back(other[j++]);
    }
  }
  return out;
}

namespace {

// The end of one attempt; a null connection means that it failed.
struct AttemptOutcome {
  std::shared_ptr<QuicConnection> connection;
};

// What the attempts of one race share: whether the race is over, and the
// connections still in their handshake (closed when another attempt wins).
struct RaceState {
  std::mutex mutex;
  bool over = false;
  std::vector<std::shared_ptr<QuicConnection>> live;
};

// Makes one attempt and returns its connection, or null on any failure. It is spawned apart from
// the race and may outlive it, so its arguments are held by value or shared ownership; the clock
// is a plain pointer and must outlive the attempt.
asio::awaitable<std::shared_ptr<QuicConnection>> attempt_connection(
    std::shared_ptr<RaceState> race, std::string host_text, udp::endpoint target, std::string server_name,
    std::shared_ptr<const TlsClientConfig> tls, QuicTransportValues values, const vellumo::common::Clock* clock) {
  const std::string target_text = fmt::format("{}", target.address().is_v6()
                                                        ? fmt::format("[{}]:{}", target.address().to_string(), target.port())
                                                        : fmt::format("{}:{}", target.address().to_string(), target.port()));
  kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "QUIC connecting to {} at {}", host_text, target_text);
  auto executor = base::net_runtime_handle().executor();
  auto started = QuicConnection::start(executor, target, server_name, std::move(tls), values);
  if (!started) {
    kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "QUIC failed binding socket to {} for {}: {}",
                 target.address().is_v6() ? "[::]:0" : "0.0.0.0:0", target_text, started.error());
    co_return nullptr;
  }
  std::shared_ptr<QuicConnection> connection = std::move(*started);
  {
    // Checking `over` and joining `live` under one lock leaves no gap: a connection is either in
    // the list when the race ends and gets closed there, or it sees the end here and closes
    // itself.
    std::lock_guard lock(race->mutex);
    if (race->over) {
      connection->close(0, "");
      co_return nullptr;
    }
    race->live.push_back(connection);
  }
  auto handshake = connection->wait_handshake();
  auto outcome = co_await vellumo::common::async::with_timeout(*clock, HANDSHAKE_LIMIT, std::move(handshake));
  if (!outcome) {
    kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "QUIC handshake timeout to {}", target_text);
    connection->close(0, "");
    co_return nullptr;
  }
  if (!*outcome) {
    kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "Failed QUIC connecting to {}: {}", target_text,
                 outcome->error());
    connection->close(0, "");
    co_return nullptr;
  }
  kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "Success QUIC connecting to {}", target_text);
  // The connection stays in `live` after its handshake. If two attempts succeed, the race closes
  // the one that it did not choose.
  co_return connection;
}

}  // namespace

asio::awaitable<std::shared_ptr<QuicConnection>> race_connection_attempts(std::vector<udp::endpoint> addresses,
                                                                          std::string host_text,
                                                                          std::string server_name,
                                                                          std::shared_ptr<const TlsClientConfig> tls,
                                                                          QuicTransportValues values,
                                                                          const vellumo::common::Clock& clock) {
  if (addresses.empty()) {
    co_return nullptr;
  }
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<RaceState>();
  // Room for one result from each address, so try_send does not fail for lack of space even when
  // nobody reads any more.
  auto results = std::make_shared<vellumo::common::async::Channel<AttemptOutcome>>(addresses.size() + 1);
  std::size_t next = 0;
  std::size_t running = 0;
  const auto start_next = [&] {
    auto attempt = attempt_connection(race, host_text, addresses[next], server_name, tls, values, &clock);
    ++next;
    ++running;
    // The handler runs however the attempt ends. One that throws delivers a null connection and
    // counts as failed, so `running` is still brought down.
    asio::co_spawn(executor, std::move(attempt),
                   [results](std::exception_ptr, std::shared_ptr<QuicConnection> connection) {
                     (void)results->try_send(AttemptOutcome{std::move(connection)});
                   });
  };
  std::shared_ptr<QuicConnection> winner;
  start_next();
  auto deadline = clock.monotonic_now() + ATTEMPT_STAGGER;
  // First phase, while untried addresses remain: a new attempt starts when the stagger time has
  // passed or when nothing is running any more. A failure with others still running starts nothing
  // by itself; the loop waits out what is left of the stagger.
  while (!winner && next < addresses.size()) {
    std::expected<AttemptOutcome, vellumo::common::async::AsyncError> got =
        std::unexpected(vellumo::common::async::AsyncError::timed_out);
    if (running < MAX_ATTEMPTS_IN_FLIGHT) {
      const auto now = clock.monotonic_now();
      const auto limit = deadline > now ? deadline - now : std::chrono::nanoseconds(0);
      // A deadline already passed, for example while the number of attempts was at its limit,
      // becomes a wait of zero, so the next attempt starts at once unless a result is ready.
      got = co_await results->receive_for(clock, limit);
    } else {
      // At the limit there is no deadline: only a finished attempt makes room, and each attempt
      // ends by its handshake limit at the latest.
      got = co_await results->receive();
    }
    if (!got) {
      start_next();
      deadline = clock.monotonic_now() + ATTEMPT_STAGGER;
      continue;
    }
    --running;
    if (got->connection) {
      winner = std::move(got->connection);
    } else if (running == 0) {
      start_next();
      deadline = clock.monotonic_now() + ATTEMPT_STAGGER;
    }
  }
  // Second phase, with all addresses tried: wait for the running attempts until one succeeds or
  // all have failed. A failed attempt assigns null, which keeps the loop going.
  while (!winner && running > 0) {
    auto got = co_await results->receive();
    if (!got) {
      break;
    }
    --running;
    winner = std::move(got->connection);
  }
  std::vector<std::shared_ptr<QuicConnection>> losers;
  {
    // The list is taken out under the lock and closed after it, so attempts that are just
    // finishing do not wait for the closing.
    std::lock_guard lock(race->mutex);
    race->over = true;
    losers.swap(race->live);
  }
  for (auto& loser : losers) {
    if (loser != winner) {
      loser->close(0, "");
    }
  }
  results->close();
  co_return winner;
}

asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, TransportError>> establish_connection(
    const std::string& remote_url, std::string_view protocol, const QuicTransportOptions& options,
    std::uint16_t default_port, const TlsFiles& tls_files, const vellumo::common::Clock& clock) {
  auto url = base::parse_url(remote_url);
  if (!url) {
    co_return std::unexpected(TransportError(
        error_set::traced_error_with_context(url.error().to_string(),
                                             fmt::format("remote {} is invalid", grpc::redacted_remote(remote_url)))));
  }
  const std::string host_text(url->host());
  // A URL writes an IPv6 host in brackets, but the resolver and the TLS server name take it
  // without them. `host_text` keeps the URL's form for the log.
  const std::string server_name = strip_ipv6_brackets(host_text);
  const std::uint16_t port = url->port().value_or(default_port);

  // The system's resolver runs on Asio's resolver thread, not on the caller's.
  auto executor = co_await asio::this_coro::executor;
  udp::resolver resolver(executor);
  const std::string service = std::to_string(port);
  auto [ec, resolved] =
      co_await resolver.async_resolve(server_name, service, as_tuple_awaitable);
  if (ec) {
    co_return std::unexpected(TransportError(error_set::traced_error_with_context(
        ec.message(), fmt::format("failed to resolve {}", server_name))));
  }
  std::vector<udp::endpoint> addresses;
  for (const auto& entry : resolved) {
    if (addresses.size() >= MAX_RESOLVED_ADDRESSES) {
      break;
    }
    addresses.push_back(entry.endpoint());
  }
  // Runs after the cap above, so only the addresses kept are mixed. The resolver's first address
  // stays first.
  addresses = interleave_address_families(addresses);

  auto tls = build_quic_tls_config(protocol, tls_files);
  if (!tls) {
    co_return std::unexpected(std::move(tls.error()));
  }
  auto values = quic_transport_values(options);
  if (!values) {
    co_return std::unexpected(std::move(values.error()));
  }
  kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "QUIC transport config: {}", debug_text(*values));

  auto race_connection_attempts_awaitable = race_connection_attempts(std::move(addresses), host_text, server_name,
                                                                     std::move(*tls), *values, clock);
  auto winner = co_await std::move(race_connection_attempts_awaitable);
  // Null covers both cases: all attempts failed, or there was no address to try.
  if (!winner) {
    kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "QUIC connect failed {}", grpc::redacted_remote(remote_url));
    co_return std::unexpected(TransportError::make(error_set::Disconnected{}));
  }
  co_return winner;
}

// ---------------------------------------------------------------------------
// Reconnection

namespace {

// Errors that speak of the connection or the server's load rather than a refusal of this client.
// For these reconnect tries again; any other error ends it as a failed authorization.
bool retried_identify_error(const QuicCommandError& error) {
  return error.kind == QuicCommandError::Kind::StreamOpen || error.kind == QuicCommandError::Kind::Terminated ||
         error.kind == QuicCommandError::Kind::SlowDown;
}

// Ends the slot's current connection and its readers, then puts `replacement`
// in its place with empty stream lists.
asio::awaitable<void> swap_connection(ConnectionState& state, std::shared_ptr<QuicConnection> replacement) {
  std::shared_ptr<QuicConnection> old;
  std::vector<ReaderHandle> readers;
  {
    // Copies are taken under the lock and the lock is dropped before waiting. The readers' end is
    // awaited below, and a mutex held over that suspension could block other users of the slot.
    std::lock_guard lock(state.slot_mutex);
    old = state.slot.connection;
    readers = state.slot.readers;
  }
  // Closing ends every reader of the old connection, so the wait below cannot
  // last: also the connection a retried identification left behind is closed.
  if (old) {
    old->close(0, "replaced");
  }
  for (auto& handle : readers) {
    co_await handle.reader->wait_ended();
  }
  // The lists are cleared together with the change of connection, so no index can pair an old
  // stream or reader with the new connection.
  std::lock_guard lock(state.slot_mutex);
  state.slot.readers.clear();
  state.slot.streams.clear();
  state.slot.connection = std::move(replacement);
}

}  // namespace

// Replaces a lost connection, trying until it succeeds or the policy runs out. `gen_at_send` is
// the generation that the caller's command was sent under. Failing for good sets the generation to
// 0, after which every later call fails at once.
asio::awaitable<std::expected<void, ReconnectError>> reconnect(std::shared_ptr<ConnectionState> state,
                                                               std::shared_ptr<const ConnectParameters> params,
                                                               std::string remote_url, QuicTransportOptions options,
                                                               std::uint32_t gen_at_send) {
  // Every line names the remote without its user information.
  const std::string shown = grpc::redacted_remote(remote_url);
  // One reconnect runs at a time. Callers that lost the same connection queue here and find out
  // from the generation whether the work is already done.
  auto permit = co_await state->reconnect_lock.acquire();
  if (!permit) {
    co_return std::unexpected(ReconnectError::Failed);
  }
  const std::uint32_t g = state->generation.load();
  if (g == 0) {
    co_return std::unexpected(ReconnectError::Failed);
  }
  // Another caller has already reconnected. If two commands fail under generation 4, the first
  // raises it to 5; the second then sees 4 < 5 and returns success without touching the new
  // connection.
  if (gen_at_send < g) {
    co_return std::expected<void, ReconnectError>{};
  }
  {
    std::shared_ptr<QuicConnection> lost;
    {
      std::lock_guard lock(state->slot_mutex);
      lost = state->slot.connection;
    }
    // The age is read once and used for all three times. The std::min calls guard against a stamp
    // newer than this reading, which would wrap below zero: age 5000 with a last send at 4200
    // shows 0.80s, and one at 5003 shows 0.00s.
    const std::uint64_t age = state->elapsed_ms();
    if (lost) {
      kestrine_log(LogLevel::Warn, CLIENT_LOG_TARGET,
                   "QUIC lost connection {} to {} after {:.2f}s: {} (last send: {:.2f}s, last recv: {:.2f}s)",
                   lost->id(), shown, static_cast<double>(age) / 1000.0, lost->close_reason(),
                   static_cast<double>(age - std::min(age, state->last_send_ms.load())) / 1000.0,
                   static_cast<double>(age - std::min(age, state->last_receive_ms->load())) / 1000.0);
      kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "QUIC connection {} stats: {}", lost->id(), lost->stats_text());
      lost->close(0, "lost connection");
    }
  }
  // With a limit of 2, reconnecting is allowed under generations 1 and 2 and refused under 3. No
  // limit set means no such check.
  if (state->reconnect_limit && g > *state->reconnect_limit) {
    kestrine_log(LogLevel::Info, CLIENT_LOG_TARGET, "Total reconnects to {} exhausted - not reconnecting", shown);
    state->generation.store(0);
    co_return std::unexpected(ReconnectError::Failed);
  }
  const auto& clock = state->clock;
  // One policy serves the whole call, so failed connects and retried identifications draw on the
  // same budget of attempts and share the growing delay.
  base::RetryPolicy policy{RECONNECT_DELAY_MS, RECONNECT_MAX_DELAY_MS, 0, RECONNECT_MAX_ATTEMPTS, RECONNECT_JITTER};
  std::uint64_t attempt = 1;
  for (;;) {
    kestrine_log(LogLevel::Info, CLIENT_LOG_TARGET, "Reconnecting to {} attempt {} / {}", shown, attempt,
                 RECONNECT_MAX_ATTEMPTS);
    const auto started = clock.monotonic_now();
    const TlsFiles files = params->tls_files();
    auto established = co_await establish_connection(remote_url, STORAGE_PROTOCOL, options, DEFAULT_QUIC_PORT, files, clock);
    if (!established) {
      kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "Reconnect attempt failed: {}", established.error().display());
      const bool again = co_await base::retry_wait(policy, clock);
      if (!again) {
        break;
      }
      ++attempt;
      continue;
    }
    kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "QUIC reconnected to {} in {}ms", shown,
                 ms_since(clock, started));
    std::shared_ptr<QuicConnection> fresh = std::move(*established);
    // The swap has to come before identification, because send_command reaches the server through
    // the slot. A connection left there by an earlier round is closed by this same call.
    auto swap_connection_awaitable = swap_connection(*state, fresh);
    co_await std::move(swap_connection_awaitable);
    std::optional<QuicCommandError> failure;
    if (auto opened = open_command_stream(*state); !opened) {
      failure = opened.error();
    } else {
      auto send_client_identify_awaitable = send_client_identify(params->user_agent, state);
      auto identified = co_await std::move(send_client_identify_awaitable);
      if (!identified) {
        failure = identified.error();
      }
    }
    // Only an identified connection counts as a reconnect. The stream count is reset to the one
    // stream opened above before the generation rises, so whoever sees the new generation also
    // finds the new count.
    if (!failure) {
      state->stream_count.store(1);
      const std::uint32_t now_gen = state->generation.fetch_add(1) + 1;
      kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "QUIC reconnection {} to {} complete in {}ms ({} -> {})",
                   fresh->id(), shown, ms_since(clock, started), gen_at_send, now_gen);
      kestrine_log(LogLevel::Info, CLIENT_LOG_TARGET, "Reconnected to {}", shown);
      co_return std::expected<void, ReconnectError>{};
    }
    if (retried_identify_error(*failure)) {
      kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "Reconnect authorization failed, retry");
      const bool again = co_await base::retry_wait(policy, clock);
      if (!again) {
        break;
      }
      ++attempt;
      continue;
    }
    // The server refused the client, and trying again would not change that. The generation goes
    // to 0, so callers queued on the lock fail as well and do not repeat the attempt.
    fresh->close(0, "failed authorization");
    state->generation.store(0);
    kestrine_log(LogLevel::Error, CLIENT_LOG_TARGET, "Failed to reconnect, authorization failed: {}",
                 failure->display());
    co_return std::unexpected(ReconnectError::AuthorizationFailed);
  }
  kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "Reconnect attempts exhausted, giving up");
  // Reached only when the policy allows no further attempt. The slot may hold the lost connection
  // or one whose identification failed; either way it is closed here.
  std::shared_ptr<QuicConnection> current;
  {
    std::lock_guard lock(state->slot_mutex);
    current = state->slot.connection;
  }
  if (current) {
    current->close(0, "failed connect");
  }
  state->generation.store(0);
  co_return std::unexpected(ReconnectError::Failed);
}

}  // namespace kestrine::transport::quic
