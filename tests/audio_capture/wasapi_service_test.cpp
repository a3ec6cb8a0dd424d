// Under Wine, process-loopback activation fails: the streaming connection must end cleanly.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio_capture/capture_loop.hpp"
#include "platform/capture_source_factory.hpp"
#include "support/service.hpp"

namespace zelvo::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

// The real platform factory is plugged in, so the failure comes from the system's own activation
// and travels through the capture routine and the service to the client.
TEST(WasapiCaptureThroughTheService, AFailedActivationClosesTheConnectionWithTheCounterBackToZero) {
    auto& log = LogCapture::instance();
    log.clear();
    Service service;
    service.set_capture(audio_capture::make_capture_routine(platform::make_capture_source));

    net::io_context io;
    auto ws = connect_ws(io, service.port());
    ws->text(true);
    ws->write(net::buffer(std::string(R"({"type":"loopback","sample_rate":48000})")));
    beast::flat_buffer buffer;
    beast::error_code ec;
    // The read has to end with an error and leave the buffer empty; a text or audio message would
    // clear ec and put bytes there.
    ws->read(buffer, ec);
    EXPECT_TRUE(ec) << "a message arrived instead of the end";
    EXPECT_EQ(buffer.size(), 0u);

    // The service logs the close on its own time, so the test waits for that line before it reads
    // the other records.
    ASSERT_TRUE(log.wait_for(WEB, closed_line(0)));
    EXPECT_TRUE(log.contains(WEB, "WebSocket connection error: Audio capture thread has stopped prematurely"));
    const auto capture = log.records_of(CAPTURE);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture[0].level, "error");
    // Just the start is compared, because the cause that follows is the system's text.
    EXPECT_THAT(capture[0].message,
                ::testing::StartsWith("Audio capture error: Failed to create audio client\n\nCaused by:\n\t"));
    EXPECT_TRUE(service.stop());
}

}  // namespace
}  // namespace zelvo::testing
