// The capture source for one program. Its own connection to the sound server (the sink inputs'
// comings and goings are told to one subscriber per connection) records each of the program's sink
// inputs alone, in stereo, and downmixes in the program: pipewire-pulse's own downmix of a monitor
// stream adds 3 dB and clips. PA_STREAM_DONT_MOVE on every stream: without it pipewire-pulse turns a
// stream whose input has ended into a capture of the whole output; with it the stream fails, and a
// failed stream is only ever replaced by another one on one of the program's own inputs.
//
// The mainloop thread mixes what the streams hold every MIX_STEP, as many frames as the clock says
// are due, so the page gets silence at the clock's pace while the program plays nothing, and a new
// stream (after a pause, a move to another output) joins the same mix.

#include "platform/linux/pulse_application_source.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "base/constants.hpp"
#include "base/logging.hpp"
#include "platform/linux/pulse_connection.hpp"
#include "platform/linux/pulse_tap.hpp"

namespace zelvo::platform {

namespace {

using audio_capture::BYTES_PER_FRAME;
using audio_capture::DataWait;
using audio_capture::PacketRead;
using namespace std::chrono_literals;

constexpr std::uint32_t MIN_SAMPLE_RATE = 8000;
constexpr std::uint32_t MAX_SAMPLE_RATE = 384000;
constexpr auto MIX_STEP = 50ms;
constexpr auto FRAGMENT = 50ms;  // what the server sends at a time: fewer wake-ups cost it less
// Held back before a stream joins the mix: a fragment, and the server's block it may wait for. The
// server hands a stream its 50 ms fragments at the end of its own rendering blocks (42.7 ms on a
// null sink at 48000 Hz), so two deliveries can be 85 ms apart; with 80 ms held back the mix ran
// dry about once a run of the move test: a gap in the sound.
constexpr auto PRIME = 120ms;
constexpr auto MAX_BACKLOG = 500ms;     // a stream ahead of the clock by more loses its oldest frames
constexpr auto PROGRAM_CHECK = 250ms;   // how often the program's end is looked for
constexpr int MAX_STREAM_FAILURES = 5;  // for one input, before it is left alone

pa_usec_t usec(std::chrono::microseconds d) { return static_cast<pa_usec_t>(d.count()); }

// The program's sound from one of its sink inputs, downmixed to mono.
struct Member {
    pa_stream* stream = nullptr;
    std::vector<float> frames;
    std::size_t head = 0;
    bool primed = false;
    bool dead = false;  // failed or ended: removed at the next mix step
    std::size_t available() const { return frames.size() - head; }
};

class PulseApplicationSource final : public audio_capture::CaptureSource {
public:
    explicit PulseApplicationSource(ProgramRoot program) : program_(program), self_(getpid()), user_(getuid()) {}
    ~PulseApplicationSource() override { release(); }

    Result<> prepare_thread() override { return {}; }

    Result<> create_client() override {
        loop_ = std::make_unique<PulseLoop>("pulse-app");
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, std::string(PRODUCT_NAME).c_str());
        pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "true");
        context_ = pa_context_new_with_proplist(loop_->api(), nullptr, props);
        pa_proplist_free(props);
        if (!context_) return fail("cannot create the PulseAudio context");
        pa_context_set_state_callback(context_, &PulseApplicationSource::on_context_state, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return server_error();
        if (auto started = loop_->start(); !started)
            return fail("cannot start the PulseAudio main loop", std::move(started.error()));
        Lock lock(*loop_);
        wait_locked([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY || !good(); });
        if (pa_context_get_state(context_) != PA_CONTEXT_READY)
            return good() ? fail(pulse_timeout_text("connect to the sound server")) : server_error();
        return {};
    }

