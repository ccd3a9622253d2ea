// What an obliteration must leave alone: the fragments below the addresses
// obliterated that a live fragment list outside them still names (content
// shared by payloads stored apart: consecutive versions of one file share
// nearly all their chunks), and everything below those; and everything the
// caller's kept addresses reach, a payload stored whole that equals one of
// the chunks obliterated included. Verification reports
// the other side of the same promise: a live list one of whose children is
// obliterated.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/storage/compression.h"
#include "kestrine/storage/fragment_checks.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/storage/local_immutable_store.h"

namespace kestrine::storage {

namespace {

constexpr std::size_t LIST_RECORD = 40;  // a child's 32-byte hash, then bytes obliteration does not read

using vellumo::common::async::SemaphorePermit;

// The children a stored list names, each in the list's own context.
std::vector<base::Address> list_children(std::span<const std::uint8_t> list, const base::AddressContext& context) {
  const std::size_t records = list.size() / LIST_RECORD;
  std::vector<base::Address> children(records);
  for (std::size_t r = 0; r < records; ++r) {
    std::memcpy(children[r].hash.bytes.data(), list.data() + r * LIST_RECORD, 32);
    children[r].context = context;
  }
  return children;
}

bool is_live_list(const base::ImmutableEntry& entry) {
  return (entry.flags & ENTRY_FLAG_OBLITERATED) == 0 && (entry.flags & FRAGMENT_FLAG_FRAGMENTED) != 0 &&
         entry.pack_file != 0;
}

}  // namespace

boost::asio::awaitable<StoreResult<std::vector<base::Address>>> LocalImmutableStore::named_outside(
    base::AddressContext partition, const std::vector<base::Address>& addresses,
    const std::vector<base::Address>& keep) {
  auto self = shared_from_this();
  if (addresses.empty()) co_return std::vector<base::Address>{};
  const base::Address& first = addresses.front();
  const auto too_many = [&first] {
    return index_error(fmt::format("obliterating {} visits more than {} fragments", base::fmt_address(first),
                                   OBLITERATE_FRAGMENT_LIMIT));
  };
  // Every bucket is read below: loaded side by side at once rather than one
  // by one as the walk meets them.
  if (auto loaded = co_await preload_buckets(); !loaded) co_return std::unexpected(std::move(loaded.error()));
  // The fragments below the addresses, and the children of each list among
  // them, walked within obliterate's bounds.
  std::set<base::Address> inside;
  std::map<base::Address, std::vector<base::Address>> lists;
  std::vector<std::pair<base::Address, std::size_t>> stack;
  for (auto root = addresses.rbegin(); root != addresses.rend(); ++root) stack.emplace_back(*root, 0);
  std::uint64_t visited = 0;
  while (!stack.empty()) {
    const auto [at, depth] = stack.back();
    stack.pop_back();
    if (!inside.insert(at).second) continue;
    if (++visited > OBLITERATE_FRAGMENT_LIMIT) co_return std::unexpected(too_many());
    auto found = co_await index_->lookup_entry(partition, at);
    // What cannot be looked up is the walk's own business: it reports it.
    if (!found || found->match != MatchLevel::MatchFull) continue;
    std::vector<base::Address> children;
    if (found->entry.flags & ENTRY_FLAG_OBLITERATED) {
      // A list an obliteration stopped before its children's marks were
      // durable: obliterate takes them now.
      auto open = co_await held_open_children(partition, at);
      if (!open) continue;
      children = std::move(*open);
    } else {
      if ((found->entry.flags & FRAGMENT_FLAG_FRAGMENTED) == 0) continue;
      auto list = co_await read_entry_payload(found->group, found->entry);
      if (!list) continue;
      children = list_children(list->span(), at.context);
    }
    if (depth + 1 >= OBLITERATE_DEPTH_LIMIT) continue;
    if (visited + stack.size() + children.size() > OBLITERATE_FRAGMENT_LIMIT) co_return std::unexpected(too_many());
    for (const base::Address& child : children) stack.emplace_back(child, depth + 1);
    lists.emplace(at, std::move(children));
  }

  std::vector<base::Address> kept;
  std::set<base::Address> seen;
  // Everything a kept address reaches, walked with a stack of our own within
  // the same bounds: the lists of the trees were read above, the others are
  // read here. Only what lies inside the trees needs keeping.
  {
    std::set<base::Address> reached;
    std::vector<std::pair<base::Address, std::size_t>> walk;
    for (auto k = keep.rbegin(); k != keep.rend(); ++k) walk.emplace_back(*k, 0);
    std::uint64_t count = 0;
    while (!walk.empty()) {
      const auto [at, depth] = walk.back();
      walk.pop_back();
      if (!reached.insert(at).second) continue;
      if (++count > OBLITERATE_FRAGMENT_LIMIT) {
        co_return std::unexpected(index_error(fmt::format("keeping {} visits more than {} fragments",
                                                          base::fmt_address(at), OBLITERATE_FRAGMENT_LIMIT)));
      }
      if (inside.contains(at) && seen.insert(at).second) kept.push_back(at);
      std::vector<base::Address> children;
      if (auto named = lists.find(at); named != lists.end()) {
        children = named->second;
      } else if (!inside.contains(at)) {
        auto found = co_await index_->lookup_entry(partition, at);
        // A kept address this store does not hold keeps nothing here.
        if (!found || found->match != MatchLevel::MatchFull) continue;
        if ((found->entry.flags & FRAGMENT_FLAG_FRAGMENTED) == 0) continue;
        auto list = co_await read_entry_payload(found->group, found->entry);
        if (!list) continue;
        children = list_children(list->span(), at.context);
      }
      if (children.empty()) continue;
      // Deeper than obliterate walks, what lies below cannot be told apart
      // from the trees: nothing is obliterated rather than a part kept.
      if (depth + 1 >= OBLITERATE_DEPTH_LIMIT) {
        co_return std::unexpected(index_error(fmt::format("fragment lists below kept {} nest deeper than {}",
                                                          base::fmt_address(at), OBLITERATE_DEPTH_LIMIT)));
      }
      if (count + walk.size() + children.size() > OBLITERATE_FRAGMENT_LIMIT) {
        co_return std::unexpected(index_error(fmt::format("keeping {} visits more than {} fragments",
                                                          base::fmt_address(at), OBLITERATE_FRAGMENT_LIMIT)));
      }
      for (const base::Address& child : children) walk.emplace_back(child, depth + 1);
    }
  }

  // Every live list of the partition outside those trees: the children it
  // names inside them are kept. An address asked for goes whatever names it.
  const std::set<base::Address> asked(addresses.begin(), addresses.end());
  const std::size_t from_keep = kept.size();
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    ImmutableGroup& group = index_->group(g);
    const std::uint32_t level = group.level.load();
    for (std::uint32_t b = 0; b < level; ++b) {
      auto bucket = group.bucket(b);
      BucketSnapshot snapshot;
      {
        SemaphorePermit permit = co_await bucket->lock.read();
        snapshot = snapshot_bucket(*bucket);
      }
      for (const base::ImmutableEntry& e : snapshot.entries) {
        if (e.partition != partition || !is_live_list(e)) continue;
        const base::Address list_address{e.hash, e.context};
        if (inside.contains(list_address)) continue;
        auto list = co_await read_entry_payload(g, e);
        // A list that cannot be read names nothing we could keep readable.
        if (!list) continue;
        for (const base::Address& child : list_children(list->span(), e.context)) {
          if (!asked.contains(child) && inside.contains(child) && seen.insert(child).second) kept.push_back(child);
        }
      }
    }
  }
  // What a kept list names is kept with it (what the kept addresses reach is
  // complete already).
  for (std::size_t i = from_keep; i < kept.size(); ++i) {
    auto named = lists.find(kept[i]);
    if (named == lists.end()) continue;
    for (const base::Address& child : named->second) {
      if (!asked.contains(child) && seen.insert(child).second) kept.push_back(child);
    }
  }
  std::sort(kept.begin(), kept.end());
  co_return kept;
}

