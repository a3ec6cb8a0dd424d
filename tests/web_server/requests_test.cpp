// Where requests end: the cross-origin layer, both routes and the refusal replies, over real sockets.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include <optional>

#include "base/constants.hpp"
#include "support/service.hpp"

namespace zelvo::testing {
namespace {

namespace http = boost::beast::http;

// Compared in full with the Content-Type of the 403, 404 and 500 rows, so a change of charset or
// spacing fails them. The 200 rows expect no Content-Type at all.
constexpr const char* TEXT_PLAIN = "text/plain; charset=utf-8";
constexpr const char* FOREIGN_ORIGIN = "https://evil.example";
// Passes the admission rule but is not one of the allowed origins.
constexpr const char* SUFFIX_ORIGIN = "https://evil.zelvo.app";

// Each header in headers must be a whole line ending in CRLF, because the block is put straight
// before Content-Length. Content-Length is written even for an empty body: request("GET",
// "/version") ends in "Content-Length: 0" and a blank line. Host carries no port, and the rows
// with status 200 rely on that being accepted.
std::string request(const std::string& method, const std::string& target, const std::string& headers = "",
                    const std::string& body = "") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}", method, target, headers,
                       body.size(), body);
}

// Builds a complete WebSocket handshake with a fixed key, so the accept value in the 101 can be
// known beforehand. Like headers in request(), extra has to consist of whole lines.
std::string upgrade(const std::string& target, const std::string& origin, const std::string& extra = "") {
    std::string headers =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
        extra;
    // An empty origin leaves the header out instead of sending it empty; the UpgradeWithoutOrigin
    // row needs it to be missing.
    if (!origin.empty()) headers += "Origin: " + origin + "\r\n";
    return request("GET", target, headers);
}

// Returns the whole line with its CRLF, so it can be passed as headers or joined with more lines,
// as preflight() does.
std::string origin(const std::string& value) { return "Origin: " + value + "\r\n"; }

// A request with its own Host line; "{port}" stands for the service's port.
std::string with_host(const std::string& host, const std::string& rest) {
    // Here rest holds both the target and the protocol version: with_host("LOCALHOST", "/version
    // HTTP/1.1") gives "GET /version HTTP/1.1" and then "Host: LOCALHOST". A "{port}" in host
    // survives this call, since fmt expands the format string and not its arguments.
    return fmt::format("GET {}\r\nHost: {}\r\n\r\n", rest, host);
}

// The Access-Control-Request lines come in through extra; with none, the row expects a refusal
// over the request method. The target is "/", which the check of the allowed methods in the test
// body looks for.
std::string preflight(const std::string& from, const std::string& extra) {
    return request("OPTIONS", "/", origin(from) + extra);
}

// In the two optional fields, nullopt demands that the header is absent; it does not mean that the
// header goes unchecked. The name becomes part of the test's name, so it must be unique and made
// of letters, digits or underscores.
struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> allow_origin;
    std::vector<Record> log;  // everything the service logs for it, in order
};

// The logged text is the same for every request that reaches this route: the POST, DELETE and
// OPTIONS rows, the trailing slash and the query all expect "GET /version".
const Record VERSION_LINE{"info", WEB, "GET /version"};
const Record NOT_FOUND_LINE{"warning", WEB, "404 Not found"};
// The kind is the cause of the refusal. The rows use three: the origin, the requested method and a
// requested header.
Record cors_line(const char* kind) { return {"warning", WEB, fmt::format("CORS forbidden: {}", kind)}; }
// Goes with the 500 rows: the reason shows up in the log, while the client gets just the general
// status text.
Record unhandled(const std::string& reason) { return {"error", WEB, "Unhandled rejection: " + reason}; }
// The caller supplies the quotation marks around a host name, because the row without a Host
// header expects unquoted words in their place.
Record host_line(const std::string& host) { return {"warning", WEB, "Host forbidden: " + host}; }

