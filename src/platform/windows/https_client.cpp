// The HTTPS client on WinHTTP (synchronous mode), each request on a transfer thread of its own.

#include "platform/https_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <system_error>
#include <vector>

#include "platform/shared/https_transfer.hpp"
#include "platform/windows/win_text.hpp"

namespace zelvo::platform {

namespace {

using detail::TransferChannel;

// Also the largest piece handed to the channel: with four pieces queued at most, about 1 MiB waits
// for a slow reader.
constexpr DWORD BUFFER_SIZE = 256 * 1024;

// WinHTTP's own codes have their texts in winhttp.dll.
Error winhttp_error() {
    // Read before anything else, since later calls may overwrite the thread's last error.
    const DWORD code = GetLastError();
    auto message = win::message_text(code, GetModuleHandleW(L"winhttp.dll"));
    if (message.empty()) message = win::message_text(code);
    if (message.empty()) message = "WinHTTP error";
    return Error(message + " (os error " + std::to_string(code) + ")");
}

// Closes its handle when the scope ends. Locals are destroyed in reverse order, so in perform the
// request closes before its connection, and that before the session.
struct InternetHandle {
    HINTERNET handle = nullptr;
    ~InternetHandle() {
        if (handle) WinHttpCloseHandle(handle);
    }
};

// Runs the whole exchange on the transfer thread. Every return goes through channel.finish, which
// wakes a reader waiting for the head or a piece; a path that skipped it would leave that reader
// waiting until the deadline.
void perform(const std::string& url, const HttpsSettings& settings, TransferChannel& channel) {
    const std::wstring wide_url = win::to_utf16(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A length of -1 beside a null pointer asks for a pointer into wide_url rather than a copy.
    // The parts are not null-terminated, so they are copied below by length while wide_url is
    // alive.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) return channel.finish(winhttp_error());
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) return channel.finish(Error("URL scheme is not allowed"));
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query comes apart from the path: "/a?b=1" arrives as "/a" and "?b=1".
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    // The automatic type follows the user's proxy settings, PAC file and WPAD (Windows 8.1 and later).
    InternetHandle session{WinHttpOpen(win::to_utf16(user_agent()).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.handle) return channel.finish(winhttp_error());
    const int connect_ms = static_cast<int>(settings.connect_timeout.count());
    const int stall_ms = static_cast<int>(settings.stall_timeout.count());
    // Name lookup and connecting share the first limit, sending and receiving the second. These
    // bound single steps, so a slow but steady body passes them; the limit on the whole exchange
    // is the deadline kept by ThreadedResponse.
    WinHttpSetTimeouts(session.handle, connect_ms, connect_ms, stall_ms, stall_ms);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(session.handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));

    InternetHandle connection{WinHttpConnect(session.handle, host.c_str(), parts.nPort, 0)};
    if (!connection.handle) return channel.finish(winhttp_error());
    InternetHandle request{WinHttpOpenRequest(connection.handle, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)};
    if (!request.handle) return channel.finish(winhttp_error());
    if (!WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.handle, nullptr))
        return channel.finish(winhttp_error());

    DWORD status = 0, size = sizeof(status);
    if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return channel.finish(winhttp_error());
    // A redirect that is still the final response is one WinHTTP would not follow: to plain HTTP.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
        return channel.finish(Error("redirect refused: the new address is not an HTTPS address"));

    std::string content_type;
    DWORD type_size = 0;
    // Called without a buffer, this only fills in the size in bytes, and its failure is expected.
    // A response without the header keeps an empty content type and is not an error.
    WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &type_size,
                        WINHTTP_NO_HEADER_INDEX);
    if (type_size > 0) {
        std::wstring type(type_size / sizeof(wchar_t), L'\0');
        if (WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX, type.data(),
                                &type_size, WINHTTP_NO_HEADER_INDEX)) {
            // The first size counts the terminator, the second does not: "text/html" asks for 20
            // bytes, then reports 18, so the string shrinks from 10 characters to 9.
            type.resize(type_size / sizeof(wchar_t));
            content_type = win::to_utf8(type);
        }
    }
    // Must precede the body: start_transfer is waiting for the head, and no one takes pieces until
    // it returns the response.
    channel.deliver_head(status, std::move(content_type));

    std::vector<char> buffer(BUFFER_SIZE);
    for (;;) {
        DWORD read = 0;
        // On a failure midway the pieces already queued are still read; take_piece reports the
        // error only once the queue is empty.
        if (!WinHttpReadData(request.handle, buffer.data(), BUFFER_SIZE, &read)) return channel.finish(winhttp_error());
        if (read == 0) return channel.finish(std::nullopt);
        // Blocks while the queue is full. False means the reader has gone, so no one is left to
        // receive an error.
        if (!channel.deliver_piece(std::string(buffer.data(), read))) return channel.finish(std::nullopt);
    }
}

class WinHttpClient final : public HttpsClient {
public:
    explicit WinHttpClient(HttpsSettings settings) : settings_(std::move(settings)) {}

    // The lambda holds its own copies of the URL and settings, because the detached thread can
    // outlive both this client and the response.
    boost::asio::awaitable<Result<std::unique_ptr<HttpsResponse>>> get(std::string url,
                                                                       std::chrono::milliseconds deadline) override {
        // A blocking WinHTTP call cannot be interrupted: a dropped response's thread ends by itself
        // within the stall time-out.
        return detail::start_transfer(
            url, deadline, detail::OnDrop::detach,
            [url, settings = settings_](TransferChannel& channel) { perform(url, settings, channel); });
    }

private:
    HttpsSettings settings_;  // the extra CA file is not used here: Windows trusts its own store
};

}  // namespace

const std::string_view SYSTEM_NAME = "Windows";

// Opens no connection: each get builds its own session from the stored settings, so requests share
// no WinHTTP handles.
std::unique_ptr<HttpsClient> make_https_client(HttpsSettings settings) {
    return std::make_unique<WinHttpClient>(std::move(settings));
}

}  // namespace zelvo::platform
