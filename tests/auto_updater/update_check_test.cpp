// One update check against a real HTTPS repository on loopback.

#include "auto_updater/update_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "auto_updater/updater.hpp"
#include "base/text.hpp"
#include "updater_test_support.hpp"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;
using auto_updater::Version;
namespace fs = std::filesystem;

// Parsed once for the whole file; value() throws on failure, so an invalid literal would not go
// unnoticed.
const Version CURRENT = Version::parse("0.7.0").value();

struct UpdateCheck : UpdaterTest {
    // Drops the hold on a started package before returning. Tests that need the package to stay
    // protected call held_check instead.
    Result<> check() {
        auto held = held_check();
        if (!held) return std::unexpected(held.error());
        return {};
    }
    // An error means that the check failed. On success the value holds the package if an installer
    // was started.
    Result<auto_updater::StartedPackage> held_check() {
        return run_task(auto_updater::check_for_update(CURRENT, data, active_connections, source));
    }

    // Both strings are pasted into the JSON without escaping, so they must not contain quotes or
    // backslashes.
    void offer(const std::string& version, const std::string& url) {
        server->manifest(R"({"version": ")" + version + R"(", "url": ")" + url + R"(", "notes": "fixes"})");
    }

    // Makes repeatable content in which neighbouring bytes differ: index 1 gives 7919 >> 3 = 989,
    // stored as DD, and index 2 gives 1979, stored as BB. The pattern repeats after 2048 bytes, so
    // a lost block of that size shows in the length alone.
    static std::string package_bytes(std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
        return bytes;
    }

    // The installer runs as a separate process. Waiting for /norestart, its last argument, means
    // that the lines before it are there too.
    std::string started_arguments() { return wait_for_text(fs::path(msiexec.string() + ".args"), "/norestart", 10s); }

    void offer_package(const std::string& content) {
        server->put_file("/dl/setup.msi", content);
        offer("1.0", server->origin() + "/dl/setup.msi");
    }
};

TEST_F(UpdateCheck, EqualVersionMakesExactlyOneRequest) {
    offer("0.7.0", server->origin() + "/dl/setup.msi");
    ASSERT_TRUE(check());
    // The manifest alone is requested: an equal version must not lead to a download, nor to an
    // updates folder.
    EXPECT_EQ(server->requests(), std::vector<std::string>{"/murek/windows/default/last-version.json"});
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Fetching remote version info from: " + manifest_url(),
                                        "Remote version info: VersionResponse { version: Version(0.7.0), url: \"" +
                                            server->origin() + "/dl/setup.msi\" }",
                                        "No new version available"}));
    EXPECT_FALSE(fs::exists(updates));
}

TEST_F(UpdateCheck, NewerVersionIsDownloadedCheckedAndStarted) {
    const auto bytes = package_bytes(3'000'017);
    server->put_file("/dl/setup.msi", bytes);
    const auto url = server->origin() + "/dl/setup.msi?x=1";
    offer("+0.8.0", url);

    const auto checked = check();
    ASSERT_TRUE(checked) << checked.error().report();
    const auto package = updates / "setup.msi";
    EXPECT_EQ(read_file(package), bytes);
    EXPECT_EQ(verified, std::vector<fs::path>{package});
    EXPECT_EQ(started_arguments(), "/i\n" + package.string() + "\n/qn\n/norestart\n/l*v\n" +
                                       (data / "logs" / "install-0.8.0.log").string() + "\n");
    wait_for_text(log_file(), "Installer ended with exit code 0");
    EXPECT_EQ(server->requests(),
              (std::vector<std::string>{"/murek/windows/default/last-version.json", "/dl/setup.msi?x=1"}));
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Fetching remote version info from: " + manifest_url(),
                              "Remote version info: VersionResponse { version: Version(0.8.0), url: \"" + url + "\" }",
                              "New version available: 0.8.0", "Starting new installer download from: " + url + "...",
                              "Downloading new installer to temporary file: " + quoted(package),
                              "Installer successfully downloaded", "Running installer...",
                              "Installer successfully started in a separate process: " + quoted(package) + "...",
                              "Installer ended with exit code 0"}));
}

