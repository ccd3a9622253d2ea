/*
 * Spreads connections over a fixed set of lanes, each a strand with a count of its open
 * connections. `admit` picks the least loaded lane and returns a lease, whose lifetime is the
 * count: creating it adds one, releasing or destroying it takes one away. Leases share ownership
 * of the set, so it lives at least as long as they do.
 */
#include "src/core/server/connection_lanes.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/require.hpp>

#include <limits>
#include <utility>

#include "common/async/runtime.h"

namespace vellumo::core::server {

// `index` must be a valid lane when `lanes` is set; a lease without lanes counts nothing.
ConnectionLanes::Lease::Lease(std::shared_ptr<const ConnectionLanes> lanes, std::size_t index)
    : lanes_(std::move(lanes)), index_(index) {
  if (lanes_) ++lanes_->lanes_[index_]->connections;
}

ConnectionLanes::Lease::~Lease() { release(); }

// The source is left empty, so its destructor does not subtract the same connection again.
ConnectionLanes::Lease::Lease(Lease&& other) noexcept
    : lanes_(std::move(other.lanes_)), index_(other.index_) {
  other.lanes_.reset();
}

ConnectionLanes::Lease& ConnectionLanes::Lease::operator=(Lease&& other) noexcept {
  // Without this test, moving a lease onto itself would release its own count and leave it empty.
  if (this != &other) {
    release();
    lanes_ = std::move(other.lanes_);
    index_ = other.index_;
    other.lanes_.reset();
  }
  return *this;
}

void ConnectionLanes::Lease::release() {
  if (!lanes_) return;
  // The count goes down before the pointer is dropped, since that may destroy the lanes. A second
  // call finds no lanes and does nothing.
  --lanes_->lanes_[index_]->connections;
  lanes_.reset();
}

std::shared_ptr<ConnectionLanes> ConnectionLanes::create(asio::io_context& context, std::size_t count) {
  std::vector<std::unique_ptr<Lane>> lanes;
  // At least one lane must exist, because `admit` indexes the list without checking that it has
  // any.
  if (count == 0) count = 1;
  lanes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) lanes.push_back(std::make_unique<Lane>(asio::make_strand(context.get_executor())));
  return std::shared_ptr<ConnectionLanes>(new ConnectionLanes(std::move(lanes)));
}

// Gives each context one strand. An empty list yields null, which callers must test for.
std::shared_ptr<ConnectionLanes> ConnectionLanes::create(const std::vector<asio::io_context*>& contexts) {
  if (contexts.empty()) return nullptr;
  std::vector<std::unique_ptr<Lane>> lanes;
  lanes.reserve(contexts.size());
  for (asio::io_context* context : contexts) lanes.push_back(std::make_unique<Lane>(asio::make_strand(context->get_executor())));
  return std::shared_ptr<ConnectionLanes>(new ConnectionLanes(std::move(lanes)));
}

std::shared_ptr<ConnectionLanes> ConnectionLanes::of_runtime(common::async::Runtime& runtime) {
  std::vector<asio::io_context*> contexts;
  for (std::size_t i = 0; i < runtime.lane_count(); ++i) contexts.push_back(&runtime.lane(i));
  return create(contexts);
}

// On a tie the lowest index wins: counts 2, 1, 1 choose lane 1.
ConnectionLanes::Lease ConnectionLanes::admit() {
  std::size_t best = 0;
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    const std::size_t open = lanes_[i]->connections.load();
    if (open < fewest) {
      fewest = open;
      best = i;
    }
  }
  return Lease(shared_from_this(), best);
}

std::optional<std::size_t> ConnectionLanes::lane_of(const asio::any_io_executor& executor) const {
  // A coroutine's executor may carry the strand with outstanding work tracked: a type of its own.
  using Tracked = std::decay_t<decltype(asio::require(std::declval<const Strand&>(),
                                                      asio::execution::outstanding_work.tracked))>;
  // `target` matches the exact type only, so the plain and the tracked strand are tried in turn.
  const Strand* plain = executor.target<Strand>();
  const Tracked* tracked = plain ? nullptr : executor.target<Tracked>();
  if (!plain && !tracked) return std::nullopt;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    const Strand& lane = lanes_[i]->strand;
    // Strands compare equal only if they are the same strand, so another strand on the same
    // context does not match. The lane is converted to the tracked type first where needed.
    if (plain ? *plain == lane : *tracked == asio::require(lane, asio::execution::outstanding_work.tracked)) return i;
  }
  return std::nullopt;
}

}  // namespace vellumo::core::server
