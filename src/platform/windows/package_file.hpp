/*
 * Defines the Windows handle state that PackageFile keeps behind its pointer.
 */
#pragma once

#include <windows.h>

#include "platform/package_file.hpp"

namespace zelvo::platform {

struct PackageFile::Native {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

}  // namespace zelvo::platform
