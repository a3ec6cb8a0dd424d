#pragma once

// An installer package opened once, so that the file whose signature is checked is the file the
// installer is started on: held open from the check until the installer is done with it.

#include <filesystem>
#include <memory>

#include "base/error.hpp"

namespace zelvo::platform {

class PackageFile {
public:
    struct Native;  // the platform's open file

    // Opens the package for reading. On Windows others may only read it while it is open.
    static Result<PackageFile> open(const std::filesystem::path& path);

    // The same, and nobody may write, replace or delete the package until it is closed: on Linux,
    // where an open file locks nothing, the file and its folder lose their write permission for
    // that time. Only for a package in a folder of its own (the updates folder).
    static Result<PackageFile> open_held(const std::filesystem::path& path);

    PackageFile(PackageFile&&) noexcept;
    PackageFile& operator=(PackageFile&&) noexcept;
    ~PackageFile();

    const std::filesystem::path& path() const { return path_; }
    const Native& native() const { return *native_; }

private:
    PackageFile(std::filesystem::path path, std::unique_ptr<Native> native);

    std::filesystem::path path_;
    std::unique_ptr<Native> native_;
};

// The package opened held and shared: the pointer carries the platform's closing with it, so code
// that only holds one (the updater) needs none of the platform's code.
inline Result<std::shared_ptr<const PackageFile>> open_shared_package(const std::filesystem::path& path) {
    auto file = PackageFile::open_held(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::make_shared<const PackageFile>(std::move(*file));
}

}  // namespace zelvo::platform
