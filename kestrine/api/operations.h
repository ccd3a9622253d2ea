// The library's operation interface: the fourteen calls the checkpoint engine
// makes, and the four file-lock calls. Each call takes the call-wide settings, its own argument record, an
// optional event callback with its user data, and resolves to the call status:
// 0 on success, else the code of the error that ended it (89 "Repository not
// found", 40 "Nothing staged for commit", -1 an internal or service failure,
// 32 the service unavailable, 4 no repository folder could be determined).
//
// The call owns both records from the start and releases each text and array in
// them exactly once, whatever route it takes. Every event, the `complete` event
// (status and error) and then `end` last, has reached the callback when the
// returned awaitable ends.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/api/records.h"

namespace kestrine {

using OperationStatus = std::int32_t;

namespace repository {
boost::asio::awaitable<OperationStatus> verify_state(api::KestrineGlobalArgs globals,
                                                     api::KestrineRepositoryVerifyStateArgs args,
                                                     api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> verify_fragment(api::KestrineGlobalArgs globals,
                                                        api::KestrineRepositoryVerifyFragmentArgs args,
                                                        api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> flush(api::KestrineGlobalArgs globals, api::KestrineRepositoryFlushArgs args,
                                              api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> gc(api::KestrineGlobalArgs globals, api::KestrineRepositoryGcArgs args,
                                           api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> create(api::KestrineGlobalArgs globals, api::KestrineRepositoryCreateArgs args,
                                               api::KestrineEventCallback callback, void* user_data);
}  // namespace repository

namespace file {
boost::asio::awaitable<OperationStatus> obliterate(api::KestrineGlobalArgs globals, api::KestrineFileObliterateArgs args,
                                                   api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> info(api::KestrineGlobalArgs globals, api::KestrineFileInfoArgs args,
                                             api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> stage(api::KestrineGlobalArgs globals, api::KestrineFileStageArgs args,
                                              api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> write(api::KestrineGlobalArgs globals, api::KestrineFileWriteArgs args,
                                              api::KestrineEventCallback callback, void* user_data);
}  // namespace file

namespace revision {
boost::asio::awaitable<OperationStatus> info(api::KestrineGlobalArgs globals, api::KestrineRevisionInfoArgs args,
                                             api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> history(api::KestrineGlobalArgs globals, api::KestrineRevisionHistoryArgs args,
                                                api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> commit(api::KestrineGlobalArgs globals, api::KestrineRevisionCommitArgs args,
                                               api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> sync(api::KestrineGlobalArgs globals, api::KestrineRevisionSyncArgs args,
                                             api::KestrineEventCallback callback, void* user_data);
}  // namespace revision

namespace branch {
// Moves the head of `branch` (empty: the working copy's branch) to `revision`, the 64 hexadecimal
// digits of a revision whose state the store holds; the working copy stays where it is. The head's
// records are on disk when it answers, and one `branchReset` event names the branch and the
// revision.
boost::asio::awaitable<OperationStatus> reset(api::KestrineGlobalArgs globals, api::KestrineBranchResetArgs args,
                                              api::KestrineEventCallback callback, void* user_data);
}  // namespace branch

// The file locks of the repository's remote (NoRemote, with no event, when it
// has none): one begin event with the count, then one event per path or lock.
namespace lock_file {
boost::asio::awaitable<OperationStatus> acquire(api::KestrineGlobalArgs globals, api::KestrineLockFileAcquireArgs args,
                                                api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> status(api::KestrineGlobalArgs globals, api::KestrineLockFileStatusArgs args,
                                               api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> query(api::KestrineGlobalArgs globals, api::KestrineLockFileQueryArgs args,
                                              api::KestrineEventCallback callback, void* user_data);
boost::asio::awaitable<OperationStatus> release(api::KestrineGlobalArgs globals, api::KestrineLockFileReleaseArgs args,
                                                api::KestrineEventCallback callback, void* user_data);
}  // namespace lock_file

}  // namespace kestrine
