// The operation entries: each takes over the globals and its argument
// record, asks whether calls go to the service (the record then travels in the
// request, which releases it) and otherwise takes the record's values over,
// releases it and runs its work through its local routine.
#include "kestrine/api/operations.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/api/call/call.h"
#include "kestrine/api/call/lock_commands.h"
#include "kestrine/api/envelope.h"
#include "kestrine/api/record_io.h"
#include "kestrine/api/service/service.h"
#include "kestrine/revision/operations/operations.h"
#include "kestrine/revision/revision_ops/revision_ops.h"

namespace kestrine {

namespace {

namespace ops = revision::operations;
using api::KestrineEventCallback;
using api::KestrineGlobalArgs;
using api::call::CallOutcome;
using api::call::Command;
using revision::repository::WriteTokenHold;
using ContextHandle = std::shared_ptr<revision::repository::RepositoryContext>;

// Releases what a record still owns when the entry ends, unless handed on.
template <class R>
class Owned {
 public:
  // Keeps the address of the entry's parameter and copies nothing. The guard is a local of the
  // coroutine and the record a parameter, so the guard is destroyed first and the record is still
  // there when it is released.
  explicit Owned(R& record) : record_(&record) {}
  ~Owned() {
    if (record_ != nullptr) api::release_value(*record_);
  }
  // After this the record's memory belongs to whoever received a copy of it; calling it twice does
  // no harm.
  void hand_on() { record_ = nullptr; }
  // A copied guard would release the same record a second time.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

