#pragma once

// A listener of this user on the development origin's port, as the developer's own page server
// would be: the program lets http://localhost:3010 through only while one listens there. Tests that
// hold it lock the port (RESOURCE_LOCK port_3010).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zelvo::testing {

class DevelopmentPageServer {
public:
    DevelopmentPageServer() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 3010}) {}

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace zelvo::testing
