/*
 * Feeds event streams to SseObserver in different pieces and checks its counts, its log and what
 * it leaves behind when a stream stops short. A test feeds chunks, calls finish and, where the
 * ending matters, then calls check_ended_early, which can store a stop in TurnStores and send a
 * failure report. The stop is read back through take_stop by turn id. The splitting tests hold the
 * observer to one rule: chunk borders don't change what is counted.
 */
#include "src/core/server/model_relay/sse_observer.h"

#include <gtest/gtest.h>

#include "src/core/logging/handled_report.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

// Two of the four frames name their event; the other two don't and count under "(message)". The
// last one's data isn't JSON, so its type counts as "(non-json)".
const std::string kStream =
    "event: response.created\ndata: {\"type\":\"response.created\"}\n\n"
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"h\"}\n\n"
    "data: {\"type\":\"response.completed\"}\n\n"
    "data: [DONE]\n\n";

// Turns the blank line between frames into \r\n\r\n. The input must use bare line feeds, as an
// existing \r\n would come out as \r\r\n.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

TEST(SseObserver, SameCountsForEveryChunkSplitAndLineEnding) {
  common::ManualClock clock;
  TurnStores stores(clock);
  for (const std::string& stream : {kStream, with_crlf(kStream)}) {
    // Runs from 0 through the full size, so at both ends one of the two chunks is empty.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      SseObserver observer("t1", stores);
      observer.feed(stream.substr(0, cut));
      observer.feed(stream.substr(cut));
      observer.finish();
      EXPECT_EQ(observer.frames(), 4u) << cut;
      EXPECT_EQ(observer.events().at("(message)"), 2u) << cut;
      EXPECT_EQ(observer.data_types().at("response.completed"), 1u) << cut;
      EXPECT_EQ(observer.data_types().at("(non-json)"), 1u) << cut;
      EXPECT_TRUE(observer.saw_completed()) << cut;
    }
  }
}

// Frames are read where they lie in each chunk and only an unfinished one is held: pieces of every
// small size (a separator cut anywhere, frames ending at or beside a chunk's first bytes) give
// exactly the counts of the stream fed whole.
TEST(SseObserver, PiecesOfEverySizeGiveTheCountsOfTheWholeStream) {
  common::ManualClock clock;
  TurnStores stores(clock);
  // Makes 8 frames: a, the one with two data lines, b, four from kStream and the tail. Both line
  // endings occur in the one stream.
  const std::string mixed = "event: a\r\ndata: {\"type\":\"x\"}\r\n\r\n\n\ndata: 1\ndata: 2\n\nevent: b\n\n" + kStream +
                            "data: {\"type\":\"tail\"}\r\n\r\n";
  for (const std::string& stream : {kStream, with_crlf(kStream), mixed}) {
    SseObserver whole(std::nullopt, stores);
    whole.feed(stream);
    whole.finish();
    // Pieces of 1 to 3 bytes can't hold a whole \r\n\r\n, so each such separator is then spread
    // over at least two calls.
    for (std::size_t piece = 1; piece <= 7; ++piece) {
      SseObserver observer(std::nullopt, stores);
      for (std::size_t at = 0; at < stream.size(); at += piece) observer.feed(std::string_view(stream).substr(at, piece));
      observer.finish();
      EXPECT_EQ(observer.frames(), whole.frames()) << piece;
      EXPECT_EQ(observer.events(), whole.events()) << piece;
      EXPECT_EQ(observer.data_types(), whole.data_types()) << piece;
    }
  }
  SseObserver mixed_whole(std::nullopt, stores);
  mixed_whole.feed(mixed);
  mixed_whole.finish();
  EXPECT_EQ(mixed_whole.frames(), 8u);  // the lone "\n\n" is no frame
  EXPECT_EQ(mixed_whole.events().at("a"), 1u);
  EXPECT_EQ(mixed_whole.data_types().at("tail"), 1u);
  EXPECT_EQ(mixed_whole.data_types().at("(non-json)"), 2u);  // "1\n2" and "[DONE]"
}

// The text is made valid once per frame: a character cut between two chunks stays whole, and a
// byte that is not UTF-8 still becomes U+FFFD.
TEST(SseObserver, CharacterSplitAcrossChunksStaysWholeAndBadBytesAreReplaced) {
  common::ManualClock clock;
  TurnStores stores(clock);
  // Some cuts fall inside the two-byte and three-byte characters of the first frame. In the
  // second, 0xFF is invalid anywhere in UTF-8, and 0xC3 lacks its second byte because a quote
  // follows. That quote must survive the replacement, or the JSON would not parse and the type
  // would be lost.
  const std::string stream =
      "event: caf\xC3\xA9\ndata: {\"type\":\"\xE2\x82\xAC\"}\n\n"
      "event: bad\xFF\ndata: {\"type\":\"x\xC3\"}\n\n";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SseObserver observer(std::nullopt, stores);
    observer.feed(stream.substr(0, cut));
    observer.feed(stream.substr(cut));
    observer.finish();
    EXPECT_EQ(observer.events().count("caf\xC3\xA9"), 1u) << cut;
    EXPECT_EQ(observer.data_types().count("\xE2\x82\xAC"), 1u) << cut;
    EXPECT_EQ(observer.events().count("bad\xEF\xBF\xBD"), 1u) << cut;
    EXPECT_EQ(observer.data_types().count("x\xEF\xBF\xBD"), 1u) << cut;
  }
}

