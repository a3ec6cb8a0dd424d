// The programs of this user that have an audio session open on an active output, one entry per
// program by the tree rule, and an include-mode process loopback of one of them. The session lists
// are read on the asking thread in the multithreaded apartment; every process named is checked to be
// this user's, in this logon session, before it is listed or captured.

#include <windows.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <tlhelp32.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include <cwchar>
#include <map>
#include <memory>

#include "audio_capture/capture_loop.hpp"
#include "platform/application_access.hpp"
#include "platform/shared/application_table.hpp"
#include "platform/thread_name.hpp"
#include "platform/windows/wasapi_application_logic.hpp"
#include "platform/windows/wasapi_capture_logic.hpp"
#include "platform/windows/wasapi_capture_source.hpp"
#include "platform/windows/win_text.hpp"

#ifndef AUDCLNT_S_NO_SINGLE_PROCESS
#define AUDCLNT_S_NO_SINGLE_PROCESS AUDCLNT_SUCCESS(0x00d)
#endif

namespace zelvo::platform {

namespace {

using Microsoft::WRL::ComPtr;

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::unexpected<Error> fail_hr(std::string_view step, HRESULT hr) {
    return fail(fmt::format("{}: {}", step, wasapi::describe_hresult(hr)));
}

// COM on this thread for as long as it lives; a thread already in an apartment keeps it.
class ComScope {
public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    HRESULT result() const { return hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

private:
    HRESULT hr_;
};

std::optional<std::vector<unsigned char>> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
    const UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    std::vector<unsigned char> user(size);
    if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return std::nullopt;
    return user;
}

std::uint64_t creation_time(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// The processes as one snapshot has them, each opened once when first asked about.
class ProcessTable {
public:
    ProcessTable() {
        DWORD session = 0;
        if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) session_ = session;
        own_user_ = token_user(GetCurrentProcess());
        HANDLE raw = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (raw == INVALID_HANDLE_VALUE) return;
        taken_ = true;
        const UniqueHandle snapshot(raw);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
            parents_[entry.th32ProcessID] = entry.th32ParentProcessID;
    }

    bool taken() const { return taken_; }

    std::optional<wasapi::ProcessEntry> operator()(DWORD pid) {
        if (const auto known = entries_.find(pid); known != entries_.end()) return known->second;
        return entries_.emplace(pid, read(pid)).first->second;
    }

private:
    std::optional<wasapi::ProcessEntry> read(DWORD pid) const {
        const auto parent = parents_.find(pid);
        if (parent == parents_.end()) return std::nullopt;
        const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process) return std::nullopt;  // ended, or another user's
        wasapi::ProcessEntry entry;
        entry.parent = parent->second;
        entry.created = creation_time(process.get());
        if (entry.created == 0) return std::nullopt;
        wchar_t path[MAX_PATH * 4];
        DWORD length = static_cast<DWORD>(std::size(path));
        if (QueryFullProcessImageNameW(process.get(), 0, path, &length)) entry.binary.assign(path, length);
        DWORD session = 0;
        const auto user = token_user(process.get());
        entry.this_user = session_ && ProcessIdToSessionId(pid, &session) && session == *session_ && own_user_ &&
                          user &&
                          EqualSid(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid,
                                   reinterpret_cast<const TOKEN_USER*>(own_user_->data())->User.Sid);
        return entry;
    }

    bool taken_ = false;
    std::optional<DWORD> session_;
    std::optional<std::vector<unsigned char>> own_user_;
    std::map<DWORD, DWORD> parents_;
    std::map<DWORD, std::optional<wasapi::ProcessEntry>> entries_;
};

std::wstring file_description(const std::wstring& binary) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(binary.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> info(size);
    if (!GetFileVersionInfoW(binary.c_str(), 0, size, info.data())) return {};
    struct Translation {
        WORD language, code_page;
    };
    Translation* translations = nullptr;
    UINT bytes = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &bytes))
        return {};
    for (UINT i = 0; i < bytes / sizeof(Translation); ++i) {
        wchar_t key[64];
        swprintf(key, std::size(key), L"\\StringFileInfo\\%04x%04x\\FileDescription", translations[i].language,
                 translations[i].code_page);
        wchar_t* text = nullptr;
        UINT length = 0;
        if (VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&text), &length) && text && length > 0)
            return std::wstring(text, wcsnlen(text, length));
    }
    return {};
}

