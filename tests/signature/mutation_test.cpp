// Feeds many damaged copies of a signed package to the verifier: bit flips anywhere, truncations and
// swapped streams. None may crash it (the test build runs under ASan and UBSan), none may be
// accepted once a signed byte changed, and osslsigncode must judge the copies it checks alike.
//
// ZELVO_SIGNATURE_MUTATIONS sets the number of copies (default 3000), ZELVO_SIGNATURE_ORACLE_EVERY
// how often osslsigncode is asked (default every 15th copy), ZELVO_SIGNATURE_SEED the random seed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>

#include "signature/compound_file.hpp"
#include "signature/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

unsigned long setting(const char* name, unsigned long fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct Mutant {
    Bytes bytes;
    std::string what;
    bool signed_byte_changed = false;
};

class Mutator {
public:
    Mutator(const Bytes& original, const CompoundFileMap& map, unsigned long seed)
        : original_(original), map_(map), random_(seed) {}

    Mutant next() {
        const auto kind = pick(10);
        if (kind < 7) return flip_bits(kind < 6 ? 1 : 1 + pick(8));
        if (kind < 8) return truncate();
        return swap_streams(kind == 8);
    }

private:
    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

    Mutant flip_bits(std::size_t count) {
        Mutant m{original_, "flip", false};
        for (std::size_t i = 0; i < count; ++i) {
            const auto offset = pick(m.bytes.size());
            m.bytes[offset] ^= std::uint8_t(1u << pick(8));
            m.what += " " + std::to_string(offset);
        }
        for (std::size_t offset = 0; offset < m.bytes.size(); ++offset) {
            if (m.bytes[offset] != original_[offset] && map_.is_signed(offset)) m.signed_byte_changed = true;
        }
        return m;
    }

    Mutant truncate() {
        const auto length = pick(original_.size());
        Mutant m{Bytes(original_.begin(), original_.begin() + std::ptrdiff_t(length)),
                 "truncate " + std::to_string(length), false};
        for (auto offset = length; offset < original_.size(); ++offset) m.signed_byte_changed |= map_.is_signed(offset);
        return m;
    }

    // Swaps where two streams' contents lie, or their names: the same bytes, another package.
    Mutant swap_streams(bool contents) {
        const auto& streams = map_.streams();
        const auto& a = streams[pick(streams.size())];
        const auto& b = streams[pick(streams.size())];
        Mutant m{original_, (contents ? "swap contents " : "swap names ") + a.name + " / " + b.name, false};
        if (a.data == b.data) return m;  // the same content: nothing signed changed
        const auto [offset, length] = contents ? std::pair{std::size_t(116), std::size_t(12)}
                                               : std::pair{std::size_t(0), std::size_t(66)};
        std::swap_ranges(m.bytes.begin() + std::ptrdiff_t(a.entry_offset + offset),
                         m.bytes.begin() + std::ptrdiff_t(a.entry_offset + offset + length),
                         m.bytes.begin() + std::ptrdiff_t(b.entry_offset + offset));
        // Swapped names keep the signature only when both sort into the same places.
        m.signed_byte_changed = true;
        return m;
    }

    const Bytes& original_;
    const CompoundFileMap& map_;
    std::mt19937_64 random_;
};

TEST(SignatureMutation, DamagedCopiesAreRefusedAndJudgedLikeOsslsigncode) {
    const auto count = setting("ZELVO_SIGNATURE_MUTATIONS", 3000);
    const auto oracle_every = std::max(1ul, setting("ZELVO_SIGNATURE_ORACLE_EVERY", 15));
    const auto seed = setting("ZELVO_SIGNATURE_SEED", 20261214);
    const Bytes original = read_bytes(signature_fixture("signed.msi"));
    ASSERT_FALSE(original.empty()) << "run tests/fixtures/make-signature-fixtures first";
    const auto map = CompoundFileMap::parse(original);
    ASSERT_TRUE(map.has_value()) << "the fixture is not a compound file this test can map";
    ASSERT_TRUE(platform::verify_signature(signature_fixture("signed.msi"), test_policy()));

    TempDir dir;
    const auto path = dir / "mutant.msi";
    Mutator mutator(original, *map, seed);
    std::map<std::string, int> tally;
    int oracle_runs = 0;
    for (unsigned long i = 0; i < count; ++i) {
        const Mutant mutant = mutator.next();
        write_bytes(path, mutant.bytes);
        const auto verdict = platform::verify_signature(path, test_policy());
        ++tally[verdict ? "accepted" : "refused"];
        if (verdict) {
            EXPECT_FALSE(mutant.signed_byte_changed) << "accepted with a changed signed byte: " << mutant.what;
        }
        if (i % oracle_every == 0) {
            ++oracle_runs;
            const auto tool = osslsigncode_accepts(path);
            if (tool) {
                EXPECT_EQ(*tool, verdict.has_value())
                    << mutant.what << (verdict ? "" : ": " + verdict.error().detail) << " (seed " << seed << ")";
            }
        }
    }
    std::cout << count << " copies (seed " << seed << "): " << tally["accepted"] << " accepted, "
              << tally["refused"] << " refused; osslsigncode asked " << oracle_runs << " times\n";
}

}  // namespace
}  // namespace zelvo::testing
