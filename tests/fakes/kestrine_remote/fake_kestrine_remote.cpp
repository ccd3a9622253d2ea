/*
 * Runs a real gRPC server on loopback whose services answer from one shared `State`. A unary
 * method passes a function to `State::handle`, which records the call, lets the test's settings
 * fail, hold or silence it, and otherwise runs the function under the state's mutex. The two list
 * methods use `State::record` and stream their messages through a `ListWriter`. The constructor
 * looks for an unused port with `listen` and takes the server over with `adopt`; `stop` and
 * `restart` replace the server but keep the state and the port.
 */
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64/base64.h"
#include "kestrine/proto/admin.grpc.pb.h"
#include "kestrine/proto/auth.grpc.pb.h"
#include "kestrine/proto/lock.grpc.pb.h"
#include "kestrine/proto/repository.grpc.pb.h"
#include "kestrine/proto/revision.grpc.pb.h"
#include "kestrine/proto/environment.grpc.pb.h"
#include "tests/fakes/kestrine_remote/tls_material.h"

namespace vellumo::tests::fakes {

namespace env = kestrine::environment::v1;
namespace auth = taldren_quorvil;
namespace admin = quorvil::rpc;
namespace lockwire = quorvil::lock;
namespace rev = kestrine::revision::v1;
namespace repo = kestrine::repository::v1;

// Owned jointly by the remote and its services, so branches, repositories, locks and recorded
// calls outlive a restart of the server.
struct FakeKestrineRemote::State {
  mutable std::mutex mutex;
  std::vector<Received> received;
  int fail_code = 0;
  std::string fail_message;
  // How many coming calls still fail; each failed call takes one off, whatever its method.
  int fail_remaining = 0;
  bool silent = false;
  // Zero means that answers are not held back.
  std::size_t hold_count = 0;
  // Calls whose status is already decided and whose reply is filled in, waiting for `hold_count`
  // to be reached.
  std::vector<std::pair<::grpc::ServerUnaryReactor*, ::grpc::Status>> held;
  // Calls taken while silent. They have no status of their own, so `release_all` has to give them
  // one.
  std::vector<::grpc::ServerUnaryReactor*> parked;
  env::Environment environment;
  std::chrono::seconds token_lifetime{3600};
  bool refuse_exchange = false;
  std::string issuer;  // the server's own address
  std::vector<std::string> audience{"127.0.0.1", "localhost"};
  std::size_t exchanges = 0;
  std::vector<std::string> obliterated;
  // Locks by branch bytes + hash bytes, in the order taken.
  std::map<std::string, lockwire::Lock> locks;
  // Seconds and nanoseconds put on new locks; without a value a new lock carries no time.
  std::optional<std::pair<std::int64_t, std::int32_t>> lock_time{std::make_pair(1, 999'999'999)};
  std::string lock_owner = "user-1";
  // Branches by id bytes, and their ids in the order created.
  std::map<std::string, rev::Branch> branches;
  // The map above sorts by id, so the order in which `BranchList` answers is kept here.
  std::vector<std::string> branch_order;
  // Each entry is a number of branches to send and the status code to end with; one entry is used
  // up per `BranchList` call.
  std::vector<std::pair<std::size_t, int>> branch_list_breaks;
  bool blank_in_branch_list = false;
  bool strip_branch_ids = false;
  rev::RevisionListResponse revision_page;
  std::optional<std::string> revision_strategy;
  std::map<std::string, std::uint64_t> push_numbers;
  // Repositories by id bytes.
  std::map<std::string, repo::Repository> repositories;
  bool strip_repository_ids = false;

  // The caller holds the mutex. Storing an id again replaces the branch but keeps its place in the
  // order, so a list does not show it twice.
  void store_branch(rev::Branch branch) {
    if (!branches.contains(branch.id())) {
      branch_order.push_back(branch.id());
    }
    branches[branch.id()] = std::move(branch);
  }