 private:
  R* record_;
};

// Where the work takes a plain string, the entries fold nullopt into an empty one; elsewhere the
// optional is passed on, so the operation can tell the two apart.
std::optional<std::string> take_text(base::KestrineString& text) {
  return revision::revision_ops::take_kestrine_string(text);
}

// The views point into the list's memory, so the texts are copied before drop gives it up. The
// entry's guard releases the same record later, so drop has to leave the list in a state that can
// be released again.
std::vector<std::string> take_texts(base::KestrineArray<base::KestrineString>& list) {
  std::vector<std::string> texts;
  for (const base::KestrineString& text : list.as_slice()) texts.emplace_back(text.view());
  list.drop();
  return texts;
}

template <class T, class E>
boost::asio::awaitable<CallOutcome> outcome_of(boost::asio::awaitable<std::expected<T, E>> task) {
  // Keeps whether the task succeeded and, if not, its error. A value it returns is discarded, so
  // results must reach the caller another way, as the lock commands do with events. E needs
  // display() and must be accepted by error_detail_from, which CallOutcome::of calls.
  auto result = co_await std::move(task);
  co_return CallOutcome::of(result);
}

// The service route: the request takes over both records.
template <class Args>
boost::asio::awaitable<OperationStatus> call_service(KestrineGlobalArgs globals, Args args,
                                                     KestrineEventCallback callback, void* user_data) {
  // The message lives in this coroutine's frame until the remote call has ended; the call is
  // awaited here, not returned, so that a reference to the message stays valid.
  api::MessageToServer message;
  message.globals = globals;
  message.command = api::make_command(args);
  // The service is another process with a current directory of its own, while a relative
  // repository path counts from the caller's. The working directory is therefore settled before
  // the request leaves.
  api::ensure_working_directory(message.globals);
  auto calling = api::service::call_remote(message, callback, user_data);
  co_return co_await std::move(calling);
}

// Both open a repository, Write under its write token. Operations that open none, flush and
// create, do not use it.
enum class Route { Read, Write };

// The local route of a repository operation: the arguments are already taken
// over and released; `globals` is the entry's, which it releases.
boost::asio::awaitable<OperationStatus> call_local(Route route, const KestrineGlobalArgs& globals,
                                                   KestrineEventCallback callback, void* user_data, Command command,
                                                   api::call::RepositoryWork work) {
  // globals is held by reference until the call ends, so an entry must await this and not release
  // the record before.
  if (route == Route::Write) {
    auto calling =
        api::call::call_with_repository_mut(globals, callback, user_data, std::move(command), std::move(work));
    co_return co_await std::move(calling);
  }
  auto calling = api::call::call_with_repository(globals, callback, user_data, std::move(command), std::move(work));
  co_return co_await std::move(calling);
}

// Every entry comes through here before it reads its arguments, directly or through
// send_to_service_if_chosen, so the library is prepared whichever route is taken.
boost::asio::awaitable<bool> use_service() {
  api::call::prepare_library();
  auto deciding = api::call::should_use_service();
  co_return co_await std::move(deciding);
}

// When this process sends its calls to the service: the call there, which
// takes over both records, and its status; otherwise nothing (the entry's
// local route follows, the records still the entry's).
template <class Args>
boost::asio::awaitable<std::optional<OperationStatus>> send_to_service_if_chosen(
    Owned<KestrineGlobalArgs>& owned_globals, Owned<Args>& owned_args, KestrineGlobalArgs& globals, Args& args,
    KestrineEventCallback callback, void* user_data) {
  const bool to_service = co_await use_service();
  if (!to_service) co_return std::nullopt;
  // Both guards are disarmed before the records are copied into the call. Were they still armed,
  // the entry would release memory that now belongs to the request.
  owned_globals.hand_on();
  owned_args.hand_on();
  auto calling = call_service(globals, args, callback, user_data);
  const OperationStatus status = co_await std::move(calling);
  // Any status counts as an answer, failures included: a call that fails at the service is not
  // tried again locally.
  co_return status;
}

// What an entry's local route runs: its routine and its work.
struct LocalCall {
  // Set by prepare and not fixed by the skeleton, because it can depend on the arguments, as in
  // verify_state and file::write.
  Route route;
  api::call::RepositoryWork work;
};

// The skeleton every repository entry shares: the service route when chosen
// (the request takes over both records), else `prepare` takes the values it
// needs out of the record (what it leaves there is released when the entry
// ends) and names the routine and the work, which run through it. `prepare`
// is copied into the entry's frame.
template <class Args, class Prepare>
boost::asio::awaitable<OperationStatus> run_repository_entry(std::string_view name, KestrineGlobalArgs globals,
                                                             Args args, KestrineEventCallback callback,
                                                             void* user_data, Prepare prepare) {
  Owned owned_globals(globals);
  Owned owned_args(args);
  auto routing = send_to_service_if_chosen(owned_globals, owned_args, globals, args, callback, user_data);
  const std::optional<OperationStatus> sent = co_await std::move(routing);
  // Tests for presence, not for the value: a status of 0 from the service also ends the entry
  // here.
  if (sent) co_return *sent;
  // Has to run before prepare, which takes the texts and lists out of args; afterwards the log
  // would show a record already emptied. name is kept as a view, so the entries pass string
  // literals.
  Command command{name, api::call::debug_form(args)};
  const KestrineGlobalArgs& settings = globals;
  LocalCall local = prepare(args, settings);
  auto calling = call_local(local.route, globals, callback, user_data, std::move(command), std::move(local.work));
  co_return co_await std::move(calling);
}

}  // namespace

namespace repository {

// Not a coroutine itself: it copies the records into the skeleton's frame and returns the
// skeleton's awaitable. The args inside prepare is that frame's record, not the parameter of this
// function. The other entries built on run_repository_entry work the same way.
boost::asio::awaitable<OperationStatus> verify_state(KestrineGlobalArgs globals,
                                                     api::KestrineRepositoryVerifyStateArgs args,
                                                     KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineRepositoryVerifyStateArgs& args, const KestrineGlobalArgs& /*globals*/) {
    std::optional<std::string> path = take_text(args.path);
    // Flags arrive as numbers and any value but 0 means true, so 2 heals as well as 1.
    const bool heal = args.heal != 0;
    const bool skip_store_check = args.skip_store_check != 0;
    api::call::RepositoryWork work = [path, heal, skip_store_check](ContextHandle context, WriteTokenHold) {
      return outcome_of(ops::verify_state(std::move(context), path, heal, skip_store_check));
    };
    // A check alone opens the repository for reading; healing opens it under the write token.
    return LocalCall{heal ? Route::Write : Route::Read, std::move(work)};
  };
  return run_repository_entry("kestrine::repository::verify_state", globals, args, callback, user_data, prepare);
}

boost::asio::awaitable<OperationStatus> verify_fragment(KestrineGlobalArgs globals,
                                                        api::KestrineRepositoryVerifyFragmentArgs args,
                                                        KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineRepositoryVerifyFragmentArgs& args, const KestrineGlobalArgs& /*globals*/) {
    std::string hash = take_text(args.hash).value_or(std::string());
    // Named apart from the field because the work's own parameter is called context, and a capture
    // of that name would clash with it.
    std::string address_context = take_text(args.context).value_or(std::string());
    const bool heal = args.heal != 0;
    api::call::RepositoryWork work = [hash, address_context, heal](ContextHandle context, WriteTokenHold) {
      return outcome_of(ops::verify_fragment(std::move(context), hash, address_context, heal));
    };
    return LocalCall{Route::Read, std::move(work)};
  };
  return run_repository_entry("kestrine::repository::verify_fragment", globals, args, callback, user_data, prepare);
}

