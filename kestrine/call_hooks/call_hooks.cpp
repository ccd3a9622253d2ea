/*
 * Each hook is a callback handed to another layer, which calls it without knowing about library
 * calls; the callback looks up the execution context current at that moment. The two event sinks
 * fill a data record and pass it through one helper to that context's relay, while the
 * working-directory source only reads the context.
 */
#include "kestrine/call_hooks/call_hooks.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/config/shared_store.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/paths/repo_path.h"

namespace kestrine::call_hooks {

namespace {

// Without a context or relay the event is still built from the record and released at once, since
// no relay will take it.
template <typename Record>
void emit(Record record) {
  auto context = api::ExecutionContext::try_current();
  if (!context || !context->relay()) {
    api::KestrineEvent event = api::make_event(record);
    api::release_event(event);
    return;
  }
  context->relay()->send(api::make_event(record));
}

}  // namespace

void install_call_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    paths::set_call_working_directory_source([]() -> std::optional<std::filesystem::path> {
      auto context = api::ExecutionContext::try_current();
      if (!context) return std::nullopt;
      auto dir = context->globals().working_directory.view();
      // An empty setting counts as no working directory.
      if (dir.empty()) return std::nullopt;
      return std::filesystem::path(dir);
    });
    filter::set_filter_exclude_sink([](std::uint8_t reason, std::string_view path) {
      api::KestrineFilterExcludeEventData data{};
      data.reason = reason;
      data.path = base::KestrineString::make(path);
      emit(data);
    });
    config::set_shared_store_create_sink([](std::string_view folder) {
      api::KestrineSharedStoreCreateEventData data{};
      data.path = base::KestrineString::make(folder);
      emit(data);
    });
  });
}

}  // namespace kestrine::call_hooks
