/*
 * Runs the update checks in one coroutine loop until the stop message arrives. A running check is
 * raced against the stop receiver, and the waits between checks watch the same receiver. A failed
 * check or clean-up is logged and the loop goes on. The package of a started installer is held
 * across the wait and let go just before the updates folder is deleted.
 */
#include "auto_updater/updater.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <random>
#include <variant>

#include "base/logging.hpp"
#include "base/text.hpp"

namespace zelvo::auto_updater {

namespace net = boost::asio;

namespace {

// One check, cut short by the stop message: nothing when the stop message came first.
net::awaitable<std::optional<Result<StartedPackage>>> check_unless_stopped(
    StopReceiver& stop_rx, const Version& current, const std::filesystem::path& app_data_dir,
    const std::atomic<std::uint16_t>& active_connections, const UpdateSource& source) {
    using namespace net::experimental::awaitable_operators;
    if (stop_rx.received()) co_return std::nullopt;
    auto stop_wait = stop_rx.wait();
    auto check = check_for_update(current, app_data_dir, active_connections, source);
    // Neither side runs before this line, and the one that finishes first cancels the other. A
    // failed check also counts as finished, since its error is a returned value and not an
    // exception.
    auto first = co_await (std::move(stop_wait) || std::move(check));
    if (first.index() == 0) co_return std::nullopt;
    co_return std::get<1>(std::move(first));
}

// The first delay with its random part.
std::chrono::milliseconds first_check_wait(const UpdaterSettings& settings) {
    if (settings.first_check_jitter <= std::chrono::milliseconds::zero()) return settings.first_check_delay;
    // Both bounds are included: the defaults of 60 s and 30 s give a wait of 60000 to 90000 ms.
    // The early return above keeps out a negative upper bound, which the distribution does not
    // allow.
    std::uniform_int_distribution<std::int64_t> spread(0, settings.first_check_jitter.count());
    std::random_device seed;
    return settings.first_check_delay + std::chrono::milliseconds(spread(seed));
}

}  // namespace

Result<> clean_up_updates_dir(const std::filesystem::path& app_data_dir) {
    const auto dir = app_data_dir / UPDATES_DIR_NAME;
    std::error_code ec;
    const auto status = std::filesystem::status(dir, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) {
        ZLOG_INFO(auto_updater, "Temporary directory {} does not exist", zelvo::quoted(dir));
        return {};
    }
    make_writable(dir);
    std::filesystem::remove_all(dir, ec);
    // Part of the tree may already be gone when this fails; run_updater logs the error and still
    // makes its check.
    if (ec) return fail(fmt::format("Error deleting temporary directory {}", zelvo::quoted(dir)), Error::from(ec));
    return {};
}

// `active_connections` is a reference and must outlive the task. The settings are held in the
// coroutine's own frame, so each check can safely refer to `settings.source`.
net::awaitable<Result<>> run_updater(std::filesystem::path app_data_dir, [[maybe_unused]] StopSender stop,
                                     StopReceiver stop_rx, const std::atomic<std::uint16_t>& active_connections,
                                     UpdaterSettings settings) {
    if (!settings.checks_enabled) {
        ZLOG_INFO(auto_updater, "Update checks are turned off in this build");
        co_await stop_rx.wait();
        ZLOG_INFO(auto_updater, "Updater: Received stop signal, exiting...");
        co_return Result<>{};
    }
    ZLOG_INFO(auto_updater, "Updater: Initial check for update...");
    const auto current = Version::parse(settings.current_release);
    if (!current) co_return fail("Failed to parse current version", current.error());

    StartedPackage started;  // until the clean-up deletes it, or the program ends
    for (bool initial = true;; initial = false) {
        if (initial) {
            const auto wait = first_check_wait(settings);
            if (wait > std::chrono::milliseconds::zero() && co_await stopped_within(stop_rx, wait)) break;
        } else {
            if (co_await stopped_within(stop_rx, settings.check_interval)) break;
            // Must come before the clean-up, or `started` would still refer to a package whose
            // file is being deleted.
            started.reset();
            ZLOG_INFO(auto_updater, "Cleaning up temporary files...");
            if (auto cleaned = clean_up_updates_dir(app_data_dir); !cleaned)
                ZLOG_ERROR(auto_updater, "Failed to delete temporary files: {}", cleaned.error().report());
            ZLOG_INFO(auto_updater, "Updater: Checking for update...");
        }
        // The stop message also ends a running check, so Exit never waits for a slow server.
        const auto checked =
            co_await check_unless_stopped(stop_rx, *current, app_data_dir, active_connections, settings.source);
        // Three layers are unwrapped from here: an empty optional means stop, the Result carries
        // the check's error, and the package inside is empty when no installer was started.
        if (!checked) break;
        if (*checked) {
            if (**checked) started = std::move(**checked);
            continue;
        }
        // An error does not end the loop; the next try comes after a full `check_interval`.
        if (initial)
            ZLOG_ERROR(auto_updater, "Updater: initial check for update failed - {}", checked->error().report());
        else ZLOG_ERROR(auto_updater, "Updater: Failed to check for update: {}", checked->error().report());
    }
    ZLOG_INFO(auto_updater, "Updater: Received stop signal, exiting...");
    co_return Result<>{};
}

}  // namespace zelvo::auto_updater
