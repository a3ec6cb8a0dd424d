// The owner check of a page's connection on Windows: the decision with stand-ins for the lookups,
// and under Wine the lookups themselves on this very process.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/windows/peer_user_logic.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zelvo::platform {
namespace {

const SidBytes OWN = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 2, 3, 4};
const SidBytes OTHER = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 9, 9, 9, 9};
constexpr std::uint32_t PEER = 4242;

// What one lookup gives: an owner, or the reason it has none.
struct Lookup {
    std::optional<SidBytes> owner;
    const char* refusal = "Access is denied.";

    std::function<Result<SidBytes>(std::uint32_t)> source(int& calls) const {
        return [this, &calls](std::uint32_t pid) -> Result<SidBytes> {
            ++calls;
            EXPECT_EQ(pid, PEER);
            if (owner) return *owner;
            return fail(refusal);
        };
    }
};

TEST(PeerOwnerDecision, TheTokenDecidesAndTheSessionListStandsInWhenItIsRefused) {
    struct Case {
        const char* name;
        Lookup token;
        Lookup session_list;
        const char* refusal;  // nullptr: admitted
        int session_list_calls;
    };
    const Case cases[] = {
        {"own token", {OWN}, {std::nullopt, "not asked"}, nullptr, 0},
        {"another user's token", {OTHER}, {OWN}, "the peer's process 4242 belongs to another user", 0},
        {"token refused, listed as own (sandboxed browser)", {}, {OWN}, nullptr, 1},
        {"token refused, listed as another user's", {}, {OTHER}, "the peer's process 4242 belongs to another user", 1},
        {"both refused",
         {std::nullopt, "Access is denied."},
         {std::nullopt, "not in this session's process list"},
         "the peer's process 4242 cannot be inspected: Access is denied.; its owner is not listed either: not in "
         "this session's process list",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int token_calls = 0, list_calls = 0;
        const auto checked = check_process_owner(
            PEER, OWN, {.token = c.token.source(token_calls), .session_list = c.session_list.source(list_calls)});
        EXPECT_EQ(token_calls, 1);
        EXPECT_EQ(list_calls, c.session_list_calls);
        if (!c.refusal) {
            EXPECT_TRUE(checked) << checked.error().report();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().report(), c.refusal);
        }
    }
}

#ifdef _WIN32
TEST(PeerOwnerSources, BothNameThisProcesssOwnUser) {
    const auto sources = system_owner_sources();
    const auto own = sources.token(GetCurrentProcessId());
    ASSERT_TRUE(own) << own.error().report();
    EXPECT_GE(own->size(), 8u);
    EXPECT_TRUE(check_process_owner(GetCurrentProcessId(), *own, sources));
    EXPECT_FALSE(sources.session_list(0xFFFFFFF0u)) << "no such process";
    const auto listed = sources.session_list(GetCurrentProcessId());
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!listed && ntdll && GetProcAddress(ntdll, "wine_get_version")) {
        // Wine has no session process list: there its refusal is what the fallback meets.
        EXPECT_EQ(listed.error().report(), "Call not implemented.");
        return;
    }
    ASSERT_TRUE(listed) << listed.error().report();
    EXPECT_EQ(*listed, *own);
}
#endif

}  // namespace
}  // namespace zelvo::platform
