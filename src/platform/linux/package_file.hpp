#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "platform/package_file.hpp"

namespace zelvo::platform {

struct PackageFile::Native {
    int fd = -1;
    struct stat opened {};  // the file as it was when opened
    // What a held package gives back when closed.
    std::optional<mode_t> file_mode;
    std::filesystem::path folder;
    std::optional<mode_t> folder_mode;
};

}  // namespace zelvo::platform
