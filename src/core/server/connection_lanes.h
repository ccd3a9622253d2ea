// Serving lanes: a fixed set of strands that the local server puts its connections on (each
// connection on the lane with the fewest open connections), instead of a strand per connection.
// As the application serves, each lane is a strand of one of the runtime's lanes (an io_context
// run by one thread), so a connection's whole work stays on one thread; lanes may also be strands
// of one shared io_context. What a request does for its connection (the model relay's exchange with
// the services, on a client living on the same lane) then runs on the connection's own strand:
// no hop to another strand and no wake-up of another thread between the agent's side and the
// services' side. The lanes run side by side on the runtime's threads; connections of one lane
// take turns, so a route must never block its strand (as on any strand of the runtime).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace vellumo::common::async {
class Runtime;
}

namespace vellumo::core::server {

namespace asio = boost::asio;

class ConnectionLanes : public std::enable_shared_from_this<ConnectionLanes> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  // Holds a connection's place on its lane; the lane's count drops when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<const ConnectionLanes> lanes, std::size_t index);
    ~Lease();
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::size_t index() const { return index_; }

   private:
    void release();
    std::shared_ptr<const ConnectionLanes> lanes_;
    std::size_t index_ = 0;
  };

  // `count` lanes (at least one) on `context`.
  static std::shared_ptr<ConnectionLanes> create(asio::io_context& context, std::size_t count);
  // One lane on each of `contexts` (at least one).
  static std::shared_ptr<ConnectionLanes> create(const std::vector<asio::io_context*>& contexts);
  // One lane on each of the runtime's lanes; none when it has no lanes.
  static std::shared_ptr<ConnectionLanes> of_runtime(common::async::Runtime& runtime);

  std::size_t size() const { return lanes_.size(); }
  const Strand& strand(std::size_t index) const { return lanes_[index]->strand; }
  std::size_t open_connections(std::size_t index) const { return lanes_[index]->connections.load(); }

  // The lane a new connection goes on: the one with the fewest open connections, the first of
  // those when several tie (a connection that follows a closed one comes back to the same lane).
  Lease admit();

  // The lane whose strand `executor` is, when it is one of these.
  std::optional<std::size_t> lane_of(const asio::any_io_executor& executor) const;

 private:
  struct Lane {
    explicit Lane(Strand strand) : strand(std::move(strand)) {}
    Strand strand;
    mutable std::atomic<std::size_t> connections{0};
  };
  explicit ConnectionLanes(std::vector<std::unique_ptr<Lane>> lanes) : lanes_(std::move(lanes)) {}
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace vellumo::core::server
