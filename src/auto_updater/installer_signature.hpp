#pragma once

#include <filesystem>

#include "app/error.hpp"

namespace zelvo::auto_updater {

// Success only for a package with a valid Authenticode signature that chains to a trusted root and
// whose signer is the configured publisher; otherwise an error saying the installer's signature is
// not valid, whose cause names the reason.
Result<> verify_installer_signature(const std::filesystem::path& package);

}  // namespace zelvo::auto_updater
