// The local service inside the whole program, on its fixed port.

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <csignal>
#include <unistd.h>
#include <thread>
#include <vector>

#include "support/log_lines.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

struct ProgramService : ProgramHome {
    const net::ip::tcp::endpoint endpoint{net::ip::make_address_v4("127.0.0.1"), 8505};
    DevelopmentPageServer page_server;  // the requests come from http://localhost:3010
};

// The port is taken (here by this user's own listener, which is the same case as another
// account's): the program waits for it, and Exit ends that wait at once, in order.
TEST_F(ProgramService, ExitWhileItWaitsForThePortEndsAtOnceInOrder) {
    net::io_context io;
    net::ip::tcp::acceptor holder(io, endpoint);

    ChildProcess program({program_path().string()}, env());
    wait_for_text(log_file(), "WebSocket server waiting for 127.0.0.1:8505: error creating server listener: ");
    EXPECT_NE(program.stderr_text().find("error binding to 127.0.0.1:8505: error creating server listener: "),
              std::string::npos)
        << program.stderr_text();

    const auto signalled = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait(20s), 0) << program.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s) << "the stop waited for the next try";

    const auto log = read_log(log_file());
    for (const auto& record : log) {
        EXPECT_EQ(record.message.find("WebSocket server listening on"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("error binding"), std::string::npos);
    }
    EXPECT_EQ(find_record(log, WEB, "WebSocket server stopped"), -1) << "it never served";
    const int server_main = find_record(log, APP, "WebSocket server stopped");
    const int updater_main = find_record(log, APP, "Auto updater stopped");
    EXPECT_GE(server_main, 1);
    EXPECT_LT(server_main, updater_main);
    EXPECT_EQ(updater_main, static_cast<int>(log.size()) - 1);
}

TEST_F(ProgramService, AStopWithAStreamOpenDoesNotWaitForIt) {
    ChildProcess program({program_path().string()}, env());
    wait_for_text(log_file(), "WebSocket server listening on: 127.0.0.1:8505");

    net::io_context io;
    websocket::stream<net::ip::tcp::socket> ws(io);
    ws.next_layer().connect(endpoint);
    // The decorator adds the Origin header to the upgrade request, so it has to be set before the
    // handshake.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::origin, "http://localhost:3010"); }));
    ws.handshake("127.0.0.1:8505", "/");
    // Waiting for this record makes sure the signal meets an established stream and not one still
    // being set up.
    wait_for_text(log_file(), "A new WebSocket connection is established (Nbr of active connections: 1)");

    program.signal(SIGTERM);  // the stream waits for its configuration meanwhile
    ASSERT_EQ(program.wait(20s), 0) << program.stderr_text();

    const auto log = read_log(log_file());
    const int own = find_record(log, WEB, "WebSocket server stopped");
    EXPECT_GE(own, 0);
    EXPECT_LT(own, find_record(log, APP, "WebSocket server stopped"));
    // The count never returns to 0 in the log: the stream is abandoned at the stop and does not go
    // through its normal close.
    EXPECT_EQ(find_record(log, WEB, "WebSocket connection is closed (Nbr of active connections: 0)"), -1);

    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    EXPECT_TRUE(ec);  // dropped with the program
}

// Preflights pipelined by a client that never reads its answers leave the service stuck in a
// write; a stop still ends within the drain time.
TEST_F(ProgramService, ASigtermEndsItWithinThreeSecondsWhileAClientDoesNotRead) {
    ChildProcess program({program_path().string()}, env());
    wait_for_text(log_file(), "WebSocket server listening on: 127.0.0.1:8505");

    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect(endpoint);
    const std::string preflight =
        "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:8505\r\nOrigin: http://localhost:3010\r\n"
        "Access-Control-Request-Method: GET\r\n\r\n";
    // One preflight is 111 bytes, so a burst is 111000 bytes.
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += preflight;
    std::atomic<std::size_t> written = 0;
    std::atomic<bool> writer_ended = false;
    // Writes from its own thread because net::write blocks once the buffers are full. The count
    // grows only when a whole burst has gone out or a write fails, which also ends the loop.
    std::thread writer([&] {
        beast::error_code ec;
        while (!ec) written += net::write(socket, net::buffer(burst), ec);
        writer_ended = true;
    });
    // Wait until the writes stall for good: the service no longer reads, stuck in writing answers.
    std::size_t last = 0;
    // Four equal samples in a row, 500 ms apart, count as a stall of about two seconds; a change
    // starts the count again. Requiring last > 0 keeps the time before the first finished burst
    // from passing as a stall.
    for (int unchanged = 0; unchanged < 4;) {
        last = written;
        std::this_thread::sleep_for(500ms);
        unchanged = written == last && last > 0 ? unchanged + 1 : 0;
    }
    // The count also stands still after a failed write, so the flag tells a blocked writer from
    // one that has ended.
    EXPECT_FALSE(writer_ended) << "the service closed the connection by itself";

    const auto signalled = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    const auto code = program.wait(20s);
    // Taken before the cleanup below, so the time covers only the program's stop.
    const auto took = std::chrono::steady_clock::now() - signalled;
    beast::error_code ignored;
    // Frees the writer if its write is still blocked; an error is of no interest, as the other end
    // may be gone already.
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    // The join comes before the ASSERT, which returns from the test on failure: destroying a
    // thread that is still joinable would terminate the whole test program.
    writer.join();
    ASSERT_EQ(code, 0) << program.stderr_text();
    // Integer division gives whole preflights: 222000 bytes would be reported as 2000.
    EXPECT_LT(took, 3s) << last / preflight.size() << " preflights sent unread";
}

