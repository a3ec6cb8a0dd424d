#pragma once

#include <sys/stat.h>

#include "platform/package_file.hpp"

namespace zelvo::platform {

struct PackageFile::Native {
    int fd = -1;
    struct stat opened {};  // the file as it was when opened
};

}  // namespace zelvo::platform
