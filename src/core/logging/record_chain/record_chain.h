// The head of the process logger's one sink chain. Every record is redacted whole, once, as the
// first step (URLs without user-info or query values, the secret forms, secret-named fields and
// header lines: `redact_secrets`), and only then cut to the line limit; every output behind the
// head — standard output, the windows, the log file, the error reports' breadcrumbs and events —
// takes that one text, and so does every copy made from them later (the log tail of a report,
// the next start's snapshot). Nothing sits beside the head: an output added later (the log
// bridge, once error capture is set up) joins behind it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace vellumo::core::logging {

// A record longer than this is looked at only up to it (what follows could never reach a line of
// the line limit), as `common::text::redacted_head` reads a text's start: a few megabytes of one
// argument cost no more.
inline constexpr std::size_t kRecordScanLimit = 256 * 1024;

/// The text a record's payload becomes: redacted whole, then, when longer than `line_limit`
/// bytes, cut at a character boundary at or before it and followed by "… [N more bytes cut]".
std::string chain_record_text(std::string_view payload, std::size_t line_limit);

class RecordChain final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  RecordChain(std::vector<spdlog::sink_ptr> outputs, std::size_t line_limit);

  /// Adds an output behind the head; records logged from then on reach it too. Any thread.
  void add_output(spdlog::sink_ptr output);

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override;
  void set_pattern_(const std::string& pattern) override;
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  using Outputs = std::vector<spdlog::sink_ptr>;
  std::shared_ptr<const Outputs> outputs() const;

  const std::size_t line_limit_;
  mutable std::mutex mutex_;  // guards `outputs_` (replaced whole, never changed in place)
  std::shared_ptr<const Outputs> outputs_;
};

/// The chain at the head of `logger` (its only sink when it is one), or nothing.
std::shared_ptr<RecordChain> chain_of(const std::shared_ptr<spdlog::logger>& logger);

}  // namespace vellumo::core::logging
