/*
 * Pins the exact text of Error::report() for an error alone and for one wrapped in causes. A call
 * to context() puts a new message on the outside, so the last one added becomes the headline and
 * the original message ends the "Caused by:" list.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(ErrorReport, WithoutCauseIsTheMessageAlone) {
    EXPECT_EQ(Error("Failed to get local app data directory").report(), "Failed to get local app data directory");
}

TEST(ErrorReport, OneCauseIsIndentedByFourSpaces) {
    const auto e = Error("missing field `sample_rate`").context("Failed to parse audio capture config");
    EXPECT_EQ(e.report(), "Failed to parse audio capture config\n\nCaused by:\n    missing field `sample_rate`");
}

TEST(ErrorReport, SeveralCausesAreNumberedAndAlignContinuationLines) {
    // The continuation line is indented by seven spaces, the width of "    1: ", so it starts
    // under the text of its cause.
    const auto e = Error("Access is denied.\nsecond line")
                       .context("Failed to spawn audio capture thread")
                       .context("Failed to spawn audio capture thread");
    EXPECT_EQ(e.report(),
              "Failed to spawn audio capture thread\n\nCaused by:\n"
              "    0: Failed to spawn audio capture thread\n"
              "    1: Access is denied.\n"
              "       second line");
}

TEST(ErrorReport, OneMultiLineCauseKeepsItsIndentOnEveryLine) {
    const auto e =
        Error("Failed to initialize audio client\n\nCaused by:\n\tbad format").context("Audio capture error");
    EXPECT_EQ(e.report(),
              "Audio capture error\n\nCaused by:\n    Failed to initialize audio client\n    \n    Caused by:\n    "
              "\tbad format");
}

TEST(ErrorReport, CauseNumbersStayRightAlignedPastNine) {
    Error e("root");
    // Eleven levels leave one as the headline and ten as causes 0 to 9, so root gets number 10.
    // Numbers fill five columns: four spaces before 9, three before 10.
    for (int i = 0; i < 11; ++i) e = std::move(e).context("level");
    const auto report = e.report();
    EXPECT_NE(report.find("\n    9: level\n   10: root"), std::string::npos) << report;
}

}  // namespace
}  // namespace zelvo