// Any page can make the version route answer (a no-cors fetch, an image) without being admitted:
// 10,000 requests in a few seconds leave the log a few lines a second.
TEST_F(ProgramService, TenThousandVersionRequestsWriteLittleLog) {
    ChildProcess program({program_path().string()}, env());
    wait_for_text(log_file(), "WebSocket server listening on: [::1]:8505");
    const auto size_before = std::filesystem::file_size(log_file());

    constexpr int CONNECTIONS = 10, REQUESTS = 1000, BATCH = 50;
    const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:8505\r\n\r\n";
    std::string batch;
    for (int i = 0; i < BATCH; ++i) batch += request;
    std::atomic<int> answered = 0;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < CONNECTIONS; ++c)
        clients.emplace_back([&] {
            net::io_context io;
            net::ip::tcp::socket socket(io);
            socket.connect(endpoint);
            beast::flat_buffer buffer;
            for (int sent = 0; sent < REQUESTS; sent += BATCH) {
                net::write(socket, net::buffer(batch));
                for (int i = 0; i < BATCH; ++i) {
                    beast::http::response<beast::http::string_body> response;
                    beast::http::read(socket, buffer, response);
                    if (response.result_int() == 200) ++answered;
                }
            }
        });
    for (auto& client : clients) client.join();
    const auto seconds =
        std::max(1.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::this_thread::sleep_for(1s);  // the last "Left out" count is written with the next line let through

    EXPECT_EQ(answered, CONNECTIONS * REQUESTS);
    const auto written = std::filesystem::file_size(log_file()) - size_before;
    EXPECT_LT(static_cast<double>(written) / seconds, 20'000) << written << " bytes in " << seconds << " s";
    RecordProperty("log_bytes_per_second", static_cast<int>(static_cast<double>(written) / seconds));
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait(20s), 0) << program.stderr_text();
}

// The program also holds [::1]:8505, where a page that names localhost may connect first: another
// user cannot bind it beside the program, however it asks, and the owner is served there.
TEST_F(ProgramService, HoldsTheIPv6TwinAgainstAnotherUserAndServesTheOwnerThere) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to run a process as another user (setpriv)";
    ChildProcess program({program_path().string()}, env());
    wait_for_text(log_file(), "WebSocket server listening on: [::1]:8505");

    ChildProcess nobody({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                         "import socket\n"
                         "for family, address in ((socket.AF_INET6, '::1'), (socket.AF_INET6, '::'),\n"
                         "                        (socket.AF_INET, '127.0.0.1'), (socket.AF_INET, '0.0.0.0')):\n"
                         "    s = socket.socket(family)\n"
                         "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                         "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
                         "    try:\n"
                         "        s.bind((address, 8505)); s.listen(); print(address, 'bound')\n"
                         "    except OSError as e:\n"
                         "        print(address, e.errno)\n"});
    ASSERT_EQ(nobody.wait(20s), 0) << nobody.stderr_text();
    EXPECT_EQ(nobody.stdout_text(), "::1 98\n:: 98\n127.0.0.1 98\n0.0.0.0 98\n");  // EADDRINUSE each time

    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address_v6("::1"), 8505});
    net::write(socket, net::buffer(std::string("GET /version HTTP/1.1\r\nHost: localhost:8505\r\n\r\n")));
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(socket, buffer, response);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "0.7.0-a");

    program.signal(SIGTERM);
    ASSERT_EQ(program.wait(20s), 0) << program.stderr_text();
}

}  // namespace
}  // namespace zelvo::testing
