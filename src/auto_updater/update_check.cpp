/*
 * Fetches the version manifest, compares its release with the current one and, when it is newer,
 * downloads the installer and launches it. Both functions are coroutines that hand failures back
 * as Result values, so the first failing step ends the check with its error. Success with an empty
 * StartedPackage means that nothing was launched, because connections were active or the release
 * was not newer.
 */
#include "auto_updater/update_check.hpp"

#include "auto_updater/body_text.hpp"
#include "base/constants.hpp"
#include "base/logging.hpp"

namespace zelvo::auto_updater {

boost::asio::awaitable<Result<VersionResponse>> fetch_remote_version(platform::HttpsClient& client,
                                                                     std::string update_base_url,
                                                                     std::chrono::milliseconds deadline) {
    // Joined as plain text: the path begins with a slash, so a base that ends in one would give
    // two.
    const auto address = update_base_url + std::string(VERSION_DOCUMENT_PATH);
    ZLOG_INFO(auto_updater, "Fetching remote version info from: {}", address);

    auto response = co_await client.get(address, deadline);
    if (!response) co_return std::unexpected(response.error());
    if (const auto status = (*response)->status(); status >= 400 && status <= 599)
        co_return fail(
            fmt::format("HTTP status {} error ({}) for url ({})", status < 500 ? "client" : "server", status, address));

    std::string body;
    for (;;) {
        auto piece = co_await (*response)->read_piece();
        if (!piece) co_return std::unexpected(piece.error());
        if (piece->empty()) break;
        // The subtraction cannot wrap, since body never grows past the limit: with 65000 of 65536
        // bytes held, a piece of 536 still fits and one of 537 fails.
        if (piece->size() > MANIFEST_MAX_SIZE - body.size())
            co_return fail(fmt::format("The version manifest is larger than {} bytes", MANIFEST_MAX_SIZE));
        body += *piece;
    }
    co_return read_version_response(decode_body(body, (*response)->content_type()));
}

boost::asio::awaitable<Result<StartedPackage>> check_for_update(Version current, std::filesystem::path app_data_dir,
                                                                const std::atomic<std::uint16_t>& active_connections,
                                                                const UpdateSource& source) {
    // Read once, before the request; a connection opened later does not stop the download.
    if (active_connections.load(std::memory_order_relaxed) != 0) {
        ZLOG_INFO(auto_updater, "Updater: There are still active connections, skipping update check");
        co_return StartedPackage{};
    }
    auto remote = co_await fetch_remote_version(*source.client, source.update_base_url, source.manifest_deadline);
    if (!remote) co_return std::unexpected(remote.error());
    ZLOG_INFO(auto_updater, "Remote version info: {}", remote->debug());

    if (remote->version <= current) {
        ZLOG_INFO(auto_updater, "No new version available");
        co_return StartedPackage{};
    }
    ZLOG_INFO(auto_updater, "New version available: {}", remote->version);
    auto package = co_await download_installer(*source.client, remote->url, app_data_dir, source.installer_deadline);
    if (!package) co_return std::unexpected(package.error());
    co_return run_installer(*package, source.launch,
                            installer_log_file(app_data_dir / LOGS_DIR_NAME, remote->version.text()));
}

}  // namespace zelvo::auto_updater
