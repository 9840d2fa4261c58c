// Boost.JSON compiled once, into this library, rather than linked from the
// system: the same code then serves the native and the cross builds.
#include <boost/json/src.hpp>
