#include "src/core/server/otel_export/otlp_export.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>

#include <spdlog/spdlog.h>

#ifndef VELLUMO_OTLP_EXPORT_TOKEN
#define VELLUMO_OTLP_EXPORT_TOKEN "5f0c7a1e9b3d42c8a6e1f07b2d9c4e3a8b1f6d0c2e7a9b45"
#endif

namespace vellumo::core::server::otel_export {

namespace asio = boost::asio;
namespace http = utils::http_client;

std::string default_otlp_export_token() { return VELLUMO_OTLP_EXPORT_TOKEN; }

std::shared_ptr<http::HttpClient> otel_export_client(const asio::any_io_executor& executor) {
  static std::once_flag once;
  // Never destroyed: the client's timer and strand belong to the application runtime's context,
  // which is gone by the time static objects are destroyed at exit.
  static std::shared_ptr<http::HttpClient>& client = *new std::shared_ptr<http::HttpClient>();
  std::call_once(once, [&executor] {
    try {
      client = http::HttpClient::create(executor);
    } catch (const std::exception& error) {
      spdlog::debug("[otel_export] failed to build http client: {}", error.what());
      client.reset();
    }
    if (!client) spdlog::debug("[otel_export] failed to build http client: {}", "no client");
  });
  return client;
}

std::string otlp_traces_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(kOtlpTracesPath);
}

nlohmann::ordered_json build_otlp_payload(std::string_view service_name, const std::vector<SpanRecord>& spans,
                                          std::string_view app_version) {
  auto attribute = [](std::string_view key, std::string_view value) {
    return nlohmann::ordered_json{{"key", key}, {"value", {{"stringValue", value}}}};
  };
  auto resource_attributes = nlohmann::ordered_json::array(
      {attribute("service.name", service_name), attribute("platform", "linux"), attribute("app_version", app_version)});
  auto span_list = nlohmann::ordered_json::array();
  for (const auto& span : spans) span_list.push_back(otlp_span_json(span));
  nlohmann::ordered_json scope_spans{{"scope", {{"name", "vellumo-client"}}}, {"spans", std::move(span_list)}};
  nlohmann::ordered_json resource_spans{{"resource", {{"attributes", std::move(resource_attributes)}}},
                                        {"scopeSpans", nlohmann::ordered_json::array({std::move(scope_spans)})}};
  return nlohmann::ordered_json{{"resourceSpans", nlohmann::ordered_json::array({std::move(resource_spans)})}};
}

http::Request otlp_export_request(std::string url, std::string body, std::string_view token) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"content-type", "application/json"}, {std::string(kOtlpTokenHeader), std::string(token)}};
  request.body = std::move(body);
  request.timeout = kOtlpExportTimeout;
  request.exact_headers = true;
  return request;
}

asio::awaitable<void> post_otlp_export(std::shared_ptr<http::HttpClient> client, http::Request request) {
  auto send_awaitable = client->send(std::move(request));
  auto answer = co_await std::move(send_awaitable);
  if (!answer) {
    spdlog::debug("[otel_export] export request failed: {}", answer.error().message);
    co_return;
  }
  if (answer->status < 200 || answer->status > 299)
    spdlog::debug("[otel_export] export non-success status: {}", answer->status);
}

void export_spans(const asio::any_io_executor& executor, const std::shared_ptr<http::HttpClient>& client,
                  std::string_view base_url, std::string_view service_name, const std::vector<SpanRecord>& spans,
                  const OtlpExportSettings& settings) {
  if (spans.empty() || !client) return;
  std::string body = build_otlp_payload(service_name, spans, settings.app_version).dump();
  http::Request request = otlp_export_request(otlp_traces_url(base_url), std::move(body), settings.token);
  asio::co_spawn(executor, post_otlp_export(client, std::move(request)), asio::detached);
}

OtlpSpanExporter::OtlpSpanExporter(asio::any_io_executor executor, OtlpExportSettings settings, ClientSource client)
    : executor_(std::move(executor)), settings_(std::move(settings)), client_(std::move(client)) {
  if (!client_) client_ = [executor = executor_] { return otel_export_client(executor); };
}

void OtlpSpanExporter::export_span(const std::string& base_url, SpanRecord span) {
  std::vector<SpanRecord> spans;
  spans.push_back(std::move(span));
  export_spans(executor_, client_(), base_url, kRelayServiceName, spans, settings_);
}

}  // namespace vellumo::core::server::otel_export
