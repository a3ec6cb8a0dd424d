#pragma once

// A small reader of compound files (the container of installer packages), independent of the
// verifier's, that tells which bytes of a file the signature covers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelvo::testing {

class CompoundFileMap {
public:
    struct Stream {
        std::string name;              // ASCII letters kept, others as '?'
        std::size_t entry_offset = 0;  // file offset of its directory entry
        std::vector<std::uint8_t> data;
    };

    // Nothing for a file this reader does not understand (it expects a well-formed file).
    static std::optional<CompoundFileMap> parse(std::span<const std::uint8_t> file);

    enum class Region : std::uint8_t {
        other,      // header, allocation tables, directory, unused space
        content,    // what the package digest covers: streams and storage class ids
        signature,  // the DigitalSignature stream
    };
    Region region(std::size_t offset) const { return offset < regions_.size() ? regions_[offset] : Region::other; }
    const std::vector<Stream>& streams() const { return streams_; }

private:
    std::vector<Region> regions_;
    std::vector<Stream> streams_;
};

}  // namespace zelvo::testing