TEST_F(UpdateCheck, TheInstallersExitCodeIsLoggedWhenItEnds) {
    server->put_file("/dl/setup.msi", package_bytes(1000));
    offer("0.8.0", server->origin() + "/dl/setup.msi");
    struct Case {
        int code;
        std::string level, line;
    };
    for (const auto& c : std::vector<Case>{{0, "INFO", "Installer ended with exit code 0"},
                                           {67, "WARN", "Installer failed with exit code 67"}}) {
        SCOPED_TRACE(c.code);
        std::ofstream(msiexec) << "#!/bin/sh\nexit " << c.code << "\n";
        ASSERT_TRUE(check());
        wait_for_text(log_file(), c.line);
        const auto records = log();
        const int at = find_record(records, "zelvo_murek::auto_updater", c.line);
        ASSERT_GE(at, 0);
        EXPECT_EQ(records[at].level, c.level);
    }
}

TEST(InstallerLogFile, KeepsTheNewestLogsOfOtherVersionsBesideThisOne) {
    TempDir logs;
    for (const char* name : {"install-0.6.0.log", "install-0.7.0.log", "install-0.7.1.log", "zelvo-murek.log"}) {
        std::ofstream(logs / name) << name;
        std::this_thread::sleep_for(20ms);  // distinct modification times, oldest first
    }
    EXPECT_EQ(auto_updater::installer_log_file(logs.path(), "0.8.0"), logs / "install-0.8.0.log");
    EXPECT_FALSE(fs::exists(logs / "install-0.6.0.log"));
    EXPECT_TRUE(fs::exists(logs / "install-0.7.0.log"));
    EXPECT_TRUE(fs::exists(logs / "install-0.7.1.log"));
    EXPECT_TRUE(fs::exists(logs / "zelvo-murek.log")) << "the program's own log is not an installer's";
    EXPECT_EQ(auto_updater::installer_log_file(logs.path(), "0.7.1"), logs / "install-0.7.1.log");
    EXPECT_TRUE(fs::exists(logs / "install-0.7.0.log")) << "its own log is not counted";
}

TEST_F(UpdateCheck, ARefusedSignatureStartsNothingAndKeepsThePackage) {
    server->put_file("/dl/setup.msi", "unsigned");
    offer("1.0", server->origin() + "/dl/setup.msi");
    // The fixture's signature check returns this error, in place of accepting the package.
    signature_refusal = Error("The installer's signature is not valid");

    const auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().report(), "The installer's signature is not valid");
    EXPECT_EQ(read_file(updates / "setup.msi"), "unsigned");
    // An installer started by mistake would write its arguments a little later, so the test gives
    // it time before looking for them.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(msiexec.string() + ".args"));
    // This line is logged before the signature is checked, so it is the last one after a refusal.
    EXPECT_EQ(messages().back(), "Running installer...");
}

TEST_F(UpdateCheck, AMissingInstallerProgramFailsTheRun) {
    server->put_file("/dl/setup.msi", "package");
    offer("1.0", server->origin() + "/dl/setup.msi");
    // Download and signature check succeed, so the error can come from the start alone; it must
    // reach the caller although it arises while launching another process.
    source.launch.program = home / "no-such-msiexec";
    const auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().report(), "Failed to run installer\n\nCaused by:\n    No such file or directory");
}

