// The storage an HTTP/1.1 connection keeps from request to request: the request reader's head and
// the answer being written.
// Beast's parser trips a false uninitialised-value warning of g++ under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "kestrine/base/memory/sanitizer_heap.h"
#include "src/core/server/http1_answer.h"
#include "src/core/server/http1_request_reader.h"
#include "tests/support/address_sanitizer_death.h"

namespace vellumo::core::server::detail {
namespace {

struct Head {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> fields;
  bool operator==(const Head&) const = default;
};

// A request of `field_count` fields, and the head it holds.
std::pair<std::string, Head> request_of(std::string method, std::string target, std::size_t field_count) {
  Head head{std::move(method), std::move(target), {}};
  head.fields.emplace_back("Host", "127.0.0.1:1337");
  for (std::size_t i = 1; i < field_count; ++i) {
    head.fields.emplace_back("X-Field-" + std::to_string(i), "value of field " + std::to_string(i));
  }
  std::string text = head.method + " " + head.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : head.fields) text += name + ": " + value + "\r\n";
  text += "\r\n";
  return {text, head};
}

// Reads one request's head into `head`, as a connection does with a parser per request.
void read_head(RequestHead& head, const std::string& request) {
  RequestParser parser(head, 64 * 1024);
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(request.data(), request.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(used, request.size());
  ASSERT_TRUE(parser.is_header_done());
}

Head held(const RequestHead& head) {
  Head out{std::string(head.method_text()), std::string(head.target()), {}};
  for (const auto& field : head.fields) out.fields.emplace_back(head.name(field), head.value(field));
  return out;
}

// After a long head, a shorter one read into the same storage is held exactly. In the plain
// build the long head's room is kept; where AddressSanitizer watches, it is not, and whatever
// room the shorter head's text and fields grew past their end is poisoned: a read past the last
// field or past the text is reported, for each shorter head.
TEST(RequestHeadDeathTest, AReadPastAShorterHeadReadAfterALongerOneIsReported) {
  const auto [long_request, long_head] = request_of("POST", "/mcp/" + std::string(600, 'l'), 40);
  struct Shorter {
    const char* name;
    std::size_t fields;
  };
  const std::vector<Shorter> shorter = {{"three fields", 3}, {"five fields", 5}, {"seven fields", 7}};
  struct Past {
    const char* name;
    const void* (*at)(const RequestHead&);
  };
  const std::vector<Past> pasts = {
      {"the last field", [](const RequestHead& head) -> const void* { return head.fields.end(); }},
      {"the text", [](const RequestHead& head) -> const void* { return head.text.data() + head.text.size() + 1; }},
  };
  if (vellumo::tests::kAddressSanitized) GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::printf("later head   | held exactly | room kept | read past      | outcome\n");
  for (const Shorter& later : shorter) {
    const auto [request, expected] = request_of("GET", "/health?check=" + std::string(40, 's'), later.fields);
    RequestHead head;
    read_head(head, long_request);
    ASSERT_EQ(held(head), long_head);
    const std::size_t long_text = head.text.size();
    read_head(head, request);
    const bool exact = held(head) == expected;
    EXPECT_TRUE(exact) << later.name;
    const bool fields_kept = head.fields.capacity() >= long_head.fields.size();
    const bool text_kept = head.text.capacity() >= long_text;
    EXPECT_EQ(fields_kept, !kestrine::base::address_sanitizer_watches_heap()) << later.name;
    EXPECT_EQ(text_kept, !kestrine::base::address_sanitizer_watches_heap()) << later.name;
    const char* kept = fields_kept ? (text_kept ? "both" : "fields") : (text_kept ? "text" : "none");
    // Each read lands in the storage's own block, past what the head holds.
    ASSERT_GT(head.fields.capacity(), head.fields.size()) << later.name;
    ASSERT_GT(head.text.capacity(), head.text.size() + 1) << later.name;
    for (const Past& past : pasts) {
      const char* outcome = "not checked (plain build)";
      if (vellumo::tests::kAddressSanitized) {
        const int before = vellumo::tests::recorded_results();
        EXPECT_DEATH(
            {
              vellumo::tests::sanitizer_reports_to_stderr();
              [[maybe_unused]] const unsigned char byte = static_cast<const volatile unsigned char*>(past.at(head))[0];
              std::_Exit(0);  // read unreported
            },
            vellumo::tests::kReadPastEndReport)
            << "a read past " << past.name << " of the head with " << later.name;
        outcome = vellumo::tests::recorded_results() == before ? "reported" : "NOT reported";
      }
      std::printf("%-12s | %12s | %9s | %-14s | %s\n", later.name, exact ? "yes" : "NO", kept, past.name, outcome);
    }
  }
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
}

// An answer of `status` with `field_count` fields and a body of `body_bytes`.
Response answer_of(unsigned status, std::size_t field_count, std::size_t body_bytes) {
  Response response;
  response.status = status;
  for (std::size_t i = 0; i < field_count; ++i) {
    response.headers.add("x-field-" + std::to_string(i), "value of field " + std::to_string(i));
  }
  response.body.assign(body_bytes, 'b');
  return response;
}

// After a long answer, each shorter one rendered into the same storage is exactly what it is
// rendered into storage of its own. In the plain build the long answer's block is kept; where
// AddressSanitizer watches, each answer has a block of its own and the room past it is poisoned:
// a read past the answer's end, and a read of the long answer through a view kept from before,
// are each reported, for every later answer.
TEST(AnswerTextDeathTest, AReadPastAShorterAnswerRenderedAfterALongerOneIsReported) {
  const Response long_answer = answer_of(200, 30, 4000);
  struct Later {
    const char* name;
    bool head_request;
    Response response;
  };
  std::vector<Later> laters;
  for (const unsigned status : {200u, 204u, 431u}) {
    for (const bool head_request : {false, true}) {
      laters.push_back({head_request ? "HEAD" : "GET", head_request, answer_of(status, status == 200 ? 2 : 0, status == 200 ? 40 : 0)});
    }
  }
  struct Read {
    const char* name;
    const char* report;
  };
  const std::vector<Read> reads = {{"past the end", vellumo::tests::kReadPastEndReport},
                                   {"the long answer", vellumo::tests::kUseAfterFreeReport}};
  if (vellumo::tests::kAddressSanitized) GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::printf("later answer | request | exact | block kept | read            | outcome\n");
  for (const Later& later : laters) {
    const bool head_request = later.head_request;
    AnswerText fresh;
    fresh.render(later.response, true, head_request);
    AnswerText out;
    out.render(long_answer, true, false);
    const char* const long_bytes = out.text.data();
    ASSERT_GT(out.text.size(), 4000u);
    out.render(later.response, true, head_request);
    const bool exact = out.text == fresh.text;
    EXPECT_TRUE(exact) << later.response.status << ' ' << later.name;
    const bool kept = out.text.data() == long_bytes;
    EXPECT_EQ(kept, !kestrine::base::address_sanitizer_watches_heap()) << later.response.status << ' ' << later.name;
    // The read past the end lands in the answer's own block.
    ASSERT_GT(out.text.capacity(), out.text.size()) << later.response.status << ' ' << later.name;
    for (const Read& read : reads) {
      const char* outcome = "not checked (plain build)";
      if (vellumo::tests::kAddressSanitized) {
        const void* where = read.report == vellumo::tests::kReadPastEndReport
                                ? static_cast<const void*>(out.text.data() + out.text.size() + 1)
                                : static_cast<const void*>(long_bytes);
        const int before = vellumo::tests::recorded_results();
        EXPECT_DEATH(
            {
              vellumo::tests::sanitizer_reports_to_stderr();
              [[maybe_unused]] const unsigned char byte = static_cast<const volatile unsigned char*>(where)[0];
              std::_Exit(0);  // read unreported
            },
            read.report)
            << "a read of " << read.name << " of the " << later.response.status << " answer to " << later.name;
        outcome = vellumo::tests::recorded_results() == before ? "reported" : "NOT reported";
      }
      std::printf("%12u | %7s | %5s | %10s | %-15s | %s\n", later.response.status, later.name, exact ? "yes" : "NO",
                  kept ? "yes" : "no", read.name, outcome);
    }
  }
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
}

}  // namespace
}  // namespace vellumo::core::server::detail
