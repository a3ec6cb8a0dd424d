// The Windows capture sources: WASAPI process loopback of everything except our own process tree, or
// of one program's process tree alone; shared mode, event-driven. Every object is created, used and released on the capture thread, which
// lives in the multithreaded apartment: it never pumps messages, which COM asks of every
// single-threaded apartment, and since Windows 10 the activation needs no particular apartment (its
// completion comes on a thread of the MTA, to our agile handler).

#include <windows.h>
#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>
#include <objidl.h>
#include <propidl.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/logging.hpp"
#include "platform/capture_source_factory.hpp"
#include "platform/windows/wasapi_activation_handler.hpp"
#include "platform/windows/wasapi_capture_logic.hpp"
#include "platform/windows/wasapi_capture_source.hpp"
#include "platform/windows/win_text.hpp"

namespace zelvo::platform {

namespace {

using audio_capture::PacketRead;
using Microsoft::WRL::ComPtr;

std::unexpected<Error> fail_hr(HRESULT hr) { return fail(wasapi::describe_hresult(hr)); }

// An event or process handle, closed when dropped.
class EventHandle {
public:
    EventHandle() = default;
    explicit EventHandle(HANDLE handle) : handle_(handle) {}
    ~EventHandle() { reset(); }
    EventHandle(const EventHandle&) = delete;
    EventHandle& operator=(const EventHandle&) = delete;
    EventHandle(EventHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    EventHandle& operator=(EventHandle&& other) noexcept {
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
        return *this;
    }
    HANDLE get() const { return handle_; }
    void reset() {
        if (handle_) CloseHandle(std::exchange(handle_, nullptr));
    }

private:
    HANDLE handle_ = nullptr;
};

// The running system's version as it is, whatever the program's manifest says (GetVersionEx is
// shimmed by the manifest; RtlGetVersion is not).
std::pair<DWORD, DWORD> windows_version() {
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    const auto get_version = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    if (!get_version || get_version(&info) != 0) return {0, 0};
    return {info.dwMajorVersion, info.dwBuildNumber};
}

// How often the watched program's end is looked for while waiting for its sound.
constexpr DWORD PROGRAM_CHECK_MS = 100;

class WasapiCaptureSource final : public audio_capture::CaptureSource {
public:
    // With `watched`, `program` is the process whose end ends the capture (none: it has ended).
    explicit WasapiCaptureSource(AUDIOCLIENT_ACTIVATION_PARAMS params, bool watched = false, EventHandle program = {})
        : params_(params), watched_(watched), program_(std::move(program)) {}
    ~WasapiCaptureSource() override {
        release();
        if (mmcss_task_) AvRevertMmThreadCharacteristics(mmcss_task_);
        if (com_initialized_) CoUninitialize();
    }

    Result<> prepare_thread() override {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) return fail_hr(hr);
        com_initialized_ = true;  // S_OK and S_FALSE both want a CoUninitialize
        // The multimedia scheduler keeps a busy machine from starving the capture; without it the
        // capture still runs, at normal priority.
        DWORD task_index = 0;
        mmcss_task_ = AvSetMmThreadCharacteristicsW(L"Audio", &task_index);
        if (!mmcss_task_)
            ZLOG_WARN(audio_capture, "Audio capture runs without the multimedia scheduler: {}",
                      win::last_error().report());
        return {};
    }

    Result<> create_client() override {
        const auto [major, build] = windows_version();
        if (auto unsupported = wasapi::process_loopback_unsupported(major, build)) return fail(*unsupported);

        if (program_ended()) return fail("the application has ended");
        auto params = params_;
        PROPVARIANT activation{};
        activation.vt = VT_BLOB;
        activation.blob.cbSize = sizeof params;
        activation.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

        ComPtr<wasapi::ActivationHandler> handler;
        handler.Attach(new wasapi::ActivationHandler());
        if (!handler->done()) return fail_hr(HRESULT_FROM_WIN32(GetLastError()));
        if (!handler->agile()) return fail("the completion handler could not aggregate the free-threaded marshaler");

        ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
        HRESULT hr = ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, __uuidof(IAudioClient),
                                                 &activation, handler.Get(), &operation);
        if (FAILED(hr)) return fail_hr(hr);
        // Given up, the handler stays alive: the operation holds its own reference until it completes.
        if (auto completed = wasapi::wait_for_activation(handler->done(), wasapi::ACTIVATION_TIMEOUT_MS); !completed)
            return std::unexpected(completed.error());

        HRESULT activate_result = E_FAIL;
        ComPtr<IUnknown> activated;
        hr = operation->GetActivateResult(&activate_result, &activated);
        if (FAILED(hr)) return fail_hr(hr);
        if (FAILED(activate_result)) return fail_hr(activate_result);
        if (!activated) return fail("the activation returned no audio client");
        hr = activated.As(&client_);
        if (FAILED(hr)) return fail_hr(hr);
        return {};
    }

    Result<> initialize(std::uint32_t sample_rate) override {
        auto format = wasapi::capture_format(sample_rate);
        // Shared mode with an event callback wants both durations zero, which leaves the buffer
        // size to the engine. The cast works because the extensible format begins with a
        // WAVEFORMATEX.
        const HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, wasapi::LOOPBACK_STREAM_FLAGS, 0, 0,
                                               reinterpret_cast<WAVEFORMATEX*>(&format), nullptr);
        if (FAILED(hr)) return fail_hr(hr);
        return {};
    }

