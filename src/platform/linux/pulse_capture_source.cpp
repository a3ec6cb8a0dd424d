// The Linux capture source: a PulseAudio record stream on the monitor of the default sink, which the
// server converts to mono s16le at the requested rate. Works on PipeWire's pulse server too.
//
// Every stream of the process rides on one shared connection (PulseConnection), whose mainloop thread
// runs the callbacks; every call into the stream from the capture thread holds the mainloop lock.
// Data-ready is an eventfd that the read callback writes once the capture loop's wake-up size is
// pending (and any failure writes at once), so the capture thread sleeps through most fragments.

#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/constants.hpp"
#include "platform/capture_source_factory.hpp"
#include "platform/linux/pulse_connection.hpp"

namespace zelvo::platform {

namespace {

using audio_capture::DataWait;
using audio_capture::PacketFlags;
using audio_capture::PacketRead;
using Lock = PulseConnection::Lock;

constexpr const char* MONITOR_OF_DEFAULT_SINK = "@DEFAULT_MONITOR@";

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
        const pa_sample_spec sample_spec{PA_SAMPLE_S16LE, sample_rate, 1};
        if (!pa_sample_spec_valid(&sample_spec))
            return fail(fmt::format("sample rate {} Hz is not supported", sample_rate));
        pa_channel_map mono;
        pa_channel_map_init_mono(&mono);

        Lock lock(*connection_);
        if (!connection_->good()) return connection_->server_error();
        pa_proplist* props = pa_proplist_new();
        // PipeWire would otherwise add the channels of a stereo mix instead of averaging them (+3 dB).
        pa_proplist_sets(props, "channelmix.normalize", "true");
        stream_ = pa_stream_new_with_proplist(connection_->context(), "Loopback capture", &sample_spec, &mono, props);
        pa_proplist_free(props);
        if (!stream_) return connection_->server_error();
        pa_stream_set_state_callback(stream_, &PulseCaptureSource::on_stream_state, this);

        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(
            static_cast<pa_usec_t>(std::chrono::microseconds(PULSE_FRAGMENT_DURATION).count()), &sample_spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream_, MONITOR_OF_DEFAULT_SINK, &attr, flags) < 0)
            return connection_->server_error();

        const bool settled = connection_->wait_locked([&] { return stream_settled(); });
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
        if (!settled) return fail(pulse_timeout_text("open the record stream"));
        return connection_->server_error();
    }

    Result<> attach_event() override {
        ready_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ready_fd_ < 0) return fail(std::strerror(errno));
        Lock lock(*connection_);
        pa_stream_set_read_callback(stream_, &PulseCaptureSource::on_readable, this);
        return {};
    }

    Result<> get_capture_service() override {
        Lock lock(*connection_);
        if (!stream_good()) return connection_->server_error();
        return {};
    }

    Result<> start() override { return cork(false, "start the record stream"); }
    Result<> stop() override { return cork(true, "stop the record stream"); }

    Result<std::uint32_t> next_packet_frames() override {
        // A fragment fetched by the last read is at hand without the lock, which every stream's thread shares.
        if (peeked_ && !failed_.load()) return static_cast<std::uint32_t>(peeked_->bytes / 2);
        Lock lock(*connection_);
        // A lost server fails the stream; report the context's reason rather than the stream's bad state.
        if (!stream_good()) return connection_->server_error();
        if (!peeked_) {
            if (auto peeked = peek_locked(); !peeked) return std::unexpected(peeked.error());
            if (!peeked_) return 0u;  // nothing pending, and nothing to drop
        }
        return static_cast<std::uint32_t>(peeked_->bytes / 2);
    }

    Result<PacketRead> read_packet(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) return PacketRead{};
        Lock lock(*connection_);
        // A stream that failed since the size query reads nothing; the next query reports the failure.
        if (!stream_good()) peeked_.reset();
        if (!peeked_) return PacketRead{};
        const Peeked fragment = *peeked_;
        peeked_.reset();
        if (fragment.bytes > buffer.size() + 1) {
            pa_stream_drop(stream_);
            return fail(fmt::format("the fragment of {} bytes does not fit the read buffer of {} bytes", fragment.bytes,
                                    buffer.size()));
        }
        PacketRead read{static_cast<std::uint32_t>(fragment.bytes / 2), PacketFlags{}};
        // A hole in the stream (lost data) reads as silence and is reported as a discontinuity.
        if (fragment.data) std::memcpy(buffer.data(), fragment.data, std::min(fragment.bytes, buffer.size()));
        else read.flags.data_discontinuity = true;
        if (pa_stream_drop(stream_) < 0) return connection_->server_error();
        // Fetch the next fragment under the same lock: the next size query then needs none.
        if (auto peeked = peek_locked(); !peeked) return std::unexpected(peeked.error());
        return read;
    }

    void wake_when_pending(std::size_t bytes) override { wake_bytes_.store(std::max<std::size_t>(bytes, 1)); }

    Result<DataWait> wait_for_data(std::chrono::milliseconds timeout) override {
        if (failed_.load() || (peeked_ && peeked_->bytes >= wake_bytes_.load())) return DataWait::ready;
        {
            Lock lock(*connection_);
            // Level-triggered: while enough is pending (or the stream has failed), the next read is due now.
            if (!stream_good() || pa_stream_readable_size(stream_) >= wake_bytes_.load()) return DataWait::ready;
        }
        pollfd fd{ready_fd_, POLLIN, 0};
        int ready;
        do ready = poll(&fd, 1, static_cast<int>(timeout.count()));
        while (ready < 0 && errno == EINTR);
        if (ready < 0) return fail(std::strerror(errno));
        if (ready == 0) return DataWait::timed_out;
        eventfd_t count;
        (void)eventfd_read(ready_fd_, &count);
        return DataWait::ready;
    }

    void release() override {
        if (stream_) {
            Lock lock(*connection_);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
            peeked_.reset();
        }
        connection_.reset();  // the last stream to go ends the connection
        if (ready_fd_ >= 0) {
            close(ready_fd_);
            ready_fd_ = -1;
        }
    }