// The first chunk ends inside the data, so nothing is counted until the second brings the blank
// line. The second also carries a whole frame without data, which counts under "(empty)".
TEST(SseObserver, FrameSplitAcrossChunksIsObservedOnceAfterTheSecond) {
  common::ManualClock clock;
  TurnStores stores(clock);
  SseObserver observer(std::nullopt, stores);
  observer.feed("event: response.created\ndata: {\"type\":");
  EXPECT_EQ(observer.frames(), 0u);
  observer.feed("\"response.created\"}\r\n\r\nevent: x\n\n");
  EXPECT_EQ(observer.frames(), 2u);
  EXPECT_EQ(observer.data_types().at("(empty)"), 1u);
  EXPECT_EQ(observer.events().at("x"), 1u);
}

TEST(SseObserver, LogsFortyFramesAndASummary) {
  common::ManualClock clock;
  TurnStores stores(clock);
  LogCapture log;
  SseObserver observer(std::nullopt, stores);
  std::string stream;
  // One more than the 40 frames that get a log line of their own, so the last shows up in the
  // totals alone.
  for (int i = 0; i < 41; ++i) stream += "event: response.output_text.delta\ndata: {\"type\":\"d\"}\n\n";
  observer.feed(stream);
  observer.finish();
  EXPECT_EQ(observer.frames(), 41u);
  EXPECT_EQ(log.count("upstream sse frame #"), 40u);
  // The 12 bytes are {"type":"d"}, counted without the "data: " in front.
  EXPECT_TRUE(log.contains("[agent-messages] upstream sse frame #40 event=response.output_text.delta data_type=d "
                           "data_bytes=12"));
  EXPECT_TRUE(log.contains("[agent-messages] upstream sse summary frames=41 events={\"response.output_text.delta\": 41} "
                           "data_types={\"d\": 41}"))
      << log.text();
}

// The one frame is complete, but nothing after it ends the response, so the end of input counts as
// a failure of the turn.
TEST(SseObserver, EarlyEndRecordsGatewayStreamFailedAndReports) {
  common::ManualClock clock;
  TurnStores stores(clock);
  logging::ScopedRecordingSink reports;
  LogCapture log;
  SseObserver observer("turn-9", stores);
  observer.feed("event: response.created\ndata: {\"type\":\"response.created\"}\n\n");
  observer.finish();
  observer.check_ended_early("eof");
  auto stop = stores.take_stop("turn-9");
  ASSERT_TRUE(stop);
  EXPECT_EQ(core::records::to_compact(*stop), R"({"code":"gateway_stream_failed"})");
  // The outcome is the word passed to check_ended_early, and the log line and the report must
  // carry the same text.
  const std::string detail =
      "outcome=eof frames=1 events={\"response.created\": 1} data_types={\"response.created\": 1} turn_id_present=true";
  EXPECT_TRUE(log.contains("[agent-messages] upstream SSE ended before response.completed: " + detail)) << log.text();
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].failure, "stream_ended_before_response_completed");
  EXPECT_EQ(reports.events()[0].extras.at("detail"), detail);
}

// The report count runs through the whole test: the observer without a turn id raises it to 1, and
// it must still be 1 at the end. So neither the three terminal endings nor the plain JSON answer
// is reported as an early end.
TEST(SseObserver, EarlyEndWithoutTurnOrWithTerminalEvents) {
  common::ManualClock clock;
  TurnStores stores(clock);
  logging::ScopedRecordingSink reports;
  {
    SseObserver no_turn(std::nullopt, stores);
    no_turn.feed("data: {\"type\":\"response.in_progress\"}\n\n");
    no_turn.finish();
    no_turn.check_ended_early("read_error");
    EXPECT_EQ(reports.events().size(), 1u);
  }
  for (const char* ending : {"event: error\ndata: {}\n\n", "data: {\"type\":\"response.failed\"}\n\n",
                             "data: {\"error_code\":\"turn_expired\"}\n\n"}) {
    SseObserver observer("turn-x", stores);
    observer.feed(std::string("data: {\"type\":\"response.created\"}\n\n") + ending);
    observer.finish();
    observer.check_ended_early("eof");
  }
  auto recorded = stores.take_stop("turn-x");
  ASSERT_TRUE(recorded);
  // The code comes from the error_code in the last ending and is not replaced by
  // gateway_stream_failed.
  EXPECT_EQ(recorded->code, "turn_expired");
  // A plain JSON error answer is not a Responses stream.
  SseObserver plain("turn-y", stores);
  plain.feed("{\"error\":{\"message\":\"bad\"}}");
  plain.finish();
  plain.check_ended_early("eof");
  EXPECT_FALSE(stores.take_stop("turn-y"));
  EXPECT_EQ(reports.events().size(), 1u);
}

// The type stands ahead of ten 1 MiB blocks in the same frame, so the head is enough to see the
// completion. The closing blank line is cut after its first \r and must still be found, or the
// next frame would run into this one and the count would be 1.
TEST(SseObserver, OversizedFrameKeepsItsHeadAndTheStreamGoesOn) {
  common::ManualClock clock;
  TurnStores stores(clock);
  SseObserver observer(std::nullopt, stores);
  observer.feed("event: response.completed\ndata: {\"type\":\"response.completed\",\"x\":\"");
  const std::string block(1024 * 1024, 'a');
  for (int i = 0; i < 10; ++i) observer.feed(block);
  observer.feed("\"}\r");
  observer.feed("\n\r\ndata: {\"type\":\"after\"}\n\n");
  EXPECT_EQ(observer.frames(), 2u);
  EXPECT_TRUE(observer.saw_completed());
  EXPECT_EQ(observer.data_types().at("after"), 1u);
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
