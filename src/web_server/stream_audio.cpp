#include "web_server/stream_audio.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <random>

#include "base/logging.hpp"
#include "wake/packet_channel.hpp"
#include "web_server/audio_capture_config_reader.hpp"

namespace zelvo::web_server {

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace net::experimental::awaitable_operators;
using audio_capture::Packet;
using audio_capture::PacketReceiver;
using Clock = std::chrono::steady_clock;

namespace {

// The first message, if one arrives before `deadline`.
net::awaitable<std::optional<ClientMessage>> first_message(ClientMessages& client, Clock::time_point deadline) {
    net::steady_timer timer(co_await net::this_coro::executor, deadline);
    while (!client.has_message()) {
        if (Clock::now() >= deadline) co_return std::nullopt;
        co_await (client.wait_message() || CoroutineWake::wait_on(timer));
    }
    co_return client.take();
}

// Waits until some source may be ready, without taking a client message. While the channel is open
// the wait is the channel's own receive, which a client message interrupts, so a packet costs no task
// and no timer; a packet the channel delivers is handed back, so none is ever lost. The tick only
// matters once the channel has ended: a capture thread releases its channel before it counts as finished.
struct Wake {
    bool channel_answered = false;
    std::optional<Packet> packet;  // when the channel answered: a packet, or nothing at its end
};

net::awaitable<Wake> wait_for_sources(ClientMessages& client, PacketReceiver& packets, bool watch_packets,
                                      net::steady_timer& tick) {
    if (!watch_packets) {
        co_await (client.wait_message() || CoroutineWake::wait_on(tick));
        co_return Wake{};
    }
    auto [interrupted, packet] = co_await packets.receive(client.arrival_slot());
    if (interrupted) co_return Wake{};  // a client message came first: no packet was taken
    co_return Wake{true, std::move(packet)};
}

enum class Source { packets, client, tick };

// What one pass of the streaming loop picked.
struct Ready {
    Source source;
    Packet packet;
    ClientMessage message{ClientMessage::Kind::end, {}, {}};
};

// One pass: the sources are polled from a random start, so none has a fixed priority; when none
// is ready, waits for one. A channel at its end is left out for the rest of this pass.
net::awaitable<Ready> next_ready(ClientMessages& client, PacketReceiver& packets, net::steady_timer& tick,
                                 std::minstd_rand& random) {
    bool watch_packets = true;
    const auto first = std::uniform_int_distribution<int>(0, 2)(random);
    for (;;) {
        for (int i = 0; i < 3; ++i) {
            switch (static_cast<Source>((first + i) % 3)) {
            case Source::packets:
                if (!watch_packets) break;
                if (auto packet = packets.try_receive()) co_return Ready{Source::packets, std::move(*packet)};
                if (packets.ended()) watch_packets = false;
                break;
            case Source::client:
                if (client.has_message()) co_return Ready{Source::client, {}, client.take()};
                break;
            case Source::tick:
                if (tick.expiry() <= Clock::now()) co_return Ready{Source::tick, {}};
                break;
            }
        }
        auto wake = co_await wait_for_sources(client, packets, watch_packets, tick);
        if (!wake.channel_answered) continue;
        if (!wake.packet) {
            // The capture thread has let go of the channel and finishes in a moment: look once soon
            // rather than at the next tick, so that an ended capture ends its stream promptly.
            watch_packets = false;
            if (const auto soon = Clock::now() + CAPTURE_END_LOOK; tick.expiry() > soon) tick.expires_at(soon);
            continue;
        }
        co_return Ready{Source::packets, std::move(*wake.packet)};
    }
}

void schedule_next_tick(net::steady_timer& tick) {
    auto next = tick.expiry() + CAPTURE_CHECK_PERIOD;
    if (next <= Clock::now()) next = Clock::now() + CAPTURE_CHECK_PERIOD;
    tick.expires_at(next);
}

// The write deadline of the packet on its way. A client that stops reading would hold the send, the
// connection and its capture thread forever: past the deadline its socket is closed. One timer per
// connection, armed at most once a deadline period rather than once a packet (packets go out ten
// times a second, a deadline is seconds long). Its state outlives the connection's loop until the
// timer's last handler has run.
class SendDeadline {
public:
    SendDeadline(const net::any_io_executor& executor, std::weak_ptr<ClientMessages> client,
                 std::chrono::milliseconds timeout)
        : state_(std::make_shared<State>(executor, std::move(client), timeout)) {}
    SendDeadline(const SendDeadline&) = delete;
    SendDeadline& operator=(const SendDeadline&) = delete;
    ~SendDeadline() {
        state_->ended = true;
        state_->timer.cancel();
    }

