// A small program over the token store for the tests that start real processes. Every log
// record of the library goes to standard error as "<level> <target> <message>".
//   credential_probe merge <endpoint> <user> <token>   merges, then resolves the user's token
//   credential_probe resolve <endpoint> <user>         prints "token <text>" or "error <kind> <text>"
//   credential_probe users <endpoint>                  prints the stored users, one a line
#include <cstdio>
#include <string>
#include <string_view>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/credential/resolve.h"

using namespace kestrine;
using namespace kestrine::credential;

namespace {

void to_stderr(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
               std::size_t message_len, void*) {
  std::fprintf(stderr, "%u %.*s %.*s\n", level, static_cast<int>(target_len), target, static_cast<int>(message_len),
               message);
}

void print_result(const TokenResult& result) {
  if (result) {
    std::printf("token %s\n", result->c_str());
  } else {
    std::printf("error %s %s\n", result.error().is_not_found() ? "NotFound" : "Internal",
                result.error().display().c_str());
  }
}

boost::asio::awaitable<int> run(int argc, char** argv) {
  std::string_view command = argv[1];
  if (command == "merge" && argc == 5) {
    std::vector<std::string> no_domains;
    auto merge_user_token_awaitable = merge_user_token(token_store_state(), argv[2], argv[3], argv[4],
                                                       std::move(no_domains));
    auto merged = co_await std::move(merge_user_token_awaitable);
    if (!merged) {
      std::printf("merge failed %s\n", error_set::display(merged.error()).c_str());
      co_return 1;
    }
    std::string endpoint = std::string(argv[2]) + "/";
    auto resolve_user_token_awaitable = resolve_user_token("", std::move(endpoint), argv[3], "", "");
    print_result(co_await std::move(resolve_user_token_awaitable));
    co_return 0;
  }
  if (command == "resolve" && argc == 4) {
    auto resolve_user_token_awaitable = resolve_user_token("", argv[2], argv[3], "", "");
    print_result(co_await std::move(resolve_user_token_awaitable));
    co_return 0;
  }
  if (command == "users" && argc == 3) {
    auto stored_user_ids_awaitable = stored_user_ids(argv[2]);
    auto users = co_await std::move(stored_user_ids_awaitable);
    for (const auto& user : users) std::printf("%s\n", user.c_str());
    co_return 0;
  }
  co_return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  base::set_host_log_callback(&to_stderr, nullptr);
  base::set_minimum_log_level(0);
  int status = base::worker_runtime_handle().block_on(run(argc, argv));
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
