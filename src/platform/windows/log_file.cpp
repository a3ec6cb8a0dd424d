/*
 * Writes log bytes to a file through an unbuffered binary stream, which open replaces each time it
 * is called.
 */
#include "base/log_file.hpp"

#include <fstream>

namespace zelvo::log {

struct LogFile::Native {
    std::ofstream stream;
};

LogFile::LogFile() : native_(std::make_unique<Native>()) {}
LogFile::~LogFile() = default;

bool LogFile::open(const std::filesystem::path& path, bool append) {
    auto& stream = native_->stream;
    stream = std::ofstream();
    // Set before opening, as a later change may be ignored.
    stream.rdbuf()->pubsetbuf(nullptr, 0);
    stream.open(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    return stream.is_open();
}

bool LogFile::write(std::string_view bytes) {
    auto& stream = native_->stream;
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (stream) return true;
    // A stream left in its failed state would refuse later writes too.
    stream.clear();
    return false;
}

void LogFile::close() { native_->stream.close(); }

}  // namespace zelvo::log
