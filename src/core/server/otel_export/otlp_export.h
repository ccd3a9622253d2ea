// The OTLP/JSON export of finished spans: one POST per span to the services API's
// "/otlp/v1/traces", started in the background and forgotten. The export token travels in
// `x-vellumo-otlp` and is never logged; failures are logged at debug level and dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/server/otel_export/otel_export.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::server::otel_export {

inline constexpr std::string_view kOtlpTracesPath = "/otlp/v1/traces";
inline constexpr std::string_view kOtlpTokenHeader = "x-vellumo-otlp";
inline constexpr std::chrono::milliseconds kOtlpExportTimeout{5000};
inline constexpr std::string_view kRelayServiceName = "vellumo-app";
inline constexpr std::string_view kWebviewServiceName = "vellumo-webview";

struct OtlpExportSettings {
  std::string token;        // 48 lowercase hex characters the services API expects
  std::string app_version;  // the resource's "app_version"
};

// The build's export token (a setting of the application).
std::string default_otlp_export_token();

// The trace export's HTTP client, built once per process on first use (on `executor`); the same
// value ever after, none when it could not be built. Requests through it carry the 5 s limit.
std::shared_ptr<utils::http_client::HttpClient> otel_export_client(const boost::asio::any_io_executor& executor);

// `base_url` without its trailing "/"s, then "/otlp/v1/traces".
std::string otlp_traces_url(std::string_view base_url);

// The OTLP/JSON export request: one resource ("service.name", "platform" "linux",
// "app_version") with one scope "vellumo-client" holding `spans` in order.
nlohmann::ordered_json build_otlp_payload(std::string_view service_name, const std::vector<SpanRecord>& spans,
                                          std::string_view app_version);

// The request `post_otlp_export` sends.
utils::http_client::Request otlp_export_request(std::string url, std::string body, std::string_view token);

// One POST, no retry; the answer's body is not read.
boost::asio::awaitable<void> post_otlp_export(std::shared_ptr<utils::http_client::HttpClient> client,
                                              utils::http_client::Request request);

// Builds the payload and spawns its upload on `executor`; returns at once. Nothing without
// spans or without a client.
void export_spans(const boost::asio::any_io_executor& executor,
                  const std::shared_ptr<utils::http_client::HttpClient>& client, std::string_view base_url,
                  std::string_view service_name, const std::vector<SpanRecord>& spans,
                  const OtlpExportSettings& settings);

// The exporter the application installs with `set_span_exporter`: each finished proxy span goes
// out on its own under the service name "vellumo-app".
class OtlpSpanExporter final : public SpanExporter {
 public:
  using ClientSource = std::function<std::shared_ptr<utils::http_client::HttpClient>()>;
  // `client` defaults to `otel_export_client(executor)`.
  OtlpSpanExporter(boost::asio::any_io_executor executor, OtlpExportSettings settings, ClientSource client = {});
  void export_span(const std::string& base_url, SpanRecord span) override;

 private:
  boost::asio::any_io_executor executor_;
  OtlpExportSettings settings_;
  ClientSource client_;
};

}  // namespace vellumo::core::server::otel_export
