/*
 * Turns the first picture of an ICO file into top-down ARGB bytes. The directory entry gives the
 * listed size and where the image lies; the bitmap header found there must agree with it, and then
 * the colour rows and the 1-bit mask behind them are merged into one buffer. The size checks come
 * before the reads that rely on them, so their order matters.
 */
#include "platform/linux/tray_icon_pixmap.hpp"

#include <cstdint>

namespace zelvo::platform::sni {

namespace {

// Low byte first: 7E 04 reads as 0x047E, 1150. Indexing a span checks no bounds, so callers
// compare sizes beforehand.
std::uint32_t le16(std::span<const unsigned char> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(std::span<const unsigned char> b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

}  // namespace

Result<IconPixmap> icon_pixmap_from_ico(std::span<const unsigned char> ico) {
    constexpr std::size_t header_size = 6, entry_size = 16, info_size = 40;
    if (ico.size() < header_size + entry_size || le16(ico, 0) != 0 || le16(ico, 2) != 1 || le16(ico, 4) < 1)
        return fail("Not an icon file");

    const auto entry = ico.subspan(header_size, entry_size);
    // One byte cannot hold 256, so the format writes it as 0.
    const int width = entry[0] ? entry[0] : 256;
    const int height = entry[1] ? entry[1] : 256;
    const std::size_t image_size = le32(entry, 8), image_offset = le32(entry, 12);
    // The offset is tested first, so the subtraction cannot wrap below zero; adding the two
    // instead could overflow where size_t has 32 bits.
    if (image_offset > ico.size() || image_size > ico.size() - image_offset)
        return fail("Icon image lies outside the file");
    const auto image = ico.subspan(image_offset, image_size);

    if (image.size() < info_size || le32(image, 0) < info_size) return fail("Icon image is not a bitmap");
    const auto info_width = static_cast<std::int32_t>(le32(image, 4));
    const auto info_height = static_cast<std::int32_t>(le32(image, 8));
    // The header's height counts colour and mask rows together: a 16x16 icon says 32.
    if (info_width != width || info_height != 2 * height || le16(image, 14) != 32 || le32(image, 16) != 0)
        return fail("Icon image is not an uncompressed 32-bit bitmap of its listed size");

    const std::size_t pixels_at = le32(image, 0);
    const std::size_t pixel_bytes = std::size_t(width) * height * 4;
    // Mask rows are padded to whole 32-bit words: 16 pixels take 4 bytes, 48 take 8.
    const std::size_t mask_stride = (std::size_t(width) + 31) / 32 * 4;
    if (image.size() < pixels_at + pixel_bytes + mask_stride * height) return fail("Icon image is truncated");
    const auto pixels = image.subspan(pixels_at, pixel_bytes);
    const auto mask = image.subspan(pixels_at + pixel_bytes, mask_stride * height);

    IconPixmap pixmap{width, height, std::vector<unsigned char>(pixel_bytes)};
    for (int y = 0; y < height; ++y) {
        const int source_row = height - 1 - y;  // bitmaps are stored bottom-up
        for (int x = 0; x < width; ++x) {
            const auto bgra = pixels.subspan((std::size_t(source_row) * width + x) * 4, 4);
            // The leftmost pixel is the high bit: x = 10 tests 0x20 in byte 1. A set bit forces
            // alpha to 0.
            const bool masked = mask[source_row * mask_stride + x / 8] & (0x80 >> (x % 8));
            auto* out = &pixmap.argb[(std::size_t(y) * width + x) * 4];
            out[0] = masked ? 0 : bgra[3];
            out[1] = bgra[2];
            out[2] = bgra[1];
            out[3] = bgra[0];
        }
    }
    return pixmap;
}

}  // namespace zelvo::platform::sni