TEST_F(UpdateCheck, FailuresOfTheManifest) {
    struct Case {
        const char* name;
        std::string route;  // for the manifest path; empty: a file is served
        std::string body;
        std::string report_start;
    };
    const std::string address = manifest_url();
    // The manifest may also be an array with the version first and the URL second, so ["1.0-beta",
    // "u"] fails on its number and not on its shape. The redirect error names the address first
    // asked for, not the http target.
    const Case cases[] = {
        {"404", R"({"status": 404, "body": "gone"})", "", "HTTP status client error (404) for url (" + address + ")"},
        {"503", R"({"status": 503, "body": "busy"})", "", "HTTP status server error (503) for url (" + address + ")"},
        {"html", "", "<!DOCTYPE html><html><body>Hello</body></html>", "Failed to parse version info: "},
        {"number", "", R"({"version": 1.5, "url": "u"})",
         "Failed to parse version info: invalid type: floating point, expected a string at line 1 column"},
        {"bad version", "", R"(["1.0-beta", "u"])",
         "Failed to parse version info: Invalid version number 1.0-beta (invalid digit found in string)"},
        {"redirect to http", R"({"status": 302, "location": "http://127.0.0.1:1/x.json"})", "",
         "error sending request for url (" + address + ")\n\nCaused by:\n    Unsupported protocol"},
        {"cut", R"({"status": 200, "body": "{\"version\": \"1.0\", \"url\": \"u\"}", "cut_after": 10})", "",
         "error reading a body from connection\n\nCaused by:\n    "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the routes and requests of the previous case, so that a case cannot be answered
        // by an earlier one.
        server->reset();
        if (!c.route.empty()) server->route("/murek/windows/default/last-version.json", c.route);
        else server->manifest(c.body);
        const auto checked = check();
        ASSERT_FALSE(checked);
        // The rest of some messages depends on the parser or the HTTP library, so the start is
        // enough.
        EXPECT_TRUE(checked.error().report().starts_with(c.report_start)) << checked.error().report();
        // The folder is created for a download, which none of these failures reaches.
        EXPECT_FALSE(fs::exists(updates));
    }
}

TEST_F(UpdateCheck, RedirectsToHttpsAreFollowed) {
    server->route("/murek/windows/default/last-version.json",
                  R"({"status": 301, "location": ")" + server->origin() + R"(/elsewhere.json"})");
    // 0.6.9 is older than the current version, so the check ends after the redirected manifest and
    // the last log line shows that it was read.
    server->put_file("/elsewhere.json", R"({"version": "0.6.9", "url": "u"})");
    ASSERT_TRUE(check());
    EXPECT_EQ(messages().back(), "No new version available");
}

TEST_F(UpdateCheck, ALatin1ManifestIsDecodedAsLatin1) {
    // The body holds é as the single byte E9, which is invalid in UTF-8. If the charset were
    // ignored it would be replaced, while reading it as Latin-1 gives C3 A9 in the log.
    server->route("/murek/windows/default/last-version.json",
                  R"({"body": "[\"0.7.0\", \"https://h/caf\u00e9.msi\"]", "latin1": true,)"
                  R"( "content_type": "application/json; charset=ISO-8859-1"})");
    ASSERT_TRUE(check());
    EXPECT_EQ(messages()[1],
              "Remote version info: VersionResponse { version: Version(0.7.0), url: \"https://h/caf\xC3\xA9.msi\" }");
}

TEST_F(UpdateCheck, AStalledServerIsGivenUpAfterTheStallTimeOut) {
    server->route("/murek/windows/default/last-version.json", R"({"stall": true, "stall_seconds": 20})");
    // The 1 s stall limit is the one under test: the connection itself succeeds, and then no data
    // comes.
    source =
        source_with({.connect_timeout = 5s, .stall_timeout = 1s, .extra_ca_file = (pki->path() / "ca.crt").string()});
    const auto started = std::chrono::steady_clock::now();
    const auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the server's 20 s
    EXPECT_NE(checked.error().report().find("timed out"), std::string::npos) << checked.error().report();
}

