#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::auto_updater {

// An installer URL read the way browsers read it (WHATWG URL Standard, for the parts that matter here).
struct InstallerUrl {
    std::string href;       // the serialised URL the download requests (without fragment)
    std::string file_name;  // the last segment of its path, percent escapes kept; may be empty
};

// Nothing when the text is not an absolute URL with a path, or its last segment holds ':', '/' or '\',
// is a Windows device name (CON, NUL, COM1, ..., with or without an extension) or ends in a dot or a space.
std::optional<InstallerUrl> parse_installer_url(std::string_view text);

// The file name a package downloaded from `url` gets inside the updates folder.
std::optional<std::string> installer_file_name(std::string_view url);

}  // namespace zelvo::auto_updater
