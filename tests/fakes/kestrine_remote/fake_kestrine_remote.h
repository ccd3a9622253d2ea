// A stand-in for the remote Kestrine server: a grpc++ server inside the test
// process, on its own threads, at 127.0.0.1 on a port of its choosing, plain or
// with TLS (a certificate for "localhost" and 127.0.0.1 from the test authority). It serves
// the environment service (whose auth URL is its own "http://127.0.0.1:<port>")
// and the authentication service (tokens with iss, sub, exp and aud whose
// signature nobody checks; it requires a bearer and "quorvil-<32 hex>"),
// the repository service (repositories in memory by id), the revision
// service (branches kept in memory by id, revision pages as set),
// the administration service (obliterations recorded) and the lock service
// (locks kept in memory by branch and hash), records the metadata and the
// request bytes of every call, and has knobs for the failures the client must
// survive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/proto/environment.pb.h"
#include "kestrine/proto/revision.pb.h"
#include "tests/fakes/kestrine_remote/fake_storage_service.h"

namespace vellumo::tests::fakes {

class FakeKestrineRemote {
 public:
  enum class Security { Plain, Tls };

  struct Received {
    std::string method;
    std::multimap<std::string, std::string> metadata;
    std::string request;  // the request message as received, serialized
  };

  explicit FakeKestrineRemote(Security security = Security::Plain);
  ~FakeKestrineRemote();
  FakeKestrineRemote(const FakeKestrineRemote&) = delete;
  FakeKestrineRemote& operator=(const FakeKestrineRemote&) = delete;

  std::uint16_t port() const { return port_; }
  // "grpc://127.0.0.1:<port>" or "grpcs://127.0.0.1:<port>".
  std::string remote_url() const;
  std::string auth_url() const;

  // Stops answering and closes the port; `restart` listens on the same port again.
  void stop();
  void restart();

  // The next `times` calls of any method answer with this status.
  void fail_next(int code, std::string message, int times = 1);
  // Calls are kept unanswered (until the server stops).
  void set_silent(bool silent);
  // Calls wait until `count` of them are waiting, then all go on together.
  void hold_until(std::size_t count);
  void set_environment(kestrine::environment::v1::Environment environment);
  // The lifetime of the access tokens the exchange hands out.
  void set_token_lifetime(std::chrono::seconds lifetime);
  // Who the exchanged tokens are for, besides the resources asked for
  // (default "127.0.0.1" and "localhost").
  void set_token_audience(std::vector<std::string> audience);
  // Exchanges are refused with PERMISSION_DENIED.
  void set_refuse_exchange(bool refuse);

  // Every Lock or AdminLock answers its locks with this time (default 1 s and
  // 999,999,999 ns), or with none.
  void set_lock_time(std::optional<std::pair<std::int64_t, std::int32_t>> time);
  // Locks taken with Lock are this owner's (default "user-1").
  void set_lock_owner(std::string owner);
  // The addresses obliterated, as "hash bytes" + "context bytes", in order.
  std::vector<std::string> obliterated() const;

  // Revision service state and knobs. Created branches get latest 32 × 0x11.
  void put_branch(kestrine::revision::v1::Branch branch);
  // The next BranchList streams break: each entry streams that many branches,
  // then ends with that status code.
  void break_branch_list(std::vector<std::pair<std::size_t, int>> breaks);
  // BranchList streams one message without a branch after the first branch.
  void set_blank_in_branch_list(bool blank);
  // BranchGet answers branches with their id left out.
  void set_strip_branch_ids(bool strip);
  // What RevisionList answers, with the strategy header when given.
  void set_revision_page(kestrine::revision::v1::RevisionListResponse page, std::optional<std::string> strategy);

  // Repository service: repositories in memory by id; RepositoryCreate and
  // RepositoryGet answer without the id while set.
  void set_strip_repository_ids(bool strip);

  std::size_t calls(std::string_view method) const;
  std::vector<Received> received() const;

  // The storage service's state, knobs and records (kept across restarts).
  FakeStorageService& storage() { return *storage_; }

  struct State;

 private:
  struct Running;
  // A server on the port (0: one the system chooses), and the port it got.
  std::unique_ptr<Running> listen(std::uint16_t port, std::uint16_t& selected_port);
  // Serves from the server: the port, the issuer and the environment's auth URL follow it.
  void adopt(std::unique_ptr<Running> running, std::uint16_t port);
  void start(std::uint16_t port);

  Security security_;
  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeStorageService> storage_ = std::make_unique<FakeStorageService>();
  std::unique_ptr<Running> running_;
};

// A token with the given claims and a signature that proves nothing.
std::string fake_unsigned_jwt(std::string_view iss, std::string_view sub, std::uint64_t exp,
                              const std::vector<std::string>& aud);

}  // namespace vellumo::tests::fakes
