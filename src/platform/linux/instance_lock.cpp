#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zelvo::platform {

Result<InstanceLock> lock_instance(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    const auto file = data_dir / INSTANCE_LOCK_FILE_NAME;
    if (ec) return fail("Failed to create the data folder", Error::from(ec));
    // Close-on-exec: a child such as the installer must not inherit the lock and outlive us with it.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Failed to open the instance lock file", Error::from_errno(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return InstanceLock::HeldByAnother;
        return fail("Failed to lock the instance lock file", Error::from_errno(error));
    }
    return InstanceLock::Taken;  // the descriptor stays open: the lock goes with the process
}

}  // namespace zelvo::platform
