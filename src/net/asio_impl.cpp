// The one translation unit that compiles Asio, Asio SSL and Beast. The
// library's public definitions (BOOST_ASIO_SEPARATE_COMPILATION,
// BOOST_BEAST_SEPARATE_COMPILATION) make every other file use these
// instead of instantiating them again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
