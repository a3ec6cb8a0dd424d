#include "platform/windows/session_watch.hpp"

#include <wtsapi32.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "audio_capture/capture_loop.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "platform/windows/session_watch_logic.hpp"

namespace zelvo::platform::win {

namespace {

using namespace win_session;

DWORD own_session() {
    static const DWORD session = [] {
        DWORD id = 0;
        return ProcessIdToSessionId(GetCurrentProcessId(), &id) ? id : 0;
    }();
    return session;
}

bool runs_as_local_system() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    return read && IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, WinLocalSystemSid);
}

// WTSConnectState of this session, where the session services answer.
std::optional<int> connect_state() {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSConnectState, &buffer, &bytes))
        return std::nullopt;
    std::optional<int> state;
    if (buffer && bytes >= sizeof(WTS_CONNECTSTATE_CLASS)) state = *reinterpret_cast<WTS_CONNECTSTATE_CLASS*>(buffer);
    WTSFreeMemory(buffer);
    return state;
}

class SessionBoundSource;

// What the main thread's notifications and the capture threads share. Never destroyed: detached
// capture threads may end after main has returned.
struct SessionState {
    std::mutex mutex;
    bool away = false;
    std::unordered_set<SessionBoundSource*> sources;
};

SessionState& state() {
    static auto* shared = new SessionState;
    return *shared;
}

// A capture source that ends with the session: once it is away from its screen, the pending wait
// returns and the next step fails, so the capture loop releases the source.
class SessionBoundSource final : public audio_capture::CaptureSource {
public:
    explicit SessionBoundSource(std::unique_ptr<audio_capture::CaptureSource> inner) : inner_(std::move(inner)) {
        std::lock_guard lock(state().mutex);
        gone_ = state().away;
        state().sources.insert(this);
    }
    ~SessionBoundSource() override {
        std::lock_guard lock(state().mutex);
        state().sources.erase(this);
    }

    // Under the state's lock.
    void end_with_session() {
        gone_ = true;
        inner_->interrupt();
    }

    Result<> prepare_thread() override { return inner_->prepare_thread(); }
    Result<> create_client() override { return inner_->create_client(); }
    Result<> initialize(std::uint32_t sample_rate) override { return inner_->initialize(sample_rate); }
    Result<> attach_event() override { return inner_->attach_event(); }
    Result<> get_capture_service() override { return inner_->get_capture_service(); }
    Result<> start() override { return inner_->start(); }
    Result<std::uint32_t> next_packet_frames() override {
        if (gone()) return fail("this Windows session was disconnected from its screen");
        return inner_->next_packet_frames();
    }
    Result<audio_capture::PacketRead> read_packet(std::span<std::uint8_t> buffer) override {
        return inner_->read_packet(buffer);
    }
    void wake_when_pending(std::size_t bytes) override { inner_->wake_when_pending(bytes); }
    Result<audio_capture::DataWait> wait_for_data(std::chrono::milliseconds timeout) override {
        if (gone()) return audio_capture::DataWait::ready;  // the next step says why
        return inner_->wait_for_data(timeout);
    }
    void interrupt() override { inner_->interrupt(); }
    Result<> stop() override { return inner_->stop(); }
    void release() override { inner_->release(); }

private:
    bool gone() {
        std::lock_guard lock(state().mutex);
        return gone_;
    }

    std::unique_ptr<audio_capture::CaptureSource> inner_;
    bool gone_ = false;  // under the state's lock
};

struct WaitForServices {
    HWND window = nullptr;
    HANDLE ready = nullptr;
    HANDLE wait = nullptr;
};

// The registration that had to wait for the session services, if any. Main thread.
WaitForServices& pending_watch() {
    static WaitForServices pending;
    return pending;
}

void CALLBACK services_ready(void* context, BOOLEAN) {
    WTSRegisterSessionNotification(static_cast<HWND>(context), NOTIFY_FOR_THIS_SESSION);
}

}  // namespace

std::optional<std::string> refusal_to_run() {
    return win_session::refusal_to_run(own_session(), runs_as_local_system());
}

void watch_session(HWND window) {
    if (WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION)) return;
    if (GetLastError() != RPC_S_INVALID_BINDING) return;
    // The session services are not up yet (early at sign-in): they set this event once they are.
    auto& pending = pending_watch();
    pending.window = window;
    pending.ready = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\TermSrvReadyEvent");
    if (pending.ready && !RegisterWaitForSingleObject(&pending.wait, pending.ready, services_ready, window, INFINITE,
                                                      WT_EXECUTEONLYONCE)) {
        CloseHandle(pending.ready);
        pending = {};
    }
}

void unwatch_session(HWND window) {
    auto& pending = pending_watch();
    if (pending.window == window) {
        if (pending.wait) UnregisterWaitEx(pending.wait, INVALID_HANDLE_VALUE);  // waits for a callback under way
        if (pending.ready) CloseHandle(pending.ready);
        pending = {};
    }
    WTSUnRegisterSessionNotification(window);
}

void session_changed(WPARAM code, LPARAM session) {
    const auto change =
        session_change(static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(session), own_session());
    if (change == Change::none) return;
    std::lock_guard lock(state().mutex);
    state().away = change == Change::away;
    if (change == Change::back) {
        ZLOG_INFO(audio_capture, "Windows session back at its screen: streams may start again");
        return;
    }
    ZLOG_INFO(audio_capture, "Windows session away from its screen: {} open streams end", state().sources.size());
    for (auto* source : state().sources) source->end_with_session();
}

audio_capture::CaptureRoutine capture_in_this_session(audio_capture::CaptureSourceFactory factory) {
    auto capture = audio_capture::make_capture_routine(
        [factory = std::move(factory)] { return std::make_unique<SessionBoundSource>(factory()); });
    return [capture = std::move(capture)](std::uint64_t sample_rate, audio_capture::PacketSender& packets) -> Result<> {
        bool away = false;
        {
            std::lock_guard lock(state().mutex);
            away = state().away;
        }
        if (const auto refusal = stream_refusal(away, connect_state()))
            return fail(fmt::format("Stream refused before its capture: {}", *refusal));
        return capture(sample_rate, packets);
    };
}

}  // namespace zelvo::platform::win
