// The command header, the status mapping, the response decoder, the stream
// choice and the fixed encodings and reply checks of the storage commands.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrine/transport/quic/client.h"
#include "kestrine/transport/quic/command_header.h"
#include "kestrine/transport/quic/response_reader.h"
#include "kestrine/transport/quic/storage_client.h"
#include "kestrine/transport/quic/tls_config.h"

namespace kestrine::transport::quic {
namespace {

ByteVector encode_full(const CommandHeader& header) {
  std::array<std::uint8_t, LONG_HEADER_SIZE> out{};
  const std::size_t n = encode_command_header_into(header, out);
  return ByteVector(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(CommandHeader, WorkedBytes) {
  const CommandHeader get{1, false, 48, 7, 3, true};
  EXPECT_EQ(encode_full(get), (ByteVector{0x01, 0x30, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));

  const CommandHeader slow{1, true, 100, 7, 3, true};
  const auto bytes = encode_full(slow);
  EXPECT_EQ((ByteVector{bytes[1], bytes[2], bytes[3]}), (ByteVector{0x64, 0x00, 0x80}));
  const CommandHeader parsed = parse_command_header_v4(bytes);
  EXPECT_TRUE(parsed.error);
  EXPECT_EQ(quic_command_error_from_status(parsed.size_or_status).kind, QuicCommandError::Kind::SlowDown);

  struct Size {
    std::uint32_t size;
    ByteVector bytes;
  };
  for (const Size& row : {Size{262'224, {0x50, 0x00, 0x04}}, Size{8'388'607, {0xff, 0xff, 0x7f}},
                          Size{1u << 23, {0x00, 0x00, 0x00}}}) {
    const auto encoded = encode_command_header(CommandHeader{2, false, row.size, 1, 0, false});
    EXPECT_EQ((ByteVector{encoded[1], encoded[2], encoded[3]}), row.bytes) << row.size;
  }
}

TEST(CommandHeader, ShortFormIgnoresWhatFollows) {
  const ByteVector bytes{0x01, 0x30, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0xaa, 0xbb, 0xcc, 0xdd};
  const CommandHeader parsed = parse_command_header(bytes);
  EXPECT_FALSE(parsed.v4);
  EXPECT_EQ(parsed.session_id, 0u);
  EXPECT_EQ(parsed.command_id, 7u);
  EXPECT_EQ(parsed.size_or_status, 48u);
}

TEST(CommandHeader, RoundTripsEveryField) {
  std::mt19937 random(45);
  for (int i = 0; i < 2000; ++i) {
    CommandHeader header{static_cast<std::uint8_t>(random()), (random() & 1) != 0, static_cast<std::uint32_t>(random() & MAX_HEADER_SIZE_FIELD),
                         static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random()), (random() & 1) != 0};
    if (!header.v4) header.session_id = 0;
    const auto bytes = encode_full(header);
    ASSERT_EQ(bytes.size(), header.v4 ? LONG_HEADER_SIZE : SHORT_HEADER_SIZE);
    const CommandHeader parsed = header.v4 ? parse_command_header_v4(bytes) : parse_command_header(bytes);
    ASSERT_EQ(parsed, header) << debug_text(header);
  }
}

TEST(CommandHeader, StatusTableAndTexts) {
  struct Row {
    std::uint32_t status;
    QuicCommandError::Kind kind;
    std::string display;
  };
  const std::vector<Row> rows{
      {2, QuicCommandError::Kind::NotAuthorized, "Not authorized"},
      {4, QuicCommandError::Kind::NotFound, "Not found"},
      {5, QuicCommandError::Kind::Oversized, "Oversized fragment rejected by server"},
      {100, QuicCommandError::Kind::SlowDown, "Slow down"},
      {0, QuicCommandError::Kind::ServerError, "Server returned error code 0"},
      {1, QuicCommandError::Kind::ServerError, "Server returned error code 1"},
      {3, QuicCommandError::Kind::ServerError, "Server returned error code 3"},
      {101, QuicCommandError::Kind::ServerError, "Server returned error code 101"},
  };
  for (const auto& row : rows) {
    const QuicCommandError error = quic_command_error_from_status(row.status);
    EXPECT_EQ(error.kind, row.kind) << row.status;
    EXPECT_EQ(error.display(), row.display);
  }
  EXPECT_EQ(quic_command_error_from_status(101).debug(), "ServerError(101)");
  const CommandHeader zero{1, false, 0, 0, 0, true};
  EXPECT_EQ(quic_error_with_header(QuicCommandError::Kind::InvalidResponse, zero).display(),
            "Server sent an invalid response: CommandHeader { cmd: 1, error: false, size_or_status: 0, "
            "command_id: 0, session_id: 0, v4: true }");
  EXPECT_EQ(QuicCommandError::of(QuicCommandError::Kind::CrytpoError).display(),
            "A cryptography error has occurred that cannot be retried");
  EXPECT_EQ(command_name(14), "client_identify");
  EXPECT_EQ(command_name(4), "");
}

// A stream of responses: an error, an empty reply, two bodies.
struct Stream {
  ByteVector bytes;
  Stream& add(std::uint32_t id, bool error, std::uint32_t size_or_status, ByteVector body = {}) {
    const auto header = encode_full(CommandHeader{1, error, size_or_status, id, 9, true});
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return *this;
  }
};

struct Collected {
  std::vector<std::pair<std::uint32_t, std::string>> replies;
  std::vector<std::uint32_t> unknown;
  ResponseDecoder::Deliver deliver() {
    return [this](DecodedResponse&& response) {
      for (auto id : unknown) {
        if (id == response.header.command_id) return false;
      }
      replies.emplace_back(response.header.command_id,
                           response.error ? "error:" + response.error->display()
                                          : std::string(response.body->begin(), response.body->end()));
      return true;
    };
  }
};

Stream sample_stream() {
  Stream s;
  s.add(1, true, 2).add(2, false, 0).add(3, false, 5, ByteVector{'h', 'e', 'l', 'l', 'o'});
  ByteVector big(3000, 'x');
  s.add(4, false, 3000, big);
  return s;
}

std::vector<std::pair<std::uint32_t, std::string>> expected_sample() {
  return {{1, "error:Not authorized"}, {2, ""}, {3, "hello"}, {4, std::string(3000, 'x')}};
}

TEST(ResponseDecoder, AcceptsTheStreamSplitAtAnyByte) {
  const Stream stream = sample_stream();
  for (std::size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
    ResponseDecoder decoder(MAX_MESSAGE_SIZE, true, 2 * MAX_MESSAGE_SIZE);
    Collected got;
    const auto deliver = got.deliver();
    const std::span<const std::uint8_t> all(stream.bytes);
    ASSERT_FALSE(decoder.push(0, all.first(cut), deliver));
    ASSERT_FALSE(decoder.push(cut, all.subspan(cut), deliver));
    ASSERT_EQ(got.replies, expected_sample()) << "cut at " << cut;
  }
}

TEST(ResponseDecoder, ReordersChunksAndTakesOverlapsOnce) {
  const Stream stream = sample_stream();
  const std::span<const std::uint8_t> all(stream.bytes);
  // Chunks of 7 bytes, delivered last first, and every chunk twice.
  ResponseDecoder decoder(MAX_MESSAGE_SIZE, true, 2 * MAX_MESSAGE_SIZE);
  Collected got;
  const auto deliver = got.deliver();
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < all.size(); at += 7) starts.push_back(at);
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    const auto piece = all.subspan(*it, std::min<std::size_t>(7, all.size() - *it));
    ASSERT_FALSE(decoder.push(*it, piece, deliver));
    ASSERT_FALSE(decoder.push(*it, piece, deliver));
  }
  EXPECT_EQ(got.replies, expected_sample());
  EXPECT_EQ(decoder.consumed_offset(), all.size());
}

TEST(ResponseDecoder, StopsOnProtocolViolations) {
  struct Row {
    const char* name;
    Stream stream;
    std::vector<std::uint32_t> unknown;
    QuicCommandError::Kind kind;
  };
  std::vector<Row> rows;
  rows.push_back({"announces one byte over the limit", Stream{}.add(1, false, 262'225), {}, QuicCommandError::Kind::InvalidResponse});
  rows.push_back({"command id 0", Stream{}.add(0, false, 0), {}, QuicCommandError::Kind::InvalidResponse});
  rows.push_back({"not pending", Stream{}.add(1, false, 0).add(5, false, 1, {'a'}), {5}, QuicCommandError::Kind::UnexpectedCommand});
  for (auto& row : rows) {
    ResponseDecoder decoder(MAX_MESSAGE_SIZE, true, 2 * MAX_MESSAGE_SIZE);
    Collected got;
    got.unknown = row.unknown;
    auto stop = decoder.push(0, row.stream.bytes, got.deliver());
    ASSERT_TRUE(stop) << row.name;
    EXPECT_EQ(stop->kind, row.kind) << row.name;
    // Nothing more is taken after a stop.
    EXPECT_FALSE(decoder.push(row.stream.bytes.size(), row.stream.bytes, got.deliver()));
  }
  // The limit itself is accepted.
  ResponseDecoder decoder(MAX_MESSAGE_SIZE, true, 2 * MAX_MESSAGE_SIZE);
  Collected got;
  EXPECT_FALSE(decoder.push(0, Stream{}.add(1, false, 262'224).bytes, got.deliver()));
  EXPECT_TRUE(decoder.mid_response());
}

TEST(ResponseDecoder, BoundsTheChunksHeldAhead) {
  ResponseDecoder decoder(MAX_MESSAGE_SIZE, true, 100);
  Collected got;
  const ByteVector ahead(60, 0);
  EXPECT_FALSE(decoder.push(10, ahead, got.deliver()));
  auto stop = decoder.push(80, ahead, got.deliver());
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, QuicCommandError::Kind::Read);
}

TEST(StreamChoice, LeastLoadedAmongCandidates) {
  struct Row {
    std::vector<std::uint64_t> loads;
    bool all;
    std::vector<bool> dead;
    std::optional<std::size_t> expected;
  };
  const std::vector<Row> rows{
      {{0, 0, 5}, false, {}, 2},
      {{0, 0, 5, 5}, false, {}, 2},
      {{3, 1}, false, {}, 1},
      {{0, 0, 5}, true, {}, 0},
      {{0, 0, 5, 2}, false, {false, false, false, true}, 2},
      {{4}, false, {true}, std::nullopt},
      {{0, 0, 1, 1}, false, {false, false, true, true}, 0},
      {{}, false, {}, std::nullopt},
  };
  for (const auto& row : rows) {
    std::array<bool, 8> dead{};
    for (std::size_t i = 0; i < row.dead.size(); ++i) dead[i] = row.dead[i];
    EXPECT_EQ(least_loaded_stream(row.loads, row.loads.size(), row.all, dead), row.expected);
  }
}

TEST(StorageEncoding, SessionStartBodyAndItsLimits) {
  Partition partition{};
  partition[0] = 0xab;
  const std::string id(255, 'c');
  auto body = session_start_body(partition, id, "");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 275u);
  EXPECT_EQ((*body)[0], 0);
  EXPECT_EQ((*body)[1], 0xab);
  EXPECT_EQ((*body)[17], 255);
  EXPECT_EQ((*body)[273], 0);
  EXPECT_EQ((*body)[274], 0);

  auto with_token = session_start_body(partition, "x", "tok");
  ASSERT_TRUE(with_token);
  EXPECT_EQ(with_token->size(), 1u + 3u + 20u);
  EXPECT_EQ((*with_token)[19], 3);
  EXPECT_EQ((*with_token)[20], 0);

  const auto long_id = session_start_body(partition, std::string(256, 'c'), "");
  ASSERT_FALSE(long_id);
  EXPECT_TRUE(long_id.error().is_internal());
  const auto long_token = session_start_body(partition, "", std::string(65'536, 't'));
  ASSERT_FALSE(long_token);
  EXPECT_TRUE(long_token.error().is_internal());
  EXPECT_TRUE(session_start_body(partition, "", std::string(65'535, 't')));
}

SharedBytes reply_of(ByteVector bytes) { return std::make_shared<const ByteVector>(std::move(bytes)); }

ByteVector fragment_wire(std::uint32_t flags, std::uint32_t size_payload, std::uint64_t size_content) {
  ByteVector out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(flags >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size_payload >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(size_content >> (8 * i)));
  return out;
}

TEST(StorageReplies, GetAndGetResolvedChecks) {
  struct Row {
    ByteVector reply;
    std::string message;  // empty: accepted
  };
  const std::vector<Row> get_rows{
      {ByteVector(15, 0), "get: Invalid server response"},
      {fragment_wire(0, 1, 1),
       "get: Invalid server payload for fragment Fragment { flags: 0, size_payload: 1, size_content: 1 }, got 0 bytes"},
      {fragment_wire(0, 0, 1),
       "get: invalid fragment Fragment { flags: 0, size_payload: 0, size_content: 1 }: fragment response has "
       "size_payload == 0"},
      {[] {
         auto r = fragment_wire(0, 2, 2);
         r.push_back('a');
         r.push_back('b');
         return r;
       }(),
       ""},
  };
  for (const auto& row : get_rows) {
    auto decoded = decode_get_reply(reply_of(row.reply));
    if (row.message.empty()) {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(std::string(decoded->payload.bytes().begin(), decoded->payload.bytes().end()), "ab");
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().display(), row.message);
    }
  }
  auto short_resolved = decode_get_resolved_reply(reply_of(ByteVector(47, 0)));
  ASSERT_FALSE(short_resolved);
  EXPECT_EQ(short_resolved.error().display(),
            "get_resolved: Invalid server response, expected at least 48 bytes got 47");
  ByteVector resolved(32, 7);
  const auto fragment = fragment_wire(0, 1, 1);
  resolved.insert(resolved.end(), fragment.begin(), fragment.end());
  auto no_payload = decode_get_resolved_reply(reply_of(resolved));
  ASSERT_FALSE(no_payload);
  EXPECT_EQ(no_payload.error().display(),
            "get_resolved: Invalid server payload for fragment Fragment { flags: 0, size_payload: 1, size_content: 1 "
            "}, got 0 bytes");
}

TEST(TransportConfig, WindowsControllerAndNames) {
  auto values = quic_transport_values(QuicTransportOptions{});
  ASSERT_TRUE(values);
  EXPECT_EQ(values->receive_window, 13'421'700u);
  EXPECT_EQ(values->stream_receive_window, 5'033'136u);
  EXPECT_EQ(values->max_streams_bidi, 8u);
  EXPECT_EQ(values->max_streams_uni, 0u);
  EXPECT_EQ(values->initial_window, 240'000u);
  EXPECT_FALSE(values->use_cubic);

  QuicTransportOptions custom;
  custom.initial_window = 50'000;
  EXPECT_EQ(quic_transport_values(custom)->initial_window, 50'000u);
  custom = {};
  custom.use_cubic = true;
  EXPECT_EQ(quic_transport_values(custom)->initial_window, 12'000u);

  QuicTransportOptions huge;
  huge.bandwidth = UINT64_MAX;
  huge.rtt_ms = UINT64_MAX;
  auto refused = quic_transport_values(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "client initialization failure");

  struct Host {
    std::string in, out;
  };
  for (const Host& row : {Host{"[::1]", "::1"}, Host{"[", "["}, Host{"example.com", "example.com"}, Host{"[]", ""}}) {
    EXPECT_EQ(strip_ipv6_brackets(row.in), row.out);
  }
}

TEST(Connecting, InterleavesAddressFamilies) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::udp;
  const udp::endpoint a6(make_address("::1"), 1), b6(make_address("::2"), 1), c6(make_address("::3"), 1);
  const udp::endpoint a4(make_address("127.0.0.1"), 1), b4(make_address("127.0.0.2"), 1);
  struct Row {
    std::vector<udp::endpoint> in, out;
  };
  const std::vector<Row> rows{
      {{}, {}},
      {{a6, b6, a4, b4}, {a6, a4, b6, b4}},
      {{a4, a6, b6, c6}, {a4, a6, b6, c6}},
      {{a4, b4, a6}, {a4, a6, b4}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(interleave_address_families(row.in), row.out);
  }
}

}  // namespace
}  // namespace kestrine::transport::quic

namespace kestrine::transport::quic {
namespace {

using vellumo::common::async::make_one_shot;
using vellumo::common::async::OneShotReceiver;

struct ReaderFixture {
  std::shared_ptr<std::atomic<std::uint64_t>> last_receive = std::make_shared<std::atomic<std::uint64_t>>(0);
  vellumo::common::ManualClock clock;
  ResponseReader reader{0, MAX_MESSAGE_SIZE, true, last_receive, clock.monotonic_now(), clock};

  OneShotReceiver<Reply> expect(std::uint32_t id) {
    auto [sender, receiver] = make_one_shot<Reply>();
    EXPECT_TRUE(reader.pending()->insert(id, std::move(sender)));
    return std::move(receiver);
  }
};

std::optional<QuicCommandError::Kind> failure_of(OneShotReceiver<Reply>& receiver) {
  auto taken = receiver.try_take();
  if (!taken || !*taken || (**taken).has_value()) return std::nullopt;
  return (**taken).error().kind;
}

TEST(ResponseReaderEnd, HowTheReaderEndsDecidesWhatWaitingCommandsGet) {
  struct Row {
    const char* name;
    StreamEnd end;
    QuicCommandError::Kind pending_get;
    std::optional<QuicCommandError::Kind> result;
  };
  const std::vector<Row> rows{
      {"end of stream", {StreamEnd::Kind::Finished, false, ""}, QuicCommandError::Kind::Terminated, std::nullopt},
      {"closed here", {StreamEnd::Kind::ClosedLocally, false, ""}, QuicCommandError::Kind::Terminated, std::nullopt},
      {"reset by the peer", {StreamEnd::Kind::Reset, false, "reset"}, QuicCommandError::Kind::Terminated, QuicCommandError::Kind::Read},
      {"connection lost", {StreamEnd::Kind::Lost, false, "idle"}, QuicCommandError::Kind::Terminated, QuicCommandError::Kind::Read},
      {"peer's TLS alert", {StreamEnd::Kind::Lost, true, "0x128"}, QuicCommandError::Kind::CrytpoError,
       QuicCommandError::Kind::CrytpoError},
  };
  for (const auto& row : rows) {
    ReaderFixture f;
    auto first = f.expect(1);
    auto second = f.expect(2);
    f.reader.on_end(row.end);
    EXPECT_TRUE(f.reader.ended()) << row.name;
    EXPECT_EQ(failure_of(first), row.pending_get) << row.name;
    EXPECT_EQ(failure_of(second), row.pending_get) << row.name;
    EXPECT_EQ(f.reader.result() ? std::optional(f.reader.result()->kind) : std::nullopt, row.result) << row.name;
    // A dead reader takes no more commands.
    auto [sender, receiver] = make_one_shot<Reply>();
    EXPECT_FALSE(f.reader.pending()->insert(3, std::move(sender))) << row.name;
  }
}

TEST(ResponseReaderEnd, RepliesReachTheirCommandsAndViolationsEndTheReader) {
  ReaderFixture f;
  auto slow = f.expect(1);
  auto body = f.expect(2);
  auto waiting = f.expect(3);
  f.clock.advance(std::chrono::milliseconds(1500));
  const auto bytes = Stream{}.add(1, true, 100).add(2, false, 3, {'a', 'b', 'c'}).bytes;
  f.reader.on_data(0, bytes);
  EXPECT_EQ(failure_of(slow), QuicCommandError::Kind::SlowDown);
  auto got = body.try_take();
  ASSERT_TRUE(got && *got && (**got).has_value());
  EXPECT_EQ(*(**got).value(), (ByteVector{'a', 'b', 'c'}));
  EXPECT_EQ(f.last_receive->load(), 1500u);
  EXPECT_FALSE(f.reader.ended());
  // The late answer of a command that gave up waiting is dropped, once.
  auto abandoned = f.expect(4);
  f.reader.pending()->abandon(4);
  const auto late = Stream{}.add(4, false, 0).bytes;
  f.reader.on_data(bytes.size(), late);
  EXPECT_FALSE(f.reader.ended());
  // An answer for id 9, which no command waits for: the server broke the
  // protocol, and the commands still waiting fail with that error (a
  // reconnect and resend would meet the same server).
  f.reader.on_data(bytes.size() + late.size(), Stream{}.add(9, false, 0).bytes);
  EXPECT_TRUE(f.reader.ended());
  EXPECT_EQ(f.reader.result()->kind, QuicCommandError::Kind::UnexpectedCommand);
  EXPECT_EQ(failure_of(waiting), QuicCommandError::Kind::UnexpectedCommand);
}

}  // namespace
}  // namespace kestrine::transport::quic
