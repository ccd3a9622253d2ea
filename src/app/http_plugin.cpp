/*
 * Lets a page make HTTP requests in separate steps: a request is checked against the caller's
 * scope and stored under a new id, then sent, and its body is collected by a last call. The stage
 * kept with each stored request refuses a step taken out of turn, and a cancel can come at any
 * point. Command handlers, the sending coroutine and the sweep share one table behind one mutex,
 * which is released before any network work. An entry leaves the table when its body is read, when
 * it fails or is cancelled, or when a later fetch finds it stale.
 */
#include "src/app/http_plugin.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/async/cancel_scope.h"
#include "common/async/race.h"
#include "common/text/ascii.h"

namespace vellumo::app {

using namespace platform::webview;
namespace asio = boost::asio;
namespace http = utils::http_client;

namespace {

constexpr std::string_view kHttpPluginName = "http";

// Headers that frame the message or name its peer: the client sets them itself.
constexpr std::string_view kReservedHeaders[] = {"host",      "content-length", "transfer-encoding", "connection",
                                                 "upgrade",   "te",             "trailer",           "expect",
                                                 "keep-alive", "proxy-connection"};
// Headers that carry the caller's credentials: not sent on to another origin after a redirect.
constexpr std::string_view kCredentialHeaders[] = {"authorization", "cookie", "proxy-authorization"};

std::string ascii_lowered(std::string text) {
  for (char& c : text) c = common::text::ascii_lower(c);
  return text;
}

// Works on ASCII letters only and ignores the locale, so a method name converts the same way
// everywhere.
std::string ascii_uppered(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Used for method and header names. Spaces, colons and line breaks are not token characters, so a
// name cannot run on into another part of the message.
bool is_token(std::string_view text, std::size_t limit) {
  return !text.empty() && text.size() <= limit && std::ranges::all_of(text, is_token_char);
}

// A header value: no control character but the tab.
bool is_field_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters. CR and LF are refused here, so a value cannot begin a new header
    // line.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// Ignores case, which the reserved-header check relies on: it sees the name as the page wrote it,
// so "Host" has to match "host".
bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::any_of(names, [name](std::string_view listed) { return common::text::iequals(listed, name); });
}

std::string origin_of(std::string_view url) {
  auto address = gen::parse_page_address(url);
  return address ? address->origin() : std::string();
}

std::string not_allowed(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }

// One request from its check to the reading of its body. The stage only moves forward, from ready
// to sending to answered. While the entry is in the table, stage, since and body change under the
// plug-in's mutex; request and the scope lists are not changed after the check. The sending
// coroutine holds its own share, so removing the entry does not destroy a fetch in use.
struct Fetch {
  enum class Stage { ready, sending, answered };
  Stage stage = Stage::ready;
  http::Request request;
  std::uint32_t redirections = 0;
  // The scope is kept with the request because every redirect target is judged by the same lists
  // as the first address.
  std::vector<gen::UrlPattern> allow;
  std::vector<gen::UrlPattern> deny;
  common::async::CancelScope cancel;
  // Start of the waiting time the sweep measures: set when the request is stored and again when
  // its answer arrives.
  common::MonotonicTime since;
  std::string body;
};

// State shared by the command handler and the running coroutines, each holding a shared pointer to
// it. The mutex guards the table and the id counter. Ids count up from 1 and are not reused, so a
// late call with an old id finds nothing instead of another request.
struct HttpPlugin {
  const gen::ResolvedPermissions* permissions = nullptr;
  asio::any_io_executor executor;
  HttpPluginEnvironment environment;
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Fetch>> fetches;
  std::uint64_t next_rid = 1;

