// The bridge client against the fake extension, and its pure pieces by table.
#include "src/core/blender/connection/connection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/post.hpp>

#include "common/async/runtime.h"
#include "kestrine/base/memory/sanitizer_heap.h"
#include "src/core/blender/connection/deadline_watch.h"
#include "src/core/logging/handled_report.h"
#include "tests/support/address_sanitizer_death.h"
#include "tests/fakes/blender_extension/fake_blender_extension.h"

namespace vellumo::core::blender {
namespace {

using Fake = tests::fakes::FakeBlenderExtension;
using Json = nlohmann::json;

// --- Replies, by table --------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  std::vector<std::string> chunks;  // "" = the peer closed
  // Expected: a status, or a failure message prefix and kind.
  std::optional<std::string> status;
  // Matched with starts_with and read only when status is empty, so a row can stop before the part
  // of a message that comes from the JSON parser.
  std::string failure_prefix;
  BridgeIoErrorKind kind = BridgeIoErrorKind::other;
};

// A reply of exactly `size` bytes: {"status":"success","message":"xxxx…"}.
std::string reply_of_size(std::size_t size) {
  const std::string head = R"({"status":"success","message":")";
  const std::string tail = R"("})";
  // The fixed parts take 31 + 2 = 33 bytes, so a size of 48 leaves 15 letters. A size below 33
  // would wrap the unsigned subtraction, so callers must ask for 33 or more.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Splits a text into reads of at most 65,536 bytes, as the socket would hand them over.
std::vector<std::string> in_reads(const std::string& text) {
  std::vector<std::string> reads;
  // A text of 1,048,576 bytes gives 16 full reads, and one byte more gives a 17th read of a single
  // byte. An empty text gives no read at all, so this cannot produce the "" that stands for a
  // closed peer.
  for (std::size_t at = 0; at < text.size(); at += kReplyReadChunk) reads.push_back(text.substr(at, kReplyReadChunk));
  return reads;
}

