/*
 * Compares the request's Host header with the service's own names and its listening port. A
 * mismatch comes back as a ForeignHost carrying the client's text; nullopt lets the request go on.
 */
#include "web_server/check_host.hpp"

#include <boost/beast/core/string.hpp>

#include <charconv>
#include <string_view>

namespace zelvo::web_server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view OWN_HOSTS[] = {"127.0.0.1", "localhost"};

bool is_own_host(std::string_view host, std::uint16_t port) {
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const auto port_text = host.substr(colon + 1);
        std::uint16_t named = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), named);
        // The number must fill the whole port text: "localhost:", "localhost:80a" and
        // "localhost:70000" all fail here, the last because it overflows 16 bits.
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || named != port) return false;
        host = host.substr(0, colon);
    }
    for (const auto own : OWN_HOSTS)
        if (beast::iequals(host, own)) return true;
    return false;
}

}  // namespace

std::optional<ForeignHost> check_host(const Request& request, std::uint16_t port) {
    const auto host = request.find(http::field::host);
    if (host == request.end()) return ForeignHost{std::nullopt};
    // find returns only the first Host field, so a repeated one is refused even when that first
    // value matches.
    if (request.count(http::field::host) == 1 && is_own_host(host->value(), port)) return std::nullopt;
    return ForeignHost{std::string(host->value())};
}

}  // namespace zelvo::web_server