  const HttpFetchLimits& limits() const { return environment.limits; }
  std::shared_ptr<Fetch> find(std::uint64_t rid) {
    std::lock_guard lock(mutex);
    auto found = fetches.find(rid);
    return found == fetches.end() ? nullptr : found->second;
  }
  void forget(std::uint64_t rid) {
    std::shared_ptr<Fetch> gone;
    {
      std::lock_guard lock(mutex);
      auto found = fetches.find(rid);
      if (found == fetches.end()) return;
      gone = std::move(found->second);
      fetches.erase(found);
    }
    // Cancelled after the lock is released, so work that the cancel sets going can take the mutex.
    // The moved pointer keeps the fetch alive until then.
    gone->cancel.cancel();
  }
};

// The answer's head, kept for the reply of fetch_send.
struct FetchAnswer {
  long status = 0;
  std::string reason;
  std::string url;
  http::Headers headers;
  std::string body;
};

// A whole number of at least 0, whether the reader took it as signed or not.
std::optional<std::uint64_t> whole_number(const Json& value) {
  // A fraction such as 3.0 is a float to the JSON library and is refused, as is -1.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> rid_argument(const Json& args) {
  if (!args.is_object() || !args.contains("rid")) return std::nullopt;
  return whole_number(args["rid"]);
}

// The request a fetch call describes, checked; the refusal otherwise.
std::expected<std::shared_ptr<Fetch>, std::string> read_fetch(const HttpPlugin& plugin, const CommandRequest& call) {
  const HttpFetchLimits& limits = plugin.limits();
  const Json& args = call.args;
  // The type is tested before each access, here and below, because the JSON library throws when a
  // value of another type is read as a text or looked up by key.
  if (!args.is_object() || !args.contains("clientConfig") || !args["clientConfig"].is_object()) {
    return std::unexpected(std::string("invalid args `clientConfig` for command `fetch`: expected an object"));
  }
  const Json& config = args["clientConfig"];
  auto fetch = std::make_shared<Fetch>();
  http::Request& request = fetch->request;

  if (!config.contains("url") || !config["url"].is_string()) return std::unexpected(std::string("invalid url: expected a text"));
  request.url = config["url"].get<std::string>();
  // The length is checked before the address is parsed or matched, which bounds the work a page
  // can cause.
  if (request.url.size() > limits.url_bytes) {
    return std::unexpected(fmt::format("url longer than {} bytes", limits.url_bytes));
  }
  // The scope is resolved per call from the ids that came with the command. A scope that fails to
  // resolve or convert refuses the request; it is not taken as an empty list.
  auto joined = gen::command_scope(*plugin.permissions, call.scope_ids);
  if (!joined) return std::unexpected(joined.error());
  auto allow = convert_http_scope(joined->allow);
  if (!allow) return std::unexpected(allow.error());
  auto deny = convert_http_scope(joined->deny);
  if (!deny) return std::unexpected(deny.error());
  fetch->allow = std::move(*allow);
  fetch->deny = std::move(*deny);
  if (!http_scope_allows(fetch->allow, fetch->deny, request.url)) return std::unexpected(not_allowed(request.url));

  request.method = "GET";
  // A null member counts as absent, here and for headers and data, so an explicit null method
  // still means GET.
  if (config.contains("method") && !config["method"].is_null()) {
    if (!config["method"].is_string() || !is_token(config["method"].get_ref<const std::string&>(), limits.method_bytes)) {
      return std::unexpected(std::string("invalid method"));
    }
    // Uppercased before the comparison, so "connect" is refused just like "CONNECT". The stored
    // form also matters to the redirect rules, which compare with "POST" and "HEAD".
    request.method = ascii_uppered(config["method"].get<std::string>());
    if (request.method == "CONNECT" || request.method == "TRACE") {
      return std::unexpected(fmt::format("method {} is not allowed", request.method));
    }
  }

  if (config.contains("headers") && !config["headers"].is_null()) {
    const Json& headers = config["headers"];
    if (!headers.is_array() || headers.size() > limits.header_count) {
      return std::unexpected(fmt::format("invalid headers: expected at most {} [name, value] pairs", limits.header_count));
    }
    std::size_t bytes = 0;
    for (const auto& pair : headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return std::unexpected(std::string("invalid headers: expected [name, value] pairs of texts"));
      }
      const auto& name = pair[0].get_ref<const std::string&>();
      const auto& value = pair[1].get_ref<const std::string&>();
      bytes += name.size() + value.size();
      if (bytes > limits.header_bytes) return std::unexpected(fmt::format("headers longer than {} bytes", limits.header_bytes));
      if (!is_token(name, 256)) return std::unexpected(fmt::format("invalid header name {:?}", name));
      if (!is_field_value(value)) return std::unexpected(fmt::format("invalid value of header {}", name));
      if (listed(kReservedHeaders, name)) return std::unexpected(fmt::format("header {} cannot be set", name));
      // Names are stored in lower case, and the redirect code depends on it when it looks for
      // "content-type" by plain equality.
      request.headers.emplace_back(ascii_lowered(name), value);
    }
  }