boost::asio::awaitable<std::optional<LocalImmutableStore::VerifyStop>> LocalImmutableStore::report_lists_missing_children(
    VerifyReport& report, const VerifyLockAsk& lost_lock) {
  auto self = shared_from_this();
  using Key = std::pair<base::AddressContext, base::Address>;
  std::set<Key> obliterated;
  std::vector<std::pair<std::uint32_t, base::ImmutableEntry>> lists;
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    ImmutableGroup& group = index_->group(g);
    const std::uint32_t level = group.level.load();
    for (std::uint32_t b = 0; b < level; ++b) {
      base::kestrine_log(base::LogLevel::Trace, IMMUTABLE_STORE_LOG_TARGET,
                         "Verification reaches the lists of bucket {:02x}/{:02x}", g, b);
      if (auto lost = lost_lock()) {
        co_return VerifyStop{std::move(*lost), "before the fragment lists of bucket " + bucket_text(g, b)};
      }
      auto bucket = group.bucket(b);
      BucketSnapshot snapshot;
      {
        SemaphorePermit permit = co_await bucket->lock.read();
        snapshot = snapshot_bucket(*bucket);
      }
      for (const base::ImmutableEntry& e : snapshot.entries) {
        if (e.flags & ENTRY_FLAG_OBLITERATED) {
          obliterated.insert(Key{e.partition, base::Address{e.hash, e.context}});
        } else if (is_live_list(e)) {
          lists.emplace_back(g, e);
        }
      }
    }
  }
  if (obliterated.empty()) co_return std::nullopt;
  for (const auto& [g, e] : lists) {
    const base::Address list_address{e.hash, e.context};
    base::kestrine_log(base::LogLevel::Trace, IMMUTABLE_STORE_LOG_TARGET, "Verification reaches fragment list {}",
                       base::fmt_address(list_address));
    if (auto lost = lost_lock()) {
      co_return VerifyStop{std::move(*lost), "before fragment list " + base::fmt_address(list_address)};
    }
    // A list that cannot be read is reported by the payload check.
    auto list = co_await read_entry_payload(g, e);
    if (!list) continue;
    std::uint64_t gone = 0;
    base::Address first;
    for (const base::Address& child : list_children(list->span(), e.context)) {
      if (!obliterated.contains(Key{e.partition, child})) continue;
      if (gone++ == 0) first = child;
    }
    if (gone == 0) continue;
    const std::string problem =
        fmt::format("fragment list names {} obliterated fragment(s), first {}", gone, base::fmt_address(first));
    base::kestrine_log(base::LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Store verification found {}: {}",
                       base::fmt_address(list_address), problem);
    report.findings.push_back(VerifyFinding{list_address, e.partition, g, problem});
  }
  co_return std::nullopt;
}

}  // namespace kestrine::storage
