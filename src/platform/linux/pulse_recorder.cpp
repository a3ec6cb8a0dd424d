#include "platform/linux/pulse_recorder.hpp"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "audio_capture/capture_source.hpp"
#include "base/log_text.hpp"
#include "base/logging.hpp"
#include "platform/linux/pulse_tap.hpp"

namespace zelvo::platform {

namespace {

constexpr pa_usec_t usec(std::chrono::microseconds d) { return static_cast<pa_usec_t>(d.count()); }

}  // namespace

PulseRecorder::PulseRecorder(PulseConnection& connection, std::uint32_t rate) : connection_(connection), rate_(rate) {}

PulseRecorder::~PulseRecorder() {
    close_stream();
    stop_silence();
}

void PulseRecorder::add(PulseTap& tap) { taps_.push_back(&tap); }

void PulseRecorder::remove(PulseTap& tap) { std::erase(taps_, &tap); }

void PulseRecorder::follow(const std::optional<PulseOutput>& output) {
    const bool first = !std::exchange(followed_before_, true);
    if (!output) {
        const bool had_stream = stream_ != nullptr;
        close_stream();
        start_silence(had_stream);
        settled_ = true;
        return;
    }
    if (stream_ && target_ && target_->sink_index == output->sink_index) return;  // already on it
    if (output->sink_index == given_up_on_) {
        settled_ = true;
        return;
    }
    const bool moves = !first && (!target_ || target_->sink_index != output->sink_index);
    if (!first) {
        // Until the new stream delivers, its taps hear silence.
        const bool had_stream = stream_ != nullptr;
        close_stream();
        start_silence(had_stream);
    }
    if (moves) ZLOG_INFO(audio_capture, "Capture follows the output {}", log_text(output->sink_name));
    open(*output);
}

void PulseRecorder::sink_removed(std::uint32_t sink_index) {
    if (!stream_ || !target_ || target_->sink_index != sink_index) return;
    close_stream();
    start_silence(true);
}

void PulseRecorder::fail_taps() {
    stop_silence();
    for (auto* tap : taps_) tap->fail();
}

void PulseRecorder::open(const PulseOutput& output) {
    target_ = output;
    const pa_sample_spec sample_spec{PA_SAMPLE_S16LE, rate_, 1};
    pa_channel_map mono;
    pa_channel_map_init_mono(&mono);
    pa_proplist* props = pa_proplist_new();
    // PipeWire would otherwise add the channels of a stereo mix instead of averaging them (+3 dB).
    pa_proplist_sets(props, "channelmix.normalize", "true");
    stream_ = pa_stream_new_with_proplist(connection_.context(), "Loopback capture", &sample_spec, &mono, props);
    pa_proplist_free(props);
    if (!stream_) {
        given_up_on_ = output.sink_index;
        if (!settled_) refusal_ = pa_context_errno(connection_.context());
        settled_ = true;
        start_silence(false);
        return;
    }
    pa_stream_set_state_callback(stream_, &PulseRecorder::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseRecorder::on_read, this);
    pa_stream_set_moved_callback(stream_, &PulseRecorder::on_moved, this);

    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(usec(std::chrono::microseconds(PULSE_FRAGMENT_DURATION)), &sample_spec));
    // By name, never "@DEFAULT_MONITOR@" (PipeWire hands that the default input, a microphone), and
    // never moved: a server moves the streams of a vanished source onto the default input.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, output.monitor_name.c_str(), &attr, flags) < 0) lost_stream();
}

void PulseRecorder::close_stream() {
    if (source_query_) {
        pa_operation_cancel(source_query_);
        pa_operation_unref(source_query_);
        source_query_ = nullptr;
    }
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    verified_ = false;
}

// The stream failed while the connection is fine: its source went, or the server would not record it.
void PulseRecorder::lost_stream() {
    const int code = pa_context_errno(connection_.context());
    if (!settled_ && code != PA_ERR_NOENTITY) refusal_ = code;
    settled_ = true;
    if (target_) given_up_on_ = target_->sink_index;
    close_stream();
    start_silence(true);
    connection_.resolve_output();
}

void PulseRecorder::on_state(pa_stream* stream, void* self) {
    auto* recorder = static_cast<PulseRecorder*>(self);
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) recorder->check_source();
    else if (!PA_STREAM_IS_GOOD(state) && recorder->connection_.good()) recorder->lost_stream();
    recorder->connection_.loop().signal();
}

