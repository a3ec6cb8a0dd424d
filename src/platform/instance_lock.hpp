#pragma once

// One running instance per data folder: a lock named after it (a file lock on Linux, a named mutex on
// Windows), held until the process ends.

#include <filesystem>

#include "base/error.hpp"

namespace zelvo::platform {

enum class InstanceLock { Taken, HeldByAnother };

inline constexpr const char* INSTANCE_LOCK_FILE_NAME = "instance.lock";

// Creates `data_dir` (and on Linux the lock file in it) when missing and takes the lock for the rest of the
// process's life; the lock is never released before the process ends. HeldByAnother when another
// process holds it.
Result<InstanceLock> lock_instance(const std::filesystem::path& data_dir);

}  // namespace zelvo::platform
