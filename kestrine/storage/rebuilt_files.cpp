/*
 * Logs the warning first, then offers the same facts as an event to the current call, so the log
 * has them even when no call is running.
 */
#include "kestrine/storage/rebuilt_files.h"

#include <string>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/kestrine_string.h"
#include "kestrine/base/log.h"

namespace kestrine::storage {

void report_file_rebuilt(const std::filesystem::path& file, std::string_view loss, std::string_view damage,
                               std::string_view log_target, std::string_view text) {
  // Passed as an argument, so braces in `text` are not read as placeholders.
  base::kestrine_log(base::LogLevel::Warn, log_target, "{}", text);
  api::KestrineRepositoryFileRebuiltEventData data{};
  data.file = base::KestrineString::make(file.string());
  data.loss = base::KestrineString::make(std::string(loss));
  data.damage = base::KestrineString::make(std::string(damage));
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) {
    call->relay()->send(api::make_event(data));
  } else {
    // Without a relay nobody takes the event, so its strings are released here.
    api::kestrine_release(data);
  }
}

}  // namespace kestrine::storage
