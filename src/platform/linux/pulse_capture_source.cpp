// The Linux capture source: what the user hears, which is the monitor of the default sink, converted
// by the server to mono s16le at the requested rate. Works on PipeWire's pulse server too.
//
// Every stream of the process rides on one shared connection (PulseConnection), whose mainloop thread
// runs the callbacks; every capture of one rate shares one record stream (PulseRecorder), which
// follows the default sink and copies each fragment into every capture's own tap (PulseTap). The
// capture thread reads and waits on its tap alone: it sleeps on an eventfd that the mainloop thread
// writes once the capture loop's wake-up size is pending (and any failure writes at once).

#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <memory>

#include "audio_capture/capture_loop.hpp"
#include "platform/capture_source_factory.hpp"
#include "platform/linux/pulse_connection.hpp"
#include "platform/linux/pulse_recorder.hpp"
#include "platform/linux/pulse_tap.hpp"

namespace zelvo::platform {

namespace {

using audio_capture::DataWait;
using audio_capture::PacketFlags;
using audio_capture::PacketRead;
using Lock = PulseConnection::Lock;

using audio_capture::BYTES_PER_FRAME;

// The rates a page may ask for. Below, the server's work per second of audio grows without bound (a
// 1 Hz stream costs it most of a CPU, and a few of them get it killed by its real-time limit); above,
// it converts nothing (PulseAudio's own limit).
constexpr std::uint32_t MIN_SAMPLE_RATE = 8000;
constexpr std::uint32_t MAX_SAMPLE_RATE = 384000;

class PulseCaptureSource final : public audio_capture::CaptureSource {
public:
    ~PulseCaptureSource() override { release(); }

    Result<> prepare_thread() override { return {}; }

    Result<> create_client() override {
        auto connection = PulseConnection::acquire();
        if (!connection) return std::unexpected(connection.error());
        connection_ = std::move(*connection);
        return {};
    }

    Result<> initialize(std::uint32_t sample_rate) override {
        if (sample_rate < MIN_SAMPLE_RATE || sample_rate > MAX_SAMPLE_RATE)
            return fail(fmt::format("sample rate {} Hz is not supported (the supported rates are {} to {} Hz)",
                                    sample_rate, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE));
        Lock lock(*connection_);
        if (!connection_->good()) return connection_->server_error();
        rate_ = sample_rate;
        auto& recorder = connection_->join(sample_rate, tap_);
        joined_ = true;
        const bool settled = connection_->wait_locked([&] { return recorder.settled() || !connection_->good(); });
        if (!connection_->good()) return connection_->server_error();
        if (!settled) return fail(pulse_timeout_text("open the record stream"));
        if (const int refusal = recorder.refusal(); refusal != 0) return fail(pa_strerror(refusal));
        return {};
    }

    Result<> attach_event() override { return tap_.open_event(); }

    Result<> get_capture_service() override {
        Lock lock(*connection_);
        if (!connection_->good()) return connection_->server_error();
        return {};
    }

    Result<> start() override { return set_started(true); }
    Result<> stop() override { return set_started(false); }

    Result<std::uint32_t> next_packet_frames() override {
        // A lost server fails the capture, with the connection's reason.
        if (tap_.failed()) {
            Lock lock(*connection_);
            return connection_->server_error();
        }
        return static_cast<std::uint32_t>(tap_.pending() / BYTES_PER_FRAME);
    }

    Result<PacketRead> read_packet(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) return PacketRead{};
        PacketRead read;
        read.frames = static_cast<std::uint32_t>(tap_.pop(buffer, read.flags.data_discontinuity) / BYTES_PER_FRAME);
        return read;
    }

    void wake_when_pending(std::size_t bytes) override { tap_.wake_when_pending(bytes); }

    Result<DataWait> wait_for_data(std::chrono::milliseconds timeout) override { return tap_.wait(timeout); }

    void interrupt() override { tap_.interrupt(); }

    void release() override {
        if (joined_) {
            Lock lock(*connection_);
            connection_->leave(rate_, tap_);
            joined_ = false;
        }
        connection_.reset();  // the last capture to go ends the connection
        tap_.close_event();
    }

private:
    Result<> set_started(bool started) {
        Lock lock(*connection_);
        if (!connection_->good()) return connection_->server_error();
        tap_.started = started;
        return {};
    }

    std::shared_ptr<PulseConnection> connection_;
    PulseTap tap_;
    std::uint32_t rate_ = 0;
    bool joined_ = false;
};

}  // namespace

std::unique_ptr<audio_capture::CaptureSource> make_capture_source() { return std::make_unique<PulseCaptureSource>(); }

}  // namespace zelvo::platform
