// The Linux capture source: a PulseAudio record stream on the monitor of the default sink, which the
// server converts to mono s16le at the requested rate. Works on PipeWire's pulse server too.
//
// Every stream of the process rides on one shared connection (PulseConnection), whose mainloop thread
// runs the callbacks. The read callback copies each fragment into the stream's own ring as it arrives,
// so the capture thread reads and waits without the mainloop lock, which every stream's thread would
// otherwise contend for. Data-ready is an eventfd that the callback writes once the capture loop's
// wake-up size is pending (and any failure writes at once), so the capture thread sleeps between packets.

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
#include <string>

#include "audio_capture/capture_loop.hpp"
#include "platform/capture_source_factory.hpp"
#include "platform/linux/pulse_connection.hpp"
#include "platform/linux/pulse_ring.hpp"

namespace zelvo::platform {

namespace {

using audio_capture::DataWait;
using audio_capture::PacketFlags;
using audio_capture::PacketRead;
using Lock = PulseConnection::Lock;

using audio_capture::BYTES_PER_FRAME;

constexpr const char* MONITOR_OF_DEFAULT_SINK = "@DEFAULT_MONITOR@";
constexpr std::size_t MIN_RING_BYTES = 4096;
// The mainloop thread wakes once a fragment per stream: 50 ms fragments cost it less than half of
// what 20 ms do, and a click still arrives as soon (it waits for the end of its packet anyway).
constexpr auto PULSE_FRAGMENT_DURATION = std::chrono::milliseconds(50);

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
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
            // Room for a whole packet plus the fragments that arrive while it leaves, twice over.
            const pa_buffer_attr* agreed = pa_stream_get_buffer_attr(stream_);
            const std::size_t fragment = agreed ? agreed->fragsize : attr.fragsize;
            ring_ = std::make_unique<PulseRing>(
                std::max<std::size_t>(2 * (audio_capture::packet_threshold(sample_rate) + fragment), MIN_RING_BYTES));
            return {};
        }
        if (!settled) return fail(pulse_timeout_text("open the record stream"));
        return connection_->server_error();
    }

    Result<> attach_event() override {
        ready_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ready_fd_ < 0) return std::unexpected(Error::from_errno(errno));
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
        // A lost server fails the stream; report the context's reason rather than the stream's bad state.
        if (failed_.load()) {
            Lock lock(*connection_);
            return connection_->server_error();
        }
        // After a stall (the channel was full) the ring ran over and the rest waits in the stream:
        // the one case where this thread moves fragments itself, under the lock, in order.
        if (backlog_.exchange(false)) {
            Lock lock(*connection_);
            if (stream_good()) pull_fragments_locked();
        }
        return static_cast<std::uint32_t>(ring_->readable() / BYTES_PER_FRAME);
    }

    Result<PacketRead> read_packet(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) return PacketRead{};
        PacketRead read{static_cast<std::uint32_t>(ring_->pop(buffer) / BYTES_PER_FRAME), PacketFlags{}};
        // A hole in the stream (lost data) reads as silence and is reported as a discontinuity.
        read.flags.data_discontinuity = hole_.exchange(false);
        return read;
    }

    void wake_when_pending(std::size_t bytes) override { wake_bytes_.store(std::max<std::size_t>(bytes, 1)); }

    Result<DataWait> wait_for_data(std::chrono::milliseconds timeout) override {
        // Announce the wait before looking at the ring: a fragment that lands in between then writes
        // the eventfd, and one that landed before is seen here (level-triggered).
        waiting_.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (interrupted_.load() || failed_.load() || backlog_.load() || ring_->readable() >= wake_bytes_.load()) {
            if (!waiting_.exchange(false)) drain_ready_fd();  // the callback signalled meanwhile
            return DataWait::ready;
        }
        pollfd fd{ready_fd_, POLLIN, 0};
        int ready;
        do ready = poll(&fd, 1, static_cast<int>(timeout.count()));
        while (ready < 0 && errno == EINTR);
        waiting_.store(false);
        if (ready < 0) return std::unexpected(Error::from_errno(errno));
        drain_ready_fd();
        return ready == 0 ? DataWait::timed_out : DataWait::ready;
    }

    // The eventfd exists once a wait has been announced, so only an announced wait is signalled.
    void interrupt() override {
        interrupted_.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the one in wait_for_data
        if (waiting_.exchange(false)) signal_ready();
    }

    void release() override {
        if (stream_) {
            Lock lock(*connection_);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        connection_.reset();  // the last stream to go ends the connection
        if (ready_fd_ >= 0) {
            close(ready_fd_);
            ready_fd_ = -1;
        }
    }

private:
    // --- callbacks, on the mainloop thread with its lock held ---

    static void on_stream_state(pa_stream* stream, void* self) {
        auto* source = static_cast<PulseCaptureSource*>(self);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            source->failed_.store(true);
            source->signal_ready();
        }
        pa_threaded_mainloop_signal(source->connection_->loop(), 0);
    }

    static void on_readable(pa_stream*, std::size_t, void* self) {
        auto* source = static_cast<PulseCaptureSource*>(self);
        source->pull_fragments_locked();
        std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the one in wait_for_data
        if ((source->backlog_.load() || source->ring_->readable() >= source->wake_bytes_.load()) &&
            source->waiting_.exchange(false))
            source->signal_ready();
    }

    static void on_success(pa_stream*, int success, void* self) {
        auto* source = static_cast<PulseCaptureSource*>(self);
        source->operation_succeeded_ = success != 0;
        pa_threaded_mainloop_signal(source->connection_->loop(), 0);
    }

    void signal_ready() const {
        if (ready_fd_ >= 0) (void)eventfd_write(ready_fd_, 1);
    }

    void drain_ready_fd() const {
        eventfd_t count;
        (void)eventfd_read(ready_fd_, &count);
    }

    // --- with the lock held: on the mainloop thread, or on the capture thread after a stall ---

    // Moves whole fragments from the stream into the ring while they fit. What does not fit stays in
    // the stream (bounded by the server's maxlength, as it was before the ring) for the capture thread.
    void pull_fragments_locked() {
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
            // A server that sends fragments larger than it agreed to would never fit: the excess is lost.
            if (bytes > ring_->capacity()) {
                hole_.store(true);
                pa_stream_drop(stream_);
                continue;
            }
            const bool copied =
                data ? ring_->push({static_cast<const std::uint8_t*>(data), bytes}) : ring_->push_zeros(bytes);
            if (!copied) {
                backlog_.store(true);
                return;
            }
            if (!data) hole_.store(true);
            if (pa_stream_drop(stream_) < 0) return;
        }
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
    std::unique_ptr<PulseRing> ring_;
    int ready_fd_ = -1;
    std::atomic<std::size_t> wake_bytes_ = 1;
    std::atomic<bool> waiting_ = false;      // the capture thread sleeps on the eventfd, or is about to
    std::atomic<bool> backlog_ = false;      // fragments wait in the stream because the ring was full
    std::atomic<bool> hole_ = false;         // a hole was read as silence since the last read
    std::atomic<bool> failed_ = false;       // set by the state callback
    std::atomic<bool> interrupted_ = false;  // the stream has ended: every wait returns at once
    bool operation_succeeded_ = false;
};

}  // namespace

std::unique_ptr<audio_capture::CaptureSource> make_capture_source() { return std::make_unique<PulseCaptureSource>(); }

}  // namespace zelvo::platform