TEST(BridgeReply, AccumulatesDecodesAndRefusesByTable) {
  const std::string cap = reply_of_size(kMaxReplyBytes);
  const std::string over = reply_of_size(kMaxReplyBytes + 1);
  auto cap_and_line_feed = in_reads(cap);
  // Brings the total to 1,048,577 bytes. The byte beyond the cap is accepted here because it is
  // the line feed that ends a reply already whole; the two variants below show that neither a
  // further byte nor an unfinished reply gets the same allowance.
  cap_and_line_feed.back() += "\n";
  auto cap_line_feed_and_more = cap_and_line_feed;
  cap_line_feed_and_more.back() += " ";
  // Swaps the closing brace for a comma: the text still has exactly the cap's length, but its
  // object is open. The line feed added next therefore ends nothing, and the reply must be refused
  // as too long.
  auto open_cap_and_line_feed = in_reads(reply_of_size(kMaxReplyBytes).substr(0, kMaxReplyBytes - 1) + ",");
  open_cap_and_line_feed.back() += "\n";
  const std::vector<ReplyCase> cases = {
      {"one read", {R"({"status":"success","result":{"a":1}})"}, "success", "", {}},
      {"split in three", {R"({"stat)", R"(us":"err)", R"(or"})"}, "error", "", {}},
      {"line feed after", {"{\"status\":\"success\"}\n"}, "success", "", {}},
      {"unknown keys ignored", {R"({"status":"success","extra":[1,2]})"}, "success", "", {}},
      {"exactly the cap", in_reads(cap), "success", "", {}},
      {"exactly the cap, its line feed in the same read", cap_and_line_feed, "success", "", {}},
      {"the cap, its line feed and one more byte", cap_line_feed_and_more, std::nullopt,
       "Blender response exceeded 1048576 bytes", BridgeIoErrorKind::frame_decode},
      {"an open reply at the cap with a line feed", open_cap_and_line_feed, std::nullopt,
       "Blender response exceeded 1048576 bytes", BridgeIoErrorKind::frame_decode},
      {"one byte over the cap", in_reads(over), std::nullopt, "Blender response exceeded 1048576 bytes",
       BridgeIoErrorKind::frame_decode},
      {"second value after", {R"({"status":"success"} {"status":"x"})"}, std::nullopt,
       "Failed to parse Blender response: trailing characters", BridgeIoErrorKind::frame_decode},
      {"no status", {R"({"result":1})"}, std::nullopt, "Failed to parse Blender response: missing field `status`",
       BridgeIoErrorKind::frame_decode},
      {"not JSON", {"<html>"}, std::nullopt, "Failed to parse Blender response: ", BridgeIoErrorKind::frame_decode},
      {"closed before any byte", {""}, std::nullopt, "Connection closed by Blender before response",
       BridgeIoErrorKind::unexpected_eof},
      {"closed after 10 bytes", {R"({"status":)", ""}, std::nullopt,
       "Connection closed by Blender mid-response after 10 bytes", BridgeIoErrorKind::unexpected_eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyAccumulator accumulator;
    ReplyAccumulator::Step step;
    for (const auto& chunk : c.chunks) {
      // An empty chunk reports that the peer closed. What was held by then decides the message:
      // nothing held gives "before response", while the 10 bytes of {"status": give "mid-response
      // after 10 bytes".
      step = accumulator.add(chunk);
      // The first answer or failure ends the exchange, so a row's remaining chunks are not fed.
      // The step is declared outside the loop because the checks below judge the last one taken.
      if (step.response || step.failure) break;
    }
    if (c.status) {
      ASSERT_TRUE(step.response.has_value());
      EXPECT_EQ(step.response->status, *c.status);
    } else {
      ASSERT_TRUE(step.failure.has_value());
      EXPECT_TRUE(step.failure->first.starts_with(c.failure_prefix)) << step.failure->first;
      EXPECT_EQ(step.failure->second, c.kind);
    }
  }
}

TEST(BridgeReply, OverTheCapFailsBeforeTheLastChunkIsAppended) {
  ReplyAccumulator accumulator;
  const std::string over = reply_of_size(kMaxReplyBytes + 1);
  auto reads = in_reads(over);
  // The first 16 reads hold exactly 1,048,576 bytes of a reply whose closing brace is still to
  // come, which is allowed. Only the 17th read, one byte long, goes over the cap.
  for (std::size_t i = 0; i + 1 < reads.size(); ++i) ASSERT_FALSE(accumulator.add(reads[i]).failure);
  const std::size_t held = accumulator.size();
  EXPECT_TRUE(accumulator.add(reads.back()).failure);
  // An unchanged size shows that the limit is checked before the bytes are copied in. Appending
  // first and checking afterwards would give the same failure but let a refused read add to the
  // memory held.
  EXPECT_EQ(accumulator.size(), held);
}

TEST(BridgeReply, NullResultCountsAsAbsent) {
  auto decode = decode_reply(R"({"status":"success","result":null})");
  ASSERT_EQ(decode.state, ReplyDecode::State::complete);
  // An explicit null is dropped while decoding, so code that uses a result needs one test,
  // has_value(), and does not have to look for a null value inside it as well.
  EXPECT_FALSE(decode.response.result.has_value());
}

// The one-pass read of a plain reply answers exactly what the record reader answers, and leaves
// every other text (a key twice, a positional form, a wrong type) to it; the decoder's outcome
// is the record reader's either way.
TEST(BridgeReply, PlainReadAgreesWithTheRecordReaderByTable) {
  struct Case {
    const char* name;
    std::string text;
    bool plain;  // the one-pass read answers
  };
  // The rows marked false are not all bad replies. They are texts the quick read declines to
  // judge, and the record reader then decides whether they are accepted and with which error.
  const std::vector<Case> cases = {
      {"scene reply", "{\"status\":\"success\",\"result\":{\"name\":\"Scene\",\"objects\":[\"Cube\",\"Light\"]}}\n", true},
      {"keys in any order, sorted inside", R"({"result":{"b":[{"d":1,"c":2}],"a":null},"status":"ok"})", true},
      {"message and error", R"({"status":"error","message":"m","error":"e"})", true},
      {"null message and result", R"({"status":"error","message":null,"error":"e","result":null})", true},
      {"unknown keys", R"({"status":"success","extra":{"deep":[1,[2]]}})", true},
      {"numbers at their edges", R"({"status":"s","result":[1.5,-0,18446744073709551615,-9223372036854775808,1e300]})", true},
      {"escapes and UTF-8", "{\"status\":\"caf\xC3\xA9\",\"message\":\"a\\u00e9\\ud83d\\ude00\\n\"}", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"status\":\"success\"}", true},
      {"key twice inside the result", R"({"status":"success","result":{"a":1,"a":2}})", false},
      {"unknown key twice", R"({"status":"success","x":1,"x":2})", false},
      {"status twice", R"({"status":"success","status":"error"})", false},
      {"positional form", R"(["success",{"a":1}])", false},
      {"status not a string", R"({"status":1})", false},
      {"message not a string", R"({"status":"error","message":["m"]})", false},
      {"error not a string", R"({"status":"error","error":false})", false},
      {"no status", R"({"result":{}})", false},
      {"not an object", R"("success")", false},
      {"trailing bytes", R"({"status":"success"}x)", false},
      {"nesting past the limit", R"({"status":"s","result":)" + std::string(200, '[') + std::string(200, ']') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = records::layer::read_text<BlenderResponse>(c.text);
    // The record reader keeps an explicit null as a value, while the other two paths count it as
    // absent. Without this step the rows with "result":null would differ in form though not in
    // meaning.
    if (record && record->result && record->result->is_null()) record->result.reset();
    auto plain = read_plain_reply(c.text);
    EXPECT_EQ(plain.has_value(), c.plain);
    // Whenever the quick read answers, the record reader must accept the same text and give an
    // equal record. An answer where the record reader refuses would let a malformed reply through,
    // so that is a fatal failure here.
    if (plain) {
      ASSERT_TRUE(record.has_value()) << record.error().text();
      EXPECT_EQ(*plain, *record);
    }
    // Runs for each row, whichever path answers inside. The error text is compared too, so a
    // caller cannot tell from a refusal that the quick read was tried first.
    auto decoded = decode_reply(c.text);
    if (record) {
      ASSERT_EQ(decoded.state, ReplyDecode::State::complete) << decoded.error;
      EXPECT_EQ(decoded.response, *record);
    } else {
      ASSERT_EQ(decoded.state, ReplyDecode::State::invalid);
      EXPECT_EQ(decoded.error, record.error().text());
    }
  }
}

// The request line is the command's record form and one line feed, whatever its parameters hold.
// A reply buffer given back is the next one's memory in the plain build, on the same thread;
// where AddressSanitizer watches the heap, each is a block of its own: a view of the bytes one
// reply was read into, kept past the next read, is reported as a use after free.
TEST(BridgeReplyBuffer, IsReusedInThePlainBuildAndAViewKeptPastItIsReportedWhereTheSanitizerWatches) {
  // Holds an address past its buffer's life. In the reuse check it is compared as a pointer and
  // not read through, so that part is well defined in either build.
  const char* first = nullptr;
  {
    ReplyBuffer buffer;
    first = buffer.room();
  }
  {
    ReplyBuffer next;
    // Under the sanitizer the two buffers are meant to be separate blocks, so equal addresses are
    // expected only when it does not watch the heap.
    if (!kestrine::base::address_sanitizer_watches_heap()) {
      EXPECT_EQ(next.room(), first) << "the memory is reused";
    }
  }
  // Comes after the reuse check on purpose: GTEST_SKIP leaves the test at once, and the plain
  // build still has to verify reuse before it goes.
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
  // The threadsafe style starts the test program anew for the child and runs this test up to the
  // death statement, instead of continuing in a bare fork. That matters when other threads may
  // exist, since a fork carries over only the calling thread and may leave locks held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child takes a view from the first buffer, lets that buffer go, takes and writes the next
  // one, and then reads through the old view. The volatile read keeps the compiler from dropping
  // an access whose value is unused. If nothing is reported, _Exit(0) ends the child with status
  // zero, which EXPECT_DEATH counts as a failure.
  EXPECT_DEATH(
      {
        vellumo::tests::sanitizer_reports_to_stderr();
        const char* kept = nullptr;
        {
          ReplyBuffer buffer;
          buffer.room()[0] = 'a';
          kept = buffer.hold(1).data();
        }
        ReplyBuffer next;
        next.room()[0] = 'b';
        [[maybe_unused]] const char old = static_cast<const volatile char*>(kept)[0];
        std::_Exit(0);  // read unreported
      },
      vellumo::tests::kUseAfterFreeReport)
      << "a view of one reply's buffer read after the next buffer was taken";
  std::printf("a reply buffer's view kept past the next buffer: use after free reported\n");
}

// A reply read after a longer one into the same buffer is held exactly: its bytes, and in the
// plain build the longer read's bytes after them. Where AddressSanitizer is compiled in, what lies
// past the bytes of the last read is poisoned until the next read, so a step past the held reply
// (where its parser would go on reading) is reported, next to it or far into the buffer, for each
// length of the shorter read.
TEST(BridgeReplyBufferDeathTest, AStepPastAShorterReadHeldAfterALongerOneIsReported) {
  // Fills the whole chunk, 65,536 bytes, so whatever length the shorter read has, each byte after
  // it was written by this one.
  const std::string longer = reply_of_size(kReplyReadChunk);
  // Does what a socket read does: writes into room(), then calls hold() with the number of bytes
  // written. The returned view points into the buffer and is good until the next read. The bytes
  // must fit one read chunk, as memcpy checks nothing.
  const auto read_into = [](ReplyBuffer& buffer, const std::string& bytes) {
    std::memcpy(buffer.room(), bytes.data(), bytes.size());
    return buffer.hold(bytes.size());
  };
  const std::vector<std::size_t> steps = {0, 4096};  // bytes past the end of the held reply
  if (vellumo::tests::kAddressSanitized) GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::printf("shorter read | held exactly | longer bytes after it | step past the end | outcome\n");
  // The largest length is 65,536 - 4,097 = 61,439. A step of 4,096 past its end lands on offset
  // 65,535, the buffer's last byte, so both steps stay inside the allocation for each length. It
  // is therefore the poisoning that must catch them, not the end of the block.
  for (const std::size_t size : {std::size_t{48}, std::size_t{1000}, kReplyReadChunk - 4097}) {
    const std::string shorter = reply_of_size(size);
    ReplyBuffer buffer;
    ASSERT_EQ(read_into(buffer, longer), longer);
    const std::string_view held = read_into(buffer, shorter);
    const bool exact = held == shorter;
    EXPECT_TRUE(exact) << size;
    // In the plain build the rest of the block is the longer read's; nothing reads it here where
    // the sanitizer is compiled in, since it is poisoned.
    const char* after = "not read";
    if (!vellumo::tests::kAddressSanitized) {
      // For a length of 48 this compares the remaining 65,488 bytes with the same range of the
      // longer reply. It shows what a parser running past its view would read in the plain build:
      // plausible old text instead of a crash.
      const bool longer_after = std::string_view(held.data() + size, kReplyReadChunk - size) == std::string_view(longer).substr(size);
      EXPECT_TRUE(longer_after) << size;
      after = longer_after ? "yes" : "NO";
    }
    for (const std::size_t step : steps) {
      const char* outcome = "not checked (plain build)";
      if (vellumo::tests::kAddressSanitized) {
        // EXPECT_DEATH yields no value to test, so the count of recorded results is taken before
        // and after it. An unchanged count is what the printed table calls "reported".
        const int before = vellumo::tests::recorded_results();
        EXPECT_DEATH(
            {
              vellumo::tests::sanitizer_reports_to_stderr();
              [[maybe_unused]] const char past = static_cast<const volatile char*>(held.data() + held.size())[step];
              std::_Exit(0);  // read unreported
            },
            vellumo::tests::kReadPastEndReport)
            << "a step of " << step << " bytes past a held reply of " << size << " bytes";
        outcome = vellumo::tests::recorded_results() == before ? "reported" : "NOT reported";
      }
      std::printf("%12zu | %12s | %21s | %17zu | %s\n", size, exact ? "yes" : "NO", after, step, outcome);
    }
  }
  // Left to the end so that the plain build completes its own checks and prints its table before
  // the test is marked as skipped.
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
}

TEST(BridgeRequest, LineIsTheRecordFormByTable) {
  // The rows are chosen for what serialising can get wrong: quotes, backslashes, control
  // characters and UTF-8 in a string, a quote in the type itself, keys given out of order, the
  // largest 64-bit unsigned number, and parameters that are an array or a bare number instead of
  // an object.
  const std::vector<BlenderCommand> commands = {
      {"get_scene_info", records::Value::object()},
      records::handshake_command(),
      {"execute_code", records::Value{{"code", "print(\"a\\b\")\n\t\x01\xC3\xA9"}, {"b", nullptr}, {"a", true}}},
      {"get_object_info", records::Value{{"z", {1, -2, 2.5, 1e300, 18446744073709551615ull}}, {"y", {{"d", {}}, {"c", ""}}}}},
      {"ty\"pe", records::Value::array()},
      {"plain", records::Value(7)},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.type);
    // The line feed marks the end of the request, so it must be the only raw one in the line. The
    // one inside the code parameter is written as an escape by the JSON form and does not cut the
    // request short.
    EXPECT_EQ(bridge_request_line(command), records::layer::to_compact(command) + "\n");
  }
}

// Replies whose bytes hold every place a read may end inside a token.
const std::vector<std::pair<const char*, std::string>>& split_replies() {
  // Built on the first call and kept for the life of the program, so the returned reference and
  // the bindings that the loops take from it stay valid.
  static const std::vector<std::pair<const char*, std::string>> replies = {
      {"two- and four-byte UTF-8", "{\"status\":\"success\",\"message\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\"}"},
      {"escapes", R"({"status":"success","message":"a\"b\\c\n\u00e9\ud83d\ude00\/"})"},
      {"literals", R"({"status":"success","result":{"t":true,"f":false,"n":null,"list":[true,[false]]}})"},
      {"numbers", R"({"status":"success","result":[-12.5e+3,0,0.25,1E9,-0,123456789]})"},
      {"whitespace and a line feed", "{ \"status\" : \"error\" ,\r\n\t\"error\" : \"x\" }\n"},
  };
  return replies;
}

