#pragma once

// The product's names and folders, and the build settings. Every other built-in value lives with
// the module that owns it. Nothing is read at run time.

#include <chrono>
#include <string_view>

namespace zelvo {

// Product and folders
inline constexpr std::string_view PRODUCT_NAME = "Zelvo Murek";
inline constexpr std::string_view MAKER_FOLDER_NAME = "Zelvo";
inline constexpr std::string_view LOGS_DIR_NAME = "logs";
inline constexpr std::string_view DEFAULT_LOG_BASE_NAME = "zelvo-murek";

// Build settings: the only values a build may change (tests point them at local fixtures).
// Defined in build_settings.cpp, which each executable compiles with its own values.
extern const std::string_view UPDATE_BASE_URL;
extern const std::string_view HTTPS_EXTRA_CA_FILE;  // empty: the system's CAs only
extern const std::string_view SIGNATURE_ROOT_FILE;  // trusted roots of the Linux signature check
extern const std::string_view PUBLISHER;            // the signer's common name
extern const std::string_view CURRENT_RELEASE;      // the release number, what the updater compares against
extern const std::string_view APP_VERSION;          // the version text: the release number and "-a"
extern const bool UPDATE_CHECKS;                    // false: the updater runs but never checks
// From the start to the first update check (tests shorten it).
extern const std::chrono::milliseconds FIRST_CHECK_DELAY;

}  // namespace zelvo