    Result<> initialize(std::uint32_t sample_rate) override {
        if (sample_rate < MIN_SAMPLE_RATE || sample_rate > MAX_SAMPLE_RATE)
            return fail(fmt::format("sample rate {} Hz is not supported (the supported rates are {} to {} Hz)",
                                    sample_rate, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE));
        rate_ = sample_rate;
        Lock lock(*loop_);
        if (!good()) return server_error();
        if (!program_running(program_, read_process)) return fail("the application has ended");
        pa_context_set_subscribe_callback(context_, &PulseApplicationSource::on_event, this);
        if (auto* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
            pa_operation_unref(op);
        else return server_error();
        pa_operation* listed = pa_context_get_sink_input_info_list(context_, &on_input_info, this);
        if (!listed) return server_error();
        const bool done =
            wait_locked([&] { return pa_operation_get_state(listed) != PA_OPERATION_RUNNING || !good(); });
        pa_operation_unref(listed);
        if (!good()) return server_error();
        if (!done) return fail(pulse_timeout_text("list the playing streams"));
        return {};
    }

    Result<> attach_event() override { return tap_.open_event(); }
    Result<> get_capture_service() override { return {}; }

    Result<> start() override {
        Lock lock(*loop_);
        if (!good()) return server_error();
        started_ = true;
        mix_timer_ = pa_context_rttime_new(context_, pa_rtclock_now() + usec(MIX_STEP), &on_mix_step, this);
        return {};
    }

    Result<> stop() override {
        Lock lock(*loop_);
        started_ = false;
        return {};
    }

    Result<std::uint32_t> next_packet_frames() override {
        if (ended_.load()) return fail("the application has ended");
        if (tap_.failed()) {
            Lock lock(*loop_);
            return server_error();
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
        if (context_) {
            {
                Lock lock(*loop_);
                for (auto& [index, member] : members_) close_stream(member);
                members_.clear();
                if (mix_timer_) loop_->api()->time_free(mix_timer_);
                mix_timer_ = nullptr;
                pa_context_set_subscribe_callback(context_, nullptr, nullptr);
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
            context_ = nullptr;
        }
        loop_.reset();
        tap_.close_event();
    }

private:
    using Lock = PulseLoop::Lock;

    bool good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }
    std::unexpected<Error> server_error() const { return pulse_server_error(context_); }
    bool wait_locked(const std::function<bool()>& done) { return pulse_wait_locked(*loop_, context_, done); }

    // --- the mainloop thread ---

    static void on_context_state(pa_context*, void* data) {
        auto* self = static_cast<PulseApplicationSource*>(data);
        if (!self->good()) self->tap_.fail();
        self->loop_->signal();
    }

    static void on_event(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
        auto* self = static_cast<PulseApplicationSource*>(data);
        if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->failures_.erase(index);
            if (const auto found = self->members_.find(index); found != self->members_.end()) found->second.dead = true;
            return;
        }
        // A new input, or one that changed (moved to another output: PulseAudio ends its stream).
        if (auto* op = pa_context_get_sink_input_info(context, index, &on_input_info, self)) pa_operation_unref(op);
    }

    static void on_input_info(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto* self = static_cast<PulseApplicationSource*>(data);
        if (eol || !info) {
            self->loop_->signal();
            return;
        }
        if (!self->belongs(*info)) return;
        const auto found = self->members_.find(info->index);
        if (found != self->members_.end() && !found->second.dead) return;
        if (self->failures_[info->index] >= MAX_STREAM_FAILURES) return;
        self->open(info->index);
    }

    bool belongs(const pa_sink_input_info& info) const {
        const char* pid_text = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!pid_text) return false;
        char* end = nullptr;
        const long pid = std::strtol(pid_text, &end, 10);
        if (end == pid_text || *end != '\0' || pid <= 0) return false;
        const auto root = program_of(static_cast<pid_t>(pid), self_, user_, read_process);
        return root && *root == program_;
    }

    void open(std::uint32_t index) {
        if (auto found = members_.find(index); found != members_.end()) {
            close_stream(found->second);
            members_.erase(found);
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, 2};
        pa_stream* stream = pa_stream_new(context_, "Application capture", &spec, nullptr);
        if (!stream) return;
        if (pa_stream_set_monitor_stream(stream, index) < 0) {
            pa_stream_unref(stream);
            return;
        }
        auto& member = members_[index];
        member.stream = stream;
        pa_stream_set_state_callback(stream, &on_stream_state, this);
        pa_stream_set_read_callback(stream, &on_read, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(usec(FRAGMENT), &spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream, nullptr, &attr, flags) < 0) {
            ++failures_[index];
            member.dead = true;
        }
    }

    void close_stream(Member& member) {
        if (!member.stream) return;
        pa_stream_set_state_callback(member.stream, nullptr, nullptr);
        pa_stream_set_read_callback(member.stream, nullptr, nullptr);
        pa_stream_disconnect(member.stream);
        pa_stream_unref(member.stream);
        member.stream = nullptr;
    }

    Member* member_of(pa_stream* stream) {
        for (auto& [index, member] : members_)
            if (member.stream == stream) return &member;
        return nullptr;
    }

    std::uint32_t index_of(pa_stream* stream) const {
        for (const auto& [index, member] : members_)
            if (member.stream == stream) return index;
        return PA_INVALID_INDEX;
    }

    static void on_stream_state(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseApplicationSource*>(data);
        const auto state = pa_stream_get_state(stream);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
        const auto index = self->index_of(stream);
        if (auto* member = self->member_of(stream)) member->dead = true;
        if (index == PA_INVALID_INDEX) return;
        if (state == PA_STREAM_FAILED)
            ZLOG_WARN(audio_capture, "The application's stream on sink input {} failed: {}", index,
                      pa_strerror(pa_context_errno(self->context_)));
        ++self->failures_[index];
        // Its input may have only moved (PulseAudio ends a monitor stream then): look again.
        if (auto* op = pa_context_get_sink_input_info(self->context_, index, &on_input_info, self))
            pa_operation_unref(op);
    }

