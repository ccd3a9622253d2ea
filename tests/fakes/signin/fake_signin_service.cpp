/*
 * Turns each request from the loopback server into a route name, checks it, and picks the scripted
 * answer stored under that name. Tests fill the per-route queues from their own thread while the
 * handler runs on the server's, so the queues, the hook and the violations are shared under one
 * mutex. A refused request neither uses up a scripted answer nor reaches the hook.
 */
#include "tests/fakes/signin/fake_signin_service.h"

#include <nlohmann/json.hpp>

namespace vellumo::tests::fakes {

namespace {

// Order matters here: the handler compares this list with the body's members as a sequence.
std::vector<std::string> expected_keys(const std::string& route) {
  if (route == FakeSigninService::kPasswordGrant || route == FakeSigninService::kSignup) return {"email", "password"};
  if (route == FakeSigninService::kRefresh) return {"refresh_token"};
  if (route == FakeSigninService::kPkce) return {"auth_code", "code_verifier"};
  if (route == FakeSigninService::kRecover) return {"email"};
  return {};
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// The handler uses the other members, so `server_` is declared last in the class: it is
// constructed after them and destroyed before them.
FakeSigninService::FakeSigninService(std::string api_key)
    : api_key_(std::move(api_key)), server_([this](const FakeRequest& request) { return handle(request); }) {}

void FakeSigninService::answer(const std::string& route, int status, std::string body) {
  std::lock_guard lock(mutex_);
  auto& queue = answers_[route];
  // A last answer that was already served is only repeating, so the new one replaces it; unserved
  // answers stay ahead. With 500 and 200 queued, two requests get 500 then 200; queueing 401 now
  // drops the 200, and the next request gets 401.
  if (served_last_.erase(route) != 0) queue.clear();
  queue.push_back(FakeResponse{status, reason_of(status), {{"Content-Type", "application/json"}}, std::move(body)});
}

void FakeSigninService::on_request(std::function<void(const FakeRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<FakeRequest> FakeSigninService::requests() { return server_.requests(); }

// Matches on the target alone; method, headers and body play no part.
std::vector<FakeRequest> FakeSigninService::requests_to(const std::string& route) {
  std::vector<FakeRequest> out;
  for (auto& request : server_.requests()) {
    if (route_of(request.target) == route) out.push_back(request);
  }
  return out;
}

std::vector<std::string> FakeSigninService::violations() {
  std::lock_guard lock(mutex_);
  auto out = violations_;
  for (auto& framing : server_.violations()) out.push_back("framing: " + framing);
  return out;
}

std::string FakeSigninService::route_of(const std::string& target) const {
  for (const char* exact : {kPasswordGrant, kRefresh, kPkce, kSignup}) {
    if (target == exact) return exact;
  }
  // The redirect value varies, so only the prefix is compared and the query is dropped from the
  // result, which is the key answers are queued under. A bare recover path matches nothing.
  if (target.rfind(std::string(kRecover) + "?redirect_to=", 0) == 0) return kRecover;
  if (target == std::string(kLogout) + "?scope=local") return kLogout;
  return {};
}

FakeResponse FakeSigninService::handle(const FakeRequest& request) {
  // Takes the mutex itself, so it must not be called with the lock held.
  auto refuse = [&](const std::string& why) {
    std::lock_guard lock(mutex_);
    violations_.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse{400, "Bad Request", {}, "{\"error\":\"fake refused the request\"}"};
  };
  const std::string route = route_of(request.target);
  if (route.empty()) return refuse("unknown route");
  if (request.method != "POST") return refuse("method");
  auto key = request.headers.find("apikey");
  if (key == request.headers.end() || key->second != api_key_) return refuse("apikey");
  if (route == kLogout) {
    auto auth = request.headers.find("authorization");
    // "Bearer " is 7 characters long, so a size of 7 means an empty token.
    if (auth == request.headers.end() || auth->second.rfind("Bearer ", 0) != 0 || auth->second.size() <= 7) {
      return refuse("authorization");
    }
    if (!request.body.empty()) return refuse("logout carries a body");
  } else {
    if (request.headers.count("authorization") != 0) return refuse("unexpected authorization");
    auto type = request.headers.find("content-type");
    if (type == request.headers.end() || type->second != "application/json") return refuse("content-type");
    // Parsing without exceptions yields a discarded value on bad JSON, and the ordered type keeps
    // members as sent, so "password" before "email" is refused.
    auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return refuse("body is not a JSON object");
    std::vector<std::string> keys;
    for (auto& [name, value] : body.items()) {
      if (!value.is_string()) return refuse("member " + name + " is not a string");
      keys.push_back(name);
    }
    if (keys != expected_keys(route)) return refuse("body keys");
  }
  std::function<void(const FakeRequest&)> hook;
  FakeResponse response{404, "Not Found", {}, "{}"};
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
    auto& queue = answers_[route];
    if (!queue.empty()) {
      response = queue.front();
      if (queue.size() > 1) {
        queue.pop_front();
      } else {
        served_last_.insert(route);
      }
    } else {
      violations_.push_back("no answer scripted for " + route);
    }
  }
  // Runs unlocked so that the hook may call `answer` or `violations` without deadlock. The
  // response is already chosen, so an answer queued by the hook serves later requests.
  if (hook) hook(request);
  return response;
}

}  // namespace vellumo::tests::fakes
