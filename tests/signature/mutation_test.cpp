// Feeds many damaged copies of a signed package to the verifier: bit flips anywhere, truncations and
// swapped streams. None may crash it (the test build runs under ASan and UBSan), none may be
// accepted once a signed byte changed, and osslsigncode must judge the copies it checks alike.
//
// ZELVO_SIGNATURE_MUTATIONS sets the number of copies (default 3000), ZELVO_SIGNATURE_ORACLE_EVERY
// how often osslsigncode is asked (default every 15th copy), ZELVO_SIGNATURE_SEED the random seed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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

using Region = CompoundFileMap::Region;

struct Mutant {
    Bytes bytes;
    std::string what;
    bool content_changed = false;    // a byte the package digest covers
    bool signature_changed = false;  // a byte of the signature stream
    void mark(Region region) {
        content_changed |= region == Region::content;
        signature_changed |= region == Region::signature;
    }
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
        Mutant m{original_, "flip"};
        for (std::size_t i = 0; i < count; ++i) {
            const auto offset = pick(m.bytes.size());
            m.bytes[offset] ^= std::uint8_t(1u << pick(8));
            m.what += " " + std::to_string(offset);
        }
        for (std::size_t offset = 0; offset < m.bytes.size(); ++offset) {
            if (m.bytes[offset] != original_[offset]) m.mark(map_.region(offset));
        }
        return m;
    }

    Mutant truncate() {
        const auto length = pick(original_.size());
        Mutant m{Bytes(original_.begin(), original_.begin() + std::ptrdiff_t(length)),
                 "truncate " + std::to_string(length)};
        for (auto offset = length; offset < original_.size(); ++offset) m.mark(map_.region(offset));
        return m;
    }

    // Swaps where two streams' contents lie, or their names: the same bytes, another package.
    Mutant swap_streams(bool contents) {
        const auto& streams = map_.streams();
        const auto& a = streams[pick(streams.size())];
        const auto& b = streams[pick(streams.size())];
        Mutant m{original_, (contents ? "swap contents " : "swap names ") + a.name + " / " + b.name};
        if (a.data == b.data) return m;  // the same content: nothing signed changed
        const auto [offset, length] =
            contents ? std::pair{std::size_t(116), std::size_t(12)} : std::pair{std::size_t(0), std::size_t(66)};
        std::swap_ranges(m.bytes.begin() + std::ptrdiff_t(a.entry_offset + offset),
                         m.bytes.begin() + std::ptrdiff_t(a.entry_offset + offset + length),
                         m.bytes.begin() + std::ptrdiff_t(b.entry_offset + offset));
        // What the digest covers changes: the order of the contents, or the signature's place.
        m.content_changed = true;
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
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    ::testing::internal::CaptureStderr();
    for (unsigned long i = 0; i < count; ++i) {
        const Mutant mutant = mutator.next();
        write_bytes(path, mutant.bytes);
        const auto verdict = platform::verify_signature(path, test_policy());
        if (verdict) {
            EXPECT_FALSE(mutant.content_changed) << "accepted with a changed signed byte: " << mutant.what;
        }
        // Some bytes of the signature are outside what it signs (algorithm fields, the signer's
        // issuer name as a search key): a copy accepted after such a change goes to osslsigncode.
        const bool accepted_despite_signature_change = verdict && mutant.signature_changed;
        if (i % oracle_every == 0 || accepted_despite_signature_change) {
            const auto tool = osslsigncode_verify(path);
            if (!tool) continue;
            const bool unreadable_here =
                !verdict && verdict.error().problem == platform::SignatureProblem::unreadable_package;
            // Where either reader cannot read the file there is no verdict to compare.
            if (*tool == ToolVerdict::unreadable || unreadable_here) {
                // Accepting what the other reader cannot read is fine only when no signed byte changed.
                continue;
            }
            EXPECT_EQ(*tool == ToolVerdict::accepted, verdict.has_value())
                << mutant.what << (verdict ? "" : ": " + verdict.error().detail) << " (seed " << seed << ")";
        }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "libgsf's messages reached standard error";
}

}  // namespace
}  // namespace zelvo::testing
