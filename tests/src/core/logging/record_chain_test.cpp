// The process logger's one sink chain: each record is redacted whole first, then cut to the line
// limit, and every output — the file, the windows, the log bridge's breadcrumbs and events —
// takes that one text. A secret placed across the line cap or the breadcrumb's cut, at every
// position from before its first byte to after its last, leaves no piece of 5 bytes or more in
// any output, while the words before it are kept.
#include "src/core/logging/record_chain/record_chain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "src/core/logging/error_reports/error_reports.h"
#include "src/core/logging/error_reports/log_bridge.h"
#include "src/core/logging/log_redaction.h"
#include "tests/fakes/error_report_sink/fake_error_report_sink.h"

namespace vellumo::core::logging {
namespace {

constexpr std::size_t kLimit = 16384;
constexpr std::string_view kCanary = "[svc] starting";

// The pieces of 5 bytes or more of `secret` found in `text`.
std::string pieces_in(std::string_view text, std::string_view secret) {
  for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
    if (text.find(secret.substr(at, 5)) != std::string_view::npos) return std::string(secret.substr(at, 5));
  }
  return {};
}

// The secret forms across a cut: a URL's user-info and query value, a header line, a field.
struct Form {
  std::string name;
  std::string written;  // "$S$" stands for the secret
};
const std::vector<Form>& forms() {
  static const std::vector<Form> all = {
      {"url user-info", "https://svc:$S$@db.example:5432/prod"},
      {"url query", "https://h.example/f?X-Amz-Signature=$S$&p=1"},
      {"bare user-info", "app:$S$@10.0.0.5:3128"},
      {"json field", R"({"api_key": "$S$"})"},
      {"key=value", "token=$S$&x=1"},
      {"header line", "X-Auth-Token: $S$"},
      {"bearer", "Authorization: Bearer $S$"},
  };
  return all;
}
constexpr std::string_view kSecret = "pw-c4t9x2e7";

std::string planted(const Form& form) {
  std::string text = form.written;
  text.replace(text.find("$S$"), 3, kSecret);
  return text;
}

// The record "[svc] starting <pad> <form> done", its form placed so that `cut` falls `shift`
// bytes after the secret's first byte.
std::string record_across(const Form& form, std::size_t cut, long shift) {
  const std::string text = planted(form);
  const std::size_t secret_at = text.find(kSecret);
  const std::size_t before = std::string(kCanary).size() + 1;
  const std::size_t pad = cut - shift - secret_at - before - 1;
  return std::string(kCanary) + " " + std::string(pad, 'p') + " " + text + " done";
}

TEST(RecordChain, TheLineCapCutsTheRecordRedactedWhole) {
  std::size_t rows = 0;
  for (const auto& form : forms()) {
    for (long shift = -64; shift <= static_cast<long>(kSecret.size()) + 64; ++shift) {
      const std::string record = record_across(form, kLimit, shift);
      const std::string line = chain_record_text(record, kLimit);
      EXPECT_EQ(pieces_in(line, kSecret), "") << form.name << " shift " << shift << ": ..." << line.substr(kLimit - 100);
      EXPECT_TRUE(line.starts_with(kCanary)) << form.name;
      // Cut when what the redaction left is longer than the limit, never before.
      if (redact_secrets(record).size() > kLimit) {
        EXPECT_TRUE(line.ends_with("more bytes cut]")) << form.name << " " << shift;
        EXPECT_LE(line.size(), kLimit + 40);
      } else {
        EXPECT_EQ(line, redact_secrets(record));
      }
      ++rows;
    }
  }
  std::printf("line cap: %zu forms x %zu cut positions (16 KiB - 64 .. secret's end + 64): no piece left\n",
              forms().size(), rows / forms().size());
}

// Only the record's start is looked at, redacted as a head the scan's bound cuts: no secret the
// bound halves is shown, nor one the redaction of what precedes it would bring within the cap.
TEST(RecordChain, ARecordOfMegabytesIsRedactedAsAHeadTheScanBoundCuts) {
  const std::string words = std::string(kCanary) + " " + std::string(kRecordScanLimit - 40, 'w') +
                            " https://svc:" + std::string(kSecret) + "@h.example/" + std::string(2 << 20, 'x');
  const std::string line = chain_record_text(words, kLimit);
  EXPECT_TRUE(line.starts_with(kCanary));
  EXPECT_EQ(pieces_in(line, kSecret), "");
  EXPECT_TRUE(line.ends_with("more bytes cut]")) << line.substr(line.size() - 60);
  // Without a blank, nothing of it can be told safe: it is masked (and what lies past the bound
  // is told as cut).
  const std::string blob(kRecordScanLimit + 10, 'b');
  EXPECT_EQ(chain_record_text(blob, kLimit), "[REDACTED]… [10 more bytes cut]");
  // A private key whose END marker lies past the bound, its body before it.
  const std::string key = std::string(kCanary) + "\n-----BEGIN PRIVATE KEY-----\n" +
                          std::string(kRecordScanLimit - 200, 'K') + "\n" + std::string(kSecret) + "\n" +
                          std::string(1000, 'K') + "\n-----END PRIVATE KEY-----\n";
  const std::string shown = chain_record_text(key, kLimit);
  EXPECT_TRUE(shown.starts_with(kCanary)) << shown.substr(0, 100);
  EXPECT_EQ(pieces_in(shown, kSecret), "");
  EXPECT_EQ(shown.find("KKKKK"), std::string::npos);
}

// The chain as the process logger has it, with the log bridge installed behind its head: the file
// output and the report's breadcrumbs carry the redacted record, each cut after that.
TEST(RecordChain, EveryOutputAndTheBridgeInstalledLaterTakeTheRedactedRecord) {
  tests::fakes::FakeErrorReportSink sink;
  error_reports::init_sentry({.install_id = std::string("inst-1"), .app_version = "3.0.0", .dsn_override = sink.dsn()});
  auto file = std::make_shared<std::ostringstream>();
  auto output = std::make_shared<spdlog::sinks::ostream_sink_mt>(*file);
  output->set_pattern("%v");
  auto chain = std::make_shared<RecordChain>(std::vector<spdlog::sink_ptr>{output}, kLimit);
  auto logger = std::make_shared<spdlog::logger>("app", chain);
  logger->set_level(spdlog::level::debug);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  error_reports::install_log_bridge();
  EXPECT_EQ(logger->sinks().size(), 1u) << "the bridge sits behind the chain's head, not beside it";

  std::size_t rows = 0;
  std::string crumbs;
  for (const auto& form : forms()) {
    // The breadcrumb's cut at 1,000 bytes, at every position over the secret.
    for (long shift = -3; shift <= static_cast<long>(kSecret.size()) + 3; ++shift) {
      logger->warn("{}", record_across(form, error_reports::kBreadcrumbMessageLimit, shift));
      ++rows;
    }
    logger->error("[svc] flush {}", form.name);  // an event carrying the breadcrumbs so far
    ASSERT_TRUE(error_reports::current_client()->flush(std::chrono::seconds(10)));
  }
  for (const auto& envelope : sink.envelopes()) crumbs += envelope.event.dump() + "\n";
  logger->flush();
  spdlog::set_default_logger(previous);
  error_reports::shutdown_sentry();

  EXPECT_EQ(sink.envelopes().size(), forms().size());
  EXPECT_NE(crumbs.find(kCanary), std::string::npos);
  EXPECT_EQ(pieces_in(crumbs, kSecret), "") << crumbs;
  EXPECT_NE(file->str().find(kCanary), std::string::npos);
  EXPECT_EQ(pieces_in(file->str(), kSecret), "");
  std::printf("breadcrumb cut: %zu records over %zu forms: no piece in the reports or the file\n", rows,
              forms().size());
}

}  // namespace
}  // namespace vellumo::core::logging
