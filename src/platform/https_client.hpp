#pragma once

// An HTTPS-only client: GET requests whose responses are read whole or piece by piece, awaited on the
// caller's runtime without blocking it. Redirects are followed to HTTPS addresses only.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/constants.hpp"
#include "base/error.hpp"

namespace zelvo::platform {

// The program's HTTPS defaults; tests shorten the times.
struct HttpsSettings {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    // A transfer that moves no byte this long fails.
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
    std::string extra_ca_file;  // trusted besides the system's CAs; empty: none
};

// One response. Dropping it ends the transfer.
class HttpsResponse {
public:
    virtual ~HttpsResponse() = default;

    virtual unsigned status() const = 0;
    virtual const std::string& content_type() const = 0;  // empty when the response names none

    // The next piece of the body as it arrives; an empty piece means the body has ended.
    virtual boost::asio::awaitable<Result<std::string>> read_piece() = 0;
};

class HttpsClient {
public:
    virtual ~HttpsClient() = default;

    // Sends a GET for `url` and completes once the final response's head has arrived. The whole
    // exchange, body included, must end within `deadline`; a later read fails. Cancelling the
    // awaiting task ends a pending wait at once.
    virtual boost::asio::awaitable<Result<std::unique_ptr<HttpsResponse>>> get(std::string url,
                                                                               std::chrono::milliseconds deadline) = 0;
};

// The system's name as requests give it ("Linux", "Windows"); each realisation defines it.
extern const std::string_view SYSTEM_NAME;

// Every request names the program: "Zelvo Murek/<release> (<system>)". Many CDN and firewall rules
// refuse requests that carry no User-Agent.
inline std::string user_agent() {
    return std::string(PRODUCT_NAME) + "/" + std::string(CURRENT_RELEASE) + " (" + std::string(SYSTEM_NAME) + ")";
}

std::unique_ptr<HttpsClient> make_https_client(HttpsSettings settings);

}  // namespace zelvo::platform
