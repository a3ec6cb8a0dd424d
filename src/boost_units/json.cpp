// The one translation unit that compiles this library.
#include <boost/json/src.hpp>
