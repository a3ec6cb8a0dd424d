/*
 * Checks how a manifest's installer URL is resolved, which file name is taken from it and which
 * address is requested. installer_file_name is given one table of URLs that yield a name, possibly
 * empty, and one of URLs that yield none. parse_installer_url is checked for the serialised form.
 */
#include "auto_updater/installer_url.hpp"

#include <gtest/gtest.h>

namespace zelvo::auto_updater {
namespace {

TEST(InstallerFileName, IsTheLastSegmentOfTheResolvedPath) {
    // White space around the URL is trimmed, tabs and line breaks inside it are dropped, and a
    // backslash counts as a slash. Encoded dots still step up a folder, but %2F does not separate
    // segments. Device names are matched on the part before the first dot: COM10 and my.con pass.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/dl/setup.msi?x=1", "setup.msi"},
        {"https://h/a/My%20Setup.msi", "My%20Setup.msi"},
        {"https://h/a/My Setup.msi", "My%20Setup.msi"},
        {"https://h/a/na\xC3\xAFve.msi", "na%C3%AFve.msi"},
        {"https://h/", ""},
        {"https://h/dl/", ""},
        {"https://h", ""},
        {"  \t https://h/dl/setup.msi \n ", "setup.msi"},
        {"https://h/d\tl/set\nup.msi", "setup.msi"},
        {"https://h/dl\\setup.msi", "setup.msi"},
        {"https:\\\\h\\dl\\setup.msi", "setup.msi"},
        {"https:h/setup.msi", "setup.msi"},
        {"HTTPS://h/a/./b/../setup.msi#part", "setup.msi"},
        {"https://h/dl/%2e%2e/setup.msi", "setup.msi"},
        {"https://h/dl/x/%2E%2e", ""},
        {"https://h/a:b/setup.msi", "setup.msi"},
        {"https://h/setup.msi%2Fx", "setup.msi%2Fx"},
        {"https://user:pw@h:8443/x.msi", "x.msi"},
        {"ftp://h/x.msi", "x.msi"},
        {"https://h/CONSOLE.msi", "CONSOLE.msi"},
        {"https://h/COM10.msi", "COM10.msi"},
        {"https://h/nul%20.msi", "nul%20.msi"},
        {"https://h/setup.msi%20", "setup.msi%20"},
        {"https://h/my.con", "my.con"},
    };
    for (const auto& [url, name] : cases) {
        const auto got = installer_file_name(url);
        // An empty name is still a value, for a path that ends in a slash; it differs from the
        // nullopt of an unusable URL.
        ASSERT_TRUE(got) << url;
        EXPECT_EQ(*got, name) << url;
    }
}

TEST(InstallerFileName, UnusableUrlsHaveNone) {
    // A colon in the last segment is refused, since Windows would read a drive or a stream there;
    // the table above shows that a folder such as a:b does no harm.
    const char* cases[] = {
        "setup.msi",
        "/dl/setup.msi",
        "//h/setup.msi",
        "https://h/C:setup.msi",
        "https://h/dl/a:b",
        "mailto:someone@h",
        "1https://h/x",
        "",
        "https://",
        "https:///",
        "http://[::1/x",
        "https://h/%2e%2e/C:x",
        // Names Windows reads as devices, or trims.
        "https://h/dl/CON",
        "https://h/dl/nul.msi",
        "https://h/aux.tar.gz",
        "https://h/Com1.msi",
        "https://h/LPT9",
        "https://h/prn",
        "https://h/conout$.msi",
        "https://h/setup.msi.",
        "https://h/setup.",
        // Authorities the URL parser misreads, leaving part of them in a path without its slash.
        "HTTPS://User:pw:pw@H:844@H:8443/Qh/./b/t",
    };
    for (const auto* url : cases) EXPECT_EQ(installer_file_name(url), std::nullopt) << url;
}

TEST(InstallerUrl, TheRequestGoesToTheSerialisedUrl) {
    // In the first case the dots are resolved, a/../dl becoming dl, the backslash turns into a
    // slash, the spaces in path and query become %20, and the fragment is dropped.
    const std::pair<const char*, const char*> cases[] = {
        {" https://h/a/../dl\\My Setup.msi?x=1 y#frag", "https://h/dl/My%20Setup.msi?x=1%20y"},
        {"https:h/x.msi", "https://h/x.msi"},
        {"https://h:8443/x/%2e%2e/y.msi", "https://h:8443/y.msi"},
    };
    for (const auto& [url, href] : cases) {
        const auto got = parse_installer_url(url);
        ASSERT_TRUE(got) << url;
        EXPECT_EQ(got->href, href);
    }
}

}  // namespace
}  // namespace zelvo::auto_updater