TEST(BridgeReply, ValidReplySplitAtEveryByteDecodesOnceItsLastByteIsIn) {
  for (const auto& [name, reply] : split_replies()) {
    SCOPED_TRACE(name);
    const auto whole = decode_reply(reply);
    ASSERT_EQ(whole.state, ReplyDecode::State::complete) << whole.error;
    // Two reads, cut at each byte.
    for (std::size_t cut = 1; cut < reply.size(); ++cut) {
      SCOPED_TRACE(cut);
      ReplyAccumulator accumulator;
      // The cut runs from 1 to size - 1, so neither part is empty; an empty part would be taken
      // for a closed peer. The first part must give no answer and no failure, even when it ends
      // inside a UTF-8 sequence, an escape, a literal or a number.
      auto first = accumulator.add(std::string_view(reply).substr(0, cut));
      // True for the last cut of the row that ends in a line feed: the first part then holds the
      // whole object and only "\n" is left. The reply must be answered right away, because a peer
      // may not send that line feed promptly, and waiting for it would hold up a finished
      // exchange.
      const bool only_line_feed_left = reply.find_first_not_of(" \r\n\t", cut) == std::string::npos;
      if (only_line_feed_left) {
        ASSERT_TRUE(first.response.has_value());
        continue;
      }
      ASSERT_FALSE(first.failure.has_value()) << first.failure->first;
      ASSERT_FALSE(first.response.has_value());
      auto second = accumulator.add(std::string_view(reply).substr(cut));
      ASSERT_FALSE(second.failure.has_value()) << second.failure->first;
      ASSERT_TRUE(second.response.has_value());
      EXPECT_EQ(second.response->status, whole.response.status);
      EXPECT_EQ(second.response->result, whole.response.result);
      EXPECT_EQ(second.response->message, whole.response.message);
    }
    // One byte per read.
    ReplyAccumulator accumulator;
    ReplyAccumulator::Step step;
    // Moves past each byte as it is fed, so when the loop ends it is the number of bytes needed
    // for an answer.
    std::size_t fed = 0;
    while (fed < reply.size() && !step.response && !step.failure) step = accumulator.add(reply.substr(fed++, 1));
    ASSERT_TRUE(step.response.has_value());
    // The answer may come before the end of the text, but only with whitespace left over. If other
    // bytes remained, the accumulator would have taken an incomplete reply for a whole one.
    EXPECT_EQ(reply.find_first_not_of(" \r\n\t", fed), std::string::npos);
  }
}

// Separates text that further bytes can still complete (open) from text that no further byte can
// mend (broken). {"a":tr is open because "ue" may follow, while {"a":tru with a space after it is
// broken. Mistaking open for broken would refuse a reply split at an awkward place; mistaking
// broken for open would leave a caller waiting for bytes that cannot help.
TEST(BridgeReply, PrefixClassesByTable) {
  struct Case {
    const char* name;
    std::string text;
    JsonPrefix expected;
  };
  // A bare 12 counts as whole although more digits could follow, since a number has no closing
  // mark. For UTF-8 the same split applies inside a character: the first two bytes of a three-byte
  // sequence are open, whereas overlong forms, encoded surrogates and a stray continuation byte
  // are broken.
  const std::vector<Case> cases = {
      {"nothing yet", "", JsonPrefix::open},
      {"whitespace only", " \n", JsonPrefix::open},
      {"open object", R"({"status":)", JsonPrefix::open},
      {"inside a key", R"({"sta)", JsonPrefix::open},
      {"inside true", R"({"a":tr)", JsonPrefix::open},
      {"inside an exponent", R"({"a":1e+)", JsonPrefix::open},
      {"after a minus", R"({"a":-)", JsonPrefix::open},
      {"inside a \\u escape", R"({"a":"\u00)", JsonPrefix::open},
      {"between surrogates", R"({"a":"\ud83d)", JsonPrefix::open},
      {"inside a 3-byte sequence", "{\"a\":\"\xE2\x82", JsonPrefix::open},
      {"part of a byte-order mark", "\xEF\xBB", JsonPrefix::open},
      {"whole object", R"({"a":[1,{"b":null}]})", JsonPrefix::whole},
      {"whole after a byte-order mark", "\xEF\xBB\xBF{}", JsonPrefix::whole},
      {"whole with a line feed", "{}\n", JsonPrefix::whole},
      {"a bare number", "12", JsonPrefix::whole},
      {"second value", "{} {", JsonPrefix::broken},
      {"misspelt literal", R"({"a":tru })", JsonPrefix::broken},
      {"leading zero", R"({"a":01})", JsonPrefix::broken},
      {"dot without digits", R"({"a":1.})", JsonPrefix::broken},
      {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}", JsonPrefix::broken},
      {"UTF-16 surrogate in UTF-8", "{\"a\":\"\xED\xA0\x80\"}", JsonPrefix::broken},
      {"stray continuation byte", "{\"a\":\"\x80\"}", JsonPrefix::broken},
      {"lone low surrogate", R"({"a":"\udc00"})", JsonPrefix::broken},
      {"high surrogate without its pair", R"({"a":"\ud83dx"})", JsonPrefix::broken},
      {"bad escape", R"({"a":"\q"})", JsonPrefix::broken},
      {"raw control byte", "{\"a\":\"\x01\"}", JsonPrefix::broken},
      {"mismatched bracket", R"({"a":[1})", JsonPrefix::broken},
      {"missing colon", R"({"a" 1})", JsonPrefix::broken},
      {"key not a string", R"({a:1})", JsonPrefix::broken},
      {"trailing comma", R"([1,])", JsonPrefix::broken},
      {"markup", "<html>", JsonPrefix::broken},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_json_prefix(c.text), c.expected) << c.name;
  }
}

