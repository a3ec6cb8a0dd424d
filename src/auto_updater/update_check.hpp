#pragma once

// One update check: the manifest, the comparison and, for a newer release, download and launch.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "auto_updater/installer.hpp"
#include "auto_updater/version.hpp"
#include "base/error.hpp"
#include "platform/https_client.hpp"

namespace zelvo::auto_updater {

using namespace std::chrono_literals;

inline constexpr std::string_view VERSION_DOCUMENT_PATH = "/default/last-version.json";
inline constexpr auto MANIFEST_DEADLINE = 60s;  // the whole manifest exchange, however slow the bytes come
inline constexpr std::size_t MANIFEST_MAX_SIZE = 64 * 1024;

// Where updates come from and how they are installed.
struct UpdateSource {
    std::shared_ptr<platform::HttpsClient> client;
    std::string update_base_url;  // the manifest is at this address + VERSION_DOCUMENT_PATH
    InstallerLaunch launch;
    // How long each whole exchange may take, beside the client's stall time-out.
    std::chrono::milliseconds manifest_deadline = MANIFEST_DEADLINE;
    std::chrono::milliseconds installer_deadline = INSTALLER_DEADLINE;
};

// The manifest body may hold at most MANIFEST_MAX_SIZE bytes.
boost::asio::awaitable<Result<VersionResponse>> fetch_remote_version(
    platform::HttpsClient& client, std::string update_base_url, std::chrono::milliseconds deadline = MANIFEST_DEADLINE);

// Skipped (success, no request) while `active_connections` is above zero. Gives the started
// installer's package, or nothing when none was started.
boost::asio::awaitable<Result<StartedPackage>> check_for_update(Version current, std::filesystem::path app_data_dir,
                                                                const std::atomic<std::uint16_t>& active_connections,
                                                                const UpdateSource& source);

}  // namespace zelvo::auto_updater
