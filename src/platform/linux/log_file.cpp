/*
 * Writes log bytes straight to a descriptor without buffering; open() first closes the file held
 * before, and close() may be repeated because it resets the descriptor to -1.
 */
#include "base/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelvo::log {

struct LogFile::Native {
    int fd = -1;
};

LogFile::LogFile() : native_(std::make_unique<Native>()) {}
LogFile::~LogFile() { close(); }

bool LogFile::open(const std::filesystem::path& path, bool append) {
    close();
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    // A new file is readable and writable by its owner only.
    native_->fd = ::open(path.c_str(), flags, 0600);
    return native_->fd >= 0;
}

bool LogFile::write(std::string_view bytes) {
    if (native_->fd < 0) return false;
    while (!bytes.empty()) {
        // The system may take only part: of 100 bytes with 60 written, the loop goes on with the
        // last 40.
        const auto written = ::write(native_->fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void LogFile::close() {
    if (native_->fd >= 0) ::close(native_->fd);
    native_->fd = -1;
}

}  // namespace zelvo::log