// --- Handshake verdicts -------------------------------------------------------------------

TEST(BridgeHandshake, VerdictsByTable) {
  struct Case {
    const char* reply;
    HandshakeVerdict::Kind kind;
    std::string message_prefix;
  };
  // A pass needs the status to be exactly "success" and the protocol to be the string 1.0.0: "ok"
  // with the right protocol fails, and a numeric protocol counts as none reported. An error that
  // contains "Unknown command type: handshake" anywhere in its message is no failure yet, but asks
  // for the older info probe.
  const std::vector<Case> cases = {
      {R"({"status":"success","result":{"protocol":"1.0.0"}})", HandshakeVerdict::Kind::passed, ""},
      {R"({"status":"success","result":{"protocol":"1.0.1"}})", HandshakeVerdict::Kind::failed,
       "Blender extension protocol mismatch: bridge expects 1.0.0, extension reports 1.0.1. Close and reopen Blender "
       "to load the installed extension; if it still does not match, update the Vellumo app."},
      {R"({"status":"success"})", HandshakeVerdict::Kind::failed,
       "Blender's Vellumo extension did not report its protocol version \u2014 Blender is running an out-of-date copy "
       "of the extension in memory. Close and reopen Blender to load the installed extension."},
      {R"({"status":"success","result":null})", HandshakeVerdict::Kind::failed,
       "Blender's Vellumo extension did not report its protocol version"},
      {R"({"status":"success","result":{"protocol":1}})", HandshakeVerdict::Kind::failed,
       "Blender's Vellumo extension did not report its protocol version"},
      {R"({"status":"error"})", HandshakeVerdict::Kind::failed,
       "Blender extension handshake failed: no detail provided. Close and reopen Blender \u2014 the extension only "
       "reloads after Blender restarts. If it still fails after restarting, ensure Vellumo and the extension are "
       "compatible versions."},
      {R"({"status":"ok","result":{"protocol":"1.0.0"}})", HandshakeVerdict::Kind::failed,
       "Blender extension handshake failed: no detail provided."},
      {R"({"status":"error","error":"boom"})", HandshakeVerdict::Kind::failed, "Blender extension handshake failed: boom."},
      {R"({"status":"error","message":"Unknown command type: handshake"})", HandshakeVerdict::Kind::legacy_probe, ""},
      {R"({"status":"error","message":"x Unknown command type: handshake y"})", HandshakeVerdict::Kind::legacy_probe,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto decode = decode_reply(c.reply);
    ASSERT_EQ(decode.state, ReplyDecode::State::complete);
    auto verdict = judge_handshake_reply(decode.response);
    EXPECT_EQ(verdict.kind, c.kind);
    // Rows that pass or ask for the probe give an empty prefix, which matches any message, so
    // their text is left unchecked. Some failing rows stop early because the full wording is
    // pinned by another row.
    EXPECT_TRUE(verdict.message.starts_with(c.message_prefix)) << verdict.message;
  }
}

TEST(BridgeHandshake, LegacyProbeVerdictsByTable) {
  struct Case {
    const char* reply;
    bool passes;
    std::string message_prefix;
  };
  // The older reply is judged by protocol_version, not protocol. A result without that field and a
  // reply without any result are told apart by their messages, though both end in the same advice
  // to reopen Blender.
  const std::vector<Case> cases = {
      {R"({"status":"success","result":{"protocol_version":"1.0.0"}})", true, ""},
      {R"({"status":"success","result":{}})", false,
       "Blender legacy compatibility probe returned no protocol_version \u2014 Blender is running an out-of-date "
       "extension in memory. Close and reopen Blender."},
      {R"({"status":"success"})", false,
       "Blender legacy compatibility probe returned no version information \u2014 Blender is running an out-of-date "
       "extension in memory. Close and reopen Blender."},
      {R"({"status":"success","result":{"protocol_version":"0.9.0"}})", false,
       "Blender extension protocol mismatch: bridge expects 1.0.0, extension reports 0.9.0."},
      {R"({"status":"error","message":"nope"})", false,
       "Blender legacy compatibility probe failed: nope. Close and reopen Blender \u2014 it is running an out-of-date "
       "Vellumo extension in memory. If it still fails after a full restart, reinstall the Vellumo extension from "
       "settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto decode = decode_reply(c.reply);
    ASSERT_EQ(decode.state, ReplyDecode::State::complete);
    auto verdict = judge_legacy_probe_reply(decode.response);
    // Only pass or no pass is compared, so the table leaves open which other kind a refused probe
    // carries.
    EXPECT_EQ(verdict.kind == HandshakeVerdict::Kind::passed, c.passes);
    EXPECT_TRUE(verdict.message.starts_with(c.message_prefix)) << verdict.message;
  }
}

// The extension the program installs answers the handshake, and the probe of an app that finds no
// handshake, as the bridge accepts from a current copy: its own functions, run from the packaged file.
TEST(BridgeHandshake, ThePackagedExtensionsRepliesPass) {
  // With -I Python ignores its environment variables and the user's site directory and does not
  // put the current directory on its path, so the directory inserted first is the one that
  // supplies vellumo. With -B the import writes no bytecode files next to the packaged source.
  const std::string command = std::string("python3 -I -B -c 'import json, sys; sys.path.insert(0, sys.argv[1]); "
                                          "import vellumo; print(json.dumps(vellumo.handshake_reply())); "
                                          "print(json.dumps(vellumo.blender_info_reply()))' ") +
                              VELLUMO_BLENDER_EXTENSION_DIR;
  FILE* run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string printed;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, run)) printed.append(buffer, n);
  // pclose waits for Python and returns its exit status, so an import error or an exception in
  // either function stops the test here, before the output is parsed.
  ASSERT_EQ(::pclose(run), 0) << printed;
  // Each print ends its JSON with a line feed, and json.dumps writes none inside by default. The
  // first one therefore separates the handshake reply from the probe reply, and the second reply
  // keeps its own line feed, which the decoder accepts.
  const std::size_t end = printed.find('\n');
  ASSERT_NE(end, std::string::npos) << printed;
  auto handshake = decode_reply(printed.substr(0, end));
  ASSERT_EQ(handshake.state, ReplyDecode::State::complete) << printed;
  EXPECT_EQ(judge_handshake_reply(handshake.response).kind, HandshakeVerdict::Kind::passed)
      << judge_handshake_reply(handshake.response).message;
  auto probe = decode_reply(printed.substr(end + 1));
  ASSERT_EQ(probe.state, ReplyDecode::State::complete) << printed;
  EXPECT_EQ(judge_legacy_probe_reply(probe.response).kind, HandshakeVerdict::Kind::passed)
      << judge_legacy_probe_reply(probe.response).message;
}

