#pragma once

#include <string>

namespace zelvo::testing {

// The body of GET /version from the whole program's service on 127.0.0.1:8505, or what went wrong.
std::string request_program_version();

}  // namespace zelvo::testing
