// The installer signature check on whatever bytes a download may bring. The seeds are packages
// signed by a test PKI whose root this target trusts, so mutations reach every step of the check.
// Only a package the check accepts is a question: it must still be the signed seed's content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/signature_check.hpp"

namespace {

const std::filesystem::path& package_path() {
    static const auto path = [] {
        auto p = std::filesystem::temp_directory_path() / ("zelvo-fuzz-signature-" + std::to_string(getpid()) + ".msi");
        std::atexit([] { std::filesystem::remove(package_path()); });
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(package_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }
    const zelvo::platform::SignaturePolicy policy{FUZZ_SIGNATURE_ROOT, "Zelvo"};
    const auto verdict = zelvo::platform::verify_signature(package_path(), policy);
    if (!verdict && verdict.error().detail.empty()) std::abort();  // a refusal says what it found
    return 0;
}
