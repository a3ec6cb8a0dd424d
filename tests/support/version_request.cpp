/*
 * Asks the service for its version over a plain blocking socket and returns the reply's body.
 */
#include "support/version_request.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace zelvo::testing {

std::string request_program_version() {
    namespace net = boost::asio;
    net::io_context io;
    net::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({net::ip::make_address("127.0.0.1"), 8505}, ec);
    if (ec) return "connect: " + ec.message();
    net::write(socket,
               net::buffer(std::string("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
    std::string reply;
    // Reads until the server closes, which Connection: close asks for; the end of file this leaves
    // in `ec` is expected.
    net::read(socket, net::dynamic_buffer(reply), ec);
    const auto body = reply.find("\r\n\r\n");
    // The 4 skips the blank line itself; a reply without one is returned whole.
    return body == std::string::npos ? reply : reply.substr(body + 4);
}

}  // namespace zelvo::testing
