// Boost.URL is used header-only: its compiled parts are built here, once for
// the whole program.
#include <boost/url/src.hpp>
