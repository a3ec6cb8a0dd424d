#pragma once

// Downloading an installer package into the updates folder, and starting a silent installation.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/error.hpp"
#include "platform/https_client.hpp"

namespace zelvo::auto_updater {

// How a downloaded package is checked and started; main passes the platform's, tests their stand-ins.
struct InstallerLaunch {
    std::filesystem::path program;  // the Windows Installer
    std::function<Result<>(const std::filesystem::path& package)> verify_signature;
    std::function<Result<>(const std::filesystem::path& program, const std::filesystem::path& package)> start;
};

// Streams the package at `url` into <app_data_dir>/updates and returns its path.
boost::asio::awaitable<Result<std::filesystem::path>> download_installer(platform::HttpsClient& client,
                                                                         std::string_view url,
                                                                         std::filesystem::path app_data_dir);

// Checks the package's signature and, only if it is valid, starts "msiexec /i <package> /qn".
Result<> run_installer(const std::filesystem::path& package, const InstallerLaunch& launch);

}  // namespace zelvo::auto_updater
