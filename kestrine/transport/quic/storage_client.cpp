/*
 * Runs storage commands over a QUIC connection and turns their replies into typed results.
 * connect_quic_storage dials the remote, opens the first command stream, identifies the client and
 * only then hands out the client object. The command methods pack their arguments as raw bytes in
 * a fixed order, with integers in little-endian form, and send them through execute_command, which
 * takes a permit, reads the connection generation and decides whether a failure is returned,
 * retried or met with a reconnect. session_start yields the session id that the other commands
 * carry. The connection, its streams and its generation live in a ConnectionState shared with the
 * sending and reconnecting code, and the stream lists are touched under its slot mutex.
 */
#include "kestrine/transport/quic/storage_client.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/base/url.h"
#include "kestrine/transport/grpc/settings.h"

namespace kestrine::transport::quic {

namespace asio = boost::asio;
using base::kestrine_log;
using base::LogLevel;

namespace {

// The default argument is evaluated where the call is written, so the error carries the location
// of the failing check and not of this helper.
TransportError internal(std::string message, std::source_location site = std::source_location::current()) {
  return error_set::transport_error_internal(std::move(message), site);
}

// Taking the vector by value lets callers move it in, so the encoded bytes are not copied. The
// shared owner keeps them alive for as long as a SendBytes refers to them, across suspensions and
// retries.
SharedBytes share(ByteVector bytes) { return std::make_shared<const ByteVector>(std::move(bytes)); }

// Copies the array to the heap, since the chunk sent must not point into a parameter or a local
// object.
template <std::size_t N>
SharedBytes share_array(const std::array<std::uint8_t, N>& bytes) {
  return std::make_shared<const ByteVector>(bytes.begin(), bytes.end());
}

void append(ByteVector& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Shifting the value makes the result independent of the host's byte order: 0x01020304 is written
// as 04 03 02 01.
void append_u32(ByteVector& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void append_u64(ByteVector& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Inverse of append_u32. The caller must have checked that four bytes are readable. Each byte is
// widened to unsigned before its shift, because a top byte of 0x80 or more shifted as an int would
// reach the sign bit.
std::uint32_t read_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// The low half comes first, which matches append_u64; eight bytes must be readable.
std::uint64_t read_u64(const std::uint8_t* in) {
  return static_cast<std::uint64_t>(read_u32(in)) | static_cast<std::uint64_t>(read_u32(in + 4)) << 32;
}

// Hash first, then context, 48 bytes in all. query writes the same layout inline for its batch, so
// the two have to change together.
ByteVector address_bytes(const base::Address& address) {
  ByteVector out;
  out.reserve(48);
  append(out, address.hash.bytes);
  append(out, address.context.bytes);
  return out;
}

// Sixteen bytes: flags at offset 0, size_payload at 4, size_content at 8. parse_fragment reads the
// same offsets, so a change of field order or width belongs in both.
ByteVector fragment_bytes(const base::Fragment& fragment) {
  ByteVector out;
  out.reserve(16);
  append_u32(out, fragment.flags);
  append_u32(out, fragment.size_payload);
  append_u64(out, fragment.size_content);
  return out;
}

// Does no length check of its own; get_metadata makes sure of exactly 16 bytes before calling it.
base::Fragment parse_fragment(const std::uint8_t* in) {
  return base::Fragment{read_u32(in), read_u32(in + 4), read_u64(in + 8)};
}

// Gives the kinds that callers may want to tell apart their own error types. The rest become a
// general failure that names the command and keeps the original error with it.
TransportError command_error(CommandCode code, const QuicCommandError& error) {
  switch (error.kind) {
    case QuicCommandError::Kind::SlowDown: return TransportError::make(error_set::SlowDown{});
    case QuicCommandError::Kind::NotAuthorized: return TransportError::make(error_set::NotAuthorized{});
    case QuicCommandError::Kind::NotFound: return TransportError::make(error_set::NotFound{});
    case QuicCommandError::Kind::Oversized:
      return TransportError::make(
          error_set::Oversized{fmt::format("{}: server rejected oversized fragment", command_name(code))});
    default:
      return command_failure(fmt::format("{}: Failed sending command: {}", command_name(code), error.display()), error);
  }
}

}  // namespace

QuicStorageClient::QuicStorageClient(std::string remote_url, QuicStorageOptions options,
                                     std::shared_ptr<ConnectionState> state,
                                     std::shared_ptr<const ConnectParameters> params)
    : remote_url_(std::move(remote_url)),
      options_(std::move(options)),
      state_(std::move(state)),
      params_(std::move(params)) {}

// Repeats the whole command until it gets a reply or an error that is final; the loop sets no
// limit on the number of passes. Connection loss leads to a reconnect, while other failures are
// judged by kind and by whether the generation has moved on since the send.
StorageResult<SharedBytes> QuicStorageClient::execute_command(CommandCode code, std::uint32_t session_id,
                                                              std::vector<SendBytes> body, bool all_streams) {
  for (;;) {
    auto permit = co_await command_permits_.acquire();
    if (!permit) {
      co_return std::unexpected(internal("permit acquire"));
    }
    // Read before the send, so that a reconnect by another command during the wait shows up
    // afterwards as a higher number. Generation 0 means there is no usable connection, and nothing
    // is sent.
    const std::uint32_t gen_at_send = state_->generation.load();
    if (gen_at_send == 0) {
      co_return std::unexpected(TransportError::make(error_set::Disconnected{}));
    }
    CommandRequest request;
    // Copied and not moved, because a later pass needs the chunks again. Copying a SendBytes
    // duplicates a pointer, a size and a shared owner, not the payload.
    request.body = body;
    request.connection = state_;
    request.session_id = session_id;
    request.code = static_cast<std::uint8_t>(code);
    request.v4 = true;
    request.all_streams = all_streams;
    auto send_command_awaitable = send_command(std::move(request));
    auto reply = co_await std::move(send_command_awaitable);
    if (reply) {
      co_return std::move(*reply);
    }
    const QuicCommandError error = reply.error();
    // A command waiting on a reconnect would otherwise occupy a permit that others could use; the
    // next pass acquires its own.
    permit->release();  // before any wait
    switch (error.kind) {
      case QuicCommandError::Kind::StreamOpen:
      case QuicCommandError::Kind::Terminated: {
        std::string url = remote_url_;
        // Passes the generation this command was sent on, not the current one, since that is the
        // connection that was seen to fail.
        auto reconnect_awaitable = reconnect(state_, params_, std::move(url), transport_options_, gen_at_send);
        auto reconnected = co_await std::move(reconnect_awaitable);
        if (reconnected) {
          continue;
        }
        // Reached only when the reconnect itself failed. The callback is optional and runs before
        // the caller sees Disconnected.
        if (options_.mark_owner_closed) {
          options_.mark_owner_closed();
        }
        co_return std::unexpected(TransportError::make(error_set::Disconnected{}));
      }
      // These kinds concern the command itself and not the connection, so they are returned at
      // once, even if the generation has changed in the meantime.
      case QuicCommandError::Kind::ClientMessageTooBig:
      case QuicCommandError::Kind::SlowDown:
      case QuicCommandError::Kind::NotAuthorized:
      case QuicCommandError::Kind::NotFound:
        co_return std::unexpected(command_error(code, error));
      // Reported as a disconnect without trying to reconnect and without calling
      // mark_owner_closed.
      case QuicCommandError::Kind::CrytpoError:
        co_return std::unexpected(TransportError::make(error_set::Disconnected{}));
      default: {
        // Separates a failure of a replaced connection from one of the current connection. A
        // command sent at generation 3 that finds 4 here is sent again; if it still finds 3, its
        // error is returned. Oversized also takes this path.
        const std::uint32_t g = state_->generation.load();
        if (g == 0) {
          co_return std::unexpected(TransportError::make(error_set::Disconnected{}));
        }
        if (gen_at_send < g) {
          continue;
        }
        co_return std::unexpected(command_error(code, error));
      }
    }
  }
}

// Authorizes a partition and returns the new session's id. The command goes out with session id 0,
// as no session exists yet.
StorageResult<std::uint32_t> QuicStorageClient::session_start(Partition partition, std::string correlation_id) {
  // Sizes first: nothing is sent, no token is asked for, when they cannot be encoded.
  if (correlation_id.size() > MAX_CORRELATION_ID_SIZE) {
    // Called with an empty token just to obtain the encoder's own error. This relies on
    // session_start_body refusing the same lengths as the check above, because error() may be read
    // only when there is no value.
    auto refused = session_start_body(partition, correlation_id, {});
    co_return std::unexpected(std::move(refused.error()));
  }
  std::string token;
  // The token stays empty unless both an auth remote and a token callback are configured; the body
  // is then encoded with that empty token.
  if (!options_.auth_remote.empty() && options_.session_token) {
    SessionTokenRequest token_request{partition, options_.auth_remote, params_->host, options_.supplied_identity};
    token = co_await options_.session_token(std::move(token_request));
  }
  auto body = session_start_body(partition, correlation_id, token);
  if (!body) {
    co_return std::unexpected(std::move(body.error()));
  }
  std::vector<SendBytes> chunks{share(std::move(*body))};
  auto execute_command_awaitable = execute_command(CommandCode::Authorize, 0, std::move(chunks));
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // Must come before read_u32, which reads four bytes without looking at the length.
  if ((*reply)->size() != 4) {
    co_return std::unexpected(
        internal(fmt::format("session_start: expected 4-byte response, got {} bytes", (*reply)->size())));
  }
  co_return read_u32((*reply)->data());
}

// Best effort: it calls send_command directly, so there is no permit, retry or reconnect, and the
// outcome is discarded. A session is not worth a new connection just to be ended.
asio::awaitable<void> QuicStorageClient::session_end(std::uint32_t session_id) {
  bool any_reader = false;
  {
    // The inner scope releases the mutex before the co_await below. A std::mutex has to be
    // unlocked by the thread that locked it, and a coroutine may resume on another one.
    std::lock_guard lock(state_->slot_mutex);
    any_reader = !state_->slot.readers.empty();
  }
  if (!any_reader) {
    co_return;
  }
  CommandRequest request;
  // Ending shares the Authorize code with session_start; what differs is this one-byte body and
  // the session id of the session being ended.
  request.body.push_back(share(ByteVector{0x01}));
  request.connection = state_;
  request.session_id = session_id;
  request.code = static_cast<std::uint8_t>(CommandCode::Authorize);
  request.v4 = true;
  auto send_command_awaitable = send_command(std::move(request));
  (void)co_await std::move(send_command_awaitable);
}

// Common path of get and get_any_stream, which differ only in the all_streams flag that ends up in
// the CommandRequest.
StorageResult<FetchedFragment> QuicStorageClient::fetch(std::uint32_t session_id, base::Address address,
                                                        bool all_streams) {
  std::vector<SendBytes> chunks{share(address_bytes(address))};
  auto execute_command_awaitable = execute_command(CommandCode::Get, session_id, std::move(chunks), all_streams);
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return decode_get_reply(*reply);
}

StorageResult<FetchedFragment> QuicStorageClient::get(std::uint32_t session_id, base::Address address) {
  co_return co_await fetch(session_id, address, false);
}

StorageResult<FetchedFragment> QuicStorageClient::get_any_stream(std::uint32_t session_id, base::Address address) {
  co_return co_await fetch(session_id, address, true);
}

StorageResult<base::Fragment> QuicStorageClient::get_metadata(std::uint32_t session_id, base::Address address) {
  std::vector<SendBytes> chunks{share(address_bytes(address))};
  auto execute_command_awaitable = execute_command(CommandCode::GetMetadata, session_id, std::move(chunks));
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // An exact match is required, so a longer reply is refused as well as a short one;
  // parse_fragment then reads precisely these 16 bytes.
  if ((*reply)->size() != 16) {
    co_return std::unexpected(
        internal(fmt::format("get_metadata: expected {} bytes for Fragment, got {}", 16, (*reply)->size())));
  }
  co_return parse_fragment((*reply)->data());
}

// The address and fragment form a 64-byte prefix, and the payload follows as a chunk of its own so
// that it is sent from its owner's buffer without being joined to them. The reply's bytes are not
// looked at: the absence of an error is the success.
StorageResult<void> QuicStorageClient::put(std::uint32_t session_id, base::Address address, base::Fragment fragment,
                                           SendBytes payload) {
  std::vector<SendBytes> chunks{share(address_bytes(address)), share(fragment_bytes(fragment))};
  // An empty payload adds no chunk, and the body then ends after the fragment.
  if (!payload.empty()) {
    chunks.push_back(std::move(payload));
  }
  auto execute_command_awaitable = execute_command(CommandCode::Put, session_id, std::move(chunks));
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return std::expected<void, TransportError>{};
}

// Sends a batch of addresses and returns the reply's bytes unchanged, one per address. Three
// addresses make a 144-byte body and need a reply of exactly 3 bytes. An empty batch is still sent
// and expects an empty reply.
StorageResult<std::vector<std::uint8_t>> QuicStorageClient::query(std::uint32_t session_id,
                                                                  std::vector<base::Address> addresses) {
  const std::size_t count = addresses.size();
  // Checked before the body is allocated or a permit is taken, so an excessive batch costs no
  // traffic.
  if (count > QUERY_BATCH_LIMIT) {
    co_return std::unexpected(internal(fmt::format("query: Invalid address batch count: {}", count)));
  }
  ByteVector body;
  body.reserve(count * 48);
  for (const auto& address : addresses) {
    append(body, address.hash.bytes);
    append(body, address.context.bytes);
  }
  std::vector<SendBytes> chunks{share(std::move(body))};
  auto execute_command_awaitable = execute_command(CommandCode::Query, session_id, std::move(chunks));
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  if ((*reply)->size() != count) {
    co_return std::unexpected(internal(fmt::format(
        "query: Server returned query payload of wrong size, expected {} got {}", count, (*reply)->size())));
  }
  co_return std::vector<std::uint8_t>((*reply)->begin(), (*reply)->end());
}

// Sends the 48 address bytes followed by the heal byte, 49 in all, and expects two bytes back.
StorageResult<VerifyOutcome> QuicStorageClient::verify(std::uint32_t session_id, base::Address address,
                                                       std::uint8_t heal) {
  ByteVector body = address_bytes(address);
  body.push_back(heal);
  std::vector<SendBytes> chunks{share(std::move(body))};
  auto execute_command_awaitable = execute_command(CommandCode::Verify, session_id, std::move(chunks));
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  if ((*reply)->size() != 2) {
    co_return std::unexpected(internal(fmt::format("verify: Invalid server payload for address {}, got {} bytes",
                                                   base::fmt_address(address), (*reply)->size())));
  }
  const std::uint8_t healed_byte = (**reply)[1];
  // Any nonzero first byte counts as true. The second keeps 0 and 1 and folds all higher values
  // into 2, so a 7 from the server becomes 2 and callers have three cases to handle.
  co_return VerifyOutcome{(**reply)[0] != 0, static_cast<std::uint8_t>(healed_byte <= 1 ? healed_byte : 2)};
}

// The four fields are laid end to end without separators, 80 bytes in total, so their order is the
// whole format. Only a context is sent for the target, with no second hash.
StorageResult<void> QuicStorageClient::copy(std::uint32_t session_id, Partition source_partition,
                                            base::Address source, base::AddressContext target_context) {
  ByteVector body;
  body.reserve(80);
  append(body, source_partition);
  append(body, source.hash.bytes);
  append(body, source.context.bytes);
  append(body, target_context.bytes);
  std::vector<SendBytes> chunks{share(std::move(body))};
  auto execute_command_awaitable = execute_command(CommandCode::Copy, session_id, std::move(chunks));
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return std::expected<void, TransportError>{};
}

// Body of 52 bytes: the hash and context in the layout of address_bytes, then the value as four
// little-endian bytes.
StorageResult<ResolvedFragment> QuicStorageClient::get_resolved(std::uint32_t session_id, base::Hash hash,
                                                                base::AddressContext context, std::uint32_t value) {
  ByteVector body;
  body.reserve(52);
  append(body, hash.bytes);
  append(body, context.bytes);
  append_u32(body, value);
  std::vector<SendBytes> chunks{share(std::move(body))};
  auto execute_command_awaitable = execute_command(CommandCode::GetResolved, session_id, std::move(chunks));
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return decode_get_resolved_reply(*reply);
}

// Same body as put with the resolved hash placed in front. The payload is again a separate chunk,
// left out when empty.
StorageResult<void> QuicStorageClient::put_resolved(std::uint32_t session_id, base::Hash resolved,
                                                    base::Address address, base::Fragment fragment,
                                                    SendBytes payload) {
  std::vector<SendBytes> chunks{share_array(resolved.bytes), share(address_bytes(address)),
                                share(fragment_bytes(fragment))};
  if (!payload.empty()) {
    chunks.push_back(std::move(payload));
  }
  auto execute_command_awaitable = execute_command(CommandCode::PutResolved, session_id, std::move(chunks));
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return std::expected<void, TransportError>{};
}

// The key is followed by a single byte for its type; the reply has to be the bare 32-byte value.
StorageResult<Key32> QuicStorageClient::mutable_load(std::uint32_t session_id, Key32 key, std::uint32_t key_type) {
  std::vector<SendBytes> chunks{share_array(key), share(ByteVector{static_cast<std::uint8_t>(key_type)})};
  auto execute_command_awaitable = execute_command(CommandCode::MutableLoad, session_id, std::move(chunks));
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // Guards the memcpy below, which would read past the end of a shorter reply.
  if ((*reply)->size() != 32) {
    co_return std::unexpected(internal(
        fmt::format("mutable_load: Invalid server response, expected {} bytes got {}", 32, (*reply)->size())));
  }
  Key32 value{};
  std::memcpy(value.data(), (*reply)->data(), 32);
  co_return value;
}

// Key, value and type byte go out in this order. The content of the reply is ignored, as in put.
StorageResult<void> QuicStorageClient::mutable_store(std::uint32_t session_id, Key32 key, Key32 value,
                                                     std::uint32_t key_type) {
  std::vector<SendBytes> chunks{share_array(key), share_array(value),
                                  share(ByteVector{static_cast<std::uint8_t>(key_type)})};
  auto execute_command_awaitable = execute_command(CommandCode::MutableStore, session_id, std::move(chunks));
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return std::expected<void, TransportError>{};
}

// Sends key, expected value and new value, then the type byte. The result is the 32 bytes the
// server answered with; there is no separate flag for whether the value was replaced, so a
// successful result by itself only says that the command was answered.
StorageResult<Key32> QuicStorageClient::mutable_cas(std::uint32_t session_id, Key32 key, Key32 expected,
                                                    Key32 new_value, std::uint32_t key_type) {
  std::vector<SendBytes> chunks{share_array(key), share_array(expected), share_array(new_value),
                                  share(ByteVector{static_cast<std::uint8_t>(key_type)})};
  auto execute_command_awaitable = execute_command(CommandCode::MutableCas, session_id, std::move(chunks));
  auto reply = co_await std::move(execute_command_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  if ((*reply)->size() != 32) {
    co_return std::unexpected(internal(
        fmt::format("mutable_cas: Invalid server response, expected {} bytes got {}", 32, (*reply)->size())));
  }
  Key32 current{};
  std::memcpy(current.data(), (*reply)->data(), 32);
  co_return current;
}

// Closes the current connection and empties the stream and reader lists. A later session_end that
// finds no readers returns without sending.
asio::awaitable<void> QuicStorageClient::terminate() {
  std::shared_ptr<QuicConnection> connection;
  {
    // Only the handover happens under the lock: the local shared pointer keeps the connection
    // alive while it is logged and closed after the mutex is released.
    std::lock_guard lock(state_->slot_mutex);
    connection = state_->slot.connection;
    state_->slot.streams.clear();
    state_->slot.readers.clear();
  }
  if (connection) {
    kestrine_log(LogLevel::Debug, CLIENT_LOG_TARGET, "QUIC connection {} stats: {}", connection->id(),
                 connection->stats_text());
    connection->close(0, "terminate");
  }
  co_return;
}

// Builds a connected and identified client, or returns the error of the first step that failed.
// The client reaches the caller only after every step has succeeded.
StorageResult<std::shared_ptr<QuicStorageClient>> connect_quic_storage(std::string remote_url,
                                                                       QuicStorageOptions options) {
  auto url = base::parse_url(remote_url);
  if (!url) {
    co_return std::unexpected(TransportError(
        error_set::traced_error_with_context(url.error().to_string(),
                                             fmt::format("remote {} is invalid", grpc::redacted_remote(remote_url)))));
  }
  // Log lines and error texts use this redacted form, while the connection itself is made with the
  // full URL.
  const std::string shown = grpc::redacted_remote(remote_url);
  // Filled from options before those are moved into the client. The same object is kept there and
  // handed to reconnect, so later connections use the same settings.
  auto params = std::make_shared<ConnectParameters>();
  auto host = base::url_host_or_text(remote_url);
  // Falls back to the whole remote text when no host can be taken from it, so the field is set
  // either way.
  params->host = host ? *host : remote_url;
  params->auth_remote = options.auth_remote;
  params->supplied_identity = options.supplied_identity;
  params->user_agent = options.user_agent ? *options.user_agent : grpc::transport_user_agent();
  params->partition = options.partition;
  params->tls_files = options.tls_files;
  // options.clock must be set by the caller, as it is dereferenced here without a test.
  const auto& clock = *options.clock;
  const auto started = clock.monotonic_now();
  const QuicTransportOptions transport_options;
  const TlsFiles files = params->tls_files();
  auto connection =
      co_await establish_connection(remote_url, STORAGE_PROTOCOL, transport_options, DEFAULT_QUIC_PORT, files, clock);
  if (!connection) {
    co_return std::unexpected(std::move(connection.error()));
  }
  // Taken now because the connection is moved into the state on the next line, and the final log
  // line still needs the id.
  const std::uint64_t connection_id = (*connection)->id();
  auto state = std::make_shared<ConnectionState>(std::move(*connection), clock);
  auto client = std::make_shared<QuicStorageClient>(remote_url, std::move(options), state, params);
  // Has to precede identify_client, which works on the same state and would otherwise run before
  // the first command stream was opened.
  if (auto opened = open_command_stream(*state); !opened) {
    co_return std::unexpected(TransportError(error_set::traced_error_with_context(
        opened.error().display(),
        fmt::format("creating initial QUIC stream to {} for partition {}", shown, base::fmt_hex(params->partition)))));
  }
  auto identify_client_awaitable = identify_client(params->user_agent, state);
  auto identified = co_await std::move(identify_client_awaitable);
  if (!identified) {
    co_return std::unexpected(std::move(identified.error()));
  }
  // Counts the initial stream opened above; the failure paths return before the count is set.
  state->stream_count.store(1);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started).count();
  kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "QUIC connection {} to {} for partition {} complete in {}",
               connection_id, shown, base::fmt_hex(params->partition), elapsed);
  co_return client;
}

}  // namespace kestrine::transport::quic
