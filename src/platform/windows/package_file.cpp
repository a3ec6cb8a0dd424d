#include "platform/windows/package_file.hpp"

#include "platform/windows/win_text.hpp"

namespace zelvo::platform {

Result<PackageFile> PackageFile::open(const std::filesystem::path& path) {
    auto native = std::make_unique<Native>();
    // Sharing for reading only: nobody may write, rename or delete the package while it is open.
    native->handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (native->handle == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
    return PackageFile(path, std::move(native));
}

// Sharing for reading only already holds it.
Result<PackageFile> PackageFile::open_held(const std::filesystem::path& path) { return open(path); }

PackageFile::PackageFile(std::filesystem::path path, std::unique_ptr<Native> native)
    : path_(std::move(path)), native_(std::move(native)) {}
PackageFile::PackageFile(PackageFile&&) noexcept = default;
PackageFile& PackageFile::operator=(PackageFile&&) noexcept = default;
PackageFile::~PackageFile() {
    if (native_ && native_->handle != INVALID_HANDLE_VALUE) CloseHandle(native_->handle);
}

}  // namespace zelvo::platform
