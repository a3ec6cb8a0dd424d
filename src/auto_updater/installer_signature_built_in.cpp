// The build's own roots and publisher, apart so that code using only the rest links without the
// build settings.
#include "auto_updater/installer_signature.hpp"
#include "base/constants.hpp"

namespace zelvo::auto_updater {

platform::SignaturePolicy built_in_signature_policy() {
    return {std::filesystem::path(SIGNATURE_ROOT_FILE), std::string(PUBLISHER)};
}

}  // namespace zelvo::auto_updater
