/*
 * Opens a package for reading and records its state in `opened`, which start_installer() later
 * compares with the file and its path. A held package also loses its write permissions, and its
 * folder loses them too, until the PackageFile is destroyed.
 */
#include "platform/linux/package_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zelvo::platform {

namespace {

constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

// Restores only the modes that were recorded, so it also undoes a take_write_permission() that
// stopped halfway.
void give_back(PackageFile::Native& native) {
    if (native.folder_mode) ::chmod(native.folder.c_str(), *native.folder_mode);
    if (native.file_mode) ::fchmod(native.fd, *native.file_mode);
    native.folder_mode.reset();
    native.file_mode.reset();
}

// Without write permission on the file nobody but root writes it; without it on the folder nobody
// renames another file over it or deletes it.
Result<> take_write_permission(PackageFile::Native& native, const std::filesystem::path& path) {
    // The mask 07777 drops the file type and keeps the special bits: 0644 becomes 0444, and a
    // folder's 0755 becomes 0555.
    if (::fchmod(native.fd, native.opened.st_mode & 07777 & ~WRITE_BITS) != 0)
        return std::unexpected(Error::from_errno(errno));
    // Recorded only after the change succeeded, so a failed fchmod leaves nothing to give back.
    native.file_mode = native.opened.st_mode & 07777;
    // A bare file name has no parent path; its folder is the current one.
    native.folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    struct stat folder {};
    if (::stat(native.folder.c_str(), &folder) != 0) return std::unexpected(Error::from_errno(errno));
    if (::chmod(native.folder.c_str(), folder.st_mode & 07777 & ~WRITE_BITS) != 0)
        return std::unexpected(Error::from_errno(errno));
    native.folder_mode = folder.st_mode & 07777;
    // The change of mode is the last change the file may see.
    if (::fstat(native.fd, &native.opened) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
}

}  // namespace

Result<PackageFile> PackageFile::open(const std::filesystem::path& path) {
    auto native = std::make_unique<Native>();
    native->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (native->fd < 0) return std::unexpected(Error::from_errno(errno));
    PackageFile file(path, std::move(native));
    if (fstat(file.native_->fd, &file.native_->opened) != 0) return std::unexpected(Error::from_errno(errno));
    return file;
}

Result<PackageFile> PackageFile::open_held(const std::filesystem::path& path) {
    auto file = open(path);
    if (!file) return file;
    // On failure `file` is destroyed on return, which gives back whatever was already taken and
    // closes the descriptor.
    if (auto taken = take_write_permission(*file->native_, path); !taken) return std::unexpected(taken.error());
    return file;
}

PackageFile::PackageFile(std::filesystem::path path, std::unique_ptr<Native> native)
    : path_(std::move(path)), native_(std::move(native)) {}
PackageFile::PackageFile(PackageFile&&) noexcept = default;
PackageFile& PackageFile::operator=(PackageFile&&) noexcept = default;
PackageFile::~PackageFile() {
    // A moved-from package has no Native and nothing to give back.
    if (!native_ || native_->fd < 0) return;
    give_back(*native_);
    ::close(native_->fd);
}

}  // namespace zelvo::platform