TEST(BridgeHandshake, ProbeFailureKindsByTable) {
  // The kind is derived from wording inside the failure message, so the phrases produced by the
  // handshake and reply code act as a contract: rewording one there without changing the
  // classifier moves it to handshake_failed, the kind given when no phrase matches.
  const std::vector<std::pair<std::string, BridgeProbeFailureKind>> cases = {
      {"x did not report its protocol version", BridgeProbeFailureKind::extension_stale},
      {"returned no protocol_version", BridgeProbeFailureKind::extension_stale},
      {"returned no version information", BridgeProbeFailureKind::extension_stale},
      {"Blender extension protocol mismatch: …", BridgeProbeFailureKind::protocol_mismatch},
      {"Failed to parse Blender response: x", BridgeProbeFailureKind::transport_broken},
      {"Connection closed by Blender before response", BridgeProbeFailureKind::transport_broken},
      {"connection closed by blender", BridgeProbeFailureKind::handshake_failed},  // case-sensitive
      {"Blender response timed out after 1s", BridgeProbeFailureKind::handshake_failed},
  };
  for (const auto& [message, kind] : cases) EXPECT_EQ(classify_probe_failure(message), kind) << message;
}

// --- Settings -----------------------------------------------------------------------------

TEST(BridgeSettings, EndpointFromTheEnvironmentByTable) {
  struct Case {
    std::optional<std::string_view> host, port;
    std::string want_host;
    std::uint16_t want_port;
    std::size_t warnings;
  };
  // An unset variable gives the default quietly. One that is set but refused, the empty text
  // included, gives the default and one warning. Host and port are judged apart: "bad host" with
  // "65536" gives two warnings, while an empty host with port 65535 keeps the port and warns once.
  // Ports run from 1 to 65535.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "127.0.0.1", 9875, 0},
      {"127.0.0.2", "40000", "127.0.0.2", 40000, 0},
      {"localhost", "1", "localhost", 1, 0},
      {"", "65535", "127.0.0.1", 65535, 1},
      {"bad host", "65536", "127.0.0.1", 9875, 2},
      {std::nullopt, "0", "127.0.0.1", 9875, 1},
      {std::nullopt, "12ab", "127.0.0.1", 9875, 1},
      {std::nullopt, "-1", "127.0.0.1", 9875, 1},
      {std::nullopt, "", "127.0.0.1", 9875, 1},
  };
  for (const auto& c : cases) {
    auto endpoint = bridge_endpoint_from(c.host, c.port);
    EXPECT_EQ(endpoint.host, c.want_host);
    EXPECT_EQ(endpoint.port, c.want_port);
    EXPECT_EQ(endpoint.warnings.size(), c.warnings);
  }
}

TEST(BridgeSettings, LaunchWindowFromTheEnvironmentByTable) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> seconds;  // none: refused with its warning
  };
  // Zero is a valid window and 86400 is the largest one taken; 86401 is refused and not cut down
  // to the limit. The whole text must be digits, so a unit, a sign or a leading space is refused,
  // as is a number too large for 64 bits.
  const std::vector<Case> cases = {
      {"6", 6},   {"0", 0},          {"86400", 86400}, {"86401", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"5s", std::nullopt}, {" 5", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto window = launch_window_from(c.value);
    // Fatal because the branch below reads the expected seconds whenever a window came back; with
    // the two out of step it would read an empty optional.
    ASSERT_EQ(window.has_value(), c.seconds.has_value());
    if (window) {
      EXPECT_EQ(*window, *c.seconds);
    } else {
      EXPECT_TRUE(window.error().starts_with("[blender] ignoring VELLUMO_BLENDER_LAUNCH_WINDOW_SECS=\"")) << window.error();
    }
  }
  // The default is the operation deadline.
  EXPECT_EQ(BlenderConnection{}.launch_window_secs, BlenderConnection{}.operation_deadline_secs);
}

TEST(BridgeSettings, DefaultsAndDurationTexts) {
  BlenderConnection settings;
  EXPECT_EQ(settings.connect_timeout_secs, 5u);
  EXPECT_EQ(settings.write_timeout_secs, 5u);
  EXPECT_EQ(settings.response_timeout_secs, 120u);
  EXPECT_EQ(settings.operation_deadline_secs, 120u);
  // The unit follows the size of the duration, and the fraction keeps no trailing zeros: 120,004
  // ms becomes 120.004s, 250 ms stays in milliseconds, and 1,500 microseconds become 1.5ms. These
  // texts end up in time-out messages, where 120 s reads "120s".
  EXPECT_EQ(format_duration(std::chrono::milliseconds(120004)), "120.004s");
  EXPECT_EQ(format_duration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(format_duration(std::chrono::seconds(2)), "2s");
  EXPECT_EQ(format_duration(std::chrono::microseconds(1500)), "1.5ms");
}

// Progress records the furthest phase reached, so raising it to an earlier one changes nothing. A
// test that sends a second command and wants its phase must therefore start with a new object, as
// a reused one would still say read.
TEST(BridgeProgress, OnlyRises) {
  DeliveryProgress progress;
  progress.raise(DeliveryPhase::read);
  progress.raise(DeliveryPhase::connect);
  progress.raise(DeliveryPhase::handshake);
  EXPECT_EQ(progress.get(), DeliveryPhase::read);
}

// --- Against the fake extension -----------------------------------------------------------

class BridgeLink : public ::testing::Test {
 protected:
  // The port is read after start(). The reset clears a once-per-process mark, so the reload test
  // finds it unset whichever tests ran earlier in the same process.
  void SetUp() override {
    fake.start();
    settings.port = fake.port();
    detail::reset_extension_reload_report();
  }
  void TearDown() override {
    // Checked after each test that uses this fixture, so a breach of protocol seen by the fake
    // fails the test even if the bridge got its reply. The front() is evaluated only when the list
    // is not empty, since a failed expectation alone builds its message.
    EXPECT_TRUE(fake.violations().empty()) << fake.violations().front();
    fake.stop();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // Blocks the test's thread until the task has finished. Temporaries in the calling expression,
    // such as the command from scene_info(), therefore live as long as the task that uses them.
    return runtime.block_on(std::move(task));
  }

  // Each call takes no stream and so opens a link of its own, handshake included, and hands the
  // stream back with the reply. Tests that want a kept link move that stream out and continue with
  // send_and_receive.
  std::expected<StreamAndResponse, BlenderBridgeError> command(const BlenderCommand& cmd, DeliveryProgress& progress,
                                                              const common::Clock& clock = common::system_clock()) {
    return run(send_command(settings, cmd, progress, clock));
  }

  Fake fake;
  BlenderConnection settings;
  // Declared last, so it is destroyed first, while the settings and the fake that its tasks may
  // refer to still exist.
  common::async::Runtime runtime{2};
};

BlenderCommand scene_info() { return BlenderCommand{"get_scene_info", records::Value::object()}; }

TEST_F(BridgeLink, FreshLinkHandshakesOnceThenTheKeptStreamNeedsNone) {
  DeliveryProgress progress;
  auto first = command(scene_info(), progress);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->response.status, "success");
  EXPECT_EQ(progress.get(), DeliveryPhase::read);
  auto stream = std::move(first->stream);
  for (int i = 0; i < 3; ++i) {
    // Takes the stream by move and returns it only if nothing is wrong with it. An empty answer
    // means that the link is gone and a new one is needed.
    auto kept = drop_stale_cached_stream(std::move(stream), "[blender]");
    ASSERT_TRUE(kept.has_value());
    auto reply = run(send_and_receive(settings, *kept, scene_info()));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    stream = std::move(*kept);
  }
  EXPECT_EQ(fake.connections(), 1);
  EXPECT_EQ(fake.handshakes(), 1);
  // One command on the fresh link and three on the kept stream make four, all over one connection
  // and one handshake. A hidden reconnect would leave the replies correct but show up in these
  // counts.
  EXPECT_EQ(fake.count("get_scene_info"), 4);
}