// One row per case: a row reads as one request and its answer.
// clang-format off
std::vector<Case> cases() {
    // The body of /version must be exactly this string, with no newline or wrapping.
    const std::string version(APP_VERSION);
    // A 404 carries no Access-Control-Allow-Origin even when the origin is an allowed one, and a
    // foreign Host is refused although the Origin is allowed. Rows that alter a handshake call
    // upgrade() twice, once for the text and once to find the position; both calls must have the
    // same arguments. For the wrong version, the four characters ": 13" become ": 8".
    return {
        {"Version", request("GET", "/version"), 200, version, std::nullopt, std::nullopt, {VERSION_LINE}},
        {"VersionTrailingSlash", request("GET", "/version/"), 200, version, std::nullopt, std::nullopt, {VERSION_LINE}},
        {"VersionQuery", request("GET", "/version?x=1"), 200, version, std::nullopt, std::nullopt, {VERSION_LINE}},
        {"VersionPost", request("POST", "/version"), 200, version, std::nullopt, std::nullopt, {VERSION_LINE}},
        {"VersionDelete", request("DELETE", "/version"), 200, version, std::nullopt, std::nullopt, {VERSION_LINE}},
        {"VersionOptionsWithoutOrigin", request("OPTIONS", "/version"), 200, version, std::nullopt, std::nullopt,
         {VERSION_LINE}},
        {"VersionFromAllowedOrigin", request("GET", "/version", origin("https://app.zelvo.app")), 200, version,
         std::nullopt, "https://app.zelvo.app", {VERSION_LINE}},
        {"UpgradeToVersion", upgrade("/version", ALLOWED_ORIGIN), 200, version, std::nullopt, ALLOWED_ORIGIN,
         {VERSION_LINE}},
        {"VersionSubPath", request("GET", "/version/x"), 404, "404 Not Found", TEXT_PLAIN, std::nullopt, {NOT_FOUND_LINE}},
        {"Versions", request("GET", "/versions"), 404, "404 Not Found", TEXT_PLAIN, std::nullopt, {NOT_FOUND_LINE}},
        {"Favicon", request("GET", "/favicon.ico"), 404, "404 Not Found", TEXT_PLAIN, std::nullopt, {NOT_FOUND_LINE}},
        {"UnmatchedFromAllowedOrigin", request("GET", "/favicon.ico", origin(ALLOWED_ORIGIN)), 404, "404 Not Found",
         TEXT_PLAIN, std::nullopt, {NOT_FOUND_LINE}},
        {"UpgradeToOtherPath", upgrade("/stream", ALLOWED_ORIGIN), 404, "404 Not Found", TEXT_PLAIN, std::nullopt,
         {NOT_FOUND_LINE}},
        {"ForeignOrigin", request("GET", "/version", origin(FOREIGN_ORIGIN)), 403, "403 Forbidden", TEXT_PLAIN,
         std::nullopt, {cors_line("origin not allowed")}},
        {"UpgradeFromForeignOrigin", upgrade("/", FOREIGN_ORIGIN), 403, "403 Forbidden", TEXT_PLAIN, std::nullopt,
         {cors_line("origin not allowed")}},
        // The cross-origin layer refuses it before origin admission, which would have let it in.
        {"UpgradeFromUnlistedSubdomain", upgrade("/", SUFFIX_ORIGIN), 403, "403 Forbidden", TEXT_PLAIN, std::nullopt,
         {cors_line("origin not allowed")}},
        {"PreflightGet", preflight(ALLOWED_ORIGIN, "Access-Control-Request-Method: GET\r\n"), 200, "", std::nullopt,
         ALLOWED_ORIGIN, {}},
        {"PreflightOptions", preflight("https://studio.preprod.zelvo.app", "Access-Control-Request-Method: OPTIONS\r\n"),
         200, "", std::nullopt, "https://studio.preprod.zelvo.app", {}},
        {"PreflightFromForeignOrigin", preflight(FOREIGN_ORIGIN, "Access-Control-Request-Method: GET\r\n"), 403,
         "403 Forbidden", TEXT_PLAIN, std::nullopt, {cors_line("origin not allowed")}},
        {"PreflightPost", preflight(ALLOWED_ORIGIN, "Access-Control-Request-Method: POST\r\n"), 403, "403 Forbidden",
         TEXT_PLAIN, std::nullopt, {cors_line("request-method not allowed")}},
        {"PreflightWithoutMethod", preflight(ALLOWED_ORIGIN, ""), 403, "403 Forbidden", TEXT_PLAIN, std::nullopt,
         {cors_line("request-method not allowed")}},
        {"PreflightWithHeaders",
         preflight(ALLOWED_ORIGIN, "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x-a\r\n"), 403,
         "403 Forbidden", TEXT_PLAIN, std::nullopt, {cors_line("header not allowed")}},
        {"PlainGetOfRoot", request("GET", "/"), 500, "500 Internal Server Error", TEXT_PLAIN, std::nullopt,
         {unhandled("Missing request header \"connection\"")}},
        {"PostToRoot", request("POST", "/"), 500, "500 Internal Server Error", TEXT_PLAIN, std::nullopt,
         {unhandled("HTTP method not allowed")}},
        {"UpgradeWithWrongVersion", upgrade("/", ALLOWED_ORIGIN).replace(upgrade("/", ALLOWED_ORIGIN).find(": 13"), 4, ": 8"),
         500, "500 Internal Server Error", TEXT_PLAIN, std::nullopt, {unhandled("Invalid request header \"sec-websocket-version\"")}},
        {"UpgradeWithoutKey", request("GET", "/", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"),
         500, "500 Internal Server Error", TEXT_PLAIN, std::nullopt, {unhandled("Missing request header \"sec-websocket-key\"")}},
        {"UpgradeWithOtherProtocol",
         request("GET", "/", "Connection: keep-alive, Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\n"), 500,
         "500 Internal Server Error", TEXT_PLAIN, std::nullopt, {unhandled("Invalid request header \"upgrade\"")}},
        // Only this service's own names pass the Host check, so a page behind DNS rebinding reads nothing.
        {"HostLocalhostWithPort", with_host("localhost:{port}", "/version HTTP/1.1"), 200, version, std::nullopt,
         std::nullopt, {VERSION_LINE}},
        {"HostInCapitals", with_host("LOCALHOST", "/version HTTP/1.1"), 200, version, std::nullopt, std::nullopt,
         {VERSION_LINE}},
        {"ForeignHost", with_host("rebind.example:{port}", "/version HTTP/1.1"), 403, "403 Forbidden", TEXT_PLAIN,
         std::nullopt, {host_line("\"rebind.example:{port}\"")}},
        {"ForeignHostUpgrade", upgrade("/", ALLOWED_ORIGIN).replace(upgrade("/", ALLOWED_ORIGIN).find("127.0.0.1"), 9, "rebind.example"),
         403, "403 Forbidden", TEXT_PLAIN, std::nullopt, {host_line("\"rebind.example\"")}},
        {"OwnHostOtherPort", with_host("127.0.0.1:1", "/version HTTP/1.1"), 403, "403 Forbidden", TEXT_PLAIN,
         std::nullopt, {host_line("\"127.0.0.1:1\"")}},
        {"NoHost", "GET /version HTTP/1.0\r\n\r\n", 403, "403 Forbidden", TEXT_PLAIN, std::nullopt,
         {host_line("no Host header")}},
        {"UpgradeWithoutOrigin", upgrade("/", ""), 500, "500 Internal Server Error", TEXT_PLAIN, std::nullopt,
         {{"error", WEB, "WebSocket connection rejected due to missing Origin header"}, unhandled("Forbidden")}},
    };
}
// clang-format on

class Requests : public ::testing::TestWithParam<Case> {
protected:
    // GoogleTest builds the fixture anew for each row, so every row talks to a service of its own.
    Service service;
};

// Puts the port into the request and the expected log, makes one exchange, then compares status,
// body, headers, log and connection count with the row.
TEST_P(Requests, EndWhereTheyShould) {
    // A copy, because the parameter itself is const and the log messages are rewritten below.
    auto c = GetParam();
    // Port 0 is nothing a client could connect to, so the row ends here instead of failing in the
    // exchange.
    ASSERT_NE(service.port(), 0);
    const auto with_port = [&](std::string text) {
        // The search starts from the beginning after each replacement and still ends, because the
        // digits put in cannot form another "{port}". With port 40123, "localhost:{port}" becomes
        // "localhost:40123".
        for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
            text.replace(at, 6, std::to_string(service.port()));
        return text;
    };
    // The ForeignHost row expects the refused name in the log together with the port that the
    // client sent, so the log needs the same replacement as the request.
    for (auto& record : c.log) record.message = with_port(record.message);
    const auto response = http_exchange(service.port(), with_port(c.request));

    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    // Holds for empty bodies too: an accepted preflight has to say "0" and not leave the header
    // out.
    EXPECT_EQ(response[http::field::content_length], std::to_string(c.body.size()));
    if (c.content_type) {
        EXPECT_EQ(response[http::field::content_type], *c.content_type);
    } else {
        // Counts the field, since reading a missing one yields an empty string and could not tell
        // absent from empty.
        EXPECT_EQ(response.count(http::field::content_type), 0u);
    }
    if (c.allow_origin) {
        EXPECT_EQ(response[http::field::access_control_allow_origin], *c.allow_origin);
    } else {
        // Covers refused origins, requests without an Origin, and the 403, 404 and 500 answers to
        // allowed origins.
        EXPECT_EQ(response.count(http::field::access_control_allow_origin), 0u);
    }
    // The space after the slash matters: "OPTIONS /version" without an Origin also ends in 200,
    // but that answer comes from the route and is no preflight reply.
    if (c.request.starts_with("OPTIONS / ") && c.status == 200) {
        EXPECT_EQ(response[http::field::access_control_allow_methods], "GET, OPTIONS");
    }

    // A refused client keeps nothing open.
    EXPECT_EQ(response.keep_alive(), c.status < 400) << response[http::field::connection];

    // The whole list is compared, so an extra, missing or misplaced line fails the row, and an
    // accepted preflight must log nothing. There is no waiting here: the lines have to be logged
    // before the client has its answer.
    EXPECT_EQ(LogCapture::instance().records_of(WEB), c.log);
    // No row ends in a 101, so none may leave a connection counted.
    EXPECT_EQ(service.active_connections(), 0);
}

// The table is built while the tests are being registered, before a Service exists. This is why
// the rows carry "{port}" and not a number.
INSTANTIATE_TEST_SUITE_P(Table, Requests, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Upgrade, AnAdmittedUpgradeIsCountedAndAnswered101WithTheOriginRepeated) {
    Service service;
    // The query must not keep the request from matching the root path.
    const auto response = http_exchange(service.port(), upgrade("/?page=1", "https://studio.zelvo.app"));
    EXPECT_EQ(response.result_int(), 101);
    // Follows from the fixed key in upgrade(): the server appends the protocol's GUID, takes the
    // SHA-1 and encodes it in Base64. Another key there needs another value here.
    EXPECT_EQ(response[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455's example
    EXPECT_EQ(response[http::field::access_control_allow_origin], "https://studio.zelvo.app");
    const std::vector<Record> admitted{
        {"info", WEB, "WebSocket connection established from allowed origin: https://studio.zelvo.app"},
        {"info", WEB, established_line(1)}};
    const auto log = LogCapture::instance().records_of(WEB);
    // Stops the test before begin() + 2 could run past the end. Just the first two lines are
    // compared, since more may follow once the client is gone.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::vector<Record>(log.begin(), log.begin() + 2), admitted);
}

TEST(Upgrade, KeepAliveConnectionsServeSeveralRequests) {
    Service service;
    // Both requests go out in one write, so the second may already be waiting while the service
    // answers the first.
    const auto both = request("GET", "/version") + request("GET", "/favicon.ico");
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), service.port()});
    boost::asio::write(socket, boost::asio::buffer(both));
    // Shared by both reads on purpose: the first may take in bytes of the second response, and a
    // new buffer would lose them.
    boost::beast::flat_buffer buffer;
    Response first, second;
    http::read(socket, buffer, first);
    http::read(socket, buffer, second);
    EXPECT_EQ(first.result_int(), 200);
    EXPECT_EQ(second.result_int(), 404);
}