// Does not use the skeleton, since it opens no repository. Just the globals have a guard: a text
// or list added to the flush arguments would need one of its own.
boost::asio::awaitable<OperationStatus> flush(KestrineGlobalArgs globals, api::KestrineRepositoryFlushArgs args,
                                              KestrineEventCallback callback, void* user_data) {
  Owned owned_globals(globals);
  const bool to_service = co_await use_service();
  if (to_service) {
    owned_globals.hand_on();
    auto calling = call_service(globals, args, callback, user_data);
    co_return co_await std::move(calling);
  }
  Command command{"kestrine::repository::flush", api::call::debug_form(args)};
  // The recheck of the wait is no time-out: it runs on the system clock even
  // when the call clock is one driven by hand.
  api::call::PlainWork work = [] { return outcome_of(ops::flush(vellumo::common::system_clock())); };
  auto calling = api::call::call_without_repository(globals, callback, user_data, std::move(command), std::move(work));
  co_return co_await std::move(calling);
}

boost::asio::awaitable<OperationStatus> gc(KestrineGlobalArgs globals, api::KestrineRepositoryGcArgs args,
                                           KestrineEventCallback callback, void* user_data) {
  Owned owned_globals(globals);
  const bool to_service = co_await use_service();
  if (to_service) {
    owned_globals.hand_on();
    auto calling = call_service(globals, args, callback, user_data);
    co_return co_await std::move(calling);
  }
  Command command{"kestrine::repository::gc", api::call::debug_form(args)};
  // The arguments go into the log or the service request; the local work gets nothing but the
  // repository, which is opened for writing whatever they say.
  api::call::RepositoryWork work = [](ContextHandle context, WriteTokenHold) {
    return outcome_of(ops::gc(std::move(context)));
  };
  auto calling = call_local(Route::Write, globals, callback, user_data, std::move(command), std::move(work));
  co_return co_await std::move(calling);
}

// Cannot use the skeleton: its local routines need an existing dot directory, and before a create
// a missing one would end the call with status 89. The context is built here instead and the work
// runs without a repository.
boost::asio::awaitable<OperationStatus> create(KestrineGlobalArgs globals, api::KestrineRepositoryCreateArgs args,
                                               KestrineEventCallback callback, void* user_data) {
  Owned owned_globals(globals);
  Owned owned_args(args);
  auto routing = send_to_service_if_chosen(owned_globals, owned_args, globals, args, callback, user_data);
  const std::optional<OperationStatus> sent = co_await std::move(routing);
  if (sent) co_return *sent;
  Command command{"kestrine::repository::create", api::call::debug_form(args)};
  revision::repository::CreateRepositoryArgs create_args;
  create_args.repository_url = take_text(args.repository_url).value_or(std::string());
  create_args.description = take_text(args.description).value_or(std::string());
  create_args.id = take_text(args.id).value_or(std::string());
  // This flag and the next are passed on as numbers, not reduced to true or false like heal in
  // verify_state.
  create_args.vfs = static_cast<std::uint32_t>(args.vfs);
  create_args.use_shared_store = static_cast<std::uint32_t>(args.use_shared_store);
  create_args.shared_store_path = take_text(args.shared_store_path).value_or(std::string());
  // The repository does not exist yet: the globals reach the body as given.
  auto relay = api::EventRelay::create(callback, user_data);
  // The relay is created first because the context carries it; code running inside the call finds
  // it there to send events and to complete the call.
  auto context = api::make_call_context(globals, relay, std::string(), false);
  api::call::PlainWork work = [create_args] { return outcome_of(ops::create(create_args)); };
  // Creating the runner does not start it: a Boost.Asio awaitable runs when it is awaited.
  // run_in_context does that with the context in place, and the runner needs it to complete the
  // call.
  auto runner = api::call::run_without_repository(std::move(command), std::move(work));
  auto running = api::call::run_in_context(std::move(context), std::move(runner));
  co_return co_await std::move(running);
}

}  // namespace repository

