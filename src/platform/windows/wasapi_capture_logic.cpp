#include "platform/windows/wasapi_capture_logic.hpp"

#include <ksmedia.h>

#include <fmt/format.h>

#include <array>
#include <utility>

#include "platform/windows/win_text.hpp"

namespace zelvo::platform::wasapi {

namespace {

// KSDATAFORMAT_SUBTYPE_PCM
constexpr GUID PCM_SUBFORMAT = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The audio client's own codes have no system message text.
constexpr std::array<std::pair<HRESULT, const char*>, 12> AUDIO_CLIENT_CODES = {{
    {AUDCLNT_E_NOT_INITIALIZED, "AUDCLNT_E_NOT_INITIALIZED"},
    {AUDCLNT_E_ALREADY_INITIALIZED, "AUDCLNT_E_ALREADY_INITIALIZED"},
    {AUDCLNT_E_WRONG_ENDPOINT_TYPE, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},
    {AUDCLNT_E_DEVICE_INVALIDATED, "AUDCLNT_E_DEVICE_INVALIDATED"},
    {AUDCLNT_E_NOT_STOPPED, "AUDCLNT_E_NOT_STOPPED"},
    {AUDCLNT_E_BUFFER_TOO_LARGE, "AUDCLNT_E_BUFFER_TOO_LARGE"},
    {AUDCLNT_E_OUT_OF_ORDER, "AUDCLNT_E_OUT_OF_ORDER"},
    {AUDCLNT_E_UNSUPPORTED_FORMAT, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
    {AUDCLNT_E_INVALID_SIZE, "AUDCLNT_E_INVALID_SIZE"},
    {AUDCLNT_E_SERVICE_NOT_RUNNING, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
    {AUDCLNT_E_EVENTHANDLE_NOT_SET, "AUDCLNT_E_EVENTHANDLE_NOT_SET"},
    {AUDCLNT_E_INVALID_STREAM_FLAG, "AUDCLNT_E_INVALID_STREAM_FLAG"},
}};

AUDIOCLIENT_ACTIVATION_PARAMS process_loopback_params(DWORD target, PROCESS_LOOPBACK_MODE mode) {
    AUDIOCLIENT_ACTIVATION_PARAMS params{};
    params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    params.ProcessLoopbackParams.TargetProcessId = target;
    params.ProcessLoopbackParams.ProcessLoopbackMode = mode;
    return params;
}

}  // namespace

WAVEFORMATEXTENSIBLE capture_format(std::uint32_t sample_rate) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 1;
    format.Format.nSamplesPerSec = sample_rate;
    format.Format.nAvgBytesPerSec = sample_rate * audio_capture::BYTES_PER_FRAME;
    // Must equal channels × bits / 8, here 1 × 16 / 8 = 2, and the byte rate must be this times
    // the sample rate: 96000 at 48000 Hz.
    format.Format.nBlockAlign = audio_capture::BYTES_PER_FRAME;
    format.Format.wBitsPerSample = 16;
    // The bytes that follow the basic header: 40 - 18 = 22. A reader of the WAVEFORMATEX part
    // learns from this that the extensible fields are there.
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 16;
    format.dwChannelMask = KSAUDIO_SPEAKER_MONO;  // front centre: what a position-aware downmix expects of mono
    format.SubFormat = PCM_SUBFORMAT;
    return format;
}

AUDIOCLIENT_ACTIVATION_PARAMS loopback_activation_params(DWORD own_process_id) {
    return process_loopback_params(own_process_id, PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE);
}

AUDIOCLIENT_ACTIVATION_PARAMS application_activation_params(DWORD program_root) {
    return process_loopback_params(program_root, PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE);
}

// The bits are independent and may come together: 0x3 gives silent and data_discontinuity, with
// timestamp_error false.
audio_capture::PacketFlags packet_flags(DWORD buffer_flags) {
    return {
        .silent = (buffer_flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0,
        .data_discontinuity = (buffer_flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0,
        .timestamp_error = (buffer_flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0,
    };
}

std::string describe_hresult(HRESULT hr) {
    // Failure codes are negative as HRESULT; the unsigned form prints E_FAIL as 0x80004005.
    const auto code = static_cast<unsigned long>(static_cast<DWORD>(hr));
    for (const auto& [known, name] : AUDIO_CLIENT_CODES)
        if (known == hr) return fmt::format("{} (0x{:08X})", name, code);
    // Reached when the table has no name for the code. A table hit reads like
    // "AUDCLNT_E_DEVICE_INVALIDATED (0x88890004)".
    auto message = win::message_text(static_cast<DWORD>(hr));
    if (message.empty()) message = "Unknown error";
    return fmt::format("{} (0x{:08X})", message, code);
}

std::optional<std::string> process_loopback_unsupported(DWORD major, DWORD build) {
    if (major > 10 || (major == 10 && build >= PROCESS_LOOPBACK_MIN_BUILD)) return std::nullopt;
    return fmt::format(
        "process loopback capture needs Windows 10 version 2004 (build {}) or later; this system is Windows {} "
        "build {}",
        PROCESS_LOOPBACK_MIN_BUILD, major, build);
}

Result<> wait_for_activation(HANDLE done, DWORD timeout_ms) {
    switch (WaitForSingleObject(done, timeout_ms)) {
    case WAIT_OBJECT_0: return {};
    case WAIT_TIMEOUT:
        return fail(fmt::format("the audio service did not complete the activation within {} ms", timeout_ms));
    default: return fail(fmt::format("waiting for the activation failed ({})", GetLastError()));
    }
}

bool wait_for_packet(HANDLE data_ready, DWORD timeout_ms, const std::function<bool()>& packet_pending) {
    if (packet_pending()) return true;
    // False covers both a timeout and a failed wait, so a caller that cares must tell them apart.
    // After a signal, packet_pending is not asked again.
    return WaitForSingleObject(data_ready, timeout_ms) == WAIT_OBJECT_0;
}

}  // namespace zelvo::platform::wasapi