TEST_F(UpdateCheck, AnUntrustedServerIsRefused) {
    offer("0.7.0", "u");
    // The test server's certificate comes from the test's own authority; without that file the
    // client has no reason to accept it.
    source = source_with({.connect_timeout = 5s, .stall_timeout = 5s, .extra_ca_file = ""});
    const auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().report().find("certificate"), std::string::npos) << checked.error().report();
}

TEST_F(UpdateCheck, ActiveConnectionsSkipTheCheckWithoutARequest) {
    // The version on offer would be installed, so an empty request list shows that the connection
    // count is looked at before the manifest is fetched.
    offer("9.0", server->origin() + "/dl/setup.msi");
    active_connections = 1;
    ASSERT_TRUE(check());
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(messages(),
              std::vector<std::string>{"Updater: There are still active connections, skipping update check"});
}

TEST_F(UpdateCheck, FailuresOfTheDownload) {
    struct Case {
        const char* name;
        std::string url;
        std::string route;  // for /dl/setup.msi
        std::string report;
        bool folder_created;
        std::size_t requests;
    };
    const auto o = server->origin();
    // A bad URL is found after the manifest, hence one request and no folder. A 404 costs a second
    // request but still creates nothing. The unreachable address is not this server, so it adds no
    // request here. An empty name gets as far as opening the updates folder itself as a file.
    const Case cases[] = {
        {"relative url", "setup.msi", "", "Invalid URL", false, 1},
        {"colon", o + "/C:setup.msi", "", "Invalid URL", false, 1},
        {"device name", o + "/dl/NUL.msi", "", "Invalid URL", false, 1},
        {"404", o + "/dl/setup.msi", R"({"status": 404, "body": "nope"})",
         "Failed to download new installer with status 404", false, 2},
        {"unreachable", "https://127.0.0.1:1/dl/setup.msi", "",
         "Failed to connect to https://127.0.0.1:1/dl/setup.msi\n\nCaused by:\n"
         "    0: error sending request for url (https://127.0.0.1:1/dl/setup.msi)\n    1: Couldn't connect to server",
         false, 1},
        {"empty name", o + "/dl/", R"({"body": "x"})",
         "Error creating temporary file\n\nCaused by:\n    Is a directory", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->reset();
        // Removed before each case, so that folder_created tells what this case did.
        fs::remove_all(updates);
        offer("1.0", c.url);
        // Cuts the origin off to get the path for the route; the cases that set a route have URLs
        // starting with it.
        if (!c.route.empty()) server->route(c.url.substr(o.size()), c.route);
        const auto checked = check();
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().report().starts_with(c.report)) << checked.error().report();
        EXPECT_EQ(fs::exists(updates), c.folder_created);
        EXPECT_EQ(server->requests().size(), c.requests);
        EXPECT_TRUE(verified.empty());
    }
}

TEST_F(UpdateCheck, ABodyCutMidwayLeavesThePartialFile) {
    server->put_file("/dl/setup.msi", package_bytes(2'000'000));
    // The route adds the cut to the file served at the same path: the client gets 700000 of the
    // 2000000 bytes.
    server->route("/dl/setup.msi", R"({"cut_after": 700000})");
    offer("1.0", server->origin() + "/dl/setup.msi");
    const auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().report().starts_with(
        "Error reading chunk\n\nCaused by:\n    0: error reading a body from connection\n    1: "))
        << checked.error().report();
    // What had arrived stays on disk, and the empty list below shows that an incomplete package is
    // not passed on to the signature check.
    EXPECT_EQ(fs::file_size(updates / "setup.msi"), 700000u);
    EXPECT_TRUE(verified.empty());
}

TEST_F(UpdateCheck, ASecondDownloadReplacesTheEarlierFile) {
    fs::create_directories(updates);
    // The old file is longer than the new one, so writing without truncating it would leave a tail
    // of o's.
    std::ofstream(updates / "setup.msi") << std::string(10000, 'o');
    server->put_file("/dl/setup.msi", "new");
    offer("1.0", server->origin() + "/dl/setup.msi");
    ASSERT_TRUE(check());
    EXPECT_EQ(read_file(updates / "setup.msi"), "new");
}

