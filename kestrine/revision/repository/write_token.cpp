/*
 * Keeps one single-permit semaphore per repository path and lets a writer wait for it.
 * acquire_write_token turns the path into a key and finds or creates the semaphore in a
 * process-wide table whose entries are not removed. lock_write_token then waits for the permit and
 * wraps it, with the token, in a shared guard. The table's lock covers the lookup alone, not the
 * wait for a permit.
 */
#include "kestrine/revision/repository/write_token.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "kestrine/base/log.h"

namespace kestrine::revision::repository {

namespace {

// The path's components with "." and empty ones left out, each followed by a
// NUL (a byte no component holds), after a marker for an absolute path.
std::string normalised_key(const std::filesystem::path& path) {
  // "/srv//repo/./" gives "/", NUL, "srv", NUL, "repo", NUL, while the relative "srv/repo" starts
  // with the NUL, so the two stay apart. A ".." is kept as written.
  std::string key = path.has_root_directory() ? "/" : "";
  key.push_back('\0');
  for (const auto& component : path.relative_path()) {
    const std::string& text = component.native();
    if (text.empty() || text == ".") continue;
    key += text;
    key.push_back('\0');
  }
  return key;
}

struct SeededHash {
  std::uint64_t seed;
  std::size_t operator()(const std::string& key) const {
    return std::hash<std::string>{}(key) ^ static_cast<std::size_t>(seed * 0x9E3779B97F4A7C15ULL);
  }
};

struct Registry {
  std::shared_mutex lock;
  std::unordered_map<std::string, WriteToken, SeededHash> tokens{16, SeededHash{std::random_device{}()}};
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: tokens live as long as the process
  return *instance;
}

}  // namespace

WriteToken acquire_write_token(const std::filesystem::path& repository_path) {
  const std::string key = normalised_key(repository_path);
  Registry& tokens = registry();
  {
    std::shared_lock read(tokens.lock);
    if (auto found = tokens.tokens.find(key); found != tokens.tokens.end()) return found->second;
  }
  std::unique_lock write(tokens.lock);
  // Two callers can both miss under the shared lock; the later one finds the entry here, so both
  // get the same semaphore.
  auto [at, inserted] = tokens.tokens.try_emplace(key, nullptr);
  if (inserted) at->second = std::make_shared<vellumo::common::async::Semaphore>(1);
  return at->second;
}

boost::asio::awaitable<std::expected<WriteTokenHold, error_set::LibraryErrorKind>> lock_write_token(
    WriteToken token, const vellumo::common::Clock& clock) {
  auto first = token->acquire_for(clock, WRITE_TOKEN_WAIT_REPORT_AFTER, 1);
  auto permit = co_await std::move(first);
  // A timeout alone leads to the second, unlimited wait; another error stays in `permit` and ends
  // the call below.
  if (!permit && permit.error() == vellumo::common::async::AsyncError::timed_out) {
    base::kestrine_log(base::LogLevel::Warn, "kestrine_revision::repository",
                       "Still waiting for the repository write token after {} seconds",
                       WRITE_TOKEN_WAIT_REPORT_AFTER.count());
    auto rest = token->acquire(1);
    permit = co_await std::move(rest);
  }
  if (!permit) {
    co_return std::unexpected(error_set::LibraryErrorKind(error_set::traced_error("write token closed")));
  }
  // The guard's permit is declared after its token, so it is destroyed first, while the semaphore
  // is still held.
  auto hold = std::make_shared<WriteTokenGuard>();
  hold->token = std::move(token);
  hold->permit = std::move(*permit);
  co_return hold;
}

}  // namespace kestrine::revision::repository
