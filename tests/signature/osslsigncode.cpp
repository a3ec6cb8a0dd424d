/*
 * Runs osslsigncode against the test root and turns its exit code and messages into a verdict.
 */
#include <array>

#include "signature/fixtures.hpp"
#include "support/program.hpp"

namespace zelvo::testing {

std::optional<ToolVerdict> osslsigncode_verify(const std::filesystem::path& package) {
    ChildProcess tool(
        {"osslsigncode", "verify", "-CAfile", signature_fixture("pki/root.crt").string(), "-in", package.string()});
    const auto code = tool.wait(std::chrono::seconds(60));
    if (code == 0) return ToolVerdict::accepted;
    if (code != 1) return std::nullopt;
    // Exit code 1 covers both a refused signature and an unreadable file, so the messages,
    // searched on both streams, tell them apart.
    const std::string output = tool.stdout_text() + tool.stderr_text();
    constexpr std::array unreadable = {"Initialization error", "Failed to parse", "Failed to read", "corrupted"};
    for (const char* marker : unreadable) {
        if (output.find(marker) != std::string::npos) return ToolVerdict::unreadable;
    }
    return ToolVerdict::refused;
}

}  // namespace zelvo::testing
