// Compiled into each executable with that executable's settings (see src/CMakeLists.txt).
#include "base/constants.hpp"

namespace zelvo {

const std::string_view UPDATE_BASE_URL = ZELVO_UPDATE_BASE_URL;
const std::string_view HTTPS_EXTRA_CA_FILE = ZELVO_HTTPS_EXTRA_CA_FILE;
const std::string_view SIGNATURE_ROOT_FILE = ZELVO_SIGNATURE_ROOT_FILE;
const std::string_view PUBLISHER = ZELVO_PUBLISHER;
const std::string_view CURRENT_RELEASE = ZELVO_RELEASE;
const std::string_view APP_VERSION = ZELVO_RELEASE "-a";
const bool UPDATE_CHECKS = ZELVO_UPDATE_CHECKS;
const std::chrono::milliseconds FIRST_CHECK_DELAY{ZELVO_FIRST_CHECK_DELAY_MS};

}  // namespace zelvo
