// Built with the payload-trace switch on: the run-time variable alone decides whether the
// redacted payload is logged.
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/core/server/model_relay/request_summary.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

TEST(PayloadTrace, OnlyWithTheVariableAndRedacted) {
  const std::string body =
      R"({"model":"kelvo-4-orrin","instructions":"secret plan","headers":{"authorization":"Bearer tok"},"n":1})";
  // An empty string, "0", "on" and the mixed-case "True" leave the payload out. The loop below
  // switches it on within the same process, so the summarizer must look at the variable anew per
  // call; a value kept from here would fail the second loop.
  for (const char* off : {"", "0", "on", "True"}) {
    ::setenv("VELLUMO_AI_TRACE_PAYLOADS", off, 1);
    LogCapture log;
    summarize_http_body(body);
    EXPECT_FALSE(log.contains("redacted_request_payload")) << off;
  }
  for (const char* on : {"1", "true", "TRUE", "yes", "YES"}) {
    ::setenv("VELLUMO_AI_TRACE_PAYLOADS", on, 1);
    LogCapture log;
    summarize_http_body(body);
    // Keys come out sorted, headers before model although the body starts with model. The model
    // name is replaced as well, while n passes through.
    EXPECT_TRUE(log.contains(
        R"(info [agent-messages] redacted_request_payload={"headers":{"authorization":"[redacted]"},)"
        R"("instructions":"[REDACTED_PROMPT]","model":"Vellumo","n":1})"))
        << log.text();
    EXPECT_FALSE(log.contains("secret plan"));
    EXPECT_FALSE(log.contains("Bearer tok"));
  }
  ::unsetenv("VELLUMO_AI_TRACE_PAYLOADS");
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
