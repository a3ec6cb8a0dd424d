// The one translation unit that compiles this library.
#include <boost/url/src.hpp>
