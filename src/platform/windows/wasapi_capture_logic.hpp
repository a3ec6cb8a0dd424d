#pragma once

// The pure pieces of the WASAPI capture source, apart so their tests run without an audio engine.

#include <windows.h>
#include <audioclient.h>
#include <mmreg.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio_capture/capture_source.hpp"

#if __has_include(<audioclientactivationparams.h>)
#include <audioclientactivationparams.h>
#else
// Process-loopback activation, declared from the public Windows SDK documentation (mingw-w64 lacks it).
typedef enum AUDIOCLIENT_ACTIVATION_TYPE {
    AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT = 0,
    AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK = 1,
} AUDIOCLIENT_ACTIVATION_TYPE;

typedef enum PROCESS_LOOPBACK_MODE {
    PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0,
    PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1,
} PROCESS_LOOPBACK_MODE;

typedef struct AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS {
    DWORD TargetProcessId;
    PROCESS_LOOPBACK_MODE ProcessLoopbackMode;
} AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS;

typedef struct AUDIOCLIENT_ACTIVATION_PARAMS {
    AUDIOCLIENT_ACTIVATION_TYPE ActivationType;
    union {
        AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS ProcessLoopbackParams;
    };
} AUDIOCLIENT_ACTIVATION_PARAMS;

#define VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK L"VAD\\Process_Loopback"
#endif

namespace zelvo::platform::wasapi {

// Loopback, event-driven, with the engine converting the mix to our format at default quality.
inline constexpr DWORD LOOPBACK_STREAM_FLAGS = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                               AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                               AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
static_assert(LOOPBACK_STREAM_FLAGS == 0x88060000);

// Mono 16-bit integer PCM at `sample_rate`; the caller has checked that the byte rate fits 32 bits.
WAVEFORMATEXTENSIBLE capture_format(std::uint32_t sample_rate);

// Everything the machine plays except the process tree of `own_process_id`.
AUDIOCLIENT_ACTIVATION_PARAMS loopback_activation_params(DWORD own_process_id);
// The process tree of `program_root` alone.
AUDIOCLIENT_ACTIVATION_PARAMS application_activation_params(DWORD program_root);

audio_capture::PacketFlags packet_flags(DWORD buffer_flags);

// The system's text for `hr` (the audio client's code name for its own codes) and the code in hex.
std::string describe_hresult(HRESULT hr);

// Process loopback exists from Windows 10 version 2004 on; before it the activation fails with a
// bare "file not found". Nothing when `major`.`build` has it, else the reason, naming both builds.
inline constexpr DWORD PROCESS_LOOPBACK_MIN_BUILD = 19041;
std::optional<std::string> process_loopback_unsupported(DWORD major, DWORD build);

// The longest wait for ActivateCompleted: the audio service answers within moments, and a thread
// that waited for ever would hold its connection open without a word.
inline constexpr DWORD ACTIVATION_TIMEOUT_MS = 10000;
// Waits for the completion handler's event; a failure when it is not signalled within `timeout_ms`.
Result<> wait_for_activation(HANDLE done, DWORD timeout_ms);

// Level-triggered: true at once while a packet is pending, else when `data_ready` is signalled within
// `timeout_ms`. The auto-reset event counts signals that arrive together only once, so a wait that
// relied on it alone would leave every packet but one of a burst behind.
bool wait_for_packet(HANDLE data_ready, DWORD timeout_ms, const std::function<bool()>& packet_pending);

}  // namespace zelvo::platform::wasapi
