#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace zelvo::platform {

// The current user's local application-data folder ("Failed to get local app data directory").
Result<std::filesystem::path> local_app_data_dir();

// The running program's file name without folder and extension, if it can be told.
std::optional<std::string> program_base_name();

}  // namespace zelvo::platform
