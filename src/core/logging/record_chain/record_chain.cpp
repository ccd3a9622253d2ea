#include "src/core/logging/record_chain/record_chain.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text/line_assembler.h"

#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::logging {

namespace {

// At most `limit` bytes of `text`, ending at a character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string chain_record_text(std::string_view payload, std::size_t line_limit) {
  std::string text;
  std::size_t unscanned = 0;
  if (payload.size() > kRecordScanLimit) {
    // Only its start is looked at, as the redaction must see it where the rest is dropped: by
    // lines, a private key over several lines as one, the line the scan's bound cuts ended as a
    // cut one (its last word masked, or its rest when the redaction ran a value up to the bound),
    // every YAML anchor's value masked (an alias under a secret key may stand past the bound).
    text = common::text::redacted_head(payload, kRecordScanLimit, &redact_secrets_in_part);
    unscanned = payload.size() - std::min(payload.size(), kRecordScanLimit);
  } else {
    text = may_need_secret_redaction(payload) ? redact_secrets(payload) : std::string(payload);
  }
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
