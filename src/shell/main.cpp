// Entry, start-up and shutdown.

#include <boost/asio/ip/address_v4.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "audio_capture/capture_loop.hpp"
#include "auto_updater/installer_signature.hpp"
#include "auto_updater/updater.hpp"
#include "base/constants.hpp"
#include "base/logging.hpp"
#include "base/worker_thread.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/application_access.hpp"
#include "platform/capture_source_factory.hpp"
#include "platform/event_loop.hpp"
#include "platform/https_client.hpp"
#include "platform/installer_launch.hpp"
#include "platform/instance_lock.hpp"
#include "platform/package_file.hpp"
#include "platform/peer_user.hpp"
#include "platform/signature_check.hpp"
#include "platform/thread_name.hpp"
#include "platform/tray_icon.hpp"
#include "shell/app.hpp"
#include "web_server/web_server.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/session_end.hpp"
#include "platform/windows/session_watch.hpp"
#endif
#ifdef ZELVO_STAND_IN_CAPTURE
#include "support/stand_in_capture_source.hpp"
#endif

namespace net = boost::asio;
using namespace zelvo;

namespace {

// Admitted streaming connections still open: the service counts them, the updater waits for none.
// Static, since the workers may outlive run() after a failed start-up.
std::atomic<std::uint16_t> active_connections = 0;

// The longest the end of the Windows session waits for the updater. Windows tells the user that a
// program "is preventing sign-out" after 5 s, and a signature check with online revocation may
// take 20 s on a network that drops packets; an abandoned check ends with the process.
constexpr auto SESSION_END_UPDATER_WAIT = std::chrono::seconds(2);

struct Workers {
    std::thread updater;
    std::thread web_server;
    std::shared_future<void> updater_done;  // ready once run_updater has returned
    Workers() = default;
    Workers(Workers&&) = default;
    // After a failed start-up the workers are neither signalled nor waited for: they end with the process.
    ~Workers() {
        if (updater.joinable()) updater.detach();
        if (web_server.joinable()) web_server.detach();
    }
};

// The updater's built-in values and platform pieces.
auto_updater::UpdaterSettings updater_settings() {
    return {.current_release = std::string(CURRENT_RELEASE),
            .first_check_delay = FIRST_CHECK_DELAY,
            .first_check_jitter = FIRST_CHECK_DELAY / 2,
            .source = {.client = platform::make_https_client({.extra_ca_file = std::string(HTTPS_EXTRA_CA_FILE)}),
                       .update_base_url = std::string(UPDATE_BASE_URL),
                       .launch = {.program = platform::installer_program(),
                                  .open = platform::open_shared_package,
                                  .verify_signature =
                                      [](const platform::PackageFile& package) {
#ifdef ZELVO_STAND_IN_VERIFICATION_NEVER_ENDS
                                          // A test build's stand-in for a check that hangs, as one with
                                          // online revocation can on a network that drops packets.
                                          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#endif
                                          return auto_updater::signature_verdict(platform::verify_signature(
                                              package, auto_updater::built_in_signature_policy()));
                                      },
                                  .start = platform::start_installer}},
            .checks_enabled = UPDATE_CHECKS};
}

// What each streaming connection's capture thread runs; the factory runs on that thread, so it names it too.
audio_capture::CaptureRoutine capture_routine() {
    audio_capture::CaptureSourceFactory sources = []() -> std::unique_ptr<audio_capture::CaptureSource> {
        platform::set_current_thread_name(audio_capture::CAPTURE_THREAD_NAME);
#ifdef ZELVO_STAND_IN_CAPTURE
        return std::make_unique<testing::StandInCaptureSource>();  // a test build's silence, where Wine has no capture
#else
        return platform::make_capture_source();
#endif
    };
#ifdef _WIN32
    return platform::win::capture_in_this_session(std::move(sources));
#else
    return audio_capture::make_capture_routine(std::move(sources));
#endif
}

// Both receivers are subscribed here, before their threads exist, so an early Exit is never missed.
Workers start_workers(const std::filesystem::path& app_data_dir, const StopSender& stop) {
    Workers workers;
    auto updater_done = std::make_shared<std::promise<void>>();
    workers.updater_done = updater_done->get_future().share();
    workers.updater = start_worker([dir = app_data_dir, stop, rx = std::make_shared<StopReceiver>(stop.subscribe()),
                                    settings = std::make_shared<auto_updater::UpdaterSettings>(updater_settings()),
                                    updater_done]() -> net::awaitable<void> {
        auto result =
            co_await auto_updater::run_updater(dir, stop, std::move(*rx), active_connections, std::move(*settings));
        if (!result) ZLOG_WARN(app, "Auto updater error: {}", result.error().report());
        updater_done->set_value();
    });
    workers.web_server = start_worker([stop, rx = std::make_shared<StopReceiver>(stop.subscribe())] {
        web_server::ServerOptions options{
            .endpoint = {net::ip::make_address_v4(web_server::LISTEN_ADDRESS), web_server::LISTEN_PORT},
            .capture = capture_routine(),
            .active_connections = active_connections,
            .on_listening = {},
            .check_peer = platform::check_peer_user,
            .check_listener = platform::check_listener_user,
            .ipv6_twin = net::ip::make_address_v6(web_server::LISTEN_ADDRESS_V6),
            .applications = platform::make_application_access(),
        };
        return web_server::run_web_server(stop, std::move(*rx), APP_VERSION, std::move(options));
    });
    return workers;
}

enum class Ended { InOrder, UpdaterAbandoned, AlreadyRunning, NotForThisSession };

// Runs until the event loop ends; an error return means "Error: " and exit code 1.
Result<Ended> run(bool& workers_started) {
    const auto local_app_data = platform::local_app_data_dir();
    if (!local_app_data) return std::unexpected(local_app_data.error());
    const auto app_data_dir = *local_app_data / MAKER_FOLDER_NAME / PRODUCT_NAME;

    // Before the logger: a second instance must not rotate the first one's log file.
    const auto lock = platform::lock_instance(app_data_dir);
    if (!lock) return std::unexpected(lock.error());
    if (*lock == platform::InstanceLock::HeldByAnother) return Ended::AlreadyRunning;

    const auto base_name = platform::program_base_name().value_or(std::string(DEFAULT_LOG_BASE_NAME));
    if (auto started = log::start_logger(app_data_dir / LOGS_DIR_NAME, base_name); !started)
        return std::unexpected(started.error());

    const auto banner = fmt::format("Starting {} (v{})", PRODUCT_NAME, APP_VERSION);
    ZLOG_INFO(app, "{}", banner);
    std::fputs((banner + "\n").c_str(), stdout);  // without a standard output this quietly does nothing
    std::fflush(stdout);

#ifdef _WIN32
    // Started by a deployment tool as SYSTEM, or in session 0: no user to serve, and the port would
    // be held for every user of the machine.
    if (const auto refusal = platform::win::refusal_to_run()) {
        ZLOG_WARN(app, "{}", *refusal);
        return Ended::NotForThisSession;
    }
#endif

    StopSender stop;
    auto workers = start_workers(app_data_dir, stop);
    workers_started = true;

    auto loop = platform::EventLoop::build();
    if (!loop) return fail("Failed to build event loop", loop.error());
    auto tray = platform::TrayIcon::build(*loop, fmt::format("{} (v{})", PRODUCT_NAME, APP_VERSION), TRAY_ICON_IMAGE);
    if (!tray) return fail("Failed to build tray icon", tray.error());

    App app(std::move(*tray), std::move(stop));
    bool shut_down = false;
    bool updater_abandoned = false;
    // With a deadline, an updater still busy then (in a call that cannot be cut short) is left to end
    // with the process; the service is always waited for, since it stops within moments.
    const auto shut_down_workers = [&](std::optional<std::chrono::steady_clock::time_point> updater_deadline) {
        if (std::exchange(shut_down, true)) return;
        workers.web_server.join();
        ZLOG_INFO(app, "WebSocket server stopped");
        if (updater_deadline && workers.updater_done.wait_until(*updater_deadline) != std::future_status::ready) {
            ZLOG_WARN(app, "Auto updater did not stop within {} s; ending without it",
                      std::chrono::seconds(SESSION_END_UPDATER_WAIT).count());
            workers.updater.detach();
            updater_abandoned = true;
            return;
        }
        workers.updater.join();
        ZLOG_INFO(app, "Auto updater stopped");
    };
#ifdef _WIN32
    platform::win::register_restart_after_update();
    platform::win::set_session_end([&] {
        const auto deadline = std::chrono::steady_clock::now() + SESSION_END_UPDATER_WAIT;
        app.handle(platform::TrayEvent::Exit, *loop);
        shut_down_workers(deadline);
    });
    struct Unregister {
        ~Unregister() { platform::win::set_session_end({}); }
    } unregister;
#endif
    if (auto ran = loop->run([&](platform::TrayEvent event) { app.handle(event, *loop); }); !ran)
        return fail("Failed to run event loop", ran.error());

    shut_down_workers(std::nullopt);
    return updater_abandoned ? Ended::UpdaterAbandoned : Ended::InOrder;  // dropping App removes the tray icon
}

int program_main() {
    platform::EventLoop::hold_exit_requests();
    bool workers_started = false;
    try {
        const auto result = run(workers_started);
        if (result && *result == Ended::AlreadyRunning)
            std::fputs(fmt::format("{} is already running\n", PRODUCT_NAME).c_str(), stderr);
        if (result && *result == Ended::UpdaterAbandoned) {
            // The updater's thread is still in its call: no static object may be destroyed under it.
            std::fflush(nullptr);
            std::_Exit(EXIT_SUCCESS);
        }
        if (result) return EXIT_SUCCESS;
        std::fputs(fmt::format("Error: {}\n", result.error().report()).c_str(), stderr);
    } catch (const std::system_error& e) {
        // std::thread's only failure: the thread could not be created.
        std::fputs(fmt::format("failed to spawn thread: {}\n", e.what()).c_str(), stderr);
        std::fflush(nullptr);
        std::_Exit(101);
    }
    if (!workers_started) return EXIT_FAILURE;
    // The workers are neither signalled nor waited for: they end with the process.
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace

#ifdef _WIN32
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return program_main(); }
#else
int main() { return program_main(); }
#endif