    static void on_read(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<PulseApplicationSource*>(data);
        auto* member = self->member_of(stream);
        const void* bytes = nullptr;
        std::size_t length = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &bytes, &length) == 0 && length > 0) {
            if (member) {
                const std::size_t frames = length / (2 * sizeof(float));
                const std::size_t at = member->frames.size();
                member->frames.resize(at + frames, 0.0f);
                if (bytes) {
                    // Unaligned: the server's fragments carry no alignment promise.
                    for (std::size_t i = 0; i < frames; ++i) {
                        float pair[2];
                        std::memcpy(pair, static_cast<const std::uint8_t*>(bytes) + i * sizeof pair, sizeof pair);
                        member->frames[at + i] = 0.5f * (pair[0] + pair[1]);
                    }
                }
            }
            pa_stream_drop(stream);
        }
    }

    static void on_mix_step(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* data) {
        auto* self = static_cast<PulseApplicationSource*>(data);
        const auto now = pa_rtclock_now();
        self->mix(now);
        pa_context_rttime_restart(self->context_, event, now + usec(MIX_STEP));
    }

    void mix(pa_usec_t now) {
        for (auto at = members_.begin(); at != members_.end();) {
            if (!at->second.dead) {
                ++at;
                continue;
            }
            close_stream(at->second);
            at = members_.erase(at);
        }
        if (now - last_program_check_ >= usec(PROGRAM_CHECK)) {
            last_program_check_ = now;
            if (!program_running(program_, read_process)) {
                ended_ = true;
                tap_.fail();  // wakes the capture thread, which then sees the end
                return;
            }
        }
        if (!started_) return;
        if (clock_start_ == 0) clock_start_ = now;
        const auto due_total = (now - clock_start_) * rate_ / 1000000;
        const auto due = static_cast<std::size_t>(due_total - emitted_);
        if (due == 0) return;
        emitted_ = due_total;

        mixed_.assign(due, 0.0f);
        const std::size_t prime = rate_ * PRIME.count() / 1000;
        const std::size_t backlog = rate_ * MAX_BACKLOG.count() / 1000;
        for (auto& [index, member] : members_) {
            if (member.available() > backlog + due) {
                member.head = member.frames.size() - backlog - due;
                discontinuity_ = true;
            }
            if (!member.primed && member.available() < prime) continue;
            member.primed = true;
            const std::size_t take = std::min(due, member.available());
            for (std::size_t i = 0; i < take; ++i) mixed_[i] += member.frames[member.head + i];
            member.head += take;
            if (take < due) member.primed = false;  // ran dry: hold back again before it rejoins
            if (member.head == member.frames.size()) {
                member.frames.clear();
                member.head = 0;
            } else if (member.head > member.frames.size() / 2) {
                member.frames.erase(member.frames.begin(),
                                    member.frames.begin() + static_cast<std::ptrdiff_t>(member.head));
                member.head = 0;
            }
        }
        out_.resize(due * BYTES_PER_FRAME);
        for (std::size_t i = 0; i < due; ++i) {
            const float scaled = std::clamp(mixed_[i] * 32768.0f, -32768.0f, 32767.0f);
            const auto sample = static_cast<std::int16_t>(std::lrint(scaled));
            out_[2 * i] = static_cast<std::uint8_t>(sample & 0xff);
            out_[2 * i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xff);
        }
        tap_.push(out_, discontinuity_);
        discontinuity_ = false;
    }

    const ProgramRoot program_;
    const pid_t self_;
    const uid_t user_;
    std::uint32_t rate_ = 0;

    std::unique_ptr<PulseLoop> loop_;
    pa_context* context_ = nullptr;
    PulseTap tap_;
    std::atomic<bool> ended_ = false;

    // With the mainloop lock held:
    std::map<std::uint32_t, Member> members_;  // by sink input
    std::map<std::uint32_t, int> failures_;    // by sink input
    bool started_ = false;
    pa_time_event* mix_timer_ = nullptr;
    pa_usec_t clock_start_ = 0;
    std::uint64_t emitted_ = 0;  // frames since clock_start_
    pa_usec_t last_program_check_ = 0;
    bool discontinuity_ = false;
    std::vector<float> mixed_;
    std::vector<std::uint8_t> out_;
};

}  // namespace

std::unique_ptr<audio_capture::CaptureSource> make_application_capture_source(ProgramRoot program) {
    return std::make_unique<PulseApplicationSource>(program);
}

}  // namespace zelvo::platform
