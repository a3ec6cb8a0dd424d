#pragma once

// The current log file, unbuffered: a line is in the file when write() returns. Each system spells
// it with its own C library, in src/platform/<system>/log_file.cpp, which the build compiles into
// the core: on Linux the file is readable by its owner only (it names the pages that connected) and
// close-on-exec, so programs the process starts (the installer) do not hold it open; on Windows the
// user's own profile folder keeps others out, and started processes inherit no handle here.

#include <filesystem>
#include <memory>
#include <string_view>

namespace zelvo::log {

class LogFile {
public:
    LogFile();
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens `path`, creating it, at its end (`append`) or emptied; closes the file open before.
    // False when the file cannot be opened.
    bool open(const std::filesystem::path& path, bool append);

    // Writes all of `bytes`; false when that fails or no file is open.
    bool write(std::string_view bytes);

    void close();

    struct Native;  // the system's open file

private:
    std::unique_ptr<Native> native_;
};

}  // namespace zelvo::log
