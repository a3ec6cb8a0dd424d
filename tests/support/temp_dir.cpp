/*
 * Makes and removes temporary folders for tests, and reads whole files into strings.
 */
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

namespace zelvo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // The counter tells apart folders made in one process, the random number those of different
    // processes.
    static std::atomic<int> counter = 0;
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zelvo-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // A failed removal is reported here instead of thrown, as a throw from a destructor would end
    // the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::set<std::string> TempDir::file_names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as empty text, so a caller can poll for one that does not
    // exist yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace zelvo::testing
