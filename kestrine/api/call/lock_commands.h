// The four file-lock commands over the remote's lock service. A path is
// resolved against the working tree (a path outside it, or the tree itself,
// is refused before anything is asked) and locked as a resource of its branch
// (the branch given as 32 hex digits or a name, else the working copy's
// current branch): the resource's hash is the digest of the path's repository
// text and its description that text.
//
// Each command reports one begin event with its count, then one event per
// path or lock, in the server's order; the server's times are reported in
// seconds. A repository without a remote fails with NoRemote before any event;
// a failed request emits nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/transport/grpc/lock_client.h"

namespace kestrine::api::call {

template <class T>
using LockResult = std::expected<T, error_set::LibraryErrorKind>;
using LockContext = std::shared_ptr<revision::repository::RepositoryContext>;

// Counts of the begin events' one-byte fields: 255 and above read 255.
std::uint8_t saturated_count(std::size_t count);

// The resource a repository path is locked as on `branch`.
transport::ResourceInfo lock_resource(const base::AddressContext& branch, std::string_view path);

// `lockFileAcquireBegin` {locks taken, paths ignored: repeated in the request
// or not answered with a lock}, then `lockFileAcquire` per lock.
boost::asio::awaitable<LockResult<void>> lock_acquire(LockContext context, std::vector<std::string> paths,
                                                      std::string branch);
// `lockFileStatusBegin` {locks held}, then `lockFileStatus` per lock.
boost::asio::awaitable<LockResult<void>> lock_status(LockContext context, std::vector<std::string> paths,
                                                     std::string branch);
// The locks of the branch (none given: of every branch) whose owner is
// `owner` and whose path holds `path`'s repository text (empty: any):
// `lockFileQueryBegin`, then `lockFileQuery` per lock.
boost::asio::awaitable<LockResult<void>> lock_query(LockContext context, std::string branch, std::string owner,
                                                    std::string path);
// `lockFileReleaseBegin` {locks released, paths without a lock}, then
// `lockFileRelease` per path released. The server releases the caller's own
// locks; `owner` and `owner_id` are not part of its request and are not sent.
boost::asio::awaitable<LockResult<void>> lock_release(LockContext context, std::vector<std::string> paths,
                                                      std::string branch);

}  // namespace kestrine::api::call