    void send_started() {
        state_->sending_since = Clock::now();
        if (!state_->armed) arm(state_, *state_->sending_since + state_->timeout);
    }
    void send_finished() { state_->sending_since.reset(); }
    bool expired() const { return state_->expired; }

private:
    struct State {
        State(const net::any_io_executor& executor, std::weak_ptr<ClientMessages> client,
              std::chrono::milliseconds timeout)
            : timer(executor), client(std::move(client)), timeout(timeout) {}
        net::steady_timer timer;
        std::weak_ptr<ClientMessages> client;
        std::chrono::milliseconds timeout;
        std::optional<Clock::time_point> sending_since;
        bool armed = false;
        bool expired = false;
        bool ended = false;
    };

    static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
        state->armed = true;
        state->timer.expires_at(at);
        state->timer.async_wait([state](beast::error_code ec) {
            state->armed = false;
            if (ec || state->ended || !state->sending_since) return;  // idle: the next send arms it
            if (Clock::now() < *state->sending_since + state->timeout) {
                arm(state, *state->sending_since + state->timeout);  // a later send is on its way
                return;
            }
            state->expired = true;
            if (const auto connection = state->client.lock()) beast::get_lowest_layer(connection->socket()).close();
        });
    }

    std::shared_ptr<State> state_;
};

// Sends one packet as one binary message.
net::awaitable<beast::error_code> send_packet(ClientMessages& client, const Packet& packet, SendDeadline& deadline) {
    deadline.send_started();
    auto [ec, sent] = co_await client.socket().async_write(net::buffer(packet), net::as_tuple(net::use_awaitable));
    deadline.send_finished();
    if (deadline.expired()) ec = beast::error::timeout;
    co_return ec;
}

// The streaming loop; it returns only when the protocol ends.
net::awaitable<Result<>> stream_packets(ClientMessages& client, PacketReceiver& packets, net::steady_timer& tick,
                                        const audio_capture::CaptureHandle& capture,
                                        std::chrono::milliseconds send_timeout) {
    std::minstd_rand random(std::random_device{}());
    client.socket().binary(true);
    SendDeadline deadline(client.socket().get_executor(), client.weak_from_this(), send_timeout);
    for (;;) {
        if (capture.is_finished()) co_return fail("Audio capture thread has stopped prematurely");

        auto ready = co_await next_ready(client, packets, tick, random);
        switch (ready.source) {
        case Source::tick: schedule_next_tick(tick); break;
        case Source::packets: {
            // The packet's bytes go out as they are; the loop reads no client message meanwhile.
            const auto packet = std::move(ready.packet);
            const auto ec = co_await send_packet(client, packet, deadline);
            if (!ec) break;
            // The client's Close was answered while the packet was on its way: still its Close.
            if (client.close_seen()) {
                ZLOG_INFO(web_server, "WebSocket connection closed by client");
                co_return Result<>{};
            }
            co_return fail("Failed to send audio packet to client", Error(ec.message()));
        }
        case Source::client:
            switch (ready.message.kind) {
            case ClientMessage::Kind::close:
                ZLOG_INFO(web_server, "WebSocket connection closed by client");
                co_return Result<>{};
            case ClientMessage::Kind::error:
                co_return fail("Failed to read from WebSocket", Error(ready.message.error.message()));
            default: break;  // text, binary, ping, pong: dropped unanswered; an ended stream stays quiet
            }
            break;
        }
    }
}

// About a quarter second of audio may wait in the kernel for a client. Left to itself the kernel
// grows the queue to megabytes (half a minute of audio) before a send stalls, which would keep a
// client that stopped reading, and its stream slot, for that long past the write deadline, and a
// slow reader's lag that large. Linux doubles the size asked for (its own bookkeeping), so an eighth
// of a second is asked; a packet of 100 ms still fits whole.
void limit_send_queue(ClientMessages& client, std::uint64_t sample_rate) {
    constexpr std::uint64_t SMALLEST = 4096;
    constexpr std::uint64_t LARGEST = 256 * 1024;
    const auto an_eighth_of_a_second = std::clamp(sample_rate / 4, SMALLEST, LARGEST);  // mono, 2 bytes a frame
    boost::system::error_code ignored;
    beast::get_lowest_layer(client.socket())
        .socket()
        .set_option(net::socket_base::send_buffer_size(static_cast<int>(an_eighth_of_a_second)), ignored);
}

// The connection after its upgrade: the configuration message, the send queue's size, the packet
// channel and the capture thread, then the streaming loop. Whatever it holds is released when it
// returns, the capture thread's handle first and the channel's receiving end (which stops the
// capture) after the timer.
net::awaitable<Result<>> run_protocol(ClientMessages& client, audio_capture::CaptureRoutine capture,
                                      const audio_capture::ApplicationAccess::CaptureFor& application_capture,
                                      Clock::time_point started, std::chrono::milliseconds send_timeout) {
    auto first = co_await first_message(client, started + CONFIG_TIMEOUT);
    if (!first || first->kind != ClientMessage::Kind::text)
        co_return fail("Failed to read audio capture config from WebSocket");

    const std::string config_text = std::move(first->text);
    const auto config = read_audio_capture_config(config_text);
    if (!config) co_return fail("Failed to parse audio capture config", config.error());
    // One program's sound, or nothing: never the whole mix in its place.
    if (config->application) {
        if (!application_capture)
            co_return fail("Failed to find the application", Error("this system offers no application's sound alone"));
        auto routine = application_capture(*config->application);
        if (!routine) co_return fail("Failed to find the application", routine.error());
        capture = std::move(*routine);
    }
    limit_send_queue(client, config->sample_rate);

    auto [sender, packets] = audio_capture::make_packet_channel(PACKET_CHANNEL_CAPACITY);
    net::steady_timer tick(co_await net::this_coro::executor, Clock::now());  // the first tick is due at once
    const auto handle = audio_capture::start_capture(*config, std::move(sender), std::move(capture));
    if (!handle) co_return fail("Failed to spawn audio capture thread", handle.error());

    co_return co_await stream_packets(client, packets, tick, *handle, send_timeout);
}

}  // namespace

net::awaitable<void> stream_audio(WebSocket socket, audio_capture::CaptureRoutine capture,
                                  audio_capture::ApplicationAccess::CaptureFor application_capture,
                                  std::chrono::milliseconds send_timeout,
                                  std::atomic<std::uint16_t>& active_connections) {
    const auto started = Clock::now();
    auto client = std::make_shared<ClientMessages>(std::move(socket));
    client->start();

    Result<> outcome;
    try {
        outcome = co_await run_protocol(*client, std::move(capture), application_capture, started, send_timeout);
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    }
    client->close();  // this side writes no Close frame

    active_connections.fetch_sub(1);
    ZLOG_INFO(web_server, "WebSocket connection is closed (Nbr of active connections: {})", active_connections.load());
    if (!outcome) ZLOG_ERROR(web_server, "WebSocket connection error: {}", outcome.error().report());
}

}  // namespace zelvo::web_server
