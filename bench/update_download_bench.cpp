// Downloads installer packages of 64 MiB and 1 GiB from a local HTTPS server (the tests' Python
// server, TLS with a CA made for the run) through download_installer and the platform's HTTPS client,
// then fetches the same URLs with curl. Reports throughput and how much the resident set grew.
//
// Usage: bench_update_download [size in MiB ...]      (default: 64 1024)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auto_updater/installer.hpp"
#include "platform/https_client.hpp"

// posix_spawnp takes the environment explicitly, so passing this one lets the children inherit the
// benchmark's own variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

const fs::path TOOLS = fs::path(ZELVO_SOURCE_DIR) / "tests" / "auto_updater";

// Scans the process status for its resident set: stol skips the padding and stops before the unit,
// so "VmRSS:   5120 kB" gives 5120. Without such a line the result is -1.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// Takes argv by value because the pointers in args refer to its strings, which must outlive the
// spawn call. The closing nullptr marks the end of the list.
pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        fmt::print(stderr, "cannot start {}\n", argv[0]);
        std::exit(1);
    }
    return pid;
}

// Blocks until the child ends. One killed by a signal yields -1, so callers comparing with 0 count
// it as a failure.
int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Measure {
    double seconds;
    long peak_growth_kib;
};

// Samples the resident set while `work` runs; reports its peak above the level before.
template <typename Work>
Measure measure(Work work) {
    const long before = rss_kib();
    std::atomic<bool> done{false};
    // Starting at the level before keeps the reported growth from going below zero.
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = Clock::now();
    work();
    // Read before the sampler is stopped, so its last sleep of up to 5 ms does not count as work
    // time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();
    return {seconds, std::max(peak.load(), rss_kib()) - before};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes_mib;
    for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::stol(argv[i]));
    if (sizes_mib.empty()) sizes_mib = {64, 1024};

    const fs::path dir = fs::temp_directory_path() / fmt::format("zelvo-bench-{}", getpid());
    fs::create_directories(dir / "root");
    if (wait_for(spawn({"sh", (TOOLS / "make_test_pki.sh").string(), (dir / "pki").string()})) != 0) return 1;
    {
        // The block closes the stream, so the routes are on disk before the server starts.
        std::ofstream routes(dir / "root" / "routes.json");
        routes << "{";
        // Size 64 gives "/dl/package-64.msi": {"size": 67108864}, as 64 << 20 is 67108864; doubled
        // braces print as single ones.
        for (std::size_t i = 0; i < sizes_mib.size(); ++i)
            routes << (i ? ", " : "")
                   << fmt::format(R"("/dl/package-{}.msi": {{"size": {}}})", sizes_mib[i], sizes_mib[i] << 20);
        routes << "}";
    }
    const pid_t server = spawn({"/usr/bin/python3", (TOOLS / "https_server.py").string(), "--root",
                                (dir / "root").string(), "--cert", (dir / "pki" / "server.crt").string(), "--key",
                                (dir / "pki" / "server.key").string(), "--port-file", (dir / "port").string()});
    // Polls for the port file for at most 200 × 50 ms, about 10 s.
    for (int i = 0; i < 200 && !fs::exists(dir / "port"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string port;
    std::ifstream(dir / "port") >> port;

    auto client = zelvo::platform::make_https_client({.extra_ca_file = (dir / "pki" / "ca.crt").string()});
    fmt::print("{:>10} {:>22} {:>22} {:>16}\n", "size", "download_installer", "curl", "RSS growth (ours)");
    int status = 0;
    for (const long mib : sizes_mib) {
        const auto url = fmt::format("https://127.0.0.1:{}/dl/package-{}.msi", port, mib);
        // The runtime lives inside the timed work, and run() returns only when the download and
        // its handler are done, so the captured references stay valid.
        const auto ours = measure([&] {
            net::io_context io;
            net::co_spawn(io, zelvo::auto_updater::download_installer(*client, url, dir / "app"),
                          [&](std::exception_ptr, zelvo::Result<fs::path> result) {
                              if (!result) {
                                  fmt::print(stderr, "download failed: {}\n", result.error().report());
                                  status = 1;
                              }
                          });
            io.run();
        });
        // The size must be read before the folder is removed on the next line.
        const auto downloaded = fs::file_size(dir / "app" / "updates" / fmt::format("package-{}.msi", mib));
        fs::remove_all(dir / "app");
        // Includes starting the curl process. The sampler sees only this process, so only the
        // seconds of this measurement are used.
        const auto theirs = measure([&] {
            const auto out = (dir / "curl.out").string();
            if (wait_for(spawn({"curl", "-sS", "--cacert", (dir / "pki" / "ca.crt").string(), "-o", out, url})) != 0)
                status = 1;
        });
        fs::remove(dir / "curl.out");
        const double bytes = static_cast<double>(mib << 20);
        // A wrong size changes the exit status, but the row is still printed.
        if (downloaded != static_cast<std::uintmax_t>(mib << 20)) status = 1;
        // 64 MiB in 0.5 s prints as 128.0 MiB/s.
        fmt::print("{:>6} MiB {:>14.1f} MiB/s {:>16.1f} MiB/s {:>13} KiB\n", mib, bytes / ours.seconds / (1 << 20),
                   bytes / theirs.seconds / (1 << 20), ours.peak_growth_kib);
    }
    // The server is reaped before the folder it serves from is deleted.
    kill(server, SIGTERM);
    wait_for(server);
    fs::remove_all(dir);
    return status;
}
