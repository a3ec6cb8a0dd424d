#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web_server/refusal.hpp"

namespace zelvo::web_server {

// Logs the refusal and answers it: 404 when nothing matched, 403 for the cross-origin layer's
// refusals and a foreign Host, 503 when the streams are at their
// limit, 500 for everything else; a plain-text body and no cross-origin headers. Each kind of
// line is written at most a few times a second.
boost::beast::http::response<boost::beast::http::string_body> handle_rejection(const Refusal& refusal);

}  // namespace zelvo::web_server
