#include "platform/windows/wasapi_capture_logic.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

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

std::string system_message(HRESULT hr) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length == 0 || !text) return {};
    std::string message(text, length);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message;
}

}  // namespace

WAVEFORMATEXTENSIBLE capture_format(std::uint32_t sample_rate) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 1;
    format.Format.nSamplesPerSec = sample_rate;
    format.Format.nAvgBytesPerSec = sample_rate * 2;
    format.Format.nBlockAlign = 2;
    format.Format.wBitsPerSample = 16;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 16;
    format.dwChannelMask = SPEAKER_FRONT_LEFT;
    format.SubFormat = PCM_SUBFORMAT;
    return format;
}

AUDIOCLIENT_ACTIVATION_PARAMS loopback_activation_params(DWORD own_process_id) {
    AUDIOCLIENT_ACTIVATION_PARAMS params{};
    params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    params.ProcessLoopbackParams.TargetProcessId = own_process_id;
    params.ProcessLoopbackParams.ProcessLoopbackMode = PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE;
    return params;
}

audio_capture::PacketFlags packet_flags(DWORD buffer_flags) {
    return {
        .silent = (buffer_flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0,
        .data_discontinuity = (buffer_flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0,
        .timestamp_error = (buffer_flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0,
    };
}

std::string describe_hresult(HRESULT hr) {
    const auto code = static_cast<unsigned long>(static_cast<DWORD>(hr));
    for (const auto& [known, name] : AUDIO_CLIENT_CODES)
        if (known == hr) return fmt::format("{} (0x{:08X})", name, code);
    auto message = system_message(hr);
    if (message.empty()) message = "Unknown error";
    return fmt::format("{} (0x{:08X})", message, code);
}

}  // namespace zelvo::platform::wasapi
