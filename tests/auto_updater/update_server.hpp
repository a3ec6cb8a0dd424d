#pragma once

// A local update repository over HTTPS (tests/auto_updater/https_server.py) with a test CA made when
// it starts, for tests of the updater against a real server.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::testing {

// Makes a CA and a server certificate for 127.0.0.1 in `dir` (ca.crt, server.crt, server.key).
void make_test_pki(const std::filesystem::path& dir);

// The descriptors in `ls -l /proc/self/fd` output, without the one ls reads the list through.
std::vector<int> listed_descriptors(const std::string& listing);

class UpdateServer {
public:
    // Port 0: any free port. `pki` holds server.crt and server.key. Requests without the program's
    // User-Agent are answered 400 and recorded with what they sent.
    UpdateServer(const std::filesystem::path& pki, std::uint16_t port = 0);

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string base_url() const { return origin() + "/murek/windows"; }
    const std::filesystem::path& root() const { return root_; }

    // Forgets routes, files and recorded requests.
    void reset();
    void put_file(const std::string& path, const std::string& content);
    // Overrides one path: a JSON object as https_server.py describes.
    void route(const std::string& path, const std::string& json_object);
    void manifest(const std::string& json) { put_file("/murek/windows/default/last-version.json", json); }
    std::vector<std::string> requests() const;

private:
    TempDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace zelvo::testing
