// The HTTPS client on libcurl: each request runs a curl multi loop on a transfer thread of its own.

#include "platform/https_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "base/text.hpp"
#include "platform/shared/https_transfer.hpp"

namespace zelvo::platform {

namespace {

using Clock = std::chrono::steady_clock;
using detail::TransferChannel;

constexpr long MAX_REDIRECTS = 10;
constexpr long BUFFER_SIZE = 256 * 1024;
// The longest one wait in perform() lasts; it bounds how late an abandoned channel or a stall is
// noticed on a silent connection.
constexpr int POLL_MS = 100;

struct Transfer {
    Transfer(TransferChannel& c, const HttpsSettings& s) : channel(c), settings(s) {}

    TransferChannel& channel;
    const HttpsSettings& settings;
    Clock::time_point last_activity = Clock::now();
    // The header block being received: a redirect's block is not the final response's head.
    bool block_has_location = false;
    std::string block_content_type;
    // Set when the channel refused a piece, so that perform() delivers no head after a transfer
    // that on_body ended.
    bool stopped_by_us = false;
    curl_off_t last_dl = 0;
    CURL* easy = nullptr;

    void head_from_block() {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        channel.deliver_head(static_cast<unsigned>(code), block_content_type);
    }
};

// A header line keeps its line end.
constexpr std::string_view HEADER_BLANKS = " \t\r\n";

// curl calls this once for each header line, for every response in a redirect chain. A status line
// starts a new block and clears what the last one left; the blank line ends the block and decides
// whether its head is the final one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    t.last_activity = Clock::now();
    if (starts_with_ascii_nocase(line, "http/")) {
        t.block_has_location = false;
        t.block_content_type.clear();
    } else if (starts_with_ascii_nocase(line, "location:")) {
        t.block_has_location = true;
    } else if (starts_with_ascii_nocase(line, "content-type:")) {
        // The name with its colon is 13 characters: "Content-Type: text/plain\r\n" leaves "
        // text/plain\r\n", trimmed to "text/plain".
        t.block_content_type = std::string(trim(line.substr(13), HEADER_BLANKS));
    } else if (trim(line, HEADER_BLANKS).empty()) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        const bool interim = code >= 100 && code < 200;
        // A 302 with a Location is followed, so its head is held back; a 304 without one is final
        // and delivered.
        const bool redirect = code >= 300 && code < 400 && t.block_has_location;
        if (!interim && !redirect) t.head_from_block();
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.head_from_block();  // no-op unless the head went unseen
    if (!t.channel.deliver_piece(std::string(data, size * count))) {
        t.stopped_by_us = true;
        // Taking fewer bytes than curl offered makes it end the transfer with a write error.
        return 0;
    }
    t.last_activity = Clock::now();
    return size * count;
}

// curl also calls this when nothing has moved, so only a changed download count restarts the stall
// clock. Returning nonzero would abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (dlnow != t.last_dl) {
        t.last_dl = dlnow;
        t.last_activity = Clock::now();
    }
    return 0;
}

// Trusts the extra CA file besides the system's store that curl has already loaded.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto& file = *static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // A file that cannot be loaded fails the connection; it does not go on with the system's CAs
    // alone.
    return X509_STORE_load_file(store, file.c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs one transfer to its end on the calling thread, which the callbacks share, so Transfer needs
// no lock. Every path ends in channel.finish(), with an error or with none. The multi handle is
// declared before the easy one and so is destroyed after it.
void perform(const std::string& url, const HttpsSettings& settings, TransferChannel& channel) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!multi || !easy) return channel.finish(Error("failed to initialise libcurl"));

    Transfer t(channel, settings);
    t.easy = easy.get();
    // Must outlive the transfer, as curl writes into it; it starts empty so that the message below
    // can tell whether curl added any detail.
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    const std::string agent = user_agent();
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    // This limits the first address and the next option limits redirects; each needs its own
    // setting.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, BUFFER_SIZE);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    // curl calls the progress function only while this is off.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    if (!settings.extra_ca_file.empty()) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
        // curl keeps the bare pointer and hands it to add_extra_ca, so the settings must outlive
        // the transfer.
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &settings.extra_ca_file);
    }

    curl_multi_add_handle(multi.get(), e);
    int running = 1;
    std::optional<Error> failure;
    while (running) {
        if (const auto mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
            failure = Error(curl_multi_strerror(mc));
            break;
        }
        // A finished transfer leaves before the checks below, so its own result is reported, not a
        // stall.
        if (!running) break;
        if (channel.abandoned()) break;
        // The clock starts when Transfer is built, so connecting counts too; with the defaults the
        // 30 s connect timeout ends a dead connect before these 60 s do.
        if (Clock::now() - t.last_activity > settings.stall_timeout) {
            failure =
                Error(fmt::format("operation timed out: no data moved for {} ms", settings.stall_timeout.count()));
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, POLL_MS, nullptr);
    }
    // Only a transfer that ran to its end has a result to read; after a stall or an abandoned
    // channel the loop was left with `running` still set.
    if (!failure && !running) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE || msg->data.result == CURLE_OK) continue;
            const auto code = msg->data.result;
            failure = Error(error_buffer[0] ? fmt::format("{}: {}", curl_easy_strerror(code), error_buffer)
                                            : std::string(curl_easy_strerror(code)));
        }
    }
    curl_multi_remove_handle(multi.get(), e);
    // Covers a success whose head no callback reported; it has to go out before finish() closes
    // the exchange.
    if (!failure && !t.stopped_by_us && !channel.abandoned()) t.head_from_block();
    channel.finish(std::move(failure));
}

class CurlClient final : public HttpsClient {
public:
    explicit CurlClient(HttpsSettings settings) : settings_(std::move(settings)) {
        static std::once_flag once;
        // Global setup has to come before the first handle and must not run twice at once, however
        // many clients are built.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    boost::asio::awaitable<Result<std::unique_ptr<HttpsResponse>>> get(std::string url,
                                                                       std::chrono::milliseconds deadline) override {
        // The lambda owns copies of the address and the settings, because perform() uses them by
        // reference on another thread and the client may be gone by then.
        return detail::start_transfer(
            url, deadline, detail::OnDrop::join,
            [url, settings = settings_](TransferChannel& channel) { perform(url, settings, channel); });
    }

private:
    HttpsSettings settings_;
};

}  // namespace

const std::string_view SYSTEM_NAME = "Linux";

std::unique_ptr<HttpsClient> make_https_client(HttpsSettings settings) {
    return std::make_unique<CurlClient>(std::move(settings));
}

}  // namespace zelvo::platform