TEST_F(BridgeLink, ReplySplitAcrossReadsAtEveryByteDecodesOnTheSocket) {
  DeliveryProgress progress;
  auto first = command(scene_info(), progress);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // All cuts of all replies go over this one link. A byte left unread from one exchange would
  // spoil the next, so each success also shows that the one before it was consumed to its end.
  BlenderStream stream = std::move(first->stream);
  for (const auto& [name, reply] : split_replies()) {
    SCOPED_TRACE(name);
    for (std::size_t cut = 1; cut < reply.size(); ++cut) {
      SCOPED_TRACE(cut);
      // A cut that leaves only the line feed is the pure table's case.
      if (reply.find_first_not_of(" \r\n\t", cut) == std::string::npos) continue;
      // The handler outlives this turn of the loop, so it captures its own copy of the reply and
      // the cut instead of references.
      fake.set_handler("get_scene_info", [reply = reply, cut](const Json&) {
        Fake::Action action;
        action.chunks = {reply.substr(0, cut), reply.substr(cut)};
        return action;
      });
      auto answer = run(send_and_receive(settings, stream, scene_info()));
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->status, decode_reply(reply).response.status);
      EXPECT_EQ(answer->result, decode_reply(reply).response.result);
    }
  }
}

// Replies up to the cap come over the socket in many reads into the reused buffer; each
// exchange sees only its own bytes, and one byte over the cap fails the reply.
TEST_F(BridgeLink, RepliesUpToTheCapCrossTheSocketAndOneByteMoreIsRefused) {
  DeliveryProgress progress;
  auto first = command(scene_info(), progress);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  BlenderStream stream = std::move(first->stream);
  // With its line feed this is 1,048,577 bytes on the wire, one beyond the cap, which must still
  // be accepted.
  const std::string at_cap = reply_of_size(kMaxReplyBytes) + "\n";
  const std::string small = R"({"status":"error","message":"m"})" "\n";
  // Large and small replies alternate so that each small one is read into memory that has just
  // held a large one. Bytes left from the earlier reply would change the message size from 1 or
  // break the parse. The expected large size is the cap less the 33 bytes around the message.
  const std::vector<std::pair<std::string, std::size_t>> replies = {
      {at_cap, kMaxReplyBytes - 33}, {small, 1}, {at_cap, kMaxReplyBytes - 33}, {small, 1}};
  for (const auto& [reply, message_size] : replies) {
    fake.set_handler("get_scene_info", [reply = reply](const Json&) { return Fake::Action::raw(reply); });
    auto answer = run(send_and_receive(settings, stream, scene_info()));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    ASSERT_TRUE(answer->message.has_value());
    EXPECT_EQ(answer->message->size(), message_size);
  }
  fake.set_handler("get_scene_info", [](const Json&) { return Fake::Action::raw(reply_of_size(kMaxReplyBytes + 1) + "\n"); });
  auto over = run(send_and_receive(settings, stream, scene_info()));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "Blender response exceeded 1048576 bytes");
  EXPECT_EQ(over.error().io_error_kind, BridgeIoErrorKind::frame_decode);
  EXPECT_EQ(over.error().delivery_phase, DeliveryPhase::read);
}

TEST_F(BridgeLink, SplitReplyAndCloseMidReply) {
  fake.set_handler("get_scene_info", [](const Json&) {
    Fake::Action action;
    // The cuts fall inside the word success and just before the value 7. Until the closing brace
    // arrives with the last chunk, the client has to go on reading.
    action.chunks = {R"({"status":"succ)", R"(ess","result":)", "7}\n"};
    return action;
  });
  DeliveryProgress progress;
  auto split = command(scene_info(), progress);
  ASSERT_TRUE(split.has_value()) << split.error().message;
  EXPECT_EQ(split->response.result, records::Value(7));

  fake.set_handler("get_scene_info", [](const Json&) {
    auto action = Fake::Action::raw(R"({"status":)");
    // Sends 10 bytes of an open object and then closes, so the client sees the end of the stream
    // in the middle of a reply, not silence.
    action.close_after = true;
    return action;
  });
  // A second progress object, because the first already stands at read and cannot go back.
  DeliveryProgress again;
  auto cut = command(scene_info(), again);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "Connection closed by Blender mid-response after 10 bytes");
  EXPECT_EQ(cut.error().delivery_phase, DeliveryPhase::read);
  EXPECT_EQ(cut.error().io_error_kind, BridgeIoErrorKind::unexpected_eof);
  ASSERT_TRUE(cut.error().elapsed.has_value());
  // A failure while reading carries the elapsed time and the configured limit, 120 s here,
  // although the cause was a close and not a time-out.
  EXPECT_EQ(cut.error().read_timeout_s, 120u);
}

TEST_F(BridgeLink, HandshakeFailuresCarryPhaseHandshakeAndKindOther) {
  // Makes the fake answer the handshake without a protocol, as an extension that reports no
  // version would.
  fake.set_handshake_protocol(std::nullopt);
  DeliveryProgress progress;
  auto stale = command(scene_info(), progress);
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(stale.error().message.find("did not report its protocol version"), std::string::npos);
  EXPECT_EQ(stale.error().delivery_phase, DeliveryPhase::handshake);
  EXPECT_EQ(stale.error().io_error_kind, BridgeIoErrorKind::other);
  // The reply did arrive and was judged unfit, so this is no socket failure: the kind is other and
  // no elapsed time is attached.
  EXPECT_FALSE(stale.error().elapsed.has_value());
  // A failed handshake stops the exchange, so the command itself must not reach the extension.
  EXPECT_EQ(fake.count("get_scene_info"), 0);

  auto probe = run(probe_bridge_connection(settings));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind, BridgeProbeFailureKind::extension_stale);
}

TEST_F(BridgeLink, LegacyExtensionPassesThroughTheInfoProbe) {
  fake.set_handshake_unknown(true);
  DeliveryProgress progress;
  auto reply = command(scene_info(), progress);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // Counted before the probe below opens a second link, which may ask for the info once more.
  EXPECT_EQ(fake.count("get_blender_info"), 1);
  EXPECT_TRUE(run(probe_bridge_connection(settings)).has_value());
}

TEST_F(BridgeLink, ReloadFailureIsReportedOncePerProcess) {
  // Collects the reports raised while it is in scope, so it has to exist before the first probe
  // runs.
  logging::ScopedRecordingSink reports;
  fake.set_handler("handshake", [](const Json&) {
    // The protocol matches, so the probe still succeeds; the failed reload is only reported on the
    // side. As the reply gives no detail, the report says "unknown".
    return Fake::Action::reply({{"status", "success"}, {"result", {{"protocol", "1.0.0"}, {"reload_failed", true}}}});
  });
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(probe_bridge_connection(settings)).has_value());
  auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failure, "extension_reload_failed");
  EXPECT_EQ(events[0].extras.at("detail"), "unknown");
}

TEST_F(BridgeLink, ReplyTimeOutOnTheInjectedClockKeepsTheWholeReplyLimit) {
  common::ManualClock clock;
  fake.set_handler("get_scene_info", [](const Json&) { return Fake::Action::silent(); });
  // Connected on the system clock before the exchange starts, so the only waits on the manual
  // clock are those of the exchange itself.
  auto stream = run(connect_bridge(settings));
  ASSERT_TRUE(stream.has_value());
  DeliveryProgress progress;
  const BlenderCommand command = scene_info();  // outlives the task
  // Returns at once while the task runs on the runtime. The command, the stream, the progress and
  // the clock are locals of this test and must stay in scope until get() has returned.
  auto pending = runtime.spawn_future(send_and_receive(settings, *stream, command, progress, clock));
  ASSERT_TRUE(fake.wait_for("get_scene_info", 1));
  // The reply's limit starts when its wait is registered, after the phase turns to read (the
  // write's wait is gone by then): advance only once it is there.
  while (progress.get() != DeliveryPhase::read) std::this_thread::yield();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(119));
  // The wait of 50 ms is real time and gives a limit that fires too early a chance to show itself.
  // At 119 s of manual time the exchange must still be pending, and the next second brings it to
  // its end.
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  auto reply = pending.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, "Blender response timed out after 120s");
  EXPECT_EQ(reply.error().io_error_kind, BridgeIoErrorKind::timed_out);
  EXPECT_EQ(reply.error().delivery_phase, DeliveryPhase::read);
  // Elapsed time is taken from the injected clock, which is why it can be compared exactly; on the
  // system clock it would be a little more than 120 s.
  EXPECT_EQ(*reply.error().elapsed, std::chrono::seconds(120));
}

