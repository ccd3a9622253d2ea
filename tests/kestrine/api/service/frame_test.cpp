// Service frames: the request's bytes, the reply reader fed in pieces of any
// size, and each way a reply frame can be wrong.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kestrine/api/service/frame.h"
#include "tests/fakes/kestrine_service/fake_kestrine_service.h"

namespace kestrine::api::service {
namespace {

using vellumo::tests::fakes::FakeKestrineService;

// The event is released only after the frame has been built from it; the returned string stands on
// its own.
std::string log_frame(std::string_view text) {
  auto event = FakeKestrineService::log_event(text);
  std::string frame = FakeKestrineService::event_frame(event);
  release_event(event);
  return frame;
}

// The message text of a log reply, or its result code as text.
std::string describe(ServiceReply& reply) {
  // The kind is checked first, because the event is looked at only when the message is not a
  // result.
  if (reply.message.kind == MessageToClient::Kind::ApiResult) return "result " + std::to_string(reply.message.api_result);
  // A null payload means the event is of another type, reported as "other".
  auto* log = event_payload<KestrineLogEventData>(reply.message.event);
  return log != nullptr ? "log " + std::string(log->message.view()) : "other";
}

// Feeds `stream` in the given pieces to successive readers; one entry per
// frame read, or the failure's text.
std::vector<std::string> read_frames(std::string_view stream, const std::vector<std::size_t>& cuts) {
  // The cuts are end positions in ascending order. With a stream of 12 bytes, a cut at 5 gives the
  // pieces 0 to 5 and 5 to 12. A descending cut would make the piece's length wrap around.
  std::vector<std::string> out;
  auto reader = std::make_unique<FrameReader>();
  std::size_t begin = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t end : ends) {
    std::string_view piece = stream.substr(begin, end - begin);
    begin = end;
    // One piece may finish a frame and begin the next, so it is fed until used up. A cut at 0 or
    // at the stream's end gives an empty piece, which skips this loop.
    while (!piece.empty()) {
      piece.remove_prefix(reader->feed(piece));
      if (!reader->finished()) continue;
      auto reply = reader->take();
      if (!reply) {
        // The first failure ends the reading, so frames after a bad one are not looked at.
        out.push_back("failed: " + service_call_error_text(reply.error()));
        return out;
      }
      out.push_back(describe(*reply));
      // A reader serves a single frame; the rest of the piece goes to a new one.
      reader = std::make_unique<FrameReader>();
    }
  }
  // A reader that has taken some bytes without finishing is no longer at the start, which shows
  // that the stream stopped inside a frame.
  if (!reader->at_frame_start()) out.push_back("unfinished");
  return out;
}

TEST(ServiceFrame, ReplyStreamSplitAtAnyByteReadsTheSameFrames) {
  // The frame that fails stands last because reading stops there. It has a header and no payload,
  // so it must be complete as soon as its header is.
  const std::string stream = log_frame("one") + log_frame("two") + FakeKestrineService::result_frame(-7) +
                             FakeKestrineService::frame(0, 0, 1, "");
  const std::vector<std::string> whole = read_frames(stream, {});
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0], "log one");
  EXPECT_EQ(whole[1], "log two");
  EXPECT_EQ(whole[2], "result -7");
  EXPECT_TRUE(whole[3].starts_with("failed: deserializing message: ")) << whole[3];
  // Both ends are included, which also covers an empty first or last piece.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(read_frames(stream, {cut}), whole) << "cut at " << cut;
  }
  // Cuts at each inner position feed the stream one byte at a time, so no field of a header
  // arrives whole.
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(read_frames(stream, every_byte), whole);
}

