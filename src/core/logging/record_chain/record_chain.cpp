#include "src/core/logging/record_chain/record_chain.h"

#include <fmt/format.h>

#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::logging {

namespace {

bool is_space_or_control(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// At most `limit` bytes of `text`, ending at a character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string chain_record_text(std::string_view payload, std::size_t line_limit) {
  std::string_view scanned = payload;
  std::size_t unscanned = 0;
  if (scanned.size() > kRecordScanLimit) {
    // Ended at its last white space, so that no word (a user-info, a token) is halved before the
    // redaction sees it; a text without any is masked whole.
    std::size_t end = kRecordScanLimit;
    while (end > 0 && !is_space_or_control(scanned[end - 1])) --end;
    scanned = scanned.substr(0, end);
    unscanned = payload.size() - end;
  }
  std::string text =
      may_need_secret_redaction(scanned) ? redact_secrets(scanned) : std::string(scanned);
  if (unscanned > 0 && scanned.empty()) text = "[REDACTED]";
  if (text.size() <= line_limit && unscanned == 0) return text;
  const std::string_view kept = cut_at_character(text, line_limit);
  const std::size_t more = text.size() - kept.size() + unscanned;
  std::string line(kept);
  line += fmt::format("… [{} more bytes cut]", more);
  return line;
}

RecordChain::RecordChain(std::vector<spdlog::sink_ptr> outputs, std::size_t line_limit)
    : line_limit_(line_limit), outputs_(std::make_shared<const Outputs>(std::move(outputs))) {}

void RecordChain::add_output(spdlog::sink_ptr output) {
  std::lock_guard lock(mutex_);
  auto grown = std::make_shared<Outputs>(*outputs_);
  grown->push_back(std::move(output));
  outputs_ = std::move(grown);
}

std::shared_ptr<const RecordChain::Outputs> RecordChain::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

void RecordChain::sink_it_(const spdlog::details::log_msg& message) {
  const auto outputs = this->outputs();
  const std::string_view payload(message.payload.data(), message.payload.size());
  if (payload.size() <= line_limit_ && !may_need_secret_redaction(payload)) {
    for (const auto& output : *outputs) {
      if (output->should_log(message.level)) output->log(message);
    }
    return;
  }
  const std::string text = chain_record_text(payload, line_limit_);
  spdlog::details::log_msg redacted(message);
  redacted.payload = spdlog::string_view_t(text.data(), text.size());
  for (const auto& output : *outputs) {
    if (output->should_log(redacted.level)) output->log(redacted);
  }
}

void RecordChain::flush_() {
  for (const auto& output : *outputs()) output->flush();
}

void RecordChain::set_pattern_(const std::string& pattern) {
  for (const auto& output : *outputs()) output->set_pattern(pattern);
}

void RecordChain::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
  for (const auto& output : *outputs()) output->set_formatter(formatter->clone());
}

std::shared_ptr<RecordChain> chain_of(const std::shared_ptr<spdlog::logger>& logger) {
  if (!logger || logger->sinks().empty()) return nullptr;
  return std::dynamic_pointer_cast<RecordChain>(logger->sinks().front());
}

}  // namespace vellumo::core::logging