namespace file {

boost::asio::awaitable<OperationStatus> obliterate(KestrineGlobalArgs globals, api::KestrineFileObliterateArgs args,
                                                   KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineFileObliterateArgs& args, const KestrineGlobalArgs& /*globals*/) {
    // The single address and path and the two lists are handed on side by side; nothing is merged
    // or checked here, and an absent address or path arrives as an empty string.
    std::string address = take_text(args.address).value_or(std::string());
    std::string path = take_text(args.path).value_or(std::string());
    std::vector<std::string> addresses = take_texts(args.addresses);
    std::vector<std::string> keep = take_texts(args.keep);
    api::call::RepositoryWork work = [address, path, addresses, keep](ContextHandle context, WriteTokenHold) {
      return outcome_of(ops::obliterate(std::move(context), address, path, addresses, keep));
    };
    return LocalCall{Route::Write, std::move(work)};
  };
  return run_repository_entry("kestrine::file::obliterate", globals, args, callback, user_data, prepare);
}

boost::asio::awaitable<OperationStatus> info(KestrineGlobalArgs globals, api::KestrineFileInfoArgs args,
                                             KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineFileInfoArgs& args, const KestrineGlobalArgs& /*globals*/) {
    revision::file_ops::FileInfoRequest request;
    request.paths = take_texts(args.paths);
    // Stays optional, so that no revision given can differ from an empty one.
    request.revision = take_text(args.revision);
    request.local = args.local != 0;
    request.filtered = args.filtered != 0;
    request.skip_compare = args.skip_compare != 0;
    api::call::RepositoryWork work = [request](ContextHandle context, WriteTokenHold) {
      return outcome_of(ops::file_info(std::move(context), request));
    };
    return LocalCall{Route::Read, std::move(work)};
  };
  return run_repository_entry("kestrine::file::info", globals, args, callback, user_data, prepare);
}

boost::asio::awaitable<OperationStatus> stage(KestrineGlobalArgs globals, api::KestrineFileStageArgs args,
                                              KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineFileStageArgs& args, const KestrineGlobalArgs& /*globals*/) {
    std::vector<std::string> paths = take_texts(args.paths);
    // This value and scan are passed on with their numbers unchanged, not turned into bool, and
    // are not checked here for range.
    const std::uint32_t case_change = args.case_change;
    const std::uint8_t scan = args.scan;
    api::call::RepositoryWork work = [paths, case_change, scan](ContextHandle context, WriteTokenHold) {
      // call_clock is asked when the work runs, not when prepare does, so a clock installed in
      // between is the one used. flush, by contrast, stays on the system clock.
      return outcome_of(ops::stage(std::move(context), paths, case_change, scan, api::call::call_clock()));
    };
    return LocalCall{Route::Write, std::move(work)};
  };
  return run_repository_entry("kestrine::file::stage", globals, args, callback, user_data, prepare);
}

boost::asio::awaitable<OperationStatus> write(KestrineGlobalArgs globals, api::KestrineFileWriteArgs args,
                                              KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineFileWriteArgs& args, const KestrineGlobalArgs& globals) {
    revision::file_ops::FileWriteRequest request;
    request.address = take_text(args.address).value_or(std::string());
    request.path = take_text(args.path).value_or(std::string());
    request.revision = take_text(args.revision);
    request.output = take_text(args.output).value_or(std::string());
    // The one entry whose route depends on the globals: the output is judged against the
    // repository path and the working directory, both as the caller gave them. request.output must
    // be filled before, because the decision reads it.
    const bool writer = ops::write_output_needs_token(globals.repository_path.view(), globals.working_directory.view(),
                                                      request.output);
    api::call::RepositoryWork work = [request](ContextHandle context, WriteTokenHold token) {
      // The captured request is const inside the lambda, so write_access is set on a copy.
      revision::file_ops::FileWriteRequest copy = request;
      // Taken from the token actually passed in, not from writer, so the flag agrees with how the
      // repository was opened. The reading runner passes no token, which gives false.
      copy.write_access = token != nullptr;
      return outcome_of(ops::write(std::move(context), std::move(copy)));
    };
    return LocalCall{writer ? Route::Write : Route::Read, std::move(work)};
  };
  return run_repository_entry("kestrine::file::write", globals, args, callback, user_data, prepare);
}

}  // namespace file

