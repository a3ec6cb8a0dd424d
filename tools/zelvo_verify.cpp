// zelvo-verify: the program's own installer signature check, from the command line, so a release
// can be checked before it is uploaded.
//
//   zelvo-verify [--roots <pem file>] [--publisher <common name>] <package>
//
// Without options it trusts what the program trusts. Exit code 0: the program would run the package;
// 1: it would refuse it (the reason on standard error); 2: wrong usage.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auto_updater/installer_signature.hpp"
#include "base/constants.hpp"

namespace {

int usage() {
    std::fputs("usage: zelvo-verify [--roots <pem file>] [--publisher <common name>] <package>\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zelvo::platform::SignaturePolicy policy{std::filesystem::path(zelvo::SIGNATURE_ROOT_FILE),
                                            std::string(zelvo::PUBLISHER)};
    std::optional<std::filesystem::path> package;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--roots" || arg == "--publisher") && i + 1 < argc) {
            if (arg == "--roots") policy.trusted_roots = argv[++i];
            else policy.publisher = argv[++i];
        } else if (!arg.starts_with("--") && !package) {
            package = arg;
        } else {
            return usage();
        }
    }
    if (!package) return usage();

    if (const auto verified =
            zelvo::auto_updater::signature_verdict(zelvo::platform::verify_signature(*package, policy));
        !verified) {
        std::fputs(fmt::format("{}: {}\n", package->string(), verified.error().report()).c_str(), stderr);
        return 1;
    }
    std::fputs(fmt::format("{}: signed by \"{}\", trusted\n", package->string(), policy.publisher).c_str(), stdout);
    return 0;
}