    Result<> attach_event() override {
        {
            std::lock_guard lock(event_mutex_);
            data_ready_ = EventHandle(CreateEventA(nullptr, FALSE, FALSE, nullptr));
            if (!data_ready_.get()) return fail_hr(HRESULT_FROM_WIN32(GetLastError()));
            if (interrupted_.load()) SetEvent(data_ready_.get());
        }
        const HRESULT hr = client_->SetEventHandle(data_ready_.get());
        if (FAILED(hr)) return fail_hr(hr);
        return {};
    }

    Result<> get_capture_service() override {
        // The service exists only on an initialized client.
        const HRESULT hr = client_->GetService(__uuidof(IAudioCaptureClient), &capture_);
        if (FAILED(hr)) return fail_hr(hr);
        return {};
    }

    Result<> start() override {
        const HRESULT hr = client_->Start();
        if (FAILED(hr)) return fail_hr(hr);
        return {};
    }

    Result<std::uint32_t> next_packet_frames() override {
        UINT32 frames = 0;
        // Zero frames is a normal answer meaning that nothing is waiting.
        const HRESULT hr = capture_->GetNextPacketSize(&frames);
        if (FAILED(hr)) return fail_hr(hr);
        return frames;
    }

    Result<PacketRead> read_packet(std::span<std::uint8_t> buffer) override {
        // Leaves before GetBuffer, so a pending packet stays in the engine.
        if (buffer.empty()) return PacketRead{};
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) return fail_hr(hr);
        // This is a success code, so FAILED does not catch it. No packet was handed out, so there
        // is none to release.
        if (hr == AUDCLNT_S_BUFFER_EMPTY) return PacketRead{};
        const std::size_t bytes = std::size_t{frames} * audio_capture::BYTES_PER_FRAME;
        if (bytes > buffer.size()) {
            // The packet is dropped, but it must still be released: an unmatched GetBuffer makes
            // the next one fail as out of order.
            capture_->ReleaseBuffer(frames);
            return fail(fmt::format("a packet of {} frames does not fit the read buffer of {} frames", frames,
                                    buffer.size() / audio_capture::BYTES_PER_FRAME));
        }
        if (data) std::memcpy(buffer.data(), data, bytes);  // silent packets too, as delivered
        // Comes after the copy because data points into the engine's buffer and is invalid once
        // released.
        hr = capture_->ReleaseBuffer(frames);
        if (FAILED(hr)) return fail_hr(hr);
        return PacketRead{frames, wasapi::packet_flags(flags)};
    }

    Result<audio_capture::DataWait> wait_for_data(std::chrono::milliseconds timeout) override {
        const auto packet_pending = [this] {
            if (interrupted_.load()) return true;
            UINT32 frames = 0;
            return SUCCEEDED(capture_->GetNextPacketSize(&frames)) && frames > 0;
        };
        // A watched program is looked at between shorter waits: its end ends the stream promptly.
        for (auto remaining = static_cast<DWORD>(timeout.count());;) {
            if (program_ended()) return fail("the application has ended");
            const DWORD step = watched_ ? std::min(remaining, PROGRAM_CHECK_MS) : remaining;
            if (wasapi::wait_for_packet(data_ready_.get(), step, packet_pending)) return audio_capture::DataWait::ready;
            remaining -= step;
            if (remaining == 0) break;
        }
        // A quiet spell is no failure; only a wait that could not wait at all (a bad handle) is.
        if (WaitForSingleObject(data_ready_.get(), 0) != WAIT_FAILED) return audio_capture::DataWait::timed_out;
        return fail(fmt::format("waiting for the data-ready signal failed ({})", GetLastError()));
    }

    // An interrupt set before the wait looks is seen by packet_pending; one set after it finds the
    // wait's event and signals it, which the auto-reset event keeps until that wait takes it.
    void interrupt() override {
        interrupted_.store(true);
        std::lock_guard lock(event_mutex_);
        if (data_ready_.get()) SetEvent(data_ready_.get());
    }

    Result<> stop() override {
        const HRESULT hr = client_->Stop();
        if (FAILED(hr)) return fail_hr(hr);
        return {};
    }

    void release() override {
        capture_.Reset();
        client_.Reset();
        std::lock_guard lock(event_mutex_);
        data_ready_.reset();
    }

private:
    bool program_ended() const {
        return watched_ && (!program_.get() || WaitForSingleObject(program_.get(), 0) == WAIT_OBJECT_0);
    }

    AUDIOCLIENT_ACTIVATION_PARAMS params_;
    bool watched_;
    EventHandle program_;
    bool com_initialized_ = false;
    HANDLE mmcss_task_ = nullptr;
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    std::mutex event_mutex_;  // the event's life against interrupt from the connection's thread
    EventHandle data_ready_;
    std::atomic<bool> interrupted_ = false;
};

}  // namespace

std::unique_ptr<audio_capture::CaptureSource> make_capture_source() {
    return std::make_unique<WasapiCaptureSource>(wasapi::loopback_activation_params(GetCurrentProcessId()));
}

std::unique_ptr<audio_capture::CaptureSource> make_application_capture_source(DWORD program_root, HANDLE process) {
    return std::make_unique<WasapiCaptureSource>(wasapi::application_activation_params(program_root), true,
                                                 EventHandle(process));
}

}  // namespace zelvo::platform
