#pragma once

// Every built-in value of the program. Nothing is read at run time.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelvo {

using namespace std::chrono_literals;

// Product and folders
inline constexpr std::string_view PRODUCT_NAME = "Zelvo Murek";
inline constexpr std::string_view MAKER_FOLDER_NAME = "Zelvo";
inline constexpr std::string_view LOGS_DIR_NAME = "logs";
inline constexpr std::string_view UPDATES_DIR_NAME = "updates";

// Log files
inline constexpr std::string_view DEFAULT_LOG_BASE_NAME = "zelvo-murek";
inline constexpr std::size_t LOG_FILES_KEPT = 7;

// Local service
inline constexpr std::string_view LISTEN_ADDRESS = "127.0.0.1";
inline constexpr std::uint16_t LISTEN_PORT = 8505;
inline constexpr std::array<std::string_view, 5> ALLOWED_ORIGINS = {
    "http://localhost:3010",
    "https://app.zelvo.app",
    "https://studio.zelvo.app",
    "https://app.preprod.zelvo.app",
    "https://studio.preprod.zelvo.app",
};
inline constexpr std::string_view LOOPBACK_ORIGIN_PREFIX = "http://localhost";
inline constexpr std::string_view ORIGIN_DOMAIN_SUFFIX = ".zelvo.app";

// Streaming
inline constexpr auto CONFIG_TIMEOUT = 5s;
inline constexpr std::size_t PACKET_CHANNEL_CAPACITY = 32;
inline constexpr auto CAPTURE_CHECK_PERIOD = 1s;
inline constexpr std::uint32_t EVENT_WAIT_TIMEOUT_MS = 10000;
inline constexpr const char* CAPTURE_THREAD_NAME = "audio-capture";

// Audio capture (Linux): every set-up step waits at most this long for the sound server.
inline constexpr auto PULSE_SETUP_TIMEOUT = 5s;
// The PulseAudio mainloop thread wakes once a fragment per stream: 50 ms fragments cost it less than half
// of what 20 ms do, and a click still arrives as soon (it waits for the end of its 100 ms packet anyway).
inline constexpr auto PULSE_FRAGMENT_DURATION = 50ms;

// Self-update
inline constexpr auto UPDATE_CHECK_INTERVAL = 3600s;
inline constexpr std::string_view VERSION_DOCUMENT_PATH = "/default/last-version.json";
inline constexpr auto HTTPS_CONNECT_TIMEOUT = 30s;
inline constexpr auto HTTPS_STALL_TIMEOUT = 60s;  // a transfer that moves no byte this long fails
inline constexpr auto MANIFEST_DEADLINE = 60s;    // the whole manifest exchange, however slow the bytes come
inline constexpr auto INSTALLER_DEADLINE = 600s;  // the whole package download
inline constexpr std::size_t MANIFEST_MAX_SIZE = 64 * 1024;

// Tray icon: resources/tray_icon.ico, compiled in by the build (which fails when the size differs)
inline constexpr std::size_t TRAY_ICON_IMAGE_SIZE = 1150;
extern const std::array<unsigned char, TRAY_ICON_IMAGE_SIZE> TRAY_ICON_IMAGE;

// Build settings: the only values a build may change (tests point them at local fixtures).
// Defined in build_settings.cpp, which each executable compiles with its own values.
extern const std::string_view UPDATE_BASE_URL;
extern const std::string_view HTTPS_EXTRA_CA_FILE;  // empty: the system's CAs only
extern const std::string_view SIGNATURE_ROOT_FILE;  // trusted roots of the Linux signature check
extern const std::string_view PUBLISHER;            // the signer's common name
extern const std::string_view CURRENT_RELEASE;      // the release number, what the updater compares against
extern const std::string_view APP_VERSION;          // the version text: the release number and "-a"
extern const bool UPDATE_CHECKS;                    // false: the updater runs but never checks

}  // namespace zelvo
