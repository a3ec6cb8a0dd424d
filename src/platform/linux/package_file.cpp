#include "platform/linux/package_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zelvo::platform {

Result<PackageFile> PackageFile::open(const std::filesystem::path& path) {
    auto native = std::make_unique<Native>();
    native->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (native->fd < 0) return std::unexpected(Error::from(std::error_code(errno, std::generic_category())));
    if (fstat(native->fd, &native->opened) != 0) {
        const int error = errno;
        ::close(native->fd);
        return std::unexpected(Error::from(std::error_code(error, std::generic_category())));
    }
    return PackageFile(path, std::move(native));
}

PackageFile::PackageFile(std::filesystem::path path, std::unique_ptr<Native> native)
    : path_(std::move(path)), native_(std::move(native)) {}
PackageFile::PackageFile(PackageFile&&) noexcept = default;
PackageFile& PackageFile::operator=(PackageFile&&) noexcept = default;
PackageFile::~PackageFile() {
    if (native_ && native_->fd >= 0) ::close(native_->fd);
}

}  // namespace zelvo::platform