// Every session of every active output, as its controls tell it.
Result<std::vector<wasapi::AudioSession>> audio_sessions() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator));
    if (FAILED(hr)) return fail_hr("cannot create the device enumerator", hr);
    ComPtr<IMMDeviceCollection> devices;
    hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &devices);
    if (FAILED(hr)) return fail_hr("cannot list the outputs", hr);
    UINT device_count = 0;
    hr = devices->GetCount(&device_count);
    if (FAILED(hr)) return fail_hr("cannot count the outputs", hr);
    std::vector<wasapi::AudioSession> found;
    for (UINT d = 0; d < device_count; ++d) {
        ComPtr<IMMDevice> device;
        hr = devices->Item(d, &device);
        if (FAILED(hr)) return fail_hr("cannot open an output", hr);
        ComPtr<IAudioSessionManager2> manager;
        hr = device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(manager.GetAddressOf()));
        if (FAILED(hr)) return fail_hr("cannot open an output's session manager", hr);
        ComPtr<IAudioSessionEnumerator> sessions;
        hr = manager->GetSessionEnumerator(&sessions);
        if (FAILED(hr)) return fail_hr("cannot list an output's sessions", hr);
        int session_count = 0;
        hr = sessions->GetCount(&session_count);
        if (FAILED(hr)) return fail_hr("cannot count an output's sessions", hr);
        for (int s = 0; s < session_count; ++s) {
            ComPtr<IAudioSessionControl> control;
            hr = sessions->GetSession(s, &control);
            if (FAILED(hr)) return fail_hr("cannot open a session", hr);
            ComPtr<IAudioSessionControl2> control2;
            hr = control.As(&control2);
            if (FAILED(hr)) return fail_hr("cannot ask a session for its process", hr);
            wasapi::AudioSession session;
            session.system_sounds = control2->IsSystemSoundsSession() == S_OK;
            hr = control2->GetProcessId(&session.pid);
            if (FAILED(hr)) continue;  // a session whose process cannot be told names no program
            session.several_processes = hr == AUDCLNT_S_NO_SINGLE_PROCESS;
            AudioSessionState state = AudioSessionStateInactive;
            hr = control->GetState(&state);
            if (FAILED(hr)) return fail_hr("cannot read a session's state", hr);
            session.active = state == AudioSessionStateActive;
            found.push_back(session);
        }
    }
    return found;
}

// The root process, opened to be watched, if it is still the one the key names.
UniqueHandle open_program(const wasapi::ProgramRoot& root) {
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, root.pid));
    if (!process) return {};
    if (creation_time(process.get()) != root.created || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0)
        return {};
    return process;
}

Result<std::vector<audio_capture::Application>> list_applications() {
    const ComScope com;
    if (FAILED(com.result())) return fail_hr("cannot start COM", com.result());
    auto sessions = audio_sessions();
    if (!sessions) return std::unexpected(sessions.error());
    ProcessTable processes;
    if (!processes.taken())
        return fail(fmt::format("cannot list the processes: {}", win::message_text(GetLastError())));
    const auto lookup = [&](DWORD pid) { return processes(pid); };
    const auto name_of = [](const std::wstring& binary) {
        return wasapi::program_name(file_description(binary), binary);
    };
    const auto streams = wasapi::program_streams(*sessions, GetCurrentProcessId(), lookup, name_of);
    const auto ended = [](const std::string& key) {
        const auto root = wasapi::ProgramRoot::from_key(key);
        return !root || !open_program(*root);
    };
    return list_programs(streams, ended);
}

Result<audio_capture::CaptureRoutine> capture_application(std::string_view id) {
    const auto key = listed_program(id);
    if (!key) return fail("no application has this id");
    const auto root = wasapi::ProgramRoot::from_key(*key);
    if (!root || !open_program(*root)) return fail("the application has ended");
    return audio_capture::make_capture_routine([program = *root]() -> std::unique_ptr<audio_capture::CaptureSource> {
        set_current_thread_name(audio_capture::CAPTURE_THREAD_NAME);
        // Opened again here: a program that has ended since is found by the source's first step.
        auto process = open_program(program);
        return make_application_capture_source(program.pid, process.release());
    });
}

}  // namespace

audio_capture::ApplicationAccess make_application_access() { return {list_applications, capture_application}; }

}  // namespace zelvo::platform