TEST(Applications, TheListIsForAllowedOriginsAloneAndAFailureIsNoEmptyList) {
    Service service;
    std::atomic<bool> failing = false;
    // The second member, which finds the capture for an id, stays empty because this test never
    // starts a stream.
    service.set_applications(
        {[&]() -> Result<std::vector<audio_capture::Application>> {
             if (failing) return fail("the sound server did not answer");
             return std::vector<audio_capture::Application>{{"a1", "Player \"x\"", true}, {"b2", "Browser", false}};
         },
         {}});
    const auto listed = http_exchange(service.port(), request("GET", "/applications", origin("https://app.zelvo.app")));
    EXPECT_EQ(listed.result_int(), 200);
    EXPECT_EQ(listed[http::field::content_type], "application/json");
    EXPECT_EQ(listed[http::field::cache_control], "no-store");
    EXPECT_EQ(listed[http::field::access_control_allow_origin], "https://app.zelvo.app");
    // Compared byte for byte: the order of the keys, the absence of spaces and the order of the
    // list all count. The name Player "x" must come out with its quotation marks escaped.
    EXPECT_EQ(listed.body(), R"({"applications":[{"id":"a1","name":"Player \"x\"","playing":true},)"
                             R"({"id":"b2","name":"Browser","playing":false}]})");

    // Both origins are stopped with a 403. A request with no Origin, or a POST from an allowed
    // one, ends in 500 instead, although /version answers both kinds with 200.
    EXPECT_EQ(http_exchange(service.port(), request("GET", "/applications", origin(FOREIGN_ORIGIN))).result_int(), 403);
    EXPECT_EQ(http_exchange(service.port(), request("GET", "/applications", origin(SUFFIX_ORIGIN))).result_int(), 403);
    EXPECT_EQ(http_exchange(service.port(), request("GET", "/applications")).result_int(), 500);
    EXPECT_EQ(
        http_exchange(service.port(), request("POST", "/applications", origin("https://app.zelvo.app"))).result_int(),
        500);

    // From here on the routine returns an error. The answer must be a 500, so that a client can
    // tell a failure from a machine on which nothing plays.
    failing = true;
    const auto failed = http_exchange(service.port(), request("GET", "/applications", origin("https://app.zelvo.app")));
    EXPECT_EQ(failed.result_int(), 500);
    EXPECT_TRUE(LogCapture::instance().wait_for(WEB, "Failed to list applications: the sound server did not answer"));
}

}  // namespace
}  // namespace zelvo::testing