  if (config.contains("data") && !config["data"].is_null()) {
    const Json& data = config["data"];
    std::string body;
    if (data.is_string()) {
      body = data.get<std::string>();
    } else if (data.is_array() && data.size() <= limits.request_body_bytes) {
      body.reserve(data.size());
      for (const auto& item : data) {
        const auto byte = whole_number(item);
        if (!byte || *byte > 255) return std::unexpected(std::string("invalid data: expected a text or a list of bytes"));
        body.push_back(static_cast<char>(*byte));
      }
    } else if (!data.is_array()) {
      return std::unexpected(std::string("invalid data: expected a text or a list of bytes"));
    }
    // Both sizes are needed: for a text the JSON size is 1 and only the body's length tells, while
    // an oversized list has left the body empty and only the list's size tells.
    if (body.size() > limits.request_body_bytes || data.size() > limits.request_body_bytes) {
      return std::unexpected(fmt::format("request body larger than {} bytes", limits.request_body_bytes));
    }
    request.body = std::move(body);
  }

  request.connect_timeout = limits.connect_time;
  if (config.contains("connectTimeout")) {
    // The page can shorten the connect time but not extend it. With a limit of 10000 ms, asking
    // for 30000 gives 10000 and asking for 500 gives 500; zero, a negative number or another type
    // leaves the limit in place.
    if (auto asked = whole_number(config["connectTimeout"]); asked && *asked > 0) {
      const auto capped = std::min<std::uint64_t>(*asked, static_cast<std::uint64_t>(limits.connect_time.count()));
      request.connect_timeout = std::chrono::milliseconds(capped);
    }
  }
  fetch->redirections = limits.redirections;
  if (config.contains("maxRedirections")) {
    // Zero is accepted here, unlike above: the first redirect answer is then returned to the page
    // instead of being followed.
    if (auto asked = whole_number(config["maxRedirections"])) {
      fetch->redirections = static_cast<std::uint32_t>(std::min<std::uint64_t>(*asked, limits.redirections));
    }
  }
  request.exact_headers = true;
  request.admit_connection = [lookup = plugin.environment.peer_uid](const http::ConnectionEnds& ends) {
    return core::mcp::client::admits_connection(ends, ::getuid(), lookup);
  };
  return fetch;
}

// Other 3xx statuses, such as 304, are passed to the page as ordinary answers.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Sends the request and follows its redirects to allowed addresses; the body is bounded.
asio::awaitable<std::expected<FetchAnswer, std::string>> exchange(std::shared_ptr<HttpPlugin> plugin,
                                                                 std::shared_ptr<Fetch> fetch) {
  // A working copy that the redirects rewrite; each hop sends a further copy of it, since send
  // consumes its argument.
  http::Request request = fetch->request;
  const std::size_t limit = plugin->limits().response_body_bytes;
  for (std::uint32_t hop = 0;; ++hop) {
    auto body = std::make_shared<std::string>();
    auto too_large = std::make_shared<bool>(false);
    http::Request attempt = request;
    attempt.on_data = [body, too_large, limit](std::string_view chunk) {
      // The test comes before the append, so the buffer never exceeds the limit: with a limit of
      // 10 and 8 bytes held, a chunk of 3 is refused. The flag lets the code after the transfer
      // report the size as the cause, whatever error the client gives.
      if (body->size() + chunk.size() > limit) {
        *too_large = true;
        return false;
      }
      body->append(chunk);
      return true;
    };
    auto send_awaitable = plugin->environment.client->send(std::move(attempt));
    auto sent = co_await std::move(send_awaitable);
    if (*too_large) co_return std::unexpected(fmt::format("response body larger than {} bytes", limit));
    // A transfer cut short by the time limit or a cancel: the caller names which.
    if (!sent && sent.error().kind == http::ErrorKind::cancelled) co_return std::unexpected(std::string());
    if (!sent) co_return std::unexpected(sent.error().message);
    auto location = sent->header("location");
    // Hops count from 0, so with two redirections allowed hops 0 and 1 may follow one, and a
    // redirect answered on hop 2 goes to the page as it is. A redirect without a location is also
    // returned unchanged.
    if (is_redirect(sent->status) && location && hop < fetch->redirections) {
      auto next = resolve_redirect(request.url, *location);
      if (!next || next->size() > plugin->limits().url_bytes) co_return std::unexpected(not_allowed(*location));
      // Each target is checked before anything is sent to it; otherwise an allowed server could
      // lead the request to an address outside the scope.
      if (!http_scope_allows(fetch->allow, fetch->deny, *next)) co_return std::unexpected(not_allowed(*next));
      // A POST answered with 302 goes on as a GET without its body and content type, while 307 and
      // 308 repeat method and body. On a 303, HEAD stays HEAD.
      if (sent->status == 303 || ((sent->status == 301 || sent->status == 302) && request.method == "POST")) {
        if (request.method != "HEAD") request.method = "GET";
        request.body.reset();
        std::erase_if(request.headers, [](const auto& header) { return header.first == "content-type"; });
      }
      // The headers are erased from the working copy, so credentials dropped on leaving an origin
      // stay dropped even if a later hop returns to it.
      if (origin_of(*next) != origin_of(request.url)) {
        std::erase_if(request.headers, [](const auto& header) { return listed(kCredentialHeaders, header.first); });
      }
      request.url = std::move(*next);
      continue;
    }
    FetchAnswer answer;
    answer.status = sent->status;
    answer.reason = sent->reason;
    answer.url = request.url;
    answer.headers = std::move(sent->headers);
    answer.body = std::move(*body);
    co_return answer;
  }
}

asio::awaitable<void> send_task(std::shared_ptr<HttpPlugin> plugin, std::uint64_t rid, std::shared_ptr<Fetch> fetch,
                                Responder responder) {
  // The exchange races its time limit and the request's cancellation; the results are kept
  // apart (not an expected inside an expected of the same error type, which converts the inner
  // error into the outer one).
  auto work = exchange(plugin, fetch);
  auto timed = common::async::with_timeout(*plugin->environment.clock, plugin->limits().total_time, std::move(work));
  auto cancelled = fetch->cancel.cancelled();
  auto outcome = co_await common::async::race(std::move(timed), std::move(cancelled));
  std::string failure;
  // The layers from outside in: no first result means the cancellation won the race, an empty
  // second layer means the time limit passed, and an empty error text is how exchange reports a
  // transfer that was cut short.
  const bool cut_short = !outcome.first || !*outcome.first || (!**outcome.first && (**outcome.first).error().empty());
  if (cut_short) {
    failure = fetch->cancel.is_cancelled() || !outcome.first
                  ? std::string("request cancelled")
                  : fmt::format("request timed out after {} ms", plugin->limits().total_time.count());
  } else if (!**outcome.first) {
    failure = (**outcome.first).error();
  }
  if (!failure.empty()) {
    plugin->forget(rid);
    responder.reject(Json(failure));
    co_return;
  }
  FetchAnswer& answer = ***outcome.first;
  Json reply = Json::object();
  reply["status"] = answer.status;
  reply["statusText"] = answer.reason;
  reply["url"] = answer.url;
  Json headers = Json::array();
  for (auto& [name, value] : answer.headers) headers.push_back(Json::array({name, value}));
  reply["headers"] = std::move(headers);
  reply["rid"] = rid;
  {
    std::lock_guard lock(plugin->mutex);
    // A cancel may have removed the entry after the transfer finished but before this lock.
    // Without the check, the page would receive an id that can no longer be read.
    if (!plugin->fetches.contains(rid)) {
      responder.reject(Json("request cancelled"));
      co_return;
    }
    // Body and stage are stored before the reply goes out, so the page can ask for the body as
    // soon as it sees the status.
    fetch->body = std::move(answer.body);
    fetch->stage = Fetch::Stage::answered;
    fetch->since = plugin->environment.clock->monotonic_now();
  }
  // Header values may hold bytes that are not valid UTF-8; the replace handler substitutes them
  // where the default would throw.
  responder.resolve_json_text(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Forgets requests answered but never read, or never sent, for longer than the limit.
void sweep(HttpPlugin& plugin) {
  const auto now = plugin.environment.clock->monotonic_now();
  // Declared before the lock, so it is destroyed after it: the removed fetches and their bodies
  // are freed once the mutex is released.
  std::vector<std::shared_ptr<Fetch>> gone;
  std::lock_guard lock(plugin.mutex);
  std::erase_if(plugin.fetches, [&](const auto& entry) {
    const Fetch& fetch = *entry.second;
    // A request being sent is exempt, as its own time limit ends it.
    const bool stale = fetch.stage != Fetch::Stage::sending && now - fetch.since > plugin.limits().unread_body_time;
    if (stale) gone.push_back(entry.second);
    return stale;
  });
}

void fetch_command(const std::shared_ptr<HttpPlugin>& plugin, const CommandRequest& request, Responder responder) {
  // Runs first, so stale entries do not count towards the limit on open requests.
  sweep(*plugin);
  auto fetch = read_fetch(*plugin, request);
  if (!fetch) {
    responder.reject(Json(fetch.error()));
    return;
  }
  (*fetch)->since = plugin->environment.clock->monotonic_now();
  std::uint64_t rid = 0;
  {
    // The count, the new id and the insertion share one lock; otherwise two calls could both pass
    // the check and exceed the limit.
    std::lock_guard lock(plugin->mutex);
    if (plugin->fetches.size() >= plugin->limits().open_requests) {
      responder.reject(Json(fmt::format("too many open requests (at most {})", plugin->limits().open_requests)));
      return;
    }
    rid = plugin->next_rid++;
    plugin->fetches.emplace(rid, std::move(*fetch));
  }
  responder.resolve(Json(rid));
}

// The open request `rid` names when it is at `wanted`, with the plug-in's lock held by the caller;
// otherwise the text its command rejects with ("no such request", or `wrong_stage` naming the id).
std::expected<std::map<std::uint64_t, std::shared_ptr<Fetch>>::iterator, std::string> find_in_stage(
    HttpPlugin& plugin, std::optional<std::uint64_t> rid, Fetch::Stage wanted, std::string_view wrong_stage) {
  auto found = rid ? plugin.fetches.find(*rid) : plugin.fetches.end();
  if (found == plugin.fetches.end()) return std::unexpected(std::string("no such request"));
  // An entry was found, so the id is known to be present here. The text passed as wrong_stage is a
  // format string with one place for that id.
  if (found->second->stage != wanted) return std::unexpected(fmt::format(fmt::runtime(wrong_stage), *rid));
  return found;
}

void fetch_send_command(const std::shared_ptr<HttpPlugin>& plugin, const CommandRequest& request, Responder responder) {
  auto rid = rid_argument(request.args);
  std::shared_ptr<Fetch> fetch;
  {
    std::lock_guard lock(plugin->mutex);
    auto found = find_in_stage(*plugin, rid, Fetch::Stage::ready, "request {} was already sent");
    if (!found) {
      responder.reject(Json(std::move(found.error())));
      return;
    }
    auto& entry = *found;
    // Changed under the same lock as the check, so a second send of the same id is rejected
    // instead of starting a second transfer.
    entry->second->stage = Fetch::Stage::sending;
    fetch = entry->second;
  }
  asio::co_spawn(plugin->executor, send_task(plugin, *rid, std::move(fetch), std::move(responder)), asio::detached);
}

void fetch_read_body_command(const std::shared_ptr<HttpPlugin>& plugin, const CommandRequest& request,
                             Responder responder) {
  auto rid = rid_argument(request.args);
  std::shared_ptr<Fetch> fetch;
  {
    std::lock_guard lock(plugin->mutex);
    auto found = find_in_stage(*plugin, rid, Fetch::Stage::answered, "request {} has no answer yet");
    if (!found) {
      responder.reject(Json(std::move(found.error())));
      return;
    }
    // Taking the entry out makes the body readable once; a second call gets "no such request". It
    // also frees a place among the open requests.
    fetch = std::move((*found)->second);
    plugin->fetches.erase(*found);
  }
  // The list of byte values is written on the runtime, not on the window's thread.
  asio::post(plugin->executor, [fetch = std::move(fetch), responder = std::move(responder)] {
    std::string text;
    // Each byte needs at most three digits and a comma, plus the two brackets. A body of "A" and a
    // line feed becomes [65,10].
    text.reserve(fetch->body.size() * 4 + 2);
    text.push_back('[');
    for (std::size_t i = 0; i < fetch->body.size(); ++i) {
      if (i > 0) text.push_back(',');
      fmt::format_to(std::back_inserter(text), "{}", static_cast<unsigned>(static_cast<unsigned char>(fetch->body[i])));
    }
    text.push_back(']');
    responder.resolve_json_text(std::move(text));
  });
}

void fetch_cancel_command(const std::shared_ptr<HttpPlugin>& plugin, const CommandRequest& request,
                          Responder responder) {
  // Cancelling is harmless to repeat: an unknown or missing id still resolves with null. A
  // transfer under way rejects its own fetch_send call with "request cancelled".
  if (auto rid = rid_argument(request.args)) plugin->forget(*rid);
  responder.resolve(Json(nullptr));
}

}  // namespace

Plugin http_plugin(const gen::ResolvedPermissions& permissions, boost::asio::any_io_executor executor,
                   HttpPluginEnvironment environment) {
  auto plugin = std::make_shared<HttpPlugin>();
  // Only the address is kept, so the permissions must outlive the plug-in and every request it
  // runs.
  plugin->permissions = &permissions;
  plugin->executor = executor;
  plugin->environment = std::move(environment);
  // Members the caller left empty get working defaults here, before the handler exists, so the
  // code above uses client, clock and lookup without testing them.
  if (!plugin->environment.client) plugin->environment.client = http::HttpClient::create(executor);
  if (plugin->environment.clock == nullptr) plugin->environment.clock = &common::system_clock();
  if (!plugin->environment.peer_uid) {
    plugin->environment.peer_uid = [](const platform::net::SocketEnd& ours, const platform::net::SocketEnd& theirs) {
      return platform::net::loopback_peer_uid(ours, theirs);
    };
  }
  Plugin out{std::string(kHttpPluginName), {}, {}, {}};
  out.on_command = [plugin](Application&, const CommandRequest& request, Responder responder) {
    if (request.command == "fetch") {
      fetch_command(plugin, request, std::move(responder));
    } else if (request.command == "fetch_send") {
      fetch_send_command(plugin, request, std::move(responder));
    } else if (request.command == "fetch_read_body") {
      fetch_read_body_command(plugin, request, std::move(responder));
    } else if (request.command == "fetch_cancel") {
      fetch_cancel_command(plugin, request, std::move(responder));
    } else {
      // False reports a command that is not one of these four; the responder has not been moved or
      // answered in that case.
      return false;
    }
    return true;
  };
  return out;
}

}  // namespace vellumo::app
