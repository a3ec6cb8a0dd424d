#pragma once

// What the in-process updater tests share: one HTTPS repository for the suite, a data folder and a
// log per test, and a stand-in msiexec that records its arguments.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>

#include "auto_updater/update_check.hpp"
#include "base/logging.hpp"
#include "platform/installer_launch.hpp"
#include "platform/package_file.hpp"
#include "support/log_lines.hpp"
#include "support/program_home.hpp"
#include "update_server.hpp"

namespace zelvo::testing {

template <typename T>
T run_task(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        result.emplace(std::move(value));
    });
    io.run();
    return std::move(*result);
}

struct UpdaterTest : ::testing::Test {
    static inline std::unique_ptr<TempDir> pki;
    static inline std::unique_ptr<UpdateServer> server;

    static void SetUpTestSuite() {
        pki = std::make_unique<TempDir>();
        make_test_pki(pki->path());
        server = std::make_unique<UpdateServer>(pki->path());
    }
    static void TearDownTestSuite() {
        server.reset();
        pki.reset();
    }

    TempDir home;
    std::filesystem::path data = home / "App Data";
    std::filesystem::path updates = data / "updates";
    std::filesystem::path msiexec = home / "msiexec";
    std::atomic<std::uint16_t> active_connections{0};
    std::vector<std::filesystem::path> verified;
    std::function<void(const platform::PackageFile&)> during_check;  // runs inside the signature check
    std::optional<Error> signature_refusal;
    auto_updater::UpdateSource source;

    void SetUp() override {
        server->reset();
        ASSERT_TRUE(log::start_logger(data / LOGS_DIR_NAME, DEFAULT_LOG_BASE_NAME));
        // It lists its open descriptors (ls's own reading of the list aside) before its arguments.
        std::ofstream(msiexec) << "#!/bin/sh\nls -l /proc/self/fd > \"$0.fds\"\n"
                                  "printf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n";
        std::filesystem::permissions(msiexec, std::filesystem::perms::owner_all);
        source = source_with({.connect_timeout = std::chrono::seconds(5),
                              .stall_timeout = std::chrono::seconds(2),
                              .extra_ca_file = (pki->path() / "ca.crt").string()});
    }

    auto_updater::UpdateSource source_with(platform::HttpsSettings settings) {
        return {.client = platform::make_https_client(std::move(settings)),
                .update_base_url = server->base_url(),
                .launch = {.program = msiexec,
                           .open = platform::open_shared_package,
                           .verify_signature = [this](const platform::PackageFile& package) -> Result<> {
                               verified.push_back(package.path());
                               if (during_check) during_check(package);
                               if (signature_refusal) return std::unexpected(*signature_refusal);
                               return {};
                           },
                           .start = platform::start_installer}};
    }

    // The real log file: what it holds, and how it is opened, is part of what these tests check.
    std::filesystem::path log_file() const { return current_log_in(data / LOGS_DIR_NAME); }
    std::vector<LogRecord> log() const { return read_log(log_file()); }

    // The messages of the updater's records, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : log())
            if (r.target == UPDATER) out.push_back(r.message);
        return out;
    }

    std::string manifest_url() const { return server->base_url() + "/default/last-version.json"; }
};

}  // namespace zelvo::testing
