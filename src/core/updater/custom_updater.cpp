/*
 * Fetches the release manifest by walking a list of endpoints in order, and compares version texts
 * for the update commands. For each endpoint, fetch_update_info builds a request, checks its
 * header values, collects the body under a size limit and turns the answer into either a manifest
 * or an UpdateCheckError. A manifest ends the walk at once; an error is logged and kept, and the
 * next endpoint is tried. Calls share only the client, the signing key and the clock given at
 * construction. Server text enters an error only after passing a redactor.
 */
#include "src/core/updater/custom_updater.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdint>

#include "src/core/auth/error_page.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/url_redaction.h"
#include "src/core/updater/hmac_client.h"

namespace vellumo::core::updater {

namespace http = utils::http_client;
using boost::asio::awaitable;

std::string UpdateCheckError::text() const {
  switch (kind) {
    case Kind::Http: return "HTTP request failed: " + detail;
    case Kind::Parse: return "Failed to parse update response: " + detail;
    case Kind::InvalidResponse: return "Invalid response from server: " + detail;
    case Kind::NoEndpoints: return "No endpoints configured";
  }
  // Reached only when kind holds a value outside the four enumerators, so the function still
  // returns text in that case.
  return detail;
}

std::string updater_user_agent(std::string_view current_version) {
  return fmt::format("Tovra/{} ({}; {})", current_version, kUpdateOsName, kUpdateArchName);
}

std::string status_with_reason(long status) { return http::status_with_reason(status); }

namespace {

// Pieces that are not whole numbers vanish instead of counting as 0, which moves later pieces
// forward: "v1.2.3-beta.4" splits into 1, 2, "3-beta" and 4, and gives {1, 2, 4}.
std::vector<std::uint32_t> version_numbers(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint32_t> numbers;
  std::size_t start = 0;
  // The bound includes text.size() so that an empty text or a trailing dot yields one last empty
  // piece, which is dropped below; substr accepts a start equal to the size.
  while (start <= text.size()) {
    const std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // std::from_chars does not accept a plus sign, so a single one is removed first: "+5" reads as
    // 5, while "++5" still starts with a sign and is dropped.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t value = 0;
    if (!piece.empty() && piece.front() != '+' && piece.front() != '-') {
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // Requiring end to reach the end of the piece rejects trailing text such as "3rc1". A number
      // above 4294967295 reports an error and is dropped too.
      if (error == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

}  // namespace

// The first differing position decides, as numbers and not as text: from "1.9" to "1.10" compares
// 10 with 9 and is newer. "1.2" and "1.2.0" are equal, so neither is newer than the other.
bool is_newer_version(std::string_view current, std::string_view candidate) {
  const auto a = version_numbers(current);
  const auto b = version_numbers(candidate);
  const std::size_t length = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0;
    const std::uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return y > x;
  }
  return false;
}

// The clock is held as a plain pointer and is not owned, so it must outlive the updater.
CustomUpdater::CustomUpdater(std::shared_ptr<http::HttpClient> client, std::string signing_key,
                             const common::Clock* clock)
    : client_(std::move(client)), signing_key_(std::move(signing_key)), clock_(clock) {}

std::expected<CustomUpdater, UpdateCheckError> CustomUpdater::create(boost::asio::any_io_executor executor) {
  auto client = http::HttpClient::create(std::move(executor));
  if (!client) return std::unexpected(UpdateCheckError{UpdateCheckError::Kind::Http, "client could not be built"});
  return CustomUpdater(std::move(client), std::string(update_signing_key()));
}

namespace {

// Builds the GET for one endpoint. Key, nonce and clock matter only when signed_request is set;
// the version also goes into the User-Agent of unsigned requests.
http::Request manifest_request(const std::string& url, bool signed_request, const std::string& key,
                               const std::string& version, const std::string& nonce, const common::Clock& clock) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateRequestTimeout);
  if (signed_request) {
    for (auto& pair : signed_header_pairs(build_signed_headers(key, nonce, version, clock))) {
      request.headers.push_back(std::move(pair));
    }
  }
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("User-Agent", updater_user_agent(version));
  return request;
}

// A header value holding a line break or another control byte cannot be sent.
bool headers_are_legal(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    for (const char c : value) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
      // refused as control bytes. Tab is the one byte below 0x20 that passes.
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
    }
  }
  return true;
}

}  // namespace

