// The program and its Windows session: what each session change means for its streams, and where
// it refuses to run at all.

#include <gtest/gtest.h>

#include <windows.h>
#include <wtsapi32.h>

#include "platform/windows/session_watch_logic.hpp"

namespace zelvo::platform::win_session {
namespace {

// Checks the session rules as plain functions of their arguments: what a change notice means, when
// streams are refused and when the program must not start. The own session number is passed in, so
// no real session has to change. In both refusal functions an empty optional means go ahead, and
// otherwise the text is the reason.
constexpr std::uint32_t OWN = 3;

TEST(SessionChange, OnlyThisSessionGoingFromOrBackToItsScreenCounts) {
    struct Case {
        std::uint32_t code;
        std::uint32_t session;
        Change expected;
    };
    // Lock and unlock give none even for the own session. The last three rows repeat codes that
    // count above, but for sessions 4 and 0, so the session number alone turns them into none.
    const Case cases[] = {
        {WTS_CONSOLE_DISCONNECT, OWN, Change::away}, {WTS_REMOTE_DISCONNECT, OWN, Change::away},
        {WTS_SESSION_LOGOFF, OWN, Change::away},     {WTS_CONSOLE_CONNECT, OWN, Change::back},
        {WTS_REMOTE_CONNECT, OWN, Change::back},     {WTS_SESSION_LOCK, OWN, Change::none},
        {WTS_SESSION_UNLOCK, OWN, Change::none},     {WTS_CONSOLE_DISCONNECT, OWN + 1, Change::none},
        {WTS_CONSOLE_CONNECT, 0, Change::none},      {WTS_SESSION_LOGOFF, OWN + 1, Change::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.code << ", session " << c.session);
        EXPECT_EQ(session_change(c.code, c.session, OWN), c.expected);
    }
}

TEST(SessionStreams, RefusedWhileReportedAwayOrNotActive) {
    EXPECT_EQ(stream_refusal(false, std::nullopt), std::nullopt) << "a system that does not answer decides nothing";
    EXPECT_EQ(stream_refusal(false, WTSActive), std::nullopt);
    // A reported departure wins over a queried state that still says active.
    EXPECT_EQ(stream_refusal(true, WTSActive), "this Windows session is disconnected from its screen");
    // WTSDisconnected has the value 4, the number in the text.
    EXPECT_EQ(stream_refusal(false, WTSDisconnected), "this Windows session is not active (connect state 4)");
}

TEST(SessionRefusal, NeitherSessionZeroNorLocalSystem) {
    EXPECT_EQ(refusal_to_run(1, false), std::nullopt);
    EXPECT_EQ(refusal_to_run(0, false),
              "Not running in session 0, which has no user's desktop or audio: it serves a signed-in user's browser "
              "and starts at each user's sign-in");
    EXPECT_EQ(refusal_to_run(1, true),
              "Not running as LocalSystem: it serves a signed-in user's browser and starts at each user's sign-in");
}

}  // namespace
}  // namespace zelvo::platform::win_session