private:
    struct Peeked {
        const std::uint8_t* data;  // null for a hole
        std::size_t bytes;
    };

    // --- callbacks, on the mainloop thread with its lock held ---

    static void on_stream_state(pa_stream* stream, void* self) {
        auto* source = static_cast<PulseCaptureSource*>(self);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            source->failed_.store(true);
            source->signal_ready();
        }
        pa_threaded_mainloop_signal(source->connection_->loop(), 0);
    }

    static void on_readable(pa_stream* stream, std::size_t, void* self) {
        auto* source = static_cast<PulseCaptureSource*>(self);
        if (pa_stream_readable_size(stream) >= source->wake_bytes_.load()) source->signal_ready();
    }

    static void on_success(pa_stream*, int success, void* self) {
        auto* source = static_cast<PulseCaptureSource*>(self);
        source->operation_succeeded_ = success != 0;
        pa_threaded_mainloop_signal(source->connection_->loop(), 0);
    }

    void signal_ready() const {
        if (ready_fd_ >= 0) (void)eventfd_write(ready_fd_, 1);
    }

    // --- helpers, on the capture thread with the lock held ---

    Result<> peek_locked() {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0) return connection_->server_error();
        if (bytes > 0) peeked_ = Peeked{static_cast<const std::uint8_t*>(data), bytes};
        return {};
    }

    bool stream_good() const { return connection_->good() && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }

    bool stream_settled() const {
        const auto state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || !connection_->good();
    }

    Result<> cork(bool corked, const char* what) {
        Lock lock(*connection_);
        operation_succeeded_ = false;
        pa_operation* operation = pa_stream_cork(stream_, corked ? 1 : 0, &PulseCaptureSource::on_success, this);
        if (!operation) return connection_->server_error();
        const bool settled = connection_->wait_locked(
            [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !stream_good(); });
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
        if (done && operation_succeeded_) return {};
        if (!settled) return fail(pulse_timeout_text(what));
        return connection_->server_error();
    }

    std::shared_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    int ready_fd_ = -1;
    std::optional<Peeked> peeked_;
    std::atomic<std::size_t> wake_bytes_ = 1;
    std::atomic<bool> failed_ = false;  // set by the state callback
    bool operation_succeeded_ = false;
};

}  // namespace

std::unique_ptr<audio_capture::CaptureSource> make_capture_source() { return std::make_unique<PulseCaptureSource>(); }

}  // namespace zelvo::platform
