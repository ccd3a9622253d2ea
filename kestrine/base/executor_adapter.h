// What an executor adapter passes through to the executor it wraps: queries
// are answered by the inner executor; a requirement or a preference rebinds
// the inner executor and keeps the adapter's own state.
#pragma once

#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace kestrine::base {

// `Derived` gives `inner_executor()` and `rebind(other)`, the same adapter
// with its state over another inner executor.
template <class Derived, class Inner>
class ExecutorAdapter {
 public:
  template <class Property>
  decltype(auto) query(const Property& p) const
    requires boost::asio::can_query<const Inner&, Property>::value
  {
    return boost::asio::query(self().inner_executor(), p);
  }

  template <class Property>
  auto require(const Property& p) const
    requires boost::asio::can_require<const Inner&, Property>::value
  {
    return self().rebind(boost::asio::require(self().inner_executor(), p));
  }

  template <class Property>
  auto prefer(const Property& p) const
    requires boost::asio::can_prefer<const Inner&, Property>::value
  {
    return self().rebind(boost::asio::prefer(self().inner_executor(), p));
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace kestrine::base
