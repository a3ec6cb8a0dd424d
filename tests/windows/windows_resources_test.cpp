// The Windows program carries an icon, version information and a manifest: read back from the exe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/windows/win_text.hpp"

namespace zelvo::platform::win {
namespace {

// Reads resources back from the built executable without running it, to check what the linker
// embedded. The icon and manifest tests share a fixture that maps the file as data and copies a
// resource out by type and name. The version test skips that mapping and hands the path to the
// version API, which fills a buffer of its own. Both routes start from one path, built with
// backslashes on the Z: drive.
std::wstring program_path() {
    std::wstring path = L"Z:";  // Wine's drive for the Unix root
    for (char c : std::string(ZELVO_BINARY_DIR) + "/zelvo-murek.exe") path += c == '/' ? L'\\' : wchar_t(c);
    return path;
}

struct ProgramResources : ::testing::Test {
    // Mapped as data, so no program code runs. A failed load leaves null, which the tests using
    // the fixture assert against first.
    HMODULE module =
        LoadLibraryExW(program_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ~ProgramResources() override {
        if (module) FreeLibrary(module);
    }
    // Returns a copy that outlives the module; a missing resource gives an empty string, so the
    // caller's expectation fails instead of crashing.
    std::string resource(LPCWSTR type, LPCWSTR name) const {
        HRSRC found = FindResourceW(module, name, type);
        if (!found) return {};
        HGLOBAL loaded = LoadResource(module, found);
        const auto* bytes = static_cast<const char*>(LockResource(loaded));
        // The size is passed explicitly because resource data is binary and may contain zero
        // bytes.
        return bytes ? std::string(bytes, SizeofResource(module, found)) : std::string();
    }
};

TEST_F(ProgramResources, TheIconIsTheTrayIconsPicture) {
    ASSERT_NE(module, nullptr);
    // One group with one 16x16 32-bit image (GRPICONDIR: reserved, type 1, count 1, then the entry).
    const auto group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    ASSERT_EQ(group.size(), 6u + 14u);
    EXPECT_EQ(group[2], 1);
    EXPECT_EQ(group[4], 1);
    EXPECT_EQ(group[6], 16);
    EXPECT_EQ(group[7], 16);
    // The image id is the entry's last two bytes, low byte first: 01 00 gives 1. The unsigned
    // casts stop bytes above 127 from sign-extending.
    const int image_id = static_cast<unsigned char>(group[18]) | static_cast<unsigned char>(group[19]) << 8;
    // 40 header bytes, 16 * 16 * 4 = 1024 of pixels and a 1-bit mask of 16 rows * 4 = 64 make
    // 1128.
    EXPECT_EQ(resource(RT_ICON, MAKEINTRESOURCEW(image_id)).size(), 1128u);
    // Index -1 with null arrays asks only for the number of icons.
    EXPECT_EQ(ExtractIconExW(program_path().c_str(), -1, nullptr, nullptr, 0), 1u) << "the shell finds no file icon";
}

TEST_F(ProgramResources, TheManifestRunsAsInvokerPerMonitorDpiAwareOnWindows10And11) {
    ASSERT_NE(module, nullptr);
    const auto manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    EXPECT_THAT(manifest, ::testing::HasSubstr(R"(level="asInvoker")"));
    EXPECT_THAT(manifest, ::testing::HasSubstr(">PerMonitorV2</dpiAwareness>"));
    EXPECT_THAT(manifest, ::testing::HasSubstr(">true/pm</dpiAware>"));
    EXPECT_THAT(manifest, ::testing::HasSubstr(R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"));
    EXPECT_THAT(manifest, ::testing::HasSubstr(">UTF-8</activeCodePage>"));
}

TEST_F(ProgramResources, TheVersionInformationNamesTheProductAndTheProjectsVersion) {
    const auto path = program_path();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::string info(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    // Points into info after the query, so info must stay alive and unresized.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    const std::string version(ZELVO_VERSION);
    // Each DWORD packs two 16-bit parts: 1.2.3 is MS 0x00010002 and LS 0x00030000. The fourth part
    // is not compared.
    EXPECT_EQ(std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
                  "." + std::to_string(HIWORD(fixed->dwFileVersionLS)),
              version);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));

    const auto text = [&](const wchar_t* name) {
        wchar_t* value = nullptr;
        UINT units = 0;
        // The block name is language and code page in hex: 0409 is US English, 04B0 is 1200,
        // Unicode.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &units) || !value)
            return std::string();
        return to_utf8(value);
    };
    EXPECT_EQ(text(L"ProductName"), "Zelvo Murek");
    EXPECT_EQ(text(L"CompanyName"), "Zelvo");
    EXPECT_EQ(text(L"ProductVersion"), version);
    EXPECT_EQ(text(L"FileVersion"), version);
    EXPECT_EQ(text(L"OriginalFilename"), "zelvo-murek.exe");
}

}  // namespace
}  // namespace zelvo::platform::win
