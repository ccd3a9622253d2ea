/*
 * Holds the streaming summary scanner to a full JSON parser: a text must give the same summary, or
 * the same refusal, however it is cut into pieces. bodies() supplies the texts for the whole,
 * split and byte-by-byte runs, while the other tests build their own for string runs, data URL
 * markers, nesting and text keeping. A scanner takes its pieces through feed, is closed by finish,
 * and reports what it reads to the object it was built on.
 */
#include "src/core/server/model_relay/summary_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/src/core/server/model_relay/summary_reference.h"

namespace vellumo::core::server::model_relay {
namespace {

using testing::reference_summary_of;
using testing::same_summary;
using testing::scanned_summary_of;

// Bodies the summary reads, and texts that are not JSON, each held to the full parser.
std::vector<std::string> bodies() {
  const std::string big(5000, 'a');
  return {
      R"({"model":"kelvo-4-orrin","stream":true,"store":false,"generate":true,"previous_response_id":"r"})",
      R"({"reasoning":{"effort":"low"},"model_reasoning_effort":"high","type":"response.create"})",
      R"({"input":[{"type":"input_image","image_url":")" + big + R"("},{"role":"user","content":"h\u00e9 \ud83d\ude00 \n"}]})",
      R"({"input":[")" + big.substr(0, 2500) + ";base64," + big.substr(0, 2500) + R"(", "data:image/png,)" + big + R"("]})",
      R"({"input":[")" + big + R"(\u003bbase64,x", {"type":"x\u0020IMAGE","c":{"u":")" + big + R"("}}]})",
      R"({"tools":[{"name":"a"},{"function":{"name":"f"},"type":"function"},{"type":"w"},{"name":7},1,"s"]})",
      "\xEF\xBB\xBF{\"model\":\"m\"}",
      " [ 1 , -0 , 2.5e+3 , 0.1E-2 , -12 , true , false , null , \"\\\"\\\\\\/\\b\\f\\n\\r\\t\" ] \r\n\t",
      R"({"a":{"b":{"c":[[],{},[{}]]}},"model":"x","model":"y"})",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF\"",
      "123",
      "{\"k\xC3\xA9y\":1}",
      // Not JSON.
      "", " ", "{", "}", "[1,]", "{\"a\"1}", "{,}", "{\"a\":1,}", "[] x", "01", "1.", "-", "1e", "1e+", ".5", "+1",
      "tru", "nul", "falsey", "[true false]", "\"\\ud800\"", "\"\\ud800x\"", "\"\\ud800\\u0041\"", "\"\\udc00\"",
      "\"\\x\"", "\"\\u12g4\"", "\"\x1f\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x9F\xBF\"", "\"\xED\xA0\x80\"",
      "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\x80\"", "\"\xC3\"", "\"\xE2\x82\"",
      "\xEF\xBB", "\xEF\xBB\xBE{}", " \xEF\xBB\xBF{}", "[1]]", "{\"a\":1}}", "[}", "{]", "\"abc", "{\"a\" : }",
      "\"\x7f\"", "nan", "[-]", "[1e5.2]", "{\"a\":[1,2,{\"b\":null}]",
  };
}

TEST(SummaryScanner, ReadsAsTheFullParserWholeAndSplitAtEveryByte) {
  for (const std::string& body : bodies()) {
    const testing::ReferenceRead reference = reference_summary_of(body);
    // An entry whose number the reference flags as out of range ends the whole test here, so
    // bodies() must stay free of such numbers.
    ASSERT_FALSE(reference.number_out_of_range) << body;
    EXPECT_TRUE(same_summary(scanned_summary_of(body, body.size(), body.size()), reference.summary)) << body;
    // Both ends are included, so one piece is empty at cut 0 and at cut body.size(). The cost
    // grows with the square of the length: a body of 10,000 bytes is scanned about 10,000 times,
    // which matters when adding long ones.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      ASSERT_TRUE(same_summary(scanned_summary_of(body, cut, cut), reference.summary))
          << "split at " << cut << ": " << body.substr(0, 200);
    }
  }
}

// Every byte that ends a plain run of a string, at every place within the scanner's sixteen- and
// eight-byte steps.
TEST(SummaryScanner, StopBytesAtEveryOffset) {
  // Not all of these are valid: control bytes, 0xFF and a lone 0x80 make the text malformed, and
  // the bare quote closes the string early so that the b's after it break the grammar. For those,
  // both readers have to refuse. The space and 0x7F are ordinary content.
  const std::string stops[] = {"\\\"", "\\n", "\x01", "\x1f", "\x7f", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xFF", "\x80", "\""};
  for (const std::string& stop : stops) {
    // Forty offsets cover two sixteen-byte steps and one eight-byte step (16 + 16 + 8), so the
    // stop falls on each position inside them. The 39 b's behind it leave enough text for a
    // further full step after the stop.
    for (std::size_t offset = 0; offset < 40; ++offset) {
      const std::string body = "{\"model\":\"" + std::string(offset, 'a') + stop + std::string(39, 'b') + "\"}";
      const auto reference = reference_summary_of(body);
      EXPECT_TRUE(same_summary(scanned_summary_of(body, body.size(), body.size()), reference.summary))
          << offset << " " << body;
    }
  }
}

TEST(SummaryScanner, ReadsAsTheFullParserFedOneByteAtATime) {
  for (const std::string& body : bodies()) {
    summary_reading::SummaryReader reader(body.size());
    SummaryScanner scanner(reader, kMaxDiagnosticJsonDepth);
    bool fed = true;
    // The call stands left of && so that feeding goes on after a refusal; the other way round, the
    // remaining bytes would be skipped and a scanner that recovered from an error would go
    // unnoticed.
    for (char c : body) fed = scanner.feed(std::string_view(&c, 1)) && fed;
    const bool whole = fed && scanner.finish() && !reader.failed();
    // Compares acceptance alone; the contents of the summary are compared in the split test.
    EXPECT_EQ(whole, reference_summary_of(body).summary.has_value()) << body;
  }
}

// A data URL marker is found wherever the pieces cut it, and only in the decoded text.
TEST(SummaryScanner, DataUrlMarkerAcrossPieces) {
  struct Case {
    std::string value;  // the JSON string's content as written
    bool image;
  };
  const std::string pad(4100, 'x');
  const Case cases[] = {
      {pad + ";base64,", true},
      {";base64," + pad, true},
      {pad + ";base64;base64,", true},
      {pad + ";;base64,", true},
      {pad + ";base6;4,", false},
      {pad + "\\u003bbase64\\u002c", true},
      {"data:image/" + pad, true},
      {"data:imagE/" + pad, false},
      {"\\u0064ata:image/" + pad, true},
      {pad + ";base64", false},
      {std::string(300, ';') + "base64," + pad, true},
      {pad + ";bas;" + pad + ";base64;", false},
  };
  for (const auto& c : cases) {
    const std::string body = "{\"input\":[\"" + c.value + "\"]}";
    // Steps by one byte up to cut 21 and again near the end, and by 97 in between. With pad first,
    // ';base64,' starts at byte 4111 of a 4122-byte body; the long steps end at 4095, so each cut
    // inside the marker is tried. Moving the marker into the middle would lose that.
    for (std::size_t cut = 0; cut <= body.size(); cut += (cut > 20 && cut + 40 < body.size()) ? 97 : 1) {
      for (std::size_t second : {cut, cut + 1, cut + 3, body.size() - 12}) {
        const auto read = scanned_summary_of(body, cut, second);
        ASSERT_TRUE(read) << c.value.substr(c.value.size() - 20);
        EXPECT_EQ(read->summary.image_count, c.image ? 1u : 0u) << c.value.substr(c.value.size() - 20) << " cut " << cut;
      }
    }
  }
}

// Nesting is bounded by the scanner's own stack: no recursion, a deep text fails early.
TEST(SummaryScanner, DepthBound) {
  summary_reading::SummaryReader reader(0);
  SummaryScanner shallow(reader, 3);
  // Three levels equal the bound of 3 and pass; the fourth bracket below exceeds it.
  EXPECT_TRUE(shallow.feed("[[[]]]"));
  EXPECT_TRUE(shallow.finish());
  summary_reading::SummaryReader reader2(0);
  SummaryScanner deep(reader2, 3);
  EXPECT_FALSE(deep.feed("[[[["));
  // A refusal sticks: closing brackets do not bring the scanner back, and finish fails as well.
  EXPECT_FALSE(deep.feed("]]]]"));
  EXPECT_FALSE(deep.finish());
  const std::string hostile(2'000'000, '[');
  EXPECT_FALSE(request_summary_of(hostile));
}

// The texts the summary does not keep are not copied: a long prompt reaches the reader as its size.
TEST(SummaryScanner, OnlyWantedTextsAreKept) {
  struct Recorder final : SummaryEvents {
    bool open(bool) override { return true; }
    bool close() override { return true; }
    bool key(std::string_view k) override {
      last_key = std::string(k);
      return true;
    }
    // Depends on key() having run before the value's string, since the answer comes from the last
    // key seen.
    bool wants_text() const override { return last_key == "model"; }
    bool string(const ScannedString& value) override {
      seen.push_back(value);
      // Copies the characters while the callback runs; the assertions take contents from here and
      // just the sizes from seen.
      texts.emplace_back(value.text);
      return true;
    }
    bool boolean(bool) override { return true; }
    bool null() override { return true; }
    bool number() override { return true; }
    std::string last_key;
    std::vector<ScannedString> seen;
    std::vector<std::string> texts;
  } recorder;
  SummaryScanner scanner(recorder, 8);
  ASSERT_TRUE(scanner.feed(R"({"model":"m\u00e9","content":"hello \"there\""})"));
  ASSERT_TRUE(scanner.finish());
  ASSERT_EQ(recorder.seen.size(), 2u);
  EXPECT_EQ(recorder.texts[0], "m\xC3\xA9");
  // Sizes count decoded UTF-8 bytes: 'm' is one and U+00E9 is two, although the escape is written
  // with six characters.
  EXPECT_EQ(recorder.seen[0].size, 3u);
  EXPECT_EQ(recorder.texts[1], "");
  // The decoded text hello "there" has 5 + 1 + 7 = 13 bytes; the size is reported although the
  // text itself stays empty.
  EXPECT_EQ(recorder.seen[1].size, 13u);
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
