// The Linux capture source: a PulseAudio record stream on the monitor of the default sink, which the
// server converts to mono s16le at the requested rate. Works on PipeWire's pulse server too.
//
// The threaded mainloop runs PulseAudio's callbacks on its own thread; every call into the stream
// from the capture thread holds the mainloop lock. Data-ready is an eventfd that the read callback
// (and any failure) writes, so the capture thread sleeps in poll() between fragments.

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/constants.hpp"
#include "platform/capture_source_factory.hpp"

namespace zelvo::platform {

namespace {

using audio_capture::PacketFlags;
using audio_capture::PacketRead;

constexpr const char* MONITOR_OF_DEFAULT_SINK = "@DEFAULT_MONITOR@";

pa_usec_t to_usec(std::chrono::microseconds d) { return static_cast<pa_usec_t>(d.count()); }

// Holds the threaded mainloop's lock for one scope.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

class PulseCaptureSource final : public audio_capture::CaptureSource {
public:
    ~PulseCaptureSource() override { release(); }

    Result<> prepare_thread() override { return {}; }

    Result<> create_client() override {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return fail("cannot create the PulseAudio main loop");
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, std::string(PRODUCT_NAME).c_str());
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), nullptr, props);
        pa_proplist_free(props);
        if (!context_) return fail("cannot create the PulseAudio context");
        pa_context_set_state_callback(context_, &PulseCaptureSource::on_context_state, this);

        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return server_error();
        if (pa_threaded_mainloop_start(loop_) < 0) return fail("cannot start the PulseAudio main loop");
        loop_running_ = true;

