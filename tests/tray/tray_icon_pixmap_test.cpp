/*
 * Tests the conversion of an ICO file into the top-down ARGB pixmap that the Linux tray uses. A
 * tiny valid icon is built by hand, byte by byte, and its conversion is compared with pixels
 * worked out in advance. The refusal test damages that same icon one field at a time, so it means
 * something only while the undamaged icon converts. The built-in icon goes through the same
 * function.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/tray_icon_pixmap.hpp"
#include "platform/tray_icon.hpp"

namespace zelvo::platform::sni {
namespace {

// Overwrites bytes in place, lowest first: 1000 in four bytes becomes e8 03 00 00. The index is
// unchecked, so the whole field must lie inside the vector.
void put(std::vector<unsigned char>& b, std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = (value >> (8 * i)) & 0xff;
}

// A 2x2 icon: bottom row blue, green; top row red, white; the top-right (white) pixel masked out.
std::vector<unsigned char> small_icon() {
    // Directory, entry, bitmap header, pixels and mask make 86 zeroed bytes; only fields that
    // differ from zero are set below.
    std::vector<unsigned char> ico(6 + 16 + 40 + 16 + 8);
    put(ico, 2, 1, 2);
    put(ico, 4, 1, 2);
    ico[6] = 2;
    ico[7] = 2;
    put(ico, 10, 1, 2);
    put(ico, 12, 32, 2);
    put(ico, 14, 40 + 16 + 8, 4);
    put(ico, 18, 22, 4);
    put(ico, 22, 40, 4);
    put(ico, 26, 2, 4);
    // The height counts the two colour rows and the two mask rows.
    put(ico, 30, 4, 4);
    put(ico, 34, 1, 2);
    put(ico, 36, 32, 2);
    const unsigned char bgra[] = {0xff, 0, 0,    0xff, 0,    0xff, 0,    0x80,   // bottom row: blue, half-green
                                  0,    0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};  // top row: red, white
    std::copy(std::begin(bgra), std::end(bgra), ico.begin() + 62);
    // The mask starts at 78 with four bytes a row, so its second row is at 82.
    ico[78 + 4] = 0x40;  // mask, top row (stored second): second pixel
    return ico;
}

TEST(TrayIconPixmap, TurnsBottomUpBgraWithMaskIntoTopDownArgb) {
    const auto pixmap = icon_pixmap_from_ico(small_icon());
    ASSERT_TRUE(pixmap) << pixmap.error().report();
    EXPECT_EQ(pixmap->width, 2);
    EXPECT_EQ(pixmap->height, 2);
    // Each pixel's bytes are reversed: half-green 00 ff 00 80 becomes 80 00 ff 00. The masked
    // white pixel keeps its colour and only loses its alpha.
    const std::vector<unsigned char> expected = {
        0xff, 0xff, 0, 0,    0,    0xff, 0xff, 0xff,  // top row: red, white masked out
        0xff, 0,    0, 0xff, 0x80, 0,    0xff, 0,     // bottom row: blue, half-transparent green
    };
    EXPECT_EQ(pixmap->argb, expected);
}

TEST(TrayIconPixmap, ReadsTheBuiltInIcon) {
    const auto pixmap = icon_pixmap_from_ico(TRAY_ICON_IMAGE);
    ASSERT_TRUE(pixmap) << pixmap.error().report();
    EXPECT_EQ(pixmap->argb.size(), 16u * 16 * 4);
}

TEST(TrayIconPixmap, RefusesMalformedFiles) {
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
        int bytes;
    };
    // Each value breaks one rule: an image at offset 80 with 64 bytes would end at 144, beyond the
    // 86 there are.
    const Case cases[] = {
        {"a cursor, not an icon", 2, 2, 2},
        {"no image", 4, 0, 2},
        {"image beyond the end", 18, 80, 4},
        {"image size beyond the end", 14, 1000, 4},
        {"24 bits per pixel", 36, 24, 2},
        {"compressed", 38, 3, 4},
        {"bitmap height without the mask", 30, 2, 4},
        {"bitmap wider than listed", 26, 3, 4},
    };
    for (const auto& c : cases) {
        // A fresh icon for each case, so that no earlier damage can cause the refusal.
        auto ico = small_icon();
        put(ico, c.offset, c.value, c.bytes);
        EXPECT_FALSE(icon_pixmap_from_ico(ico)) << c.name;
    }
    auto truncated = small_icon();
    // The entry still lists 64 bytes from offset 22, one more than is left.
    truncated.resize(truncated.size() - 1);
    EXPECT_FALSE(icon_pixmap_from_ico(truncated)) << "truncated mask";
    EXPECT_FALSE(icon_pixmap_from_ico({})) << "empty";
}

}  // namespace
}  // namespace zelvo::platform::sni