void PulseRecorder::on_moved(pa_stream*, void* self) {
    // Not asked for (the stream may not be moved), but should a server do it: nothing is handed on
    // until the new source has been found to be a monitor too.
    auto* recorder = static_cast<PulseRecorder*>(self);
    recorder->verified_ = false;
    recorder->check_source();
}

// Asks the server what the stream records: a source that is not a monitor (a microphone) is never heard.
void PulseRecorder::check_source() {
    if (source_query_) {
        pa_operation_cancel(source_query_);
        pa_operation_unref(source_query_);
    }
    accepted_ = false;
    const std::uint32_t index = pa_stream_get_device_index(stream_);
    const char* name = pa_stream_get_device_name(stream_);
    if (index != PA_INVALID_INDEX)
        source_query_ = pa_context_get_source_info_by_index(connection_.context(), index, &on_source_info, this);
    else if (name)
        source_query_ = pa_context_get_source_info_by_name(connection_.context(), name, &on_source_info, this);
    else source_query_ = nullptr;
    if (!source_query_) lost_stream();
}

void PulseRecorder::on_source_info(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* recorder = static_cast<PulseRecorder*>(self);
    if (eol == 0) {
        recorder->accepted_ = info && info->monitor_of_sink != PA_INVALID_INDEX;
        return;
    }
    pa_operation_unref(std::exchange(recorder->source_query_, nullptr));
    recorder->settled_ = true;
    if (recorder->accepted_) {
        recorder->verified_ = true;
    } else {
        if (recorder->target_) recorder->given_up_on_ = recorder->target_->sink_index;
        recorder->close_stream();
        recorder->start_silence(true);
    }
    recorder->connection_.loop().signal();
}

void PulseRecorder::on_read(pa_stream* stream, std::size_t readable, void* self) {
    auto* recorder = static_cast<PulseRecorder*>(self);
    // Counted down rather than asked again with one more peek: every call into libpulse checks the
    // process id with a system call, three times a fragment otherwise.
    while (readable > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        if (recorder->verified_) {
            recorder->stop_silence();
            // A hole in the stream (lost data) is handed on as silence and reported as a discontinuity.
            if (!data) recorder->discontinuity_ = true;
            recorder->deliver(static_cast<const std::uint8_t*>(data), bytes);
        }
        if (pa_stream_drop(stream) < 0) return;
        readable -= std::min(readable, bytes);
    }
}

void PulseRecorder::deliver(const std::uint8_t* data, std::size_t bytes) {
    const bool gap = std::exchange(discontinuity_, false);
    for (auto* tap : taps_) {
        if (!tap->started) continue;
        if (data) tap->push({data, bytes}, gap);
        else tap->push_zeros(bytes, gap);
    }
}

void PulseRecorder::start_silence(bool gap) {
    discontinuity_ = discontinuity_ || gap;
    if (silence_timer_) return;
    silence_since_ = pa_rtclock_now();
    silence_frames_ = 0;
    silence_timer_ = pa_context_rttime_new(connection_.context(), silence_since_ + usec(PULSE_SILENCE_STEP),
                                           &PulseRecorder::on_silence_step, this);
}

// The silence owed since it began, in whole frames.
void PulseRecorder::hand_out_silence() {
    const pa_usec_t now = pa_rtclock_now();
    const std::uint64_t due = (now - silence_since_) * rate_ / 1'000'000;
    if (due > silence_frames_)
        deliver(nullptr, static_cast<std::size_t>(due - silence_frames_) * audio_capture::BYTES_PER_FRAME);
    silence_frames_ = std::max(due, silence_frames_);
}

void PulseRecorder::stop_silence() {
    if (!silence_timer_) return;
    hand_out_silence();
    connection_.loop().api()->time_free(silence_timer_);
    silence_timer_ = nullptr;
}

void PulseRecorder::on_silence_step(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self) {
    auto* recorder = static_cast<PulseRecorder*>(self);
    recorder->hand_out_silence();
    pa_context_rttime_restart(recorder->connection_.context(), event, pa_rtclock_now() + usec(PULSE_SILENCE_STEP));
}

}  // namespace zelvo::platform
