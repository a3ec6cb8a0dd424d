/*
 * Checks the bytes of the built-in tray icon against the layout of an ICO file that holds one
 * 16x16 image. One test reads the header fields from a table of offsets, the other walks the
 * pixels and the mask behind them. Both count on the same fixed layout: 22 bytes of directory, 40
 * of bitmap header, 1024 of pixels and 64 of mask.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/tray_icon.hpp"

namespace zelvo {
namespace {

// Reads a little-endian number of up to four bytes, highest byte first: 0x68 0x04 at offset 14
// gives 0x04 << 8 | 0x68 = 1128. Reading past the end throws through at().
std::uint32_t le(std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | TRAY_ICON_IMAGE.at(at + i);
    return value;
}

struct Field {
    const char* name;
    std::size_t offset;
    int bytes;
    std::uint32_t expected;
};

// Every header field of the built-in icon, at its byte offset in the file.
TEST(TrayIconImage, HasExactlyTheFormOfOne16x16ImageWith32BitsPerPixel) {
    ASSERT_EQ(TRAY_ICON_IMAGE.size(), 1150u);
    const Field fields[] = {
        {"reserved", 0, 2, 0},
        {"type (icon)", 2, 2, 1},
        {"image count", 4, 2, 1},
        {"entry width", 6, 1, 16},
        {"entry height", 7, 1, 16},
        {"palette colours", 8, 1, 0},
        {"entry reserved", 9, 1, 0},
        {"entry planes", 10, 2, 1},
        {"entry bits per pixel", 12, 2, 32},
        {"image bytes", 14, 4, 1128},
        {"image offset", 18, 4, 22},
        {"info header size", 22, 4, 40},
        {"bitmap width", 26, 4, 16},
        {"bitmap height (colour + mask)", 30, 4, 32},
        {"bitmap planes", 34, 2, 1},
        {"bitmap bits per pixel", 36, 2, 32},
        {"compression (none)", 38, 4, 0},
        {"pixel bytes", 42, 4, 1024},
    };
    for (const auto& f : fields) EXPECT_EQ(le(f.offset, f.bytes), f.expected) << f.name;
    EXPECT_EQ(22u + 40 + 1024 + 64, TRAY_ICON_IMAGE.size());
}

// The picture is drawn, not blank, and the mask agrees with it: masked out exactly where transparent.
TEST(TrayIconImage, MaskMatchesTheTransparentPixels) {
    // Pixels start at 62 and the mask at 1086.
    constexpr std::size_t pixels = 22 + 40, mask = pixels + 1024;
    int opaque = 0, transparent = 0;
    for (int row = 0; row < 16; ++row) {
        for (int x = 0; x < 16; ++x) {
            // Alpha is the last of a pixel's four bytes.
            const auto alpha = TRAY_ICON_IMAGE[pixels + (row * 16 + x) * 4 + 3];
            // The leftmost pixel is the highest bit: column 10 is in byte 1 under 0x80 >> 2 =
            // 0x20.
            const bool masked = TRAY_ICON_IMAGE[mask + row * 4 + x / 8] & (0x80 >> (x % 8));
            // Both parts store their rows bottom-up, so equal row numbers match without a flip.
            EXPECT_EQ(masked, alpha == 0) << "row " << row << " column " << x;
            // Partly transparent pixels enter neither count, so the two need not add up to 256.
            opaque += alpha == 255;
            transparent += alpha == 0;
        }
        // Sixteen pixels fill two bytes, and mask rows are padded to four.
        EXPECT_EQ(TRAY_ICON_IMAGE[mask + row * 4 + 2], 0) << "mask row padding";
        EXPECT_EQ(TRAY_ICON_IMAGE[mask + row * 4 + 3], 0) << "mask row padding";
    }
    EXPECT_GT(opaque, 100);
    EXPECT_GT(transparent, 20);  // a round picture: the corners are see-through
}

}  // namespace
}  // namespace zelvo
