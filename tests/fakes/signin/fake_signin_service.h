// A fake sign-in service on the loopback fake HTTP server. It is strict about what it receives:
// every request must be a POST to a known route with the expected "apikey", and JSON routes must
// carry exactly the route's keys (in order); anything else is answered 400 and noted as a
// violation for the test to assert on. Answers are scripted per route (a queue whose last entry
// repeats until a new answer is queued).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/http_server/fake_http_server.h"

namespace vellumo::tests::fakes {

class FakeSigninService {
 public:
  static constexpr const char* kPasswordGrant = "/auth/v1/token?grant_type=password";
  static constexpr const char* kRefresh = "/auth/v1/token?grant_type=refresh_token";
  static constexpr const char* kPkce = "/auth/v1/token?grant_type=pkce";
  static constexpr const char* kSignup = "/auth/v1/signup";
  static constexpr const char* kRecover = "/auth/v1/recover";
  static constexpr const char* kLogout = "/auth/v1/logout";

  explicit FakeSigninService(std::string api_key);

  // Queues an answer for a route (one of the constants above).
  void answer(const std::string& route, int status, std::string body);
  // Called with each well-formed request before it is answered (on the server's thread).
  void on_request(std::function<void(const FakeRequest&)> hook);

  std::string base_url() const { return server_.base_url(); }
  std::vector<FakeRequest> requests();
  // Requests to one route.
  std::vector<FakeRequest> requests_to(const std::string& route);
  std::vector<std::string> violations();

 private:
  FakeResponse handle(const FakeRequest& request);
  std::string route_of(const std::string& target) const;

  std::string api_key_;
  std::mutex mutex_;
  std::map<std::string, std::deque<FakeResponse>> answers_;
  std::set<std::string> served_last_;  // routes whose last queued answer was served (a new one replaces it)
  std::function<void(const FakeRequest&)> hook_;
  std::vector<std::string> violations_;
  FakeHttpServer server_;
};

}  // namespace vellumo::tests::fakes