  // Records a call answered outside `handle`; the failure a knob decides, if any.
  std::optional<::grpc::Status> record(const char* method, ::grpc::CallbackServerContext* context,
                                       const google::protobuf::Message& request) {
    // The caller already holds the mutex. Silence and holding are not looked at here, so list
    // calls are answered in spite of them.
    Received call;
    call.method = method;
    for (const auto& [key, value] : context->client_metadata()) {
      // gRPC's metadata strings are not zero-terminated, so they are copied by pointer and length.
      call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    // The serialized bytes outlast the request object, and a test can parse them again.
    call.request = request.SerializeAsString();
    received.push_back(std::move(call));
    if (fail_remaining > 0) {
      --fail_remaining;
      return ::grpc::Status(static_cast<::grpc::StatusCode>(fail_code), fail_message);
    }
    return std::nullopt;
  }

  // Records the call and answers it (now, later or never) with what `answer`
  // gives when no knob decides first.
  void handle(const char* method, ::grpc::CallbackServerContext* context, ::grpc::ServerUnaryReactor* reactor,
              const std::function<::grpc::Status()>& answer,
              const google::protobuf::Message* request = nullptr) {
    // Filled under the mutex and finished after it is released, so that no call into gRPC runs
    // while the state is locked.
    std::vector<std::pair<::grpc::ServerUnaryReactor*, ::grpc::Status>> release;
    {
      std::lock_guard lock(mutex);
      Received call;
      call.method = method;
      for (const auto& [key, value] : context->client_metadata()) {
        call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
      }
      // Methods that pass no request leave the recorded bytes empty.
      if (request != nullptr) {
        call.request = request->SerializeAsString();
      }
      received.push_back(std::move(call));
      // `answer` is not run for a silent call, so the call is recorded but changes nothing else.
      // Its reactor must still be finished later, or the server could not shut down.
      if (silent) {
        parked.push_back(reactor);
        return;
      }
      ::grpc::Status status;
      // A scripted failure also skips `answer`: a failed BranchCreate stores no branch.
      if (fail_remaining > 0) {
        --fail_remaining;
        status = ::grpc::Status(static_cast<::grpc::StatusCode>(fail_code), fail_message);
      } else {
        // Runs with the mutex held, so answers use the state's fields directly. They must not call
        // the remote's public setters, which lock the same mutex.
        status = answer();
      }
      if (hold_count == 0) {
        release.emplace_back(reactor, std::move(status));
      } else {
        // With `hold_until(3)` the first two calls stay here; the third makes the size 3, and all
        // three are finished together.
        held.emplace_back(reactor, std::move(status));
        if (held.size() >= hold_count) {
          // Holding ends with this group: the next call is answered at once unless a new count is
          // set.
          hold_count = 0;
          release.swap(held);
        }
      }
    }
    for (auto& [waiting, status] : release) {
      waiting->Finish(status);
    }
  }

  // Ends the open calls. Both lists are swapped out under the mutex first, so that a reactor
  // cannot be finished twice.
  void release_all() {
    std::vector<::grpc::ServerUnaryReactor*> left;
    std::vector<std::pair<::grpc::ServerUnaryReactor*, ::grpc::Status>> waiting;
    {
      std::lock_guard lock(mutex);
      left.swap(parked);
      waiting.swap(held);
      hold_count = 0;
    }
    for (auto* reactor : left) {
      // Parked calls were never answered and end as unavailable; held ones below get the status
      // decided when they came in.
      reactor->Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server stopping"));
    }
    for (auto& [reactor, status] : waiting) {
      reactor->Finish(status);
    }
  }
};

namespace {

std::string base64url(std::string_view bytes) { return vellumo::common::base64url_encode(bytes); }

// Accepts the 8 characters of the prefix followed by exactly 32 lower-case hex digits, 40
// characters in total. Upper-case digits are refused.
bool is_repository_resource(std::string_view resource) {
  constexpr std::string_view prefix = "quorvil-";
  if (!resource.starts_with(prefix) || resource.size() != prefix.size() + 32) {
    return false;
  }
  return std::all_of(resource.begin() + prefix.size(), resource.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Gives the token behind "Bearer ", or nothing when the header is missing, has another scheme or
// has no token. The scheme is matched with its exact case.
std::optional<std::string> bearer_of(::grpc::CallbackServerContext* context) {
  auto found = context->client_metadata().find("authorization");
  if (found == context->client_metadata().end()) {
    return std::nullopt;
  }
  std::string value(found->second.data(), found->second.size());
  if (!value.starts_with("Bearer ") || value.size() == 7) {
    return std::nullopt;
  }
  return value.substr(7);
}

// Answers with the environment held in the state as it is at the time of the call.
class EnvironmentService final : public env::EnvironmentService::CallbackService {
 public:
  explicit EnvironmentService(std::shared_ptr<FakeKestrineRemote::State> state) : state_(std::move(state)) {}
  ::grpc::ServerUnaryReactor* EnvironmentGet(::grpc::CallbackServerContext* context, const env::EnvironmentGetRequest*,
                                             env::EnvironmentGetResponse* response) override {
    // The method returns this reactor straight away; the call stays open until `Finish` runs on
    // it. Until then gRPC keeps the context and the reply alive, so a held or parked call can
    // still use them.
    auto* reactor = context->DefaultReactor();
    state_->handle("EnvironmentGet", context, reactor, [&] {
      *response->mutable_environment() = state_->environment;
      return ::grpc::Status::OK;
    });
    return reactor;
  }

 private:
  std::shared_ptr<FakeKestrineRemote::State> state_;
};

// Trades a bearer token for one naming the requested repositories, and answers user lookups by a
// fixed rule.
class AuthService final : public auth::QuorvilAuthApi::CallbackService {
 public:
  explicit AuthService(std::shared_ptr<FakeKestrineRemote::State> state) : state_(std::move(state)) {}

  ::grpc::ServerUnaryReactor* ExchangeUserTokenForMultiresourceToken(
      ::grpc::CallbackServerContext* context, const auth::ExchangeUserTokenForMultiresourceTokenRequest* request,
      auth::ExchangeUserTokenForMultiresourceTokenResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle("ExchangeUserTokenForMultiresourceToken", context, reactor, [&] {
      // The order of the checks decides the error: a call without a token is unauthenticated even
      // when its resources are bad or exchanges are refused.
      auto bearer = bearer_of(context);
      if (!bearer) {
        return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "missing bearer");
      }
      // The size is tested separately because `all_of` is true for an empty list.
      if (request->resources_size() == 0 ||
          !std::all_of(request->resources().begin(), request->resources().end(),
                       [](const std::string& r) { return is_repository_resource(r); })) {
        return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "bad resource");
      }
      if (state_->refuse_exchange) {
        return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "refused");
      }
      // Counts successful exchanges. The number goes into the token's subject, so two exchanges
      // within the same second still give different tokens.
      ++state_->exchanges;
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      // Counted in seconds since the epoch: at 1,000,000 with a lifetime of 3600 the token expires
      // at 1,003,600. A lifetime of zero or less makes a token that has already run out.
      const std::uint64_t exp = static_cast<std::uint64_t>(now + state_->token_lifetime.count());
      // The audience lists the requested resources first and then the configured names.
      std::vector<std::string> audience(request->resources().begin(), request->resources().end());
      audience.insert(audience.end(), state_->audience.begin(), state_->audience.end());
      auth::UserToken* token = response->mutable_token();
      // The subject is "user-1-1" for the first exchange and "user-1-2" for the second, while the
      // user id in the reply stays "user-1".
      token->set_user_token(fake_unsigned_jwt(state_->issuer, fmt::format("user-1-{}", state_->exchanges), exp, audience));
      token->set_expires_at(static_cast<std::int64_t>(exp));
      token->set_user_id("user-1");
      return ::grpc::Status::OK;
    });
    return reactor;
  }

