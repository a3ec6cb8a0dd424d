#include <optional>

#include "signature/fixtures.hpp"
#include "support/program.hpp"

namespace zelvo::testing {

std::optional<bool> osslsigncode_accepts(const std::filesystem::path& package) {
    ChildProcess tool({"osslsigncode", "verify", "-CAfile", signature_fixture("pki/root.crt").string(), "-in",
                       package.string()});
    const auto code = tool.wait(std::chrono::seconds(60));
    if (code == 0) return true;
    if (code == 1) return false;
    return std::nullopt;
}

}  // namespace zelvo::testing
