/*
 * Runs a Python HTTPS server as a child process and steers it through files in a temporary folder.
 * The constructor starts it and waits for the file that tells its port. After that, put_file() and
 * route() write what it serves into the root folder, and requests() reads back the log found
 * there. The certificate files must exist first, which is what make_test_pki() is for.
 */
#include "update_server.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/constants.hpp"

namespace zelvo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
const fs::path HERE = fs::path(ZELVO_SOURCE_DIR) / "tests" / "auto_updater";
}

void make_test_pki(const fs::path& dir) {
    const auto command = (HERE / "make_test_pki.sh").string() + " '" + dir.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the test PKI");
}

std::vector<int> listed_descriptors(const std::string& listing) {
    std::vector<int> descriptors;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        // Lines without an arrow, such as the "total" line, name no descriptor. A line ending in
        // "0 -> /dev/null" gives 0, the last word before the arrow.
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto target = line.substr(arrow + 4);
        if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
        const auto name = line.substr(0, arrow);
        descriptors.push_back(std::stoi(name.substr(name.rfind(' ') + 1)));
    }
    // ls sorts names as text, which would put 10 before 2.
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

UpdateServer::UpdateServer(const fs::path& pki, std::uint16_t port) : root_(dir_ / "root") {
    fs::create_directories(root_);
    // The port file lies beside the root folder, not in it, so reset() leaves it alone.
    const auto port_file = dir_ / "port";
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", (HERE / "https_server.py").string(), "--root", root_.string(), "--cert",
        (pki / "server.crt").string(), "--key", (pki / "server.key").string(), "--port", std::to_string(port),
        "--port-file", port_file.string(), "--user-agent", "Zelvo Murek/" + std::string(CURRENT_RELEASE) + " (Linux)"});
    // Waits up to 10 s (200 times 50 ms).
    for (int i = 0; i < 200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(50ms);
    if (!fs::exists(port_file)) throw std::runtime_error("the update server did not start: " + process_->stderr_text());
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
}

void UpdateServer::reset() {
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
}

void UpdateServer::put_file(const std::string& path, const std::string& content) {
    // The leading slash must go: joining an absolute path would replace root_ instead of extending
    // it.
    const auto file = root_ / path.substr(1);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

void UpdateServer::route(const std::string& path, const std::string& json_object) {
    std::string routes = fs::exists(root_ / "routes.json") ? read_file(root_ / "routes.json") : "{}";
    // The object is extended as text: "{}" becomes "{", then {"/a": {...}}. On the next call more
    // than the brace is left, so a comma goes in first.
    routes.pop_back();  // the closing brace
    if (routes.size() > 1) routes += ",";
    routes += "\"" + path + "\": " + json_object + "}";
    std::ofstream(root_ / "routes.json") << routes;
}

std::vector<std::string> UpdateServer::requests() const {
    std::vector<std::string> lines;
    // No log file means no request since the last reset(), not an error.
    if (!fs::exists(root_ / "requests.log")) return lines;
    std::istringstream in(read_file(root_ / "requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace zelvo::testing