  ::grpc::ServerUnaryReactor* GetUserId(::grpc::CallbackServerContext* context, const auth::GetUserIdRequest* request,
                                        auth::GetUserIdResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle("GetUserId", context, reactor, [&] {
      // The id is derived from the name, with no lookup: "artist" gives "id-artist". No bearer
      // token is asked for here.
      response->mutable_user_info()->set_user_id("id-" + request->user_name());
      response->mutable_user_info()->set_display_name(request->user_name());
      return ::grpc::Status::OK;
    });
    return reactor;
  }

 private:
  std::shared_ptr<FakeKestrineRemote::State> state_;
};

// Writes its messages one by one, then ends with its status.
template <class Message>
class ListWriter final : public ::grpc::ServerWriteReactor<Message> {
 public:
  // Starts the first write at once, or finishes at once when there are no messages; a failed list
  // call uses that to send just its status.
  ListWriter(std::vector<Message> messages, ::grpc::Status end)
      : messages_(std::move(messages)), end_(std::move(end)) {
    next();
  }
  void OnWriteDone(bool ok) override {
    // A write that did not go through ends the stream here, and the remaining messages are
    // dropped.
    if (!ok) {
      this->Finish(::grpc::Status(::grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    next();
  }
  // gRPC calls this last, after which nothing uses the writer. It must therefore be made with
  // `new` and not be owned by anyone else.
  void OnDone() override { delete this; }

 private:
  void next() {
    // One write is open at a time: two messages give a write, a write from `OnWriteDone`, and then
    // `Finish`. `StartWrite` keeps a pointer to the message until the write is done.
    if (index_ < messages_.size()) {
      this->StartWrite(&messages_[index_++]);
    } else {
      this->Finish(end_);
    }
  }
  // Not changed after construction, so the pointers handed to `StartWrite` stay valid.
  std::vector<Message> messages_;
  ::grpc::Status end_;
  std::size_t index_ = 0;
};

// A metadata write applied only when `expected` is the current hash (an empty
// one stands for 32 zero bytes); the answer is the hash held afterwards.
template <class Records, class Request, class Response>
::grpc::Status compare_and_set_metadata(Records& records, const Request& request, Response& response,
                                        const char* missing) {
  // Works on the branch map and the repository map alike, since both record types have a metadata
  // field. The caller holds the state's mutex.
  auto found = records.find(request.id());
  if (found == records.end()) return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, missing);
  std::string current = found->second.metadata();
  // Just the local copy is filled. A record without metadata accepts a first write whose
  // `expected` is 32 zero bytes, but not one whose `expected` is empty.
  if (current.empty()) current.assign(32, '\0');
  // A mismatch is not an error status: the reply is still OK, and the caller learns that its write
  // was not applied from the hash that comes back.
  if (current == request.expected()) {
    found->second.set_metadata(request.metadata());
    current = request.metadata();
  }
  response.set_metadata(current);
  return ::grpc::Status::OK;
}

// Serves branches, revision pages and branch metadata. Branches live in the shared state, while
// the revision page is the one the test has set.
class RevisionService final : public rev::RevisionService::CallbackService {
 public:
  explicit RevisionService(std::shared_ptr<FakeKestrineRemote::State> state) : state_(std::move(state)) {}

  ::grpc::ServerUnaryReactor* BranchCreate(::grpc::CallbackServerContext* context, const rev::BranchCreateRequest* request,
                                           rev::BranchCreateResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "BranchCreate", context, reactor,
        [&] {
          rev::Branch branch;
          branch.set_id(request->id());
          branch.set_name(request->name());
          branch.set_creator(request->creator());
          branch.set_category(request->category());
          // This value and the one for `latest` are fixed, so a test can compare a new branch
          // exactly.
          branch.set_created(1700000000);
          branch.set_latest(std::string(32, '\x11'));
          *branch.mutable_stack() = request->stack();
          *response->mutable_branch() = branch;
          // The reply is copied before this line because the branch is moved away here. An id
          // already in use is not refused: the new branch replaces the old.
          state_->store_branch(std::move(branch));
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  ::grpc::ServerUnaryReactor* BranchDelete(::grpc::CallbackServerContext* context, const rev::BranchDeleteRequest* request,
                                           rev::BranchDeleteResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "BranchDelete", context, reactor,
        [&] {
          // The branch is marked, not removed, so BranchGet and BranchList still return it with
          // the mark set. An unknown id is answered OK without a branch.
          if (auto found = state_->branches.find(request->id()); found != state_->branches.end()) {
            found->second.set_deleted(true);
            *response->mutable_branch() = found->second;
          }
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  ::grpc::ServerUnaryReactor* BranchGet(::grpc::CallbackServerContext* context, const rev::BranchGetRequest* request,
                                        rev::BranchGetResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "BranchGet", context, reactor,
        [&] {
          const rev::Branch* found = nullptr;
          for (const auto& [id, branch] : state_->branches) {
            // A request with an id is matched by id alone; the name is compared just when no id
            // was given.
            const bool match = request->has_id() ? id == request->id() : branch.name() == request->name();
            // The search goes on after a match, so of several branches with the same name the one
            // with the greatest id bytes is returned.
            if (match) found = &branch;
          }
          if (found == nullptr) {
            return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no such branch");
          }
          *response->mutable_branch() = *found;
          // The id is cleared in the reply; the stored branch keeps it.
          if (state_->strip_branch_ids) response->mutable_branch()->clear_id();
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  // The branch moves to the revision; its number counts the pushes.
  ::grpc::ServerUnaryReactor* BranchPush(::grpc::CallbackServerContext* context, const rev::BranchPushRequest* request,
                                         rev::BranchPushResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "BranchPush", context, reactor,
        [&] {
          auto found = state_->branches.find(request->branch_id());
          if (found == state_->branches.end()) {
            return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no such branch");
          }
          // The pushed signature is taken as it comes, without a check against the branch's
          // current one.
          found->second.set_latest(request->revision_signature());
          response->set_revision_signature(request->revision_signature());
          // A missing entry starts at 0, so the first push to a branch is number 1 and the second
          // is 2. Each branch has its own count.
          response->set_revision_number(++state_->push_numbers[request->branch_id()]);
          // Both flags of the request can be seen in the reply: the first is copied here, and the
          // second decides whether a message is set.
          response->set_fast_forward_merged(request->first_flag());
          if (request->second_flag()) response->set_message("pushed");
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  ::grpc::ServerWriteReactor<rev::BranchListResponse>* BranchList(::grpc::CallbackServerContext* context,
                                                                  const rev::BranchListRequest* request) override {
    // The messages are copied under the mutex and streamed after it is released, so a branch
    // changed meanwhile does not alter a list already under way.
    std::vector<rev::BranchListResponse> messages;
    ::grpc::Status end = ::grpc::Status::OK;
    {
      std::lock_guard lock(state_->mutex);
      // A scripted failure comes before the breaks, so it sends no branches and leaves the next
      // break for a later call.
      if (auto failed = state_->record("BranchList", context, *request)) {
        return new ListWriter<rev::BranchListResponse>({}, *failed);
      }
      std::size_t limit = state_->branch_order.size();
      if (!state_->branch_list_breaks.empty()) {
        auto [count, code] = state_->branch_list_breaks.front();
        state_->branch_list_breaks.erase(state_->branch_list_breaks.begin());
        // With three branches, a break of 2 sends two and then the error; a break of 5 sends all
        // three and still ends with the error.
        limit = std::min(limit, count);
        end = ::grpc::Status(static_cast<::grpc::StatusCode>(code), "stream broken");
      }
      for (std::size_t i = 0; i < limit; ++i) {
        rev::BranchListResponse message;
        *message.mutable_branch() = state_->branches[state_->branch_order[i]];
        messages.push_back(std::move(message));
        // The extra message carries no branch and follows the first real one. It does not count
        // towards `limit`, and an empty list gets none.
        if (i == 0 && state_->blank_in_branch_list) messages.emplace_back();
      }
    }
    return new ListWriter<rev::BranchListResponse>(std::move(messages), std::move(end));
  }

  ::grpc::ServerUnaryReactor* RevisionList(::grpc::CallbackServerContext* context, const rev::RevisionListRequest* request,
                                           rev::RevisionListResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "RevisionList", context, reactor,
        [&] {
          *response = state_->revision_page;
          // Initial metadata has to be added before the call is finished, so it is set inside the
          // answer.
          if (state_->revision_strategy) {
            context->AddInitialMetadata("x-kestrine-revision-list-strategy", *state_->revision_strategy);
          }
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  ::grpc::ServerUnaryReactor* BranchMetadataGet(::grpc::CallbackServerContext* context,
                                                const rev::BranchMetadataGetRequest* request,
                                                rev::BranchMetadataGetResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "BranchMetadataGet", context, reactor,
        [&] {
          auto found = state_->branches.find(request->id());
          if (found == state_->branches.end()) {
            return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no such branch");
          }
          // Returned as stored: a branch without metadata gives an empty value here, whereas a
          // refused BranchMetadataSet answers 32 zero bytes for it.
          response->set_metadata(found->second.metadata());
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  // Applied only when `expected` is the current hash (an empty one stands for
  // 32 zero bytes); the answer is the hash held afterwards.
  ::grpc::ServerUnaryReactor* BranchMetadataSet(::grpc::CallbackServerContext* context,
                                                const rev::BranchMetadataSetRequest* request,
                                                rev::BranchMetadataSetResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "BranchMetadataSet", context, reactor,
        [&] {
          return compare_and_set_metadata(state_->branches, *request, *response, "no such branch");
        },
        request);
    return reactor;
  }

 private:
  std::shared_ptr<FakeKestrineRemote::State> state_;
};

// Keeps repositories in the shared state under their id bytes. Unlike branches they have no
// separate creation order, and deleting one really removes it.
class RepositoryService final : public repo::RepositoryService::CallbackService {
 public:
  explicit RepositoryService(std::shared_ptr<FakeKestrineRemote::State> state) : state_(std::move(state)) {}

  ::grpc::ServerUnaryReactor* RepositoryCreate(::grpc::CallbackServerContext* context,
                                               const repo::RepositoryCreateRequest* request,
                                               repo::RepositoryCreateResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "RepositoryCreate", context, reactor,
        [&] {
          // Just the id has to be new; two repositories may share a name.
          if (state_->repositories.contains(request->id())) {
            return ::grpc::Status(::grpc::StatusCode::ALREADY_EXISTS, "repository exists");
          }
          repo::Repository made;
          made.set_id(request->id());
          made.set_name(request->name());
          made.set_description(request->description());
          made.set_default_branch_id(request->default_branch_id());
          made.set_default_branch_name(request->default_branch_name());
          made.set_creator(request->creator());
          made.set_created(1700000000000);
          // The state gets its copy before the reply takes the original and loses its id, so the
          // stored repository stays complete.
          state_->repositories[request->id()] = made;
          *response->mutable_repository() = std::move(made);
          if (state_->strip_repository_ids) response->mutable_repository()->clear_id();
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  ::grpc::ServerUnaryReactor* RepositoryDelete(::grpc::CallbackServerContext* context,
                                               const repo::RepositoryDeleteRequest* request,
                                               repo::RepositoryDeleteResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "RepositoryDelete", context, reactor,
        [&] {
          // Copied into the reply before the erase, which ends the life of the record `found`
          // points to. An unknown id is answered OK with an empty reply.
          if (auto found = state_->repositories.find(request->id()); found != state_->repositories.end()) {
            *response->mutable_repository() = found->second;
            state_->repositories.erase(found);
          }
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  // An unknown repository is answered with an empty reply.
  ::grpc::ServerUnaryReactor* RepositoryGet(::grpc::CallbackServerContext* context,
                                            const repo::RepositoryGetRequest* request,
                                            repo::RepositoryGetResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "RepositoryGet", context, reactor,
        [&] {
          for (const auto& [id, repository] : state_->repositories) {
            const bool match = request->has_id() ? id == request->id() : repository.name() == request->name();
            // Later matches overwrite earlier ones, so of several repositories with one name the
            // last in id order is returned.
            if (match) *response->mutable_repository() = repository;
          }
          // The presence test matters: `mutable_repository()` would create an empty repository in
          // the reply, and an unknown one would then look found.
          if (state_->strip_repository_ids && response->has_repository()) response->mutable_repository()->clear_id();
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  ::grpc::ServerWriteReactor<repo::RepositoryListResponse>* RepositoryList(
      ::grpc::CallbackServerContext* context, const repo::RepositoryListRequest* request) override {
    std::vector<repo::RepositoryListResponse> messages;
    {
      std::lock_guard lock(state_->mutex);
      if (auto failed = state_->record("RepositoryList", context, *request)) {
        return new ListWriter<repo::RepositoryListResponse>({}, *failed);
      }
      // The list follows the order of the id bytes. The setting that strips ids is not applied
      // here.
      for (const auto& [id, repository] : state_->repositories) {
        repo::RepositoryListResponse message;
        *message.mutable_repository() = repository;
        messages.push_back(std::move(message));
      }
    }
    // Reached when no scripted failure was due, so the stream sends the full list and ends OK.
    return new ListWriter<repo::RepositoryListResponse>(std::move(messages), ::grpc::Status::OK);
  }

  ::grpc::ServerUnaryReactor* RepositoryMetadataGet(::grpc::CallbackServerContext* context,
                                                    const repo::RepositoryMetadataGetRequest* request,
                                                    repo::RepositoryMetadataGetResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "RepositoryMetadataGet", context, reactor,
        [&] {
          auto found = state_->repositories.find(request->id());
          if (found == state_->repositories.end()) {
            return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no such repository");
          }
          // A repository without metadata gives an empty value, not the 32 zero bytes that the
          // compare in RepositoryMetadataSet uses for it.
          response->set_metadata(found->second.metadata());
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  // Applied only when `expected` is the current hash (an empty one stands for
  // 32 zero bytes); the answer is the hash held afterwards.
  ::grpc::ServerUnaryReactor* RepositoryMetadataSet(::grpc::CallbackServerContext* context,
                                                    const repo::RepositoryMetadataSetRequest* request,
                                                    repo::RepositoryMetadataSetResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "RepositoryMetadataSet", context, reactor,
        [&] {
          return compare_and_set_metadata(state_->repositories, *request, *response, "no such repository");
        },
        request);
    return reactor;
  }

 private:
  std::shared_ptr<FakeKestrineRemote::State> state_;
};

// Takes note of obliterate requests and does nothing else with them; no branch, repository or lock
// changes.
class AdminService final : public admin::AdminService::CallbackService {
 public:
  explicit AdminService(std::shared_ptr<FakeKestrineRemote::State> state) : state_(std::move(state)) {}
  ::grpc::ServerUnaryReactor* Obliterate(::grpc::CallbackServerContext* context,
                                         const admin::ObliterateRequest* request,
                                         admin::ObliterateResponse*) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "Obliterate", context, reactor,
        [&] {
          // Hash and context are joined without a separator, hash first; a test has to compare
          // against the same joined bytes.
          state_->obliterated.push_back(request->hash() + request->context());
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

 private:
  std::shared_ptr<FakeKestrineRemote::State> state_;
};

// Identifies a lock by branch and hash bytes. The description is not part of the key, so the same
// branch and hash with another description means the same lock.
std::string lock_key(const lockwire::Resource& resource) { return resource.branch() + resource.hash(); }

// Grants, finds and frees locks held in the shared state. Lock and AdminLock differ in whose name
// goes on the lock; both go through `take`.
class LockService final : public lockwire::LockService::CallbackService {
 public:
  explicit LockService(std::shared_ptr<FakeKestrineRemote::State> state) : state_(std::move(state)) {}

  ::grpc::ServerUnaryReactor* Lock(::grpc::CallbackServerContext* context, const lockwire::LockRequest* request,
                                   lockwire::LockResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "Lock", context, reactor,
        [&] {
          // The owner comes from the test's setting, not from the caller's token.
          take(request->resources(), state_->lock_owner, response->mutable_locks());
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  ::grpc::ServerUnaryReactor* AdminLock(::grpc::CallbackServerContext* context,
                                        const lockwire::AdminLockRequest* request,
                                        lockwire::AdminLockResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "AdminLock", context, reactor,
        [&] {
          // Here the request itself names the owner.
          take(request->resources(), request->owner(), response->mutable_locks());
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  // Field 2 filters by owner, field 3 by a part of the description.
  ::grpc::ServerUnaryReactor* Query(::grpc::CallbackServerContext* context, const lockwire::QueryRequest* request,
                                    lockwire::QueryResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "Query", context, reactor,
        [&] {
          for (const auto& [key, lock] : state_->locks) {
            // Filters that are set must all match, and one that is not set lets every lock pass.
            // The result follows the key order: branch bytes, then hash bytes.
            if (request->has_branch() && lock.resource().branch() != request->branch()) continue;
            if (request->has_first_filter() && lock.owner() != request->first_filter()) continue;
            if (request->has_second_filter() &&
                lock.resource().description().find(request->second_filter()) == std::string::npos)
              continue;
            *response->add_result() = lock;
          }
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  ::grpc::ServerUnaryReactor* Status(::grpc::CallbackServerContext* context, const lockwire::StatusRequest* request,
                                     lockwire::StatusResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "Status", context, reactor,
        [&] {
          for (const auto& resource : request->resources()) {
            // Resources that are not locked are left out, so the reply can be shorter than the
            // request and has to be matched by resource, not by position.
            if (auto found = state_->locks.find(lock_key(resource)); found != state_->locks.end()) {
              *response->add_locks() = found->second;
            }
          }
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

  ::grpc::ServerUnaryReactor* Unlock(::grpc::CallbackServerContext* context, const lockwire::UnlockRequest* request,
                                     lockwire::UnlockResponse* response) override {
    auto* reactor = context->DefaultReactor();
    state_->handle(
        "Unlock", context, reactor,
        [&] {
          for (const auto& resource : request->resources()) {
            // The lock is freed whoever owns it. The reply names the resources that were really
            // locked; one named twice in the request is returned once.
            if (auto found = state_->locks.find(lock_key(resource)); found != state_->locks.end()) {
              *response->add_resources() = found->second.resource();
              state_->locks.erase(found);
            }
          }
          return ::grpc::Status::OK;
        },
        request);
    return reactor;
  }

 private:
  // Under the state's mutex: every resource not yet locked is locked for
  // `owner`; the answer holds the locks on every resource asked for.
  template <class Resources, class Locks>
  void take(const Resources& resources, const std::string& owner, Locks* out) {
    for (const auto& resource : resources) {
      // An existing lock is left as it is. If user-1 holds A and user-2 asks for A and B, the
      // reply has A owned by user-1 and B by user-2; the caller sees the conflict in the owner,
      // not in the status.
      auto [entry, added] = state_->locks.try_emplace(lock_key(resource));
      if (added) {
        *entry->second.mutable_resource() = resource;
        entry->second.set_owner(owner);
        if (state_->lock_time) {
          entry->second.mutable_locked_at()->set_seconds(state_->lock_time->first);
          entry->second.mutable_locked_at()->set_nanos(state_->lock_time->second);
        }
      }
      *out->Add() = entry->second;
    }
  }

  std::shared_ptr<FakeKestrineRemote::State> state_;
};

}  // namespace

namespace {

// The ports the fake remotes of this process have listened on.
bool claim_port(std::uint16_t port) {
  static std::mutex mutex;
  static std::set<std::uint16_t> claimed;
  std::lock_guard lock(mutex);
  // True the first time a port is seen. Ports are not given back when a remote ends, so a later
  // remote cannot pass with the same one.
  return claimed.insert(port).second;
}

// How many ports a new remote refuses (holding each open) before it gives up.
constexpr std::size_t MAX_REFUSED_PORTS = 64;

}  // namespace

// One listening server and the services it calls. Members are destroyed in reverse order, so
// `server`, declared last, goes before the services it holds plain pointers to.
struct FakeKestrineRemote::Running {
  std::unique_ptr<EnvironmentService> environment;
  std::unique_ptr<AuthService> auth;
  std::unique_ptr<RevisionService> revision;
  std::unique_ptr<RepositoryService> repository;
  std::unique_ptr<AdminService> admin;
  std::unique_ptr<LockService> lock;
  std::unique_ptr<FakeStorageService> storage;
  std::unique_ptr<::grpc::Server> server;
};

std::string fake_unsigned_jwt(std::string_view iss, std::string_view sub, std::uint64_t exp,
                              const std::vector<std::string>& aud) {
  // The three parts of the token are joined by dots: header, these claims and a signature that is
  // plain text. The audience is written as a JSON array even when it has one name.
  nlohmann::json claims = {{"iss", iss}, {"sub", sub}, {"exp", exp}, {"aud", aud}};
  // Signed with nothing the client could check: the client never verifies.
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump()) + "." + base64url("unsigned");
}

FakeKestrineRemote::FakeKestrineRemote(Security security)
    : security_(security), state_(std::make_shared<State>()) {
  // The gRPC library stays up between fixtures: its shutdown when the last
  // object goes races the next fixture's start-up. So do its callback queue
  // and event engine: here the callback API runs on one process-wide
  // completion queue with threads of its own, torn down when its last server
  // or channel goes and made again for the next, and a server's destruction
  // that tears them down races those threads (gRPC aborts on "prior > 0"
  // now and then under load). An idle callback server with no port, kept for
  // the life of the process, holds them up. It is never destroyed: shut down
  // at exit, it would race the library's own threads the same way. It is kept
  // in a static, so that it stays reachable and a leak check does not take it
  // (and all the library state it holds) for lost memory.
  static ::grpc::CallbackGenericService* const idle_service = [] {
    // This reference to the library is not paired with a `grpc_shutdown`, so the count cannot fall
    // to zero between fixtures.
    grpc_init();
    return new ::grpc::CallbackGenericService();
  }();
  static ::grpc::Server* const idle_server = [] {
    ::grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(idle_service);
    // `release` gives up ownership on purpose: the pointer is kept in the static and the server is
    // not deleted.
    return builder.BuildAndStart().release();
  }();
  (void)idle_server;
  // A port no earlier remote of this process listened on: the process's
  // connection cache and its threads' memos of it are keyed by the remote's
  // URL, so a remote on an earlier one's port would be handed the connections
  // (and fake connectors) of a test that has ended. The refused listeners stay
  // open until one is found, so that the system does not offer their ports again.
  std::vector<std::unique_ptr<Running>> refused;
  for (;;) {
    std::uint16_t selected = 0;
    // Port 0 lets the system choose; `selected` receives the port it chose.
    auto running = listen(0, selected);
    if (claim_port(selected)) {
      adopt(std::move(running), selected);
      break;
    }
    // Tested before the port is added, so 64 refused ports are held and the next refusal gives up.
    if (refused.size() >= MAX_REFUSED_PORTS) {
      throw std::runtime_error("the fake remote found no port of its own");
    }
    refused.push_back(std::move(running));
  }
  for (auto& running : refused) {
    // The deadline is now because no client has been told of these ports, so there are no calls to
    // wait for.
    running->server->Shutdown(std::chrono::system_clock::now());
    running->server->Wait();
  }
}

FakeKestrineRemote::~FakeKestrineRemote() { stop(); }

std::string FakeKestrineRemote::remote_url() const {
  // The address, never the name "localhost": a machine without /etc/hosts cannot resolve it.
  // The server's certificate names 127.0.0.1 as well.
  return fmt::format("{}://127.0.0.1:{}", security_ == Security::Tls ? "grpcs" : "grpc", port_);
}

// Plain http with the same port as the remote, also when the remote itself uses TLS. The issuer of
// the tokens is this same text.
std::string FakeKestrineRemote::auth_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Builds a server on `port`, or on a free one for 0, without touching `port_` or `running_`. The
// constructor can therefore try several and keep one through `adopt`.
std::unique_ptr<FakeKestrineRemote::Running> FakeKestrineRemote::listen(std::uint16_t port,
                                                                        std::uint16_t& selected_port) {
  auto running = std::make_unique<Running>();
  std::shared_ptr<::grpc::ServerCredentials> credentials;
  if (security_ == Security::Tls) {
    const TlsMaterial& material = fake_tls_material();
    ::grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({material.server_key_pem, material.server_certificate_pem});
    credentials = ::grpc::SslServerCredentials(options);
  } else {
    credentials = ::grpc::InsecureServerCredentials();
  }
  ::grpc::ServerBuilder builder;
  int selected = 0;
  // gRPC fills `selected` while starting the server, so it can be read just after `BuildAndStart`;
  // it stays 0 when the port could not be bound.
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), credentials, &selected);
  // The builder stores plain pointers, so each service is owned by `running` and lives as long as
  // the server.
  running->environment = std::make_unique<EnvironmentService>(state_);
  builder.RegisterService(running->environment.get());
  running->auth = std::make_unique<AuthService>(state_);
  builder.RegisterService(running->auth.get());
  running->repository = std::make_unique<RepositoryService>(state_);
  builder.RegisterService(running->repository.get());
  running->revision = std::make_unique<RevisionService>(state_);
  builder.RegisterService(running->revision.get());
  running->admin = std::make_unique<AdminService>(state_);
  builder.RegisterService(running->admin.get());
  running->lock = std::make_unique<LockService>(state_);
  builder.RegisterService(running->lock.get());
  // The storage service is made anew for each server, but around the shared state of `storage_`,
  // as the other services are around `state_`.
  running->storage = std::make_unique<FakeStorageService>(storage_->shared_state());
  builder.RegisterService(running->storage.get());
  running->server = builder.BuildAndStart();
  if (!running->server || selected == 0) {
    // Thrown for instance when a fixed port asked for by `start` is taken.
    throw std::runtime_error("the fake remote could not listen");
  }
  selected_port = static_cast<std::uint16_t>(selected);
  return running;
}

void FakeKestrineRemote::adopt(std::unique_ptr<Running> running, std::uint16_t port) {
  port_ = port;
  {
    // The issuer and the auth URL name the server's own address, known once the port is.
    std::lock_guard lock(state_->mutex);
    // Set under the mutex, like each other use of the state. `auth_url()` reads `port_`, which
    // therefore has to be set before.
    state_->issuer = auth_url();
    // An endpoint set by the test is kept, also across a restart. Otherwise the environment is
    // given this server's own address.
    if (!state_->environment.has_endpoint()) {
      state_->environment.mutable_endpoint()->set_auth_url(auth_url());
    }
  }
  running_ = std::move(running);
}

// Brings up a server on the given port with the state as it stands. The port is not checked
// against the claimed ones, which lets `restart` take its own port again.
void FakeKestrineRemote::start(std::uint16_t port) {
  std::uint16_t selected = 0;
  auto running = listen(port, selected);
  adopt(std::move(running), selected);
}

// Does nothing when no server is running, so the destructor may follow an earlier `stop`.
void FakeKestrineRemote::stop() {
  if (!running_) {
    return;
  }
  // Parked and held calls are finished first, since shutting down waits for open calls and these
  // would not end by themselves.
  state_->release_all();
  // Other open calls get two seconds to end before they are cancelled.
  running_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  running_->server->Wait();
  // The services go just after `Wait` has returned, when no call can reach them any more.
  running_.reset();
}

void FakeKestrineRemote::restart() {
  stop();
  // `stop` leaves `port_` as it was, so clients find the new server at the same URL.
  start(port_);
}

// Replaces an earlier script that has not run out, and `times` of 0 clears it. The count is shared
// by the methods that go through `handle` or `record`, and `code` is a gRPC status code as a
// number.
void FakeKestrineRemote::fail_next(int code, std::string message, int times) {
  std::lock_guard lock(state_->mutex);
  state_->fail_code = code;
  state_->fail_message = std::move(message);
  state_->fail_remaining = times;
}

void FakeKestrineRemote::set_silent(bool silent) {
  {
    std::lock_guard lock(state_->mutex);
    state_->silent = silent;
  }
  // Done after the scope above because `release_all` locks the same mutex. Ending the silence
  // finishes parked calls as unavailable, sends held answers and clears the hold count.
  if (!silent) {
    state_->release_all();
  }
}

void FakeKestrineRemote::hold_until(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  // The count is compared when a call is added, so setting it finishes nothing by itself. Calls
  // already held count towards it.
  state_->hold_count = count;
}

void FakeKestrineRemote::set_environment(env::Environment environment) {
  std::lock_guard lock(state_->mutex);
  // Replaces the whole environment, including the endpoint filled in by `adopt`. One given without
  // an endpoint gets the address again at the next start.
  state_->environment = std::move(environment);
}

void FakeKestrineRemote::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mutex);
  // Applies to tokens from later exchanges; those already handed out keep their expiry.
  state_->token_lifetime = lifetime;
}

void FakeKestrineRemote::set_token_audience(std::vector<std::string> audience) {
  std::lock_guard lock(state_->mutex);
  // Replaces the names added behind the requested resources, including the default loopback ones.
  // An empty list leaves just the resources.
  state_->audience = std::move(audience);
}

void FakeKestrineRemote::set_refuse_exchange(bool refuse) {
  std::lock_guard lock(state_->mutex);
  // Refused exchanges still show up in `calls`, but they do not advance the number used in token
  // subjects.
  state_->refuse_exchange = refuse;
}

void FakeKestrineRemote::set_lock_time(std::optional<std::pair<std::int64_t, std::int32_t>> time) {
  std::lock_guard lock(state_->mutex);
  // Affects locks taken from now on; existing ones keep their time.
  state_->lock_time = time;
}

void FakeKestrineRemote::set_lock_owner(std::string owner) {
  std::lock_guard lock(state_->mutex);
  // Used by Lock alone, for resources not yet locked. AdminLock takes its owner from the request.
  state_->lock_owner = std::move(owner);
}

std::vector<std::string> FakeKestrineRemote::obliterated() const {
  std::lock_guard lock(state_->mutex);
  return state_->obliterated;
}

void FakeKestrineRemote::put_branch(rev::Branch branch) {
  std::lock_guard lock(state_->mutex);
  // Stores the branch as given, with no defaults filled in, and records no call.
  state_->store_branch(std::move(branch));
}

void FakeKestrineRemote::break_branch_list(std::vector<std::pair<std::size_t, int>> breaks) {
  std::lock_guard lock(state_->mutex);
  // For breaks of {1, code} and {0, code}, the first list sends one branch and fails, the second
  // fails straight away, and the third is complete.
  state_->branch_list_breaks = std::move(breaks);
}

void FakeKestrineRemote::set_blank_in_branch_list(bool blank) {
  std::lock_guard lock(state_->mutex);
  state_->blank_in_branch_list = blank;
}

void FakeKestrineRemote::set_strip_branch_ids(bool strip) {
  std::lock_guard lock(state_->mutex);
  state_->strip_branch_ids = strip;
}

void FakeKestrineRemote::set_revision_page(rev::RevisionListResponse page, std::optional<std::string> strategy) {
  std::lock_guard lock(state_->mutex);
  state_->revision_page = std::move(page);
  // Without a strategy, RevisionList sends no strategy header at all, which differs from sending
  // an empty one.
  state_->revision_strategy = std::move(strategy);
}

void FakeKestrineRemote::set_strip_repository_ids(bool strip) {
  std::lock_guard lock(state_->mutex);
  // Affects the replies of RepositoryCreate and RepositoryGet.
  state_->strip_repository_ids = strip;
}

std::size_t FakeKestrineRemote::calls(std::string_view method) const {
  std::lock_guard lock(state_->mutex);
  // Counts calls as they arrived, so failed, held and silent ones are included. The name must
  // equal the one the service records, such as "BranchPush".
  return static_cast<std::size_t>(std::count_if(state_->received.begin(), state_->received.end(),
                                                [&](const Received& r) { return r.method == method; }));
}

std::vector<FakeKestrineRemote::Received> FakeKestrineRemote::received() const {
  std::lock_guard lock(state_->mutex);
  // A copy made under the mutex, so the caller can walk it while calls keep coming in.
  return state_->received;
}

}  // namespace vellumo::tests::fakes