TEST(ServiceFrame, ReaderNeverTakesBytesOfTheNextFrame) {
  const std::string first = FakeKestrineService::result_frame(3);
  const std::string stream = first + "\x01trailing";
  FrameReader reader;
  // The count returned is what lets the caller keep the remaining bytes for the next reader.
  EXPECT_EQ(reader.feed(stream), first.size());
  ASSERT_TRUE(reader.finished());
  // A finished reader takes nothing more, even before its reply has been taken out.
  EXPECT_EQ(reader.feed("more"), 0u);
  auto reply = reader.take();
  ASSERT_TRUE(reply.has_value());
  // The length is that of the payload, without the six bytes of the header.
  EXPECT_EQ(reply->length, first.size() - 6);
  EXPECT_EQ(reply->serialisation, SERIALISATION_JSON);
  EXPECT_EQ(reply->message.api_result, 3);
}

struct BadFrame {
  const char* name;
  std::string bytes;
  std::string text;                   // the error's text, or its beginning when `prefix`
  bool prefix;
  std::vector<std::string> contexts;  // carried in the trace
};

TEST(ServiceFrame, MalformedRepliesFailWithTheirStep) {
  // The arguments of `frame` are the version, the announced length, the serialisation type and the
  // payload. The announced length need not match the payload, which lets a case claim 4 GiB and
  // send nothing. 2147483648 is one more than a signed 32-bit result holds, and 0xC1 is a byte
  // that MessagePack never uses.
  const std::vector<BadFrame> cases = {
      {"version 1", FakeKestrineService::frame(1, 2, 1, "{}"), "Message received with wrong version", false, {}},
      {"type 2", FakeKestrineService::frame(0, 2, 2, "{}"), "Message received with invalid serialization type: 2",
       false, {}},
      {"empty JSON payload", FakeKestrineService::frame(0, 0, 1, ""), "deserializing message: ", true,
       {"json deserialize", "deserializing message"}},
      {"4 GiB announced", FakeKestrineService::frame(0, 0xFFFFFFFFu, 1, ""),
       "reading message payload: the message announces 4294967295 bytes, more than the 67108864 a message may hold",
       false, {"reading message payload"}},
      {"one byte over the limit", FakeKestrineService::frame(0, MAX_SERVICE_MESSAGE_PAYLOAD + 1, 1, ""),
       "reading message payload: the message announces 67108865 bytes", true, {"reading message payload"}},
      {"result beyond 32 bits", FakeKestrineService::json_frame("{\"ApiResult\":2147483648}"),
       "deserializing message: ", true, {"json deserialize", "deserializing message"}},
      {"trailing value", FakeKestrineService::json_frame("{\"ApiResult\":0} 1"), "deserializing message: ", true,
       {"deserializing message"}},
      {"compact garbage", FakeKestrineService::frame(0, 1, 0, "\xc1"), "deserializing message: ", true,
       {"compact deserialize", "deserializing message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    std::size_t taken = reader.feed(c.bytes);
    // A fault also finishes the reader and is handed over by `take`. For the oversized lengths
    // this happens without a payload, so a caller is not left waiting for bytes that the header
    // announced.
    ASSERT_TRUE(reader.finished());
    EXPECT_EQ(reader.wanted(), 0u);
    // Fewer bytes may be taken than were given, since a bad header can end the reading before the
    // payload.
    EXPECT_LE(taken, c.bytes.size());
    auto reply = reader.take();
    ASSERT_FALSE(reply.has_value());
    std::string text = service_call_error_text(reply.error());
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    // A malformed reply must not be classed with the errors that mean the service is unavailable.
    EXPECT_FALSE(reply.error().is_unavailable());
    for (const auto& context : c.contexts) EXPECT_TRUE(reply.error().has_context(context)) << context;
  }
}

TEST(ServiceFrame, ResultBoundsOfThirtyTwoBitsDecode) {
  // The smallest value is written as a subtraction because 2147483648 does not fit an `int`; its
  // negation would have a wider type and the list would no longer have a single element type.
  for (std::int32_t code : {0, 40, -1, 2147483647, -2147483647 - 1}) {
    FrameReader reader;
    // The frame is a temporary that is gone before `take` runs, so the reader has to keep what it
    // needs from the bytes.
    reader.feed(FakeKestrineService::result_frame(code));
    auto reply = reader.take();
    ASSERT_TRUE(reply.has_value()) << code;
    EXPECT_EQ(reply->message.kind, MessageToClient::Kind::ApiResult);
    EXPECT_EQ(reply->message.api_result, code);
  }
}

TEST(ServiceFrame, StreamEndingMidFrameNamesTheStep) {
  struct Case {
    std::string bytes;
    std::optional<std::string> context;  // none: a clean end
  };
  const std::string frame = FakeKestrineService::result_frame(0);
  // The header has six bytes, so one or five bytes end within it. With exactly six the header is
  // complete and the step has moved on to the payload, though none of it has arrived.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {frame.substr(0, 1), std::string(CONTEXT_READING_HEADER)},
      {frame.substr(0, 5), std::string(CONTEXT_READING_HEADER)},
      {frame.substr(0, 6), std::string(CONTEXT_READING_PAYLOAD)},
      {frame.substr(0, frame.size() - 1), std::string(CONTEXT_READING_PAYLOAD)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    FrameReader reader;
    reader.feed(c.bytes);
    auto end = reader.end_of_stream();
    // No bytes at all is a clean end and gives no error; the two must agree before the text is
    // compared.
    ASSERT_EQ(end.has_value(), c.context.has_value());
    if (end) {
      EXPECT_EQ(service_call_error_text(*end), *c.context + ": " + std::string(END_OF_STREAM));
    }
  }
}

TEST(ServiceFrame, BlockingReadTakesOneFrameAtATimeThenTheCleanEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string stream = log_frame("first") + FakeKestrineService::result_frame(5);
  // Both frames are small enough to be written before anyone reads. Closing this end afterwards
  // makes the third read see the end of the stream instead of blocking.
  ASSERT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  ::close(fds[1]);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto reply = read_service_message(fds[0]);
    ASSERT_TRUE(reply.has_value()) << service_call_error_text(reply.error());
    // The result has two levels: an error when reading fails, and an empty value when the stream
    // ends cleanly between frames.
    if (!*reply) {
      seen.push_back("end");
      break;
    }
    seen.push_back(describe(**reply));
  }
  ::close(fds[0]);
  EXPECT_EQ(seen, (std::vector<std::string>{"log first", "result 5", "end"}));
}

// A request's frame: version 0, the JSON text's length little-endian, type 1.
TEST(ServiceFrame, RequestFrameHeaderCarriesTheJsonLength) {
  MessageToServer message;
  message.command = make_command(KestrineRepositoryGcArgs{});
  // Measured with an empty path, so the difference to 700 can be filled with path characters. Each
  // `r` needs no escape and adds exactly one byte: a bare size of 180 would take 520 of them.
  const std::size_t bare = encode_message_json(message).value().size();
  // Guards the subtraction below, which is unsigned and would wrap if the bare message were
  // longer.
  ASSERT_LT(bare, 700u);
  message.globals.repository_path = KestrineString::make(std::string(700 - bare, 'r'));
  auto frame = encode_frame(message, SERIALISATION_JSON);
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->size(), 706u);
  // 700 is 0x02BC, written low byte first as BC 02 00 00. The explicit length 6 is needed because
  // the text begins with a zero byte, at which a plain C string would end.
  EXPECT_EQ(frame->substr(0, 6), std::string("\x00\xBC\x02\x00\x00\x01", 6));
  EXPECT_EQ(frame->substr(6), encode_message_json(message).value());
  release_message(message);
}

TEST(ServiceFrame, RequestThatIsNotUtf8FailsToSerialize) {
  MessageToServer message;
  message.command = make_command(KestrineRepositoryFlushArgs{});
  // The byte 0xFF cannot occur in UTF-8. The string accepts it, and the fault appears only when
  // the message is encoded.
  message.globals.repository_path = KestrineString::make("bad\xff");
  auto frame = encode_frame(message, SERIALISATION_JSON);
  ASSERT_FALSE(frame.has_value());
  EXPECT_TRUE(frame.error().has_context("json serialize"));
  EXPECT_TRUE(service_call_error_text(frame.error()).starts_with("serializing message: "));
  // Encoding does not take over the message, so it is released here after the failure as well.
  release_message(message);
}

}  // namespace
}  // namespace kestrine::api::service