namespace revision {

boost::asio::awaitable<OperationStatus> info(KestrineGlobalArgs globals, api::KestrineRevisionInfoArgs args,
                                             KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineRevisionInfoArgs& args, const KestrineGlobalArgs& /*globals*/) {
    revision_ops::InfoOptions options;
    // An absent revision stays nullopt; what that means is decided by ops::revision_info, not
    // here.
    options.revision = take_text(args.revision);
    options.delta = args.delta != 0;
    options.metadata = args.metadata != 0;
    api::call::RepositoryWork work = [options](ContextHandle context, WriteTokenHold) {
      return outcome_of(ops::revision_info(std::move(context), options));
    };
    return LocalCall{Route::Read, std::move(work)};
  };
  return run_repository_entry("kestrine::revision::info", globals, args, callback, user_data, prepare);
}

boost::asio::awaitable<OperationStatus> history(KestrineGlobalArgs globals, api::KestrineRevisionHistoryArgs args,
                                                KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineRevisionHistoryArgs& args, const KestrineGlobalArgs& /*globals*/) {
    revision_ops::HistoryOptions options;
    options.revision = take_text(args.revision);
    options.branch = take_text(args.branch);
    // date and length are copied as they come; 0 gets no special meaning here.
    options.date = args.date;
    options.length = args.length;
    options.only_branch = args.only_branch != 0;
    api::call::RepositoryWork work = [options](ContextHandle context, WriteTokenHold) {
      return outcome_of(ops::revision_history(std::move(context), options));
    };
    return LocalCall{Route::Read, std::move(work)};
  };
  return run_repository_entry("kestrine::revision::history", globals, args, callback, user_data, prepare);
}

boost::asio::awaitable<OperationStatus> commit(KestrineGlobalArgs globals, api::KestrineRevisionCommitArgs args,
                                               KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineRevisionCommitArgs& args, const KestrineGlobalArgs& /*globals*/) {
    ops::CommitArguments arguments;
    // A missing message becomes an empty one and is not refused here. When ops::commit fails, for
    // instance because nothing is staged, outcome_of keeps the error and its code, 40 in that
    // case, becomes the status of the call.
    arguments.message = take_text(args.message).value_or(std::string());
    arguments.link = take_text(args.link);
    // Paths and messages come as separate lists and are handed on in their order; their lengths
    // are not compared here.
    arguments.link_paths = take_texts(args.link_paths);
    arguments.link_messages = take_texts(args.link_messages);
    arguments.layer = take_text(args.layer);
    arguments.layer_paths = take_texts(args.layer_paths);
    arguments.layer_messages = take_texts(args.layer_messages);
    api::call::RepositoryWork work = [arguments](ContextHandle context, WriteTokenHold) {
      return outcome_of(ops::commit(std::move(context), arguments));
    };
    return LocalCall{Route::Write, std::move(work)};
  };
  return run_repository_entry("kestrine::revision::commit", globals, args, callback, user_data, prepare);
}

boost::asio::awaitable<OperationStatus> sync(KestrineGlobalArgs globals, api::KestrineRevisionSyncArgs args,
                                             KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineRevisionSyncArgs& args, const KestrineGlobalArgs& /*globals*/) {
    revision_ops::SyncOptions options;
    options.revision = take_text(args.revision);
    options.forward_changes = args.forward_changes != 0;
    options.reset = args.reset != 0;
    options.root_files = take_texts(args.root_files);
    options.dependency_tags = take_texts(args.dependency_tags);
    options.dependency_recursive = args.dependency_recursive != 0;
    options.dependency_depth_limit = args.dependency_depth_limit;
    api::call::RepositoryWork work = [options](ContextHandle context, WriteTokenHold) {
      return outcome_of(ops::sync(std::move(context), options));
    };
    // Takes the write token in every case, also without reset, so no argument lets a sync run
    // under the reading routine.
    return LocalCall{Route::Write, std::move(work)};
  };
  return run_repository_entry("kestrine::revision::sync", globals, args, callback, user_data, prepare);
}

}  // namespace revision