        MainloopLock lock(loop_);
        const bool settled = wait_locked([&] { return context_settled(); });
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
        if (!settled) return fail(timeout_text("connect to the sound server"));
        return server_error();
    }

    Result<> initialize(std::uint32_t sample_rate) override {
        const pa_sample_spec sample_spec{PA_SAMPLE_S16LE, sample_rate, 1};
        if (!pa_sample_spec_valid(&sample_spec)) return fail(fmt::format("sample rate {} Hz is not supported", sample_rate));
        pa_channel_map mono;
        pa_channel_map_init_mono(&mono);

        MainloopLock lock(loop_);
        pa_proplist* props = pa_proplist_new();
        // PipeWire would otherwise add the channels of a stereo mix instead of averaging them (+3 dB).
        pa_proplist_sets(props, "channelmix.normalize", "true");
        stream_ = pa_stream_new_with_proplist(context_, "Loopback capture", &sample_spec, &mono, props);
        pa_proplist_free(props);
        if (!stream_) return server_error();
        pa_stream_set_state_callback(stream_, &PulseCaptureSource::on_stream_state, this);

        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(to_usec(PULSE_FRAGMENT_DURATION), &sample_spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream_, MONITOR_OF_DEFAULT_SINK, &attr, flags) < 0) return server_error();

        const bool settled = wait_locked([&] { return stream_settled(); });
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
        if (!settled) return fail(timeout_text("open the record stream"));
        return server_error();
    }

    Result<> attach_event() override {
        ready_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ready_fd_ < 0) return fail(std::strerror(errno));
        MainloopLock lock(loop_);
        pa_stream_set_read_callback(stream_, &PulseCaptureSource::on_readable, this);
        return {};
    }

    Result<> get_capture_service() override {
        MainloopLock lock(loop_);
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return server_error();
        return {};
    }

    Result<> start() override { return cork(false, "start the record stream"); }
    Result<> stop() override { return cork(true, "stop the record stream"); }

    Result<std::uint32_t> next_packet_frames() override {
        MainloopLock lock(loop_);
        // A lost server fails the stream; report the context's reason rather than the stream's bad state.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
            return server_error();
        if (!peeked_) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0) return server_error();
            if (bytes == 0) return 0u;  // nothing pending, and nothing to drop
            peeked_ = Peeked{static_cast<const std::uint8_t*>(data), bytes};
        }
        return static_cast<std::uint32_t>(peeked_->bytes / 2);
    }

    Result<PacketRead> read_packet(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) return PacketRead{};
        MainloopLock lock(loop_);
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
        if (pa_stream_drop(stream_) < 0) return server_error();
        return read;
    }

    Result<> wait_for_data(std::chrono::milliseconds timeout) override {
        {
            MainloopLock lock(loop_);
            // Level-triggered: while the stream holds data (or has failed), the next read is due now.
            if (pa_stream_readable_size(stream_) != 0 || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
                !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
                return {};
        }
        pollfd fd{ready_fd_, POLLIN, 0};
        int ready;
        do ready = poll(&fd, 1, static_cast<int>(timeout.count()));
        while (ready < 0 && errno == EINTR);
        if (ready < 0) return fail(std::strerror(errno));
        if (ready == 0) return fail(fmt::format("no audio data within {} ms", timeout.count()));
        eventfd_t count;
        (void)eventfd_read(ready_fd_, &count);
        return {};
    }

    void release() override {
        if (stream_) {
            MainloopLock lock(loop_);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
            peeked_.reset();
        }
        if (context_) {
            {
                MainloopLock lock(loop_);
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
            context_ = nullptr;
        }
        if (loop_) {
            if (loop_running_) pa_threaded_mainloop_stop(loop_);
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
            loop_running_ = false;
        }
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

    static void on_context_state(pa_context* context, void* self) {
        auto* source = static_cast<PulseCaptureSource*>(self);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) source->signal_ready();
        pa_threaded_mainloop_signal(source->loop_, 0);
    }

    static void on_stream_state(pa_stream* stream, void* self) {
        auto* source = static_cast<PulseCaptureSource*>(self);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) source->signal_ready();
        pa_threaded_mainloop_signal(source->loop_, 0);
    }

    static void on_readable(pa_stream*, std::size_t, void* self) { static_cast<PulseCaptureSource*>(self)->signal_ready(); }

    static void on_success(pa_stream*, int success, void* self) {
        auto* source = static_cast<PulseCaptureSource*>(self);
        source->operation_succeeded_ = success != 0;
        pa_threaded_mainloop_signal(source->loop_, 0);
    }

    void signal_ready() const {
        if (ready_fd_ >= 0) (void)eventfd_write(ready_fd_, 1);
    }

    // --- helpers, on the capture thread ---

    bool context_settled() const {
        const auto state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }

    bool stream_settled() const {
        const auto state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    }

    // pa_threaded_mainloop_wait has no time-out: a timer event on the loop wakes the wait at the deadline.
    // Called with the lock held; true once `done` holds, false at the deadline.
    bool wait_locked(const std::function<bool()>& done) {
        struct Deadline {
            pa_threaded_mainloop* loop;
            bool passed = false;
        } deadline{loop_};
        auto on_deadline = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* d = static_cast<Deadline*>(data);
            d->passed = true;
            pa_threaded_mainloop_signal(d->loop, 0);
        };
        pa_time_event* timer = pa_context_rttime_new(
            context_, pa_rtclock_now() + to_usec(std::chrono::duration_cast<std::chrono::microseconds>(PULSE_SETUP_TIMEOUT)),
            on_deadline, &deadline);
        while (!done() && !deadline.passed) pa_threaded_mainloop_wait(loop_);
        if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return done();
    }

    Result<> cork(bool corked, const char* what) {
        MainloopLock lock(loop_);
        operation_succeeded_ = false;
        pa_operation* operation = pa_stream_cork(stream_, corked ? 1 : 0, &PulseCaptureSource::on_success, this);
        if (!operation) return server_error();
        const bool settled = wait_locked([&] {
            return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
        });
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
        if (done && operation_succeeded_) return {};
        if (!settled) return fail(timeout_text(what));
        return server_error();
    }

    std::unexpected<Error> server_error() const {
        const int code = context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL;
        return fail(pa_strerror(code == 0 ? PA_ERR_UNKNOWN : code));
    }

    static std::string timeout_text(const char* what) {
        return fmt::format("the sound server did not {} within {} s", what,
                           std::chrono::duration_cast<std::chrono::seconds>(PULSE_SETUP_TIMEOUT).count());
    }

    pa_threaded_mainloop* loop_ = nullptr;
    bool loop_running_ = false;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    int ready_fd_ = -1;
    std::optional<Peeked> peeked_;
    bool operation_succeeded_ = false;
};

}  // namespace

std::unique_ptr<audio_capture::CaptureSource> make_capture_source() { return std::make_unique<PulseCaptureSource>(); }

}  // namespace zelvo::platform
