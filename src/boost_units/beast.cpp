// The one translation unit that compiles this library.
#include <boost/beast/src.hpp>
