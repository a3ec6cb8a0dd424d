#pragma once

// The tray icon's picture in the form StatusNotifierItem hosts read: ARGB32, big-endian, rows top-down.

#include <span>
#include <vector>

#include "base/error.hpp"

namespace zelvo::platform::sni {

struct IconPixmap {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> argb;  // width * height * 4 bytes: A, R, G, B
};

// Reads the first image of an ICO file; only uncompressed 32-bit images are accepted.
Result<IconPixmap> icon_pixmap_from_ico(std::span<const unsigned char> ico);

}  // namespace zelvo::platform::sni
