/*
 * Limits tooltip text and turns an ICO file held in memory into an icon handle. icon_from_ico
 * checks that the directory is complete, lets Windows choose an entry, and passes the returned id
 * to icon_image_for_id, which finds that entry's bytes in the same buffer. The icon is then
 * created from that slice, and failures come back as errors or an empty optional.
 */
#include "platform/windows/tray_icon_logic.hpp"

#include <cstdint>

#include "platform/windows/win_text.hpp"

namespace zelvo::platform::win_tray {

std::wstring tooltip_text(std::string_view utf8) {
    std::wstring text = win::to_utf16(utf8);
    // With 126 ASCII letters and one emoji the text has 128 units; the cut leaves a lone high
    // surrogate at index 126, and dropping it gives 126 units.
    if (text.size() > TOOLTIP_MAX_UNITS) {
        text.resize(TOOLTIP_MAX_UNITS);
        if (IS_HIGH_SURROGATE(text.back())) text.pop_back();
    }
    return text;
}

std::optional<std::span<const unsigned char>> icon_image_for_id(std::span<const unsigned char> ico, int id) {
    // Little-endian read from the highest byte down: bytes 16 01 (hex) give 0x01, then 0x0116. It
    // checks no bounds, so callers must do that first.
    const auto le = [&](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | ico[at + i];
        return v;
    };
    if (ico.size() < 6 || id <= 0) return std::nullopt;
    const std::size_t count = le(4, 2);
    for (std::size_t i = 0; i < count && 6 + (i + 1) * 16 <= ico.size(); ++i) {
        const std::size_t entry = 6 + i * 16;
        const std::size_t size = le(entry + 8, 4), offset = le(entry + 12, 4);
        // The id carries 16 bits, so an image at offset 0x10016 is found by id 0x16. The first
        // matching entry wins.
        if ((offset & 0xffff) != std::size_t(id)) continue;
        // Testing the offset first keeps the subtraction from wrapping, and comparing with the
        // remainder avoids an overflowing offset + size.
        if (offset > ico.size() || size > ico.size() - offset) return std::nullopt;
        return ico.subspan(offset, size);
    }
    return std::nullopt;
}

Result<HICON> icon_from_ico(std::span<const unsigned char> ico) {
    // The lookup trusts the directory's image count: make sure the entries are all there.
    const bool whole_directory =
        ico.size() >= 6 && ico[2] == 1 && ico[3] == 0 && ico.size() >= 6 + 16 * std::size_t(ico[4] | ico[5] << 8);
    auto* bytes = const_cast<PBYTE>(ico.data());
    const int id = whole_directory ? LookupIconIdFromDirectoryEx(bytes, TRUE, 0, 0, LR_DEFAULTCOLOR) : 0;
    if (id <= 0) return fail("LookupIconIdFromDirectoryEx found no image");
    const auto image = icon_image_for_id(ico, id);
    if (!image) return fail("The chosen icon image lies outside the file");
    HICON icon = CreateIconFromResourceEx(const_cast<PBYTE>(image->data()), DWORD(image->size()), TRUE, 0x00030000, 0,
                                          0, LR_DEFAULTCOLOR);
    if (!icon) return fail("CreateIconFromResourceEx failed", win::last_error());
    // The handle now belongs to the caller; nothing here destroys it.
    return icon;
}

}  // namespace zelvo::platform::win_tray
