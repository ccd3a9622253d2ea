// What an obliteration of a fragment list would stop at: the children the
// store does not hold, found before anything is marked, so that the caller
// can have them obliterated where they are held and pass them over here.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrine/storage/compression.h"
#include "kestrine/storage/fragment_checks.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/storage/local_immutable_store.h"

namespace kestrine::storage {

namespace {
constexpr std::size_t LIST_RECORD = 40;  // a child's 32-byte hash, then bytes obliteration does not read
}  // namespace

boost::asio::awaitable<StoreResult<std::vector<AbsentChild>>> ImmutableStore::absent_children(base::AddressContext,
                                                                                            base::Address) {
  co_return std::vector<AbsentChild>{};
}

boost::asio::awaitable<StoreResult<void>> ImmutableStore::obliterate_except(base::AddressContext partition,
                                                                            base::Address address,
                                                                            std::shared_ptr<ObliterateCounters> counters,
                                                                            std::vector<base::Address>) {
  auto walking = obliterate(partition, address, std::move(counters));
  co_return co_await std::move(walking);
}

boost::asio::awaitable<StoreResult<void>> ImmutableStore::obliterate_keeping(base::AddressContext partition,
                                                                             std::vector<base::Address> addresses,
                                                                             std::shared_ptr<ObliterateCounters> counters,
                                                                             std::vector<base::Address> elsewhere,
                                                                             std::vector<base::Address> keep) {
  std::sort(keep.begin(), keep.end());
  std::vector<base::Address> done;
  for (const base::Address& address : addresses) {
    if (std::binary_search(keep.begin(), keep.end(), address)) continue;
    if (std::find(done.begin(), done.end(), address) != done.end()) continue;
    done.push_back(address);
    auto walking = obliterate_except(partition, address, counters, elsewhere);
    auto walked = co_await std::move(walking);
    if (!walked) co_return walked;
  }
  co_return StoreResult<void>{};
}

boost::asio::awaitable<StoreResult<std::vector<AbsentChild>>> LocalImmutableStore::absent_children(
    base::AddressContext partition, base::Address address) {
  auto self = shared_from_this();
  // Obliterate reads every bucket to find what other lists still name: they
  // are loaded side by side now, not one by one as this walk meets them.
  if (auto loaded = co_await preload_buckets(); !loaded) co_return std::unexpected(std::move(loaded.error()));
  // The same walk as obliterate's, in the same order and within the same
  // bounds, with nothing marked: a stored list is outside data.
  struct Frame {
    base::Address address;
    base::Address parent;
    std::size_t depth = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{address, address, 0});
  std::vector<AbsentChild> absent;
  std::uint64_t visited = 0;
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    if (++visited > OBLITERATE_FRAGMENT_LIMIT) {
      co_return std::unexpected(index_error(fmt::format("obliterating {} visits more than {} fragments",
                                                        base::fmt_address(address), OBLITERATE_FRAGMENT_LIMIT)));
    }
    auto found = co_await index_->lookup_entry(partition, frame.address);
    if (!found) {
      StoreError error = with_context(std::move(found.error()), "Failed to deserialize store data.");
      if (frame.depth > 0) {
        error = with_context(std::move(error),
                             fmt::format("Failed to obliterate immutable {}.", base::fmt_address(frame.parent)));
      }
      co_return std::unexpected(std::move(error));
    }
    if (found->match != MatchLevel::MatchFull) {
      if (frame.depth == 0) co_return std::unexpected(store_error_address_not_found(frame.address));
      absent.push_back(AbsentChild{frame.address, frame.parent});
      continue;
    }
    if ((found->entry.flags & FRAGMENT_FLAG_FRAGMENTED) == 0) continue;
    // A list that cannot be read has its children left alone by obliterate.
    auto list = co_await read_entry_payload(found->group, found->entry);
    if (!list) continue;
    if (frame.depth + 1 >= OBLITERATE_DEPTH_LIMIT) {
      co_return std::unexpected(index_error(fmt::format("fragment lists below {} nest deeper than {}",
                                                        base::fmt_address(address), OBLITERATE_DEPTH_LIMIT)));
    }
    // The list's own count, bounded before the stack grows by it.
    const std::size_t records = list->size() / LIST_RECORD;
    if (visited + stack.size() + records > OBLITERATE_FRAGMENT_LIMIT) {
      co_return std::unexpected(index_error(fmt::format("obliterating {} visits more than {} fragments",
                                                        base::fmt_address(address), OBLITERATE_FRAGMENT_LIMIT)));
    }
    stack.reserve(stack.size() + records);
    for (std::size_t r = records; r-- > 0;) {
      Frame child;
      std::memcpy(child.address.hash.bytes.data(), list->data() + r * LIST_RECORD, 32);
      child.address.context = frame.address.context;
      child.parent = frame.address;
      child.depth = frame.depth + 1;
      stack.push_back(child);
    }
  }
  co_return absent;
}

}  // namespace kestrine::storage