// The arguments are taken by value because the coroutine frame must own them across the co_await.
// The updater itself is not kept alive by the call, so it has to outlive the awaitable.
awaitable<std::expected<records::UpdateInfo, UpdateCheckError>> CustomUpdater::fetch_update_info(
    std::vector<std::string> endpoints, std::string current_version, std::string nonce_seed) {
  if (endpoints.empty()) co_return std::unexpected(UpdateCheckError{UpdateCheckError::Kind::NoEndpoints, ""});
  spdlog::debug("Checking for updates (current version: {}, {} endpoints configured)", current_version,
                endpoints.size());
  UpdateCheckError last{UpdateCheckError::Kind::NoEndpoints, ""};
  for (std::size_t index = 0; index < endpoints.size(); ++index) {
    const std::string& url = endpoints[index];
    if (index == 0) {
      spdlog::debug("Trying primary endpoint with signing: {}", logging::url_for_log(url));
    } else {
      spdlog::info("Trying fallback endpoint: {}", logging::url_for_log(url));
    }
    http::Request request = manifest_request(url, index == 0, signing_key_, current_version, nonce_seed, *clock_);
    // Starts out holding a default manifest. Each path that reaches the warning after the chain
    // has replaced it with an error, which is what makes outcome.error() valid there; a new branch
    // must do the same.
    std::expected<records::UpdateInfo, UpdateCheckError> outcome;
    if (!headers_are_legal(request.headers)) {
      outcome = std::unexpected(UpdateCheckError{UpdateCheckError::Kind::Http, "invalid HTTP header value"});
    } else {
      // The callback holds references to these three locals. They live in the coroutine frame, so
      // they stay valid while the send is suspended.
      std::size_t received = 0;
      bool too_large = false;
      std::string body;
      request.on_data = [&received, &too_large, &body](std::string_view chunk) {
        received += chunk.size();
        // The chunk is counted before it is appended, so body never grows past the limit: 4194304
        // bytes in total are accepted, and one more stops the transfer.
        if (received > kMaxManifestBytes) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        return true;
      };
      auto send_awaitable = client_->send(std::move(request));
      auto sent = co_await std::move(send_awaitable);
      // Tested before the general failure, because a refusal by the callback also surfaces as a
      // failed send and would otherwise lose its own message.
      if (!sent && too_large) {
        outcome = std::unexpected(UpdateCheckError{UpdateCheckError::Kind::Http, "response body too large"});
      } else if (!sent) {
        outcome =
            std::unexpected(UpdateCheckError{UpdateCheckError::Kind::Http, logging::redact_outgoing_text(sent.error().message)});
      } else if (sent->status >= 200 && sent->status <= 299) {
        auto manifest = core::records::read_text_or_message<records::UpdateInfo>(body);
        if (manifest) {
          spdlog::debug("Successfully fetched update info from endpoint {}: version {}", logging::url_for_log(url),
                        manifest->version);
          co_return std::move(*manifest);
        }
        // The reader's text may quote the body's values: it ends the error as a body would.
        outcome = std::unexpected(
            UpdateCheckError{UpdateCheckError::Kind::Parse, auth::redact_error_page(manifest.error())});
      } else {
        // The error page ends the text only through the body redactor, cut to its limit.
        const std::string page = auth::redact_error_page(body, sent->header("content-type").value_or(""));
        const std::string status = status_with_reason(sent->status);
        outcome = std::unexpected(
            UpdateCheckError{UpdateCheckError::Kind::InvalidResponse, fmt::format("Status {}: {}", status, page)});
      }
    }
    spdlog::warn("Endpoint {} failed: {}", logging::url_for_log(url), outcome.error().text());
    // Only the error of the last endpoint tried reaches the caller; those of earlier endpoints are
    // found in the log alone.
    last = std::move(outcome.error());
  }
  spdlog::error("All {} endpoints failed", endpoints.size());
  co_return std::unexpected(std::move(last));
}

}  // namespace vellumo::core::updater
