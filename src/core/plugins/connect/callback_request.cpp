#include "src/core/plugins/connect/connection_flow.h"

namespace vellumo::core::plugins {

using K = ConnectionErrorKind;

const std::string& connection_success_page() {
  static const std::string page = auth::signin::build_result_page(
      "Account connected \u00b7 Vellumo", "Account connected", "Return to Vellumo.", "", "Or just close this tab.", true);
  return page;
}

const std::string& connection_failure_page() {
  static const std::string page = auth::signin::build_result_page(
      "Connection failed \u00b7 Vellumo", "Connection failed", "Something went wrong.",
      "Return to Vellumo and try again.", "You can close this tab.", false);
  return page;
}

PluginCallbackAnswer handle_oauth_callback_request(std::string_view target, std::string_view callback_path,
                                                   std::string_view expected_state) {
  PluginCallbackAnswer out;
  const auto question = target.find('?');
  if (target.substr(0, question) != callback_path) {
    out.answer = auth::signin::CallbackAnswer{404, {}, "Not found", std::nullopt};
    return out;
  }
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  std::optional<std::string> code;
  std::optional<std::string> state;
  bool error_reply = false;
  std::size_t start = 0;
  while (start < query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const auto pair = query.substr(start, end - start);
    const auto equals = pair.find('=');
    const auto name = auth::signin::decode_form_component(pair.substr(0, equals));
    const auto value = equals == std::string_view::npos ? std::string{}
                                                        : auth::signin::decode_form_component(pair.substr(equals + 1));
    if (name == "code") {
      code = value;
    } else if (name == "state") {
      state = value;
    } else if (name == "error" || name == "error_description") {
      error_reply = true;
    }
    start = end + 1;
  }
  if (error_reply) {
    out.outcome = std::unexpected(PluginConnectionError{K::callback_invalid, {}});
  } else if (!state || *state != expected_state) {
    out.outcome = std::unexpected(PluginConnectionError{K::state_mismatch, {}});
  } else if (!code) {
    out.outcome = std::unexpected(PluginConnectionError{K::callback_invalid, {}});
  } else {
    out.outcome = std::move(*code);
  }
  const bool ok = out.outcome->has_value();
  out.answer = auth::signin::CallbackAnswer{ok ? 200 : 400, "text/html; charset=utf-8",
                                            ok ? connection_success_page() : connection_failure_page(), std::nullopt};
  return out;
}

}  // namespace vellumo::core::plugins
