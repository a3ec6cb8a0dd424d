// The checks against the build's own roots and publisher, apart so that code using only the others
// links without the build settings.
#include "app/constants.hpp"
#include "auto_updater/installer_signature.hpp"

namespace zelvo::auto_updater {

namespace {

platform::SignaturePolicy built_in_policy() {
    return {std::filesystem::path(SIGNATURE_ROOT_FILE), std::string(PUBLISHER)};
}

}  // namespace

Result<> verify_installer_signature(const platform::PackageFile& package) {
    return verify_installer_signature(package, built_in_policy());
}

Result<> verify_installer_signature(const std::filesystem::path& package) {
    return verify_installer_signature(package, built_in_policy());
}

}  // namespace zelvo::auto_updater
