// The Windows tray icon's plain-logic pieces, under Wine.

#include <gtest/gtest.h>

#include <vector>

#include "platform/tray_icon.hpp"
#include "platform/windows/tray_icon_logic.hpp"
#include "support/program_home.hpp"

namespace zelvo::platform::win_tray {
namespace {

TEST(TrayTooltip, IsCutTo127Utf16Units) {
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring expected;
    };
    const std::string emoji = "\xF0\x9F\x90\xA2";               // U+1F422, a surrogate pair in UTF-16
    const std::string title = zelvo::testing::product_title();  // ASCII: one unit a character
    // The limit counts UTF-16 units, not bytes or characters. In the accented case 126 letters and
    // one é make 127 units, and the second é is cut. An emoji takes two units: after 125 letters
    // it ends exactly at 127, after 126 it would need 128, and half a pair is no valid text, so
    // 126 units remain.
    const Case cases[] = {
        {"the product's tooltip", title, std::wstring(title.begin(), title.end())},
        {"empty", "", L""},
        {"exactly 127", std::string(127, 'a'), std::wstring(127, L'a')},
        {"128 loses one", std::string(128, 'a'), std::wstring(127, L'a')},
        {"long", std::string(500, 'b'), std::wstring(127, L'b')},
        {"accented letters count one unit each", std::string(126, 'a') + "\xC3\xA9\xC3\xA9",
         std::wstring(126, L'a') + L"\u00e9"},
        {"a pair that fits", std::string(125, 'a') + emoji, std::wstring(125, L'a') + L"\U0001F422"},
        {"a pair across the limit is dropped whole", std::string(126, 'a') + emoji, std::wstring(126, L'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(tooltip_text(c.utf8), c.expected) << c.name;
}

TEST(TrayIconLookup, FindsTheBuiltInImageAndMakesA16PixelIcon) {
    // What the system's lookup answers for the whole file: the image's offset.
    const int id = LookupIconIdFromDirectoryEx(const_cast<PBYTE>(TRAY_ICON_IMAGE.data()), TRUE, 0, 0, LR_DEFAULTCOLOR);
    // The only image follows the 6-byte directory and its one 16-byte entry. The lookups below
    // build on this id, hence the ASSERT.
    ASSERT_EQ(id, 22);
    const auto image = icon_image_for_id(TRAY_ICON_IMAGE, id);
    ASSERT_TRUE(image);
    // Equal pointers show that the result is a view into the given bytes, not a copy, so it is
    // valid only as long as they are.
    EXPECT_EQ(image->data(), TRAY_ICON_IMAGE.data() + 22);
    EXPECT_EQ(image->size(), 1128u);

    const auto icon = icon_from_ico(TRAY_ICON_IMAGE);
    ASSERT_TRUE(icon) << icon.error().report();
    ICONINFO info{};
    // GetIconInfo creates two new bitmaps that belong to the caller, which is why both are deleted
    // below besides the icon itself.
    ASSERT_TRUE(GetIconInfo(*icon, &info));
    BITMAP colour{};
    ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof(colour), &colour));
    EXPECT_EQ(colour.bmWidth, 16);
    EXPECT_EQ(colour.bmHeight, 16);
    // True for an icon, false for a cursor.
    EXPECT_TRUE(info.fIcon);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(*icon);
}

TEST(TrayIconLookup, RefusesIdsAndEntriesThatDoNotFit) {
    const std::span<const unsigned char> ico(TRAY_ICON_IMAGE);
    // Zero is what the system's lookup returns when it fails.
    EXPECT_FALSE(icon_image_for_id(ico, 0));
    EXPECT_FALSE(icon_image_for_id(ico, 23)) << "no entry at that offset";
    // The image needs bytes 22 to 1149, and the last of them is missing here.
    EXPECT_FALSE(icon_image_for_id(ico.first(1149), 22)) << "image runs past the end";
    // Ten bytes end inside the first entry, which takes up bytes 6 to 21.
    EXPECT_FALSE(icon_image_for_id(ico.first(10), 22)) << "directory cut short";

    // A copy, because the built-in image is read through const bytes and one of them has to
    // change.
    std::vector<unsigned char> not_icon(TRAY_ICON_IMAGE.begin(), TRAY_ICON_IMAGE.end());
    not_icon[2] = 2;  // a cursor file
    EXPECT_FALSE(icon_from_ico(not_icon));
    EXPECT_FALSE(icon_from_ico(ico.first(12))) << "directory cut short";
    EXPECT_FALSE(icon_from_ico({}));
}

}  // namespace
}  // namespace zelvo::platform::win_tray
