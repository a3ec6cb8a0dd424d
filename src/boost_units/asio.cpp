// The one translation unit that compiles this library.
#include <boost/asio/impl/src.hpp>