TEST_F(UpdateCheck, TheInstallerInheritsNoDescriptor) {
    // One descriptor of the test's own that is not close-on-exec, besides the log's and the client's.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the standard streams, which the installer may have; a leak among them
    // would prove nothing.
    ASSERT_GE(leaked, 3);
    offer_package("package");
    const auto checked = check();
    ::close(leaked);
    ASSERT_TRUE(checked) << checked.error().report();
    // The installer runs on its own, so its argument file is awaited before its list of
    // descriptors is read.
    started_arguments();
    EXPECT_EQ(listed_descriptors(read_file(msiexec.string() + ".fds")), (std::vector<int>{0, 1, 2}))
        << read_file(msiexec.string() + ".fds");
}

TEST_F(UpdateCheck, TheLogFileIsCloseOnExec) {
    offer("0.7.0", "u");
    ASSERT_TRUE(check());
    // The links in /proc/self/fd give resolved paths, so the log's path has to be resolved too
    // before comparing.
    const auto log_path = fs::canonical(log_file());
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // An entry that cannot be read gives an empty path, which does not match, so it is skipped
        // without an exception.
        if (fs::read_symlink(entry.path(), ec) != log_path) continue;
        ++found;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    // Without this the test would pass when no descriptor of the log was found at all.
    EXPECT_GE(found, 1);
}

TEST_F(UpdateCheck, APackageReplacedDuringItsCheckIsNotStarted) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    // The first change puts another file under the same name. The second opens the file without
    // truncating it and turns its first letter into X, so the path and the size stay the same and
    // do not give it away.
    const Case cases[] = {
        {"renamed over",
         [](const fs::path& p) {
             std::ofstream(p.string() + ".evil") << "another package";
             fs::rename(p.string() + ".evil", p);
         }},
        {"written in place", [](const fs::path& p) { std::ofstream(p, std::ios::in | std::ios::out) << "X"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer_package("the signed package");
        // Runs inside the signature check, which itself succeeds; the change must be noticed
        // between that check and the start. The reference to `c` is used within this round only.
        during_check = [&](const platform::PackageFile& package) { c.change(package.path()); };
        const auto checked = check();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().report(),
                  "Failed to run installer\n\nCaused by:\n    The package changed after its signature check");
        // Leaves time for a wrongly started installer to write its arguments.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(fs::exists(msiexec.string() + ".args"));
    }
}

// Wraps the text in single quotes; a quote inside closes them, adds an escaped one and opens them
// again, so it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs `script` (sh, with the package as $1 and a file outside the updates folder as $2) as another
// process of the same user: root as the tests' user loses the capabilities that ignore permissions.
bool tamper(const std::string& script, const fs::path& package, const fs::path& elsewhere) {
    // Root ignores file permissions through its capabilities, so without this prefix the attempts
    // would succeed and say nothing about the protection.
    const std::string as_user = ::geteuid() == 0 ? "setpriv --bounding-set=-all --inh-caps=-all " : "";
    // The script is put between single quotes and so must not contain one itself. The word sh
    // after it becomes $0, which makes the package $1. The result is true if the command ended
    // with status 0.
    return std::system((as_user + "sh -c '" + script + "' sh " + shell_quoted(package.string()) + " " +
                        shell_quoted(elsewhere.string()) + " 2>/dev/null")
                           .c_str()) == 0;
}