// On the system clock the reply limit is kept by one watch per context, not a timer per wait:
// many quick exchanges set it about once, and a shorter limit registered behind a longer one
// still ends first, the longer one after it, each at its own limit.
TEST_F(BridgeLink, ReplyLimitsOnTheSystemClockHoldWithoutATimerPerExchange) {
  auto quick = run(connect_bridge(settings));
  ASSERT_TRUE(quick.has_value()) << quick.error();
  // The watch is looked up by the stream's executor, and the test relies on the streams opened
  // below sharing it.
  auto& watch = detail::DeadlineWatch::of((*quick)->get_executor());
  // Sampled after connecting, so any arming done for the connection is not charged to the 50
  // exchanges.
  const auto arms_before = watch.arm_count();
  for (int i = 0; i < 50; ++i) {
    auto reply = run(send_and_receive(settings, *quick, scene_info()));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
  }
  EXPECT_LE(watch.arm_count() - arms_before, 1u);
  // Each exchange must take its limit out of the watch when the reply arrives. Entries left behind
  // would pile up over a long session.
  EXPECT_EQ(watch.outstanding(), 0u);

  fake.set_handler("get_scene_info", [](const Json&) { return Fake::Action::silent(); });
  BlenderConnection slow = settings;
  slow.response_timeout_secs = 3;
  BlenderConnection fast = settings;
  fast.response_timeout_secs = 1;
  auto slow_stream = run(connect_bridge(slow));
  auto fast_stream = run(connect_bridge(fast));
  ASSERT_TRUE(slow_stream.has_value() && fast_stream.has_value());
  const BlenderCommand command = scene_info();  // outlives the tasks
  DeliveryProgress slow_progress, fast_progress;
  const auto started = std::chrono::steady_clock::now();
  auto slow_reply = runtime.spawn_future(send_and_receive(slow, *slow_stream, command, slow_progress));
  // The 50 quick exchanges count as well, so call 51 is the slow one. Waiting for it makes sure
  // that the request with the 3 s limit is under way before the one with 1 s starts.
  ASSERT_TRUE(fake.wait_for("get_scene_info", 51));
  auto fast_reply = runtime.spawn_future(send_and_receive(fast, *fast_stream, command, fast_progress));
  // Waiting with a bound turns a limit that does not fire into a failed test instead of a hang.
  if (fast_reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Neither limit acted: end both waits on their own thread before the streams go.
    auto close_both = [&] {
      (*fast_stream)->close();
      (*slow_stream)->close();
    };
    // The streams are closed through their executor because the pending reads run there; closing
    // them from the test's thread could race with those reads. Both futures are waited for before
    // FAIL leaves the test, as the tasks still use the streams, the command and the lambda on this
    // stack.
    boost::asio::post((*fast_stream)->get_executor(), close_both);
    fast_reply.wait();
    slow_reply.wait();
    FAIL() << "the 1 s reply limit did not end its wait within 10 s";
  }
  auto fast_outcome = fast_reply.get();
  const auto fast_ended = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(fast_outcome.has_value());
  EXPECT_EQ(fast_outcome.error().message, "Blender response timed out after 1s");
  EXPECT_GE(fast_ended, std::chrono::seconds(1));
  // The upper bound lies between the two limits: an exchange that had waited for the 3 s entry in
  // front of it would end well after 2.5 s.
  EXPECT_LT(fast_ended, std::chrono::milliseconds(2500));
  auto slow_outcome = slow_reply.get();
  const auto slow_ended = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(slow_outcome.has_value());
  EXPECT_EQ(slow_outcome.error().message, "Blender response timed out after 3s");
  EXPECT_EQ(slow_outcome.error().delivery_phase, DeliveryPhase::read);
  EXPECT_GE(slow_ended, std::chrono::seconds(3));
  EXPECT_LT(slow_ended, std::chrono::seconds(10));
  EXPECT_EQ(watch.outstanding(), 0u);
}