namespace branch {

boost::asio::awaitable<OperationStatus> reset(KestrineGlobalArgs globals, api::KestrineBranchResetArgs args,
                                              KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineBranchResetArgs& args, const KestrineGlobalArgs& /*globals*/) {
    // The revision is folded into a plain string while the branch stays optional, so
    // ops::branch_reset can tell a missing branch from an empty one but not a missing revision
    // from an empty one.
    std::string revision = take_text(args.revision).value_or(std::string());
    std::optional<std::string> branch = take_text(args.branch);
    api::call::RepositoryWork work = [revision, branch](ContextHandle context, WriteTokenHold) {
      return outcome_of(ops::branch_reset(std::move(context), revision, branch));
    };
    return LocalCall{Route::Write, std::move(work)};
  };
  return run_repository_entry("kestrine::branch::reset", globals, args, callback, user_data, prepare);
}

}  // namespace branch

namespace lock_file {

boost::asio::awaitable<OperationStatus> acquire(KestrineGlobalArgs globals, api::KestrineLockFileAcquireArgs args,
                                                KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineLockFileAcquireArgs& args, const KestrineGlobalArgs& /*globals*/) {
    std::vector<std::string> paths = take_texts(args.paths);
    // An absent branch becomes empty, which lock_acquire reads as the current branch.
    std::string branch = take_text(args.branch).value_or(std::string());
    api::call::RepositoryWork work = [paths, branch](ContextHandle context, WriteTokenHold) {
      // lock_acquire takes its arguments by value, so its coroutine has copies of its own and does
      // not refer to this lambda's captures after the return.
      return outcome_of(api::call::lock_acquire(std::move(context), paths, branch));
    };
    // Reading is enough although locks change: they are kept by the remote's lock service, and the
    // local repository is opened just to resolve paths and to find the current branch and the
    // remote.
    return LocalCall{Route::Read, std::move(work)};
  };
  return run_repository_entry("kestrine::lock::acquire", globals, args, callback, user_data, prepare);
}

boost::asio::awaitable<OperationStatus> status(KestrineGlobalArgs globals, api::KestrineLockFileStatusArgs args,
                                               KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineLockFileStatusArgs& args, const KestrineGlobalArgs& /*globals*/) {
    std::vector<std::string> paths = take_texts(args.paths);
    std::string branch = take_text(args.branch).value_or(std::string());
    api::call::RepositoryWork work = [paths, branch](ContextHandle context, WriteTokenHold) {
      return outcome_of(api::call::lock_status(std::move(context), paths, branch));
    };
    return LocalCall{Route::Read, std::move(work)};
  };
  // The four lock entries are logged under kestrine::lock, although their namespace is lock_file.
  return run_repository_entry("kestrine::lock::status", globals, args, callback, user_data, prepare);
}

boost::asio::awaitable<OperationStatus> query(KestrineGlobalArgs globals, api::KestrineLockFileQueryArgs args,
                                              KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineLockFileQueryArgs& args, const KestrineGlobalArgs& /*globals*/) {
    // All three values become empty when absent, and lock_query treats empty as no filter. Leaving
    // out the branch thus asks about every branch here, while for acquire, status and release it
    // means the current one.
    std::string branch = take_text(args.branch).value_or(std::string());
    std::string owner = take_text(args.owner).value_or(std::string());
    std::string path = take_text(args.path).value_or(std::string());
    api::call::RepositoryWork work = [branch, owner, path](ContextHandle context, WriteTokenHold) {
      return outcome_of(api::call::lock_query(std::move(context), branch, owner, path));
    };
    return LocalCall{Route::Read, std::move(work)};
  };
  return run_repository_entry("kestrine::lock::query", globals, args, callback, user_data, prepare);
}

boost::asio::awaitable<OperationStatus> release(KestrineGlobalArgs globals, api::KestrineLockFileReleaseArgs args,
                                                KestrineEventCallback callback, void* user_data) {
  auto prepare = [](api::KestrineLockFileReleaseArgs& args, const KestrineGlobalArgs& /*globals*/) {
    std::vector<std::string> paths = take_texts(args.paths);
    std::string branch = take_text(args.branch).value_or(std::string());
    api::call::RepositoryWork work = [paths, branch](ContextHandle context, WriteTokenHold) {
      return outcome_of(api::call::lock_release(std::move(context), paths, branch));
    };
    // Like acquire, it changes the server's locks and not the repository, so no write token is
    // taken.
    return LocalCall{Route::Read, std::move(work)};
  };
  return run_repository_entry("kestrine::lock::release", globals, args, callback, user_data, prepare);
}

}  // namespace lock_file

}  // namespace kestrine
