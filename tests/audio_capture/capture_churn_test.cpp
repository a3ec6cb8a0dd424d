// Streams opened and closed in quick succession against the running program and a private sound
// server: each capture thread ends with its connection, so the threads alive never pile up.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_capture/capture_thread.hpp"
#include "sound_server.hpp"
#include "support/log_lines.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/program_home.hpp"

namespace zelvo::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using namespace std::chrono_literals;

// The program's threads named as capture threads, now.
int capture_threads(int pid) {
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == audio_capture::CAPTURE_THREAD_NAME) ++count;
    }
    return count;
}

// One stream: the request, 150 ms of audio, then the page closes it.
void open_and_close(int rate) {
    net::io_context io;
    websocket::stream<beast::tcp_stream> socket(io);
    beast::get_lowest_layer(socket).connect({net::ip::make_address("127.0.0.1"), 8505});
    socket.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::origin, "http://localhost:3010"); }));
    socket.handshake("127.0.0.1:8505", "/");
    socket.text(true);
    socket.write(net::buffer(fmt::format(R"({{"type":"loopback","sample_rate":{}}})", rate)));
    std::this_thread::sleep_for(150ms);
    beast::error_code ignored;
    socket.close(websocket::close_code::normal, ignored);
}

struct CaptureChurn : ProgramHome {
    DevelopmentPageServer page_server;  // the pages come from http://localhost:3010
};

TEST_F(CaptureChurn, ThreeHundredTwentyStreamsSixteenAtATimeNeverLeaveMoreThanTwentyCaptureThreads) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    ChildProcess program({program_path().string()}, env());
    wait_for_text(log_file(), "WebSocket server listening on: 127.0.0.1:8505");

    std::atomic<bool> churning = true;
    std::atomic<int> most = 0;
    std::thread watch([&] {
        while (churning) {
            most = std::max(most.load(), capture_threads(program.pid()));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::atomic<int> failed = 0;
    std::vector<std::thread> pages;
    for (int page = 0; page < 16; ++page)
        pages.emplace_back([&, page] {
            // Spread over one stream's life, as pages that come and go at their own times are; in
            // step, sixteen closing at once would each overlap the next stream for its last moments.
            std::this_thread::sleep_for(page * 150ms / 16);
            for (int stream = 0; stream < 20; ++stream) try {
                    open_and_close(8000);
                } catch (const std::exception&) {
                    ++failed;
                }
        });
    for (auto& page : pages) page.join();
    churning = false;
    watch.join();

    EXPECT_EQ(failed, 0);
    EXPECT_GE(most, 1) << "no capture thread was ever seen";
    EXPECT_LE(most, 20);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (capture_threads(program.pid()) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(capture_threads(program.pid()), 0);
    // Every stream captured: a capture that failed at once would end its thread early too.
    const auto log = read_log(log_file());
    EXPECT_EQ(
        std::ranges::count_if(log, [](const LogRecord& r) { return r.message.starts_with("Audio capture started"); }),
        320);
}

}  // namespace
}  // namespace zelvo::testing
