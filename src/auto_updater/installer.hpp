#pragma once

// Downloading an installer package into the updates folder, and starting a silent installation.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "platform/https_client.hpp"
#include "platform/installer_launch.hpp"
#include "platform/package_file.hpp"

namespace zelvo::auto_updater {

using namespace std::chrono_literals;

inline constexpr std::string_view UPDATES_DIR_NAME = "updates";  // in the data folder
inline constexpr auto INSTALLER_DEADLINE = 600s;                 // the whole package download

// How a downloaded package is opened, checked and started; main passes the platform's, tests their
// stand-ins. Both steps get the same open file.
struct InstallerLaunch {
    std::filesystem::path program;  // the Windows Installer
    std::function<Result<std::shared_ptr<const platform::PackageFile>>(const std::filesystem::path& package)> open;
    std::function<Result<>(const platform::PackageFile& package)> verify_signature;
    std::function<Result<>(const std::filesystem::path& program, const platform::PackageFile& package,
                           const std::filesystem::path& log_file, platform::InstallerEnded ended)>
        start;
};

// Installer logs kept in the logs folder, the newest ones: one for each version tried.
inline constexpr std::size_t INSTALLER_LOGS_KEPT = 3;

// The installer's verbose log for `version` in `logs_dir` ("install-<version>.log"); the oldest
// installer logs beyond INSTALLER_LOGS_KEPT - 1 are deleted first, so the folder stays bounded.
std::filesystem::path installer_log_file(const std::filesystem::path& logs_dir, std::string_view version);

// Streams the package at `url` into <app_data_dir>/updates and returns its path; the whole
// download must end within `deadline`.
boost::asio::awaitable<Result<std::filesystem::path>> download_installer(
    platform::HttpsClient& client, std::string_view url, std::filesystem::path app_data_dir,
    std::chrono::milliseconds deadline = INSTALLER_DEADLINE);

// Gives the owner back the write permission a held package takes from its file and folder (held
// by a program that did not end in order). Does nothing where there is nothing to give back.
void make_writable(const std::filesystem::path& path);

// A started installer's package, still open: the installer opens it some time after its start, so
// whoever holds this keeps it unchanged until the updates folder is cleaned up or the program ends.
using StartedPackage = std::shared_ptr<const platform::PackageFile>;

// Opens the package once, checks its signature and, only if it is valid, starts
// "msiexec /i <package> /qn /norestart /l*v <log_file>" on the same file, which it hands back still
// open. The installer's exit code is logged when it ends (a warning unless it succeeded).
Result<StartedPackage> run_installer(const std::filesystem::path& package, const InstallerLaunch& launch,
                                     const std::filesystem::path& log_file);

}  // namespace zelvo::auto_updater
