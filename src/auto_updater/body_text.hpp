#pragma once

#include <string>
#include <string_view>

namespace zelvo::auto_updater {

// A response body as UTF-8 text: decoded as US-ASCII or ISO-8859-1 when the Content-Type names one
// of them, as UTF-8 otherwise. Byte sequences invalid in that charset become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace zelvo::auto_updater
