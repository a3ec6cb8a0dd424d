#include "auto_updater/installer.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "auto_updater/installer_signature.hpp"
#include "auto_updater/installer_url.hpp"
#include "base/log_text.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

namespace zelvo::auto_updater {

namespace {

constexpr int INSTALL_SUCCESS_REBOOT_INITIATED = 1641;
constexpr int INSTALL_SUCCESS_REBOOT_REQUIRED = 3010;

// The C library's report of the call that just failed.
Error last_system_error() { return Error::from_errno(errno); }

using File = std::unique_ptr<std::filebuf>;

// Creates the file, emptying one of the same name; unbuffered, since the body arrives in large pieces.
// The standard library opens the path in the system's own characters (wide on Windows).
Result<File> create_file(const std::filesystem::path& path) {
    auto file = std::make_unique<std::filebuf>();
    file->pubsetbuf(nullptr, 0);
    errno = 0;
    if (!file->open(path, std::ios::out | std::ios::trunc | std::ios::binary))
        return std::unexpected(last_system_error());
    return file;
}

Result<> write_all(std::filebuf& file, std::string_view piece) {
    errno = 0;
    if (file.sputn(piece.data(), static_cast<std::streamsize>(piece.size())) !=
        static_cast<std::streamsize>(piece.size()))
        return std::unexpected(last_system_error());
    return {};
}

Result<> close_file(File file) {
    errno = 0;
    if (!file->close()) return std::unexpected(last_system_error());
    return {};
}

}  // namespace

void make_writable(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || (status.permissions() & std::filesystem::perms::owner_write) != std::filesystem::perms::none) return;
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ec);
}

boost::asio::awaitable<Result<std::filesystem::path>> download_installer(platform::HttpsClient& client,
                                                                         std::string_view url,
                                                                         std::filesystem::path app_data_dir,
                                                                         std::chrono::milliseconds deadline) {
    ZLOG_INFO(auto_updater, "Starting new installer download from: {}...", log_text(url));
    const auto parsed = parse_installer_url(url);
    if (!parsed) co_return fail("Invalid URL");

    auto response = co_await client.get(parsed->href, deadline);
    if (!response) co_return fail(fmt::format("Failed to connect to {}", log_text(url)), response.error());
    if (const auto status = (*response)->status(); status < 200 || status > 299)
        co_return fail(fmt::format("Failed to download new installer with status {}", status));

    const auto updates_dir = app_data_dir / UPDATES_DIR_NAME;
    std::error_code ec;
    std::filesystem::create_directories(updates_dir, ec);
    if (ec)
        co_return fail(fmt::format("Error creating temporary directory {}", zelvo::quoted(updates_dir)),
                       Error::from(ec));

    auto package = updates_dir / parsed->file_name;
    ZLOG_INFO(auto_updater, "Downloading new installer to temporary file: {}", zelvo::quoted(package));
    make_writable(updates_dir);
    make_writable(package);
    auto file = create_file(package);
    if (!file) co_return fail("Error creating temporary file", file.error());

    for (;;) {
        auto piece = co_await (*response)->read_piece();
        if (!piece) co_return fail("Error reading chunk", piece.error());
        if (piece->empty()) break;
        if (auto written = write_all(**file, *piece); !written)
            co_return fail("Error writing to temporary file", written.error());
    }
    if (auto closed = close_file(std::move(*file)); !closed)
        co_return fail("Error writing to temporary file", closed.error());
    ZLOG_INFO(auto_updater, "Installer successfully downloaded");
    co_return package;
}

std::filesystem::path installer_log_file(const std::filesystem::path& logs_dir, std::string_view version) {
    const auto file = logs_dir / fmt::format("install-{}.log", version);
    std::error_code ec;
    std::filesystem::create_directories(logs_dir, ec);  // msiexec refuses to run when it cannot log
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> others;
    for (std::filesystem::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (it->path() != file && name.starts_with("install-") && name.ends_with(".log"))
            others.emplace_back(it->last_write_time(ec), it->path());
    }
    std::sort(others.begin(), others.end());
    while (others.size() + 1 > INSTALLER_LOGS_KEPT) {
        std::filesystem::remove(others.front().second, ec);
        others.erase(others.begin());
    }
    return file;
}

Result<StartedPackage> run_installer(const std::filesystem::path& package, const InstallerLaunch& launch,
                                     const std::filesystem::path& log_file) {
    ZLOG_INFO(auto_updater, "Running installer...");
    auto file = launch.open(package);
    if (!file) return std::unexpected(unreadable_package_error(file.error()));
    if (auto verified = launch.verify_signature(**file); !verified) return std::unexpected(verified.error());
    // Windows Installer's codes for success, also when a restart completes it.
    const auto ended = [](int code) {
        if (code == 0 || code == INSTALL_SUCCESS_REBOOT_INITIATED || code == INSTALL_SUCCESS_REBOOT_REQUIRED)
            ZLOG_INFO(auto_updater, "Installer ended with exit code {}", code);
        else ZLOG_WARN(auto_updater, "Installer failed with exit code {}", code);
    };
    if (auto started = launch.start(launch.program, **file, log_file, ended); !started)
        return fail("Failed to run installer", started.error());
    ZLOG_INFO(auto_updater, "Installer successfully started in a separate process: {}...", zelvo::quoted(package));
    return std::move(*file);
}

}  // namespace zelvo::auto_updater
