/*
 * Passes an answer body from a producer to the connection that sends it, and holds the in-memory
 * helpers for headers, paths and request bodies. Both ends of a streamed body share one state: a
 * one-slot channel, a gone scope and an aborted flag. Closing the channel ends the flow from
 * either side, and the scope and flag tell why it closed, so they are set before the close and
 * checked before a closed channel counts as a normal end.
 */
#include "src/core/server/http_message.h"

#include "common/text/ascii.h"

#include <fmt/format.h>

#include <algorithm>

namespace vellumo::core::server {
namespace {

}  // namespace

BodyWriter& BodyWriter::operator=(BodyWriter&& other) noexcept {
  if (this != &other) {
    // The body held until now must end here, or its reader would wait on a channel no writer
    // closes.
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

asio::awaitable<bool> BodyWriter::send(std::string chunk) {
  if (!state_ || state_->gone.is_cancelled()) co_return false;
  // One producer: an empty slot stays empty until this send fills it, so no wait is needed.
  if (state_->chunks.size() == 0 && !state_->chunks.is_closed()) co_return state_->chunks.try_send(std::move(chunk)).has_value();
  // The client's end closes the channel (`mark_gone`), which ends this wait: no race needed.
  auto sending = state_->chunks.send(std::move(chunk));
  auto sent = co_await std::move(sending);
  // A chunk that got into the slot still counts as not taken if the client left during the wait.
  co_return sent.has_value() && !state_->gone.is_cancelled();
}

void BodyWriter::finish() {
  // The destructor comes here after `abort` too; the aborted flag stays set, so the body still
  // ends as failed.
  if (state_) state_->chunks.close();
}

void BodyWriter::abort() {
  if (!state_) return;
  // Set before the close that wakes the reader: in the other order it could take a cut-off body
  // for a complete one.
  state_->aborted.store(true);
  state_->chunks.close();
}

bool BodyWriter::is_gone() const { return !state_ || state_->gone.is_cancelled(); }

asio::awaitable<void> BodyWriter::gone() const {
  if (!state_) co_return;
  co_await state_->gone.cancelled();
}

const common::async::CancelScope& BodyWriter::gone_scope() const {
  // A writer without state counts as gone, so it hands out a scope already cancelled; static, so
  // the reference stays valid.
  static const common::async::CancelScope kDone = [] {
    common::async::CancelScope scope;
    scope.cancel();
    return scope;
  }();
  return state_ ? state_->gone : kDone;
}

asio::awaitable<StreamedBody::Item> StreamedBody::next() {
  if (!state_->gone.is_cancelled()) {
    if (auto ready = state_->chunks.try_receive()) {
      if (state_->aborted.load()) co_return Item{Event::aborted, {}};
      co_return Item{Event::chunk, std::move(*ready)};
    }
  }
  // `mark_gone` closes the channel, which ends this wait: no race with the client's end needed.
  auto receiving = state_->chunks.receive();
  auto received = co_await std::move(receiving);
  // Gone wins over aborted, and both win over a chunk just received, which is dropped.
  if (state_->gone.is_cancelled()) co_return Item{Event::gone, {}};
  if (state_->aborted.load()) co_return Item{Event::aborted, {}};
  if (!received) co_return Item{Event::end, {}};
  co_return Item{Event::chunk, std::move(*received)};
}

std::optional<StreamedBody::Item> StreamedBody::try_next() {
  if (state_->gone.is_cancelled()) return Item{Event::gone, {}};
  // Closed first, then emptied: a producer sends nothing after closing, so a closed channel found
  // empty afterwards has truly ended.
  const bool closed = state_->chunks.is_closed();
  auto ready = state_->chunks.try_receive();
  // After a last chunk and `finish`, one call gives the chunk and the next gives `end`.
  if (!ready && !closed) return std::nullopt;
  if (state_->aborted.load()) return Item{Event::aborted, {}};
  if (!ready) return Item{Event::end, {}};
  return Item{Event::chunk, std::move(*ready)};
}

void StreamedBody::mark_gone() {
  state_->gone.cancel();
  state_->chunks.close();
}

bool StreamedBody::is_gone() const { return state_->gone.is_cancelled(); }

bool StreamedBody::has_ended() const { return state_->chunks.is_closed(); }

std::pair<BodyWriter, std::shared_ptr<StreamedBody>> make_streamed_body() {
  auto state = std::make_shared<detail::StreamedBodyState>();
  return {BodyWriter(state), std::make_shared<StreamedBody>(state)};
}

void Headers::add(std::string name, std::string value) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A repeated name becomes another field, not a merged value.
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  // The view points into `fields_`, so a later `add` can invalidate it.
  for (const auto& [n, v] : fields_)
    if (common::text::iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_)
    if (common::text::iequals(n, name)) out.emplace_back(v);
  return out;
}

std::string Request::path() const {
  std::string_view t(target);
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  // "/a?b=1" gives "/a"; "?b=1" leaves nothing and gives "/".
  if (t.empty()) return "/";
  return std::string(t);
}

asio::awaitable<std::expected<std::optional<std::string>, BodyChunkError>> StringBodySource::next_chunk() {
  if (offset_ >= body_.size()) co_return std::optional<std::string>{};
  // 40000 bytes at the default size come as 16384, 16384 and 7232, then none.
  std::size_t n = std::min(chunk_size_, body_.size() - offset_);
  std::string chunk = body_.substr(offset_, n);
  offset_ += n;
  co_return std::optional<std::string>{std::move(chunk)};
}

asio::awaitable<std::expected<std::string, BodyReadFailure>> read_body_limited(BodySource& body,
                                                                               std::size_t limit) {
  std::string collected;
  collected.reserve(std::min(limit, kBodyFirstCapacity));
  for (;;) {
    auto chunk = co_await body.next_chunk();
    if (!chunk) {
      co_return std::unexpected(BodyReadFailure{400, fmt::format("Failed to read request body: {}", chunk.error().text)});
    }
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    // `collected` never exceeds `limit`, so the subtraction cannot wrap. With limit 10 and 6 bytes
    // held, 4 more fit and 5 fail.
    if (bytes.size() > limit - collected.size()) {
      co_return std::unexpected(BodyReadFailure{413, fmt::format("Request body exceeds {} bytes", limit)});
    }
    collected += bytes;
  }
  co_return collected;
}

bool is_not_post(std::string_view method) { return method != "POST"; }

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // DEL and bytes from 0x80 up fail, so non-ASCII UTF-8 does too; empty text passes.
    return (u >= 0x20 && u < 0x7f) || u == '\t';
  });
}

Response json_response(unsigned status, std::string json_text) {
  Response response;
  response.status = status;
  response.headers.add("content-type", "application/json");
  response.body = std::move(json_text);
  return response;
}

}  // namespace vellumo::core::server
