#include "web_server/development_origin.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <fmt/format.h>

namespace zelvo::web_server {

namespace net = boost::asio;
using net::ip::tcp;

Result<> check_development_origin(const ListenerCheck& check) {
    if (!check) return fail("its listener's owner cannot be looked up");
    const tcp::endpoint listeners[] = {{net::ip::address_v4::loopback(), DEVELOPMENT_PORT},
                                       {net::ip::address_v6::loopback(), DEVELOPMENT_PORT}};
    bool served = false;
    for (const auto& listener : listeners) {
        const auto address = listener.address().is_v6() ? fmt::format("[{}]", listener.address().to_string())
                                                        : listener.address().to_string();
        const auto owned = check(listener);
        if (!owned)
            return fail(fmt::format("the listener on {}:{} is not this user's: {}", address, listener.port(),
                                    owned.error().message()));
        served = served || *owned;
    }
    if (!served) return fail(fmt::format("nothing listens on port {}", DEVELOPMENT_PORT));
    return {};
}

}  // namespace zelvo::web_server