TEST_F(UpdateCheck, TheStartedPackageCannotBeChangedUntilItIsLetGo) {
    struct Case {
        const char* name;
        const char* script;
    };
    // The parts are joined with &&, so a failure in either makes the whole script fail; -f keeps
    // mv and rm from asking about a protected file.
    const Case cases[] = {
        {"written in place", "printf X >> \"$1\""},
        {"renamed over", "printf other > \"$2\" && mv -f \"$2\" \"$1\""},
        {"deleted", "rm -f \"$1\""},
    };
    // The stand-in reads the package as an installer does and runs until told to end.
    std::ofstream(msiexec) << "#!/bin/sh\nhead -c 4 \"$2\" > \"$0.read\"\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
                              "for i in $(seq 100); do [ -e \"$0.go\" ] && exit 0; sleep 0.1; done\n";
    const auto package = updates / "setup.msi";
    const auto elsewhere = home / "other.msi";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(msiexec.string() + ".args");
        fs::remove(msiexec.string() + ".go");
        offer_package("the signed package");
        // Starts as true, so the test fails if the signature check is never called.
        bool changed_during_check = true;
        during_check = [&](const platform::PackageFile&) {
            changed_during_check = tamper(c.script, package, elsewhere);
        };
        // The result is kept in a variable because it carries the hold; check() would release the
        // package before the attempts below.
        auto started = held_check();
        ASSERT_TRUE(started) << started.error().report();
        ASSERT_TRUE(*started);
        EXPECT_FALSE(changed_during_check);
        started_arguments();
        // The script writes .read before .args, so after the wait above it is complete; it holds
        // the first four bytes of the package.
        EXPECT_EQ(read_file(msiexec.string() + ".read"), "the ");
        EXPECT_FALSE(tamper(c.script, package, elsewhere)) << "while the installer runs";
        // Confirms through the content that the refused attempt left the package as it was.
        EXPECT_EQ(read_file(package), "the signed package");
        std::ofstream(msiexec.string() + ".go") << "";

        // Letting go must restore what the hold took away, so the same script that failed twice
        // now has to succeed. The next case downloads the package again.
        started->reset();
        EXPECT_TRUE(tamper(c.script, package, elsewhere)) << "once let go";
    }
    // What was taken is given back: the clean-up deletes the folder.
    ASSERT_TRUE(auto_updater::clean_up_updates_dir(data));
    EXPECT_FALSE(fs::exists(updates));
}

TEST_F(UpdateCheck, OversizedAndEndlessTransfersAreCutOff) {
    struct Case {
        const char* name;
        std::string manifest_route;
        std::string package_route;  // for /dl/setup.msi
        std::string report_start;
    };
    const std::string address = manifest_url();
    // The large manifest exceeds the limit of 65536 bytes. The trickling answers keep sending
    // data, so a limit on silence would not end them; the deadline for the whole transfer does.
    const Case cases[] = {
        {"1 MB manifest", R"({"size": 1000000})", "", "The version manifest is larger than 65536 bytes"},
        {"trickling manifest", R"({"size": 1000, "trickle": 0.2})", "",
         "error reading a body from connection\n\nCaused by:\n    operation timed out: the transfer took longer than "
         "1500 ms"},
        {"trickling package", "", R"({"size": 1000, "trickle": 0.2})",
         "Error reading chunk\n\nCaused by:\n    0: error reading a body from connection\n"
         "    1: operation timed out: the transfer took longer than 2500 ms"},
    };
    // Two different deadlines, both quoted in the expected errors, show which one ended the
    // transfer.
    source.manifest_deadline = 1500ms;
    source.installer_deadline = 2500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->reset();
        offer("1.0", server->origin() + "/dl/setup.msi");
        if (!c.manifest_route.empty()) server->route("/murek/windows/default/last-version.json", c.manifest_route);
        if (!c.package_route.empty()) server->route("/dl/setup.msi", c.package_route);
        const auto started = std::chrono::steady_clock::now();
        const auto checked = check();
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().report().starts_with(c.report_start)) << checked.error().report();
        EXPECT_LT(took, 6s);  // the server would trickle for 200 s
        // A package that was cut off must not reach the signature check.
        EXPECT_TRUE(verified.empty());
    }
}

}  // namespace
}  // namespace zelvo::testing
