/*
 * Maps each byte of a compound file to signature, content or other, and collects the streams' data
 * on the way. Parsing goes from the header to the allocation table, the directory and the mini
 * stream, and last through the directory entries; each stage needs offsets found by an earlier
 * one. Chains become lists of absolute file offsets, so the marking loop needs no sector
 * arithmetic.
 */
#include "signature/compound_file.hpp"

#include <set>

namespace zelvo::testing {

namespace {

constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFE;
constexpr std::size_t ENTRY_SIZE = 128;

// Little-endian whatever the host: the bytes D0 CF 11 E0 give 0xE011CFD0. Nothing is checked here,
// so the caller must keep at + 3 inside the span.
std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint16_t(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

std::optional<CompoundFileMap> CompoundFileMap::parse(std::span<const std::uint8_t> file) {
    // The size test comes first because the header reads below reach up to byte 512: 0x4C + 4 *
    // 109 = 512.
    if (file.size() < 512 || u32(file, 0) != 0xE011CFD0) return std::nullopt;
    const std::size_t sector_size = std::size_t(1) << u16(file, 0x1E);
    const std::size_t mini_size = std::size_t(1) << u16(file, 0x20);
    const std::uint32_t cutoff = u32(file, 0x38);
    // The header takes the place of one sector, hence the + 1: with 512-byte sectors, sector 3
    // starts at 2048.
    auto sector_offset = [&](std::uint32_t sector) { return (std::size_t(sector) + 1) * sector_size; };

    std::vector<std::uint32_t> fat;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(u32(file, 0x2C), 109); ++i) {
        const auto at = sector_offset(u32(file, 0x4C + 4 * i));
        if (at + sector_size > file.size()) return std::nullopt;
        for (std::size_t j = 0; j < sector_size; j += 4) fat.push_back(u32(file, at + j));
    }
    // The file offsets of a chain's sectors, in order.
    auto chain = [&](std::uint32_t start) -> std::optional<std::vector<std::size_t>> {
        std::vector<std::size_t> offsets;
        std::set<std::uint32_t> seen;
        // The step to fat[sector] runs only after the body has checked the index. The seen set
        // ends a chain such as 5, 7, 5 with a failure instead of an endless loop.
        for (auto sector = start; sector != END_OF_CHAIN; sector = fat[sector]) {
            if (sector >= fat.size() || !seen.insert(sector).second) return std::nullopt;
            if (sector_offset(sector) + sector_size > file.size()) return std::nullopt;
            offsets.push_back(sector_offset(sector));
        }
        return offsets;
    };

    const auto directory = chain(u32(file, 0x30));
    if (!directory || directory->empty()) return std::nullopt;
    std::vector<std::size_t> entries;
    for (auto sector : *directory) {
        // Unused entries are kept as well, because an entry's position in this list is the id by
        // which others refer to it.
        for (std::size_t at = sector; at < sector + sector_size; at += ENTRY_SIZE) entries.push_back(at);
    }
    // The first entry is the root, and its chain holds the mini stream, where the small streams'
    // data lies.
    const auto mini_stream = chain(u32(file, entries[0] + 116));
    std::vector<std::uint32_t> mini_fat;
    // A chain that cannot be followed leaves the table empty; parsing then fails only at a small
    // stream that needs it.
    if (const auto mini_fat_sectors = chain(u32(file, 0x3C))) {
        for (auto at : *mini_fat_sectors) {
            for (std::size_t j = 0; j < sector_size; j += 4) mini_fat.push_back(u32(file, at + j));
        }
    }
    if (!mini_stream) return std::nullopt;
    // The file offsets of a mini stream chain's mini sectors.
    auto mini_chain = [&](std::uint32_t start) -> std::optional<std::vector<std::size_t>> {
        std::vector<std::size_t> offsets;
        std::set<std::uint32_t> seen;
        for (auto sector = start; sector != END_OF_CHAIN; sector = mini_fat[sector]) {
            if (sector >= mini_fat.size() || !seen.insert(sector).second) return std::nullopt;
            const std::size_t position = std::size_t(sector) * mini_size;
            if (position / sector_size >= mini_stream->size()) return std::nullopt;
            // With 64-byte mini sectors and 512-byte sectors, mini sector 10 is at position 640:
            // 128 bytes into the mini stream's second sector.
            offsets.push_back((*mini_stream)[position / sector_size] + position % sector_size);
        }
        return offsets;
    };

    // The root storage's own entries: its child and that child's siblings, a tree.
    std::set<std::uint32_t> root_children;
    // Follows both sibling links with a stack of its own. An id outside the directory ends a
    // branch, and one already seen stops a cycle. Child links of nested storages are not followed.
    for (std::vector<std::uint32_t> todo{u32(file, entries[0] + 76)}; !todo.empty();) {
        const auto id = todo.back();
        todo.pop_back();
        if (id >= entries.size() || !root_children.insert(id).second) continue;
        todo.push_back(u32(file, entries[id] + 68));
        todo.push_back(u32(file, entries[id] + 72));
    }
    auto entry_is_root_child = [&](std::size_t id) { return root_children.contains(std::uint32_t(id)); };

    CompoundFileMap map;
    map.regions_.assign(file.size(), Region::other);
    for (std::size_t id = 0; id < entries.size(); ++id) {
        const auto entry = entries[id];
        const auto type = file[entry + 66];
        if (type == 1 || type == 5) {  // storage or root: its class id is hashed
            for (std::size_t i = 0; i < 16; ++i) map.regions_[entry + 80 + i] = Region::content;
            continue;
        }
        if (type != 2) continue;
        Stream stream;
        stream.entry_offset = entry;
        // The stored length counts bytes and includes the NUL: 12 gives five characters, at
        // offsets 0 to 8. The cap of 64 keeps the reads inside the name field.
        for (std::size_t i = 0; i + 2 < std::min<std::size_t>(u16(file, entry + 64), 64); i += 2) {  // without the NUL
            const auto unit = u16(file, entry + i);
            stream.name += unit >= 0x20 && unit < 0x7F ? char(unit) : '?';
        }
        // The leading '?' stands for a unit that is not printable ASCII. A stream of this name
        // inside a nested storage counts as content.
        const auto region =
            entry_is_root_child(id) && stream.name == "?DigitalSignature" ? Region::signature : Region::content;
        const std::uint32_t size = u32(file, entry + 120);
        const auto sectors = size < cutoff ? mini_chain(u32(file, entry + 116)) : chain(u32(file, entry + 116));
        const std::size_t unit = size < cutoff ? mini_size : sector_size;
        if (!sectors || sectors->size() * unit < size) return std::nullopt;
        // A stream of 100 bytes in 64-byte mini sectors marks 64 bytes, then 36; the 28 left over
        // stay Region::other.
        for (std::size_t done = 0, i = 0; done < size; ++i) {
            const auto n = std::min<std::size_t>(unit, size - done);
            for (std::size_t j = 0; j < n; ++j) map.regions_[(*sectors)[i] + j] = region;
            stream.data.insert(stream.data.end(), file.begin() + std::ptrdiff_t((*sectors)[i]),
                               file.begin() + std::ptrdiff_t((*sectors)[i] + n));
            done += n;
        }
        map.streams_.push_back(std::move(stream));
    }
    return map;
}

}  // namespace zelvo::testing