// A request longer than what the socket takes at once is written in parts: it arrives whole,
// and a peer that stops reading ends the write at its limit.
TEST_F(BridgeLink, RequestBeyondTheSocketBufferArrivesWholeOrEndsAtTheWriteLimit) {
  // One mebibyte of text, far more than the shrunken send buffer takes, so a single write cannot
  // hand over the whole request.
  const std::string code(1u << 20, 'x');
  const BlenderCommand large{"execute_code", records::Value{{"code", code}}};
  auto shrink_send_buffer = [](BlenderStream& stream) {
    int small = 4096;
    ASSERT_EQ(::setsockopt(stream->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  };
  {
    auto stream = run(connect_bridge(settings));
    ASSERT_TRUE(stream.has_value());
    shrink_send_buffer(*stream);
    auto reply = run(send_and_receive(settings, *stream, large));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    const auto commands = fake.commands();
    ASSERT_FALSE(commands.empty());
    // Checks the length that the fake decoded, which shows that the parts were joined with none
    // lost or repeated.
    EXPECT_EQ(commands.back()["params"]["code"].get<std::string>().size(), code.size());
  }
  // A listener that never accepts, so nothing reads the request.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port stays 0 and bind lets the kernel pick a free one; getsockname below reads
  // back which it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into the backlog without any accept(), so connecting succeeds
  // although nothing will read. This works because connect_bridge alone waits for no handshake
  // reply.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  BlenderConnection deaf = settings;
  deaf.port = ntohs(address.sin_port);
  auto stream = run(connect_bridge(deaf));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  shrink_send_buffer(*stream);
  common::ManualClock clock;
  DeliveryProgress progress;
  auto pending = runtime.spawn_future(send_and_receive(deaf, *stream, large, progress, clock));
  // The first waiter on the clock is the write's limit. Advancing before it is registered would
  // let the limit start from the later time, and 5 s would no longer be enough.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(progress.get(), DeliveryPhase::write);
  clock.advance(std::chrono::seconds(4));
  // After 4 of the 5 s the write must still be pending, and the next second ends it. As above, the
  // 50 ms of real time would reveal a limit that fires early.
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  auto reply = pending.get();
  ::close(listener);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, "Send to Blender timed out");
  EXPECT_EQ(reply.error().delivery_phase, DeliveryPhase::write);
  EXPECT_EQ(reply.error().io_error_kind, BridgeIoErrorKind::timed_out);
  EXPECT_EQ(*reply.error().elapsed, std::chrono::seconds(5));
}

TEST_F(BridgeLink, SilentHandshakeIsNamedInTheProbesAnswer) {
  common::ManualClock clock;
  fake.set_handler("handshake", [](const Json&) { return Fake::Action::silent(); });
  auto pending = runtime.spawn_future(probe_bridge_connection(settings, clock));
  ASSERT_TRUE(fake.wait_for("handshake", 1));
  // Small steps: the write's own limit is long gone before the reply's can end.
  for (int i = 0; i < 400 && pending.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready; ++i)
    clock.advance(std::chrono::milliseconds(500));
  // The loop can pass 400 x 500 ms = 200 s of manual time, which is well beyond the 120 s reply
  // limit, so the answer is normally ready by now.
  auto probe = pending.get();
  ASSERT_FALSE(probe.has_value());
  // The plain time-out text is extended to say that the link was made but the handshake went
  // unanswered, which tells this case from a listener that cannot be reached.
  EXPECT_EQ(probe.error().message,
            "Blender response timed out after 120s: the Blender extension accepted the connection but never answered "
            "the handshake");
  EXPECT_EQ(probe.error().kind, BridgeProbeFailureKind::handshake_failed);
}

TEST_F(BridgeLink, KeptStreamCheckFindsClosedPeerAndUnsolicitedBytes) {
  DeliveryProgress progress;
  auto first = command(scene_info(), progress);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // An idle link in good order gives no reason to drop it, and checking it must not disturb it.
  EXPECT_FALSE(check_stale_stream(first->stream).has_value());
  fake.push_to_all("X");
  // The byte stays on the stream until the check reads (and consumes) it.
  std::optional<std::string_view> reason;
  for (int i = 0; i < 200 && !(reason = check_stale_stream(first->stream)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above tries for about a second, 200 x 5 ms, because the byte needs a moment to
  // arrive.
  EXPECT_EQ(reason, std::optional<std::string_view>("unexpected_data"));
  // The check consumed the stray byte, so asking again finds nothing wrong. A caller must act on
  // the first reason it gets and cannot count on a second check to repeat it.
  EXPECT_FALSE(check_stale_stream(first->stream).has_value());

  fake.set_handler("get_scene_info", [](const Json&) {
    auto action = Fake::Action::reply({{"status", "success"}});
    action.close_after = true;
    return action;
  });
  DeliveryProgress again;
  auto second = command(scene_info(), again);
  // The close follows a complete reply, so the command succeeds. The dead link shows only when the
  // kept stream is checked before its next use.
  ASSERT_TRUE(second.has_value()) << second.error().message;
  for (int i = 0; i < 200 && !(reason = check_stale_stream(second->stream)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(reason, std::optional<std::string_view>("peer_closed"));
  EXPECT_FALSE(drop_stale_cached_stream(std::move(second->stream), "[blender]").has_value());
}

TEST(BridgeUnreachable, ProbeAndCommandWhereNothingListens) {
  // A port that was free a moment ago.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With the port left at 0 the kernel picks a free one. It is read back and the socket closed
  // without ever listening, so a connection to that port is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  BlenderConnection settings;
  settings.port = ntohs(address.sin_port);
  common::async::Runtime runtime{1};
  auto probe = runtime.block_on(probe_bridge_connection(settings));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind, BridgeProbeFailureKind::unreachable);
  DeliveryProgress progress;
  auto failed = runtime.block_on(send_command(settings, scene_info(), progress));
  ASSERT_FALSE(failed.has_value());
  // The text includes the system's own wording and number for a refused connection, 111 on Linux,
  // followed by what the user can do about it.
  EXPECT_EQ(failed.error().message,
            "Cannot reach Blender at 127.0.0.1:" + std::to_string(settings.port) +
                ": Connection refused (os error 111). Start Blender 4.2+ with the vellumo extension enabled.");
  EXPECT_EQ(failed.error().delivery_phase, DeliveryPhase::connect);
  // The phase stays at connect, which tells the caller that no part of the command was delivered.
  EXPECT_EQ(progress.get(), DeliveryPhase::connect);
}

// --- The listener's owner -----------------------------------------------------------------

std::optional<uid_t> owned_by_nobody(int) { return 65534; }
// Stands for a lookup without an answer. An unknown owner has to be refused just like a foreign
// one, otherwise a failed lookup would switch the check off.
std::optional<uid_t> owner_unknown(int) { return std::nullopt; }

TEST_F(BridgeLink, ListenerOfAnotherUserOrOfNoKnownUserGetsNothing) {
  const std::vector<std::pair<const char*, PeerOwnerLookup>> strangers = {
      {"another user", &owned_by_nobody}, {"no answer from the kernel", &owner_unknown}};
  for (const auto& [name, lookup] : strangers) {
    SCOPED_TRACE(name);
    // Replaces the lookup while the fake still runs under our own user, so the refusal can be
    // tested without a second account.
    settings.peer_owner = lookup;
    DeliveryProgress progress;
    auto refused = command(scene_info(), progress);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Cannot reach Blender at 127.0.0.1:" + std::to_string(settings.port) +
                                           ": the listener there belongs to another user. Start Blender 4.2+ with "
                                           "the vellumo extension enabled.");
    EXPECT_EQ(refused.error().delivery_phase, DeliveryPhase::connect);
    auto probe = run(probe_bridge_connection(settings));
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().kind, BridgeProbeFailureKind::unreachable);
  }
  // Neither the refused commands nor the probes got as far as a handshake: the owner is checked
  // after connecting but before anything is sent.
  EXPECT_EQ(fake.handshakes(), 0);
  EXPECT_EQ(fake.count("get_scene_info"), 0);
  // The same listener, owned by us, is served.
  settings.peer_owner = nullptr;
  DeliveryProgress progress;
  auto served = command(scene_info(), progress);
  ASSERT_TRUE(served.has_value()) << served.error().message;
  // Moves the other side of the comparison: the listener's owner is looked up as usual, but the
  // uid it must equal is now a different one. The same listener that was just served is therefore
  // refused, and the count stays at 1.
  settings.own_uid = ::geteuid() + 1;
  DeliveryProgress again;
  EXPECT_FALSE(command(scene_info(), again).has_value());
  EXPECT_EQ(fake.count("get_scene_info"), 1);
}

// A listener that a child process opens after dropping to uid 65534; it reports how many bytes
// reached it. Needs root to drop; elsewhere the injected owner above stands in.
TEST(BridgeListenerOwner, ListenerOfUid65534ReceivesNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another uid needs root";
  // One pipe brings the child's port to the parent before the connections, the other brings the
  // byte count after them.
  int port_pipe[2], count_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(count_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped first, because once the uid is no longer root the process may not
    // change its group. The child leaves through _exit on each path, so it does not run the exit
    // handlers or flush the buffers it inherited from the test program.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ::_exit(3);
    const std::uint16_t port = ntohs(address.sin_port);
    // Written only after listen() has succeeded, so by the time the parent knows the port,
    // connecting to it works.
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(4);
    // Bounded: the parent connects within seconds; a read ends when it closes.
    timeval limit{10, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint64_t received = 0;
    // Two connections are expected, one from the command and one from the probe. If one does not
    // come, accept() gives up after the 10 s limit and the count so far is still reported.
    for (int accepted = 0; accepted < 2; ++accepted) {
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) break;
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[256];
      ssize_t got = 0;
      while ((got = ::read(connection, buffer, sizeof buffer)) > 0) received += static_cast<std::uint64_t>(got);
      ::close(connection);
    }
    if (::write(count_pipe[1], &received, sizeof received) != sizeof received) ::_exit(5);
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(count_pipe[1]);
  // The write ends were closed above in the parent. If the child dies early, no writer is left and
  // the read returns 0, which fails the test instead of blocking it.
  std::uint16_t port = 0;
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  BlenderConnection settings;
  settings.port = port;
  common::async::Runtime runtime{1};
  DeliveryProgress progress;
  auto refused = runtime.block_on(send_command(settings, scene_info(), progress));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("belongs to another user"), std::string::npos) << refused.error().message;
  auto probe = runtime.block_on(probe_bridge_connection(settings));
  ASSERT_FALSE(probe.has_value());
  // Starts at 1 so that a value which was not filled in cannot pass for the expected 0.
  std::uint64_t received = 1;
  // Blocks until the child has finished with both connections, so the count covers everything that
  // was sent to it.
  ASSERT_EQ(::read(count_pipe[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0u);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child's exit code names the step that failed: 2 for dropping the user, 3 for opening the
  // listener, 4 for sending the port and 5 for sending the count.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(port_pipe[0]);
  ::close(count_pipe[0]);
}

}  // namespace
}  // namespace vellumo::core::blender
