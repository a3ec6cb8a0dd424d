#include "web_server/audio_capture_config_reader.hpp"

#include <gtest/gtest.h>

namespace zelvo::web_server {
namespace {

struct Accepted {
    const char* text;
    // Unsigned 64 bits, as the table goes up to 18446744073709551615, the largest value of the
    // type; one more is in the refused table.
    std::uint64_t sample_rate;
};

class AcceptedConfig : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedConfig, GivesTheRate) {
    const auto result = read_audio_capture_config(GetParam().text);
    // ASSERT leaves the test on a refusal, so the next line never reads a rate that is absent;
    // error() is evaluated only in that case.
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(result->sample_rate, GetParam().sample_rate);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedConfig,
    ::testing::Values(
        Accepted{R"({"type":"loopback","sample_rate":48000})", 48000},
        Accepted{R"({"sample_rate":44100,"type":"loopback"})", 44100},
        Accepted{R"({"sample_rate":48000,"type":"loopback","extra":true})", 48000},
        Accepted{R"({"x":{"type":1,"sample_rate":"no"},"type":"loopback","sample_rate":16000,"y":[1,[2]]})", 16000},
        Accepted{R"(["loopback",48000])", 48000}, Accepted{R"({"type":"loop\u0062ack","sample_rate":8000})", 8000},
        Accepted{R"({"type":"loopback","sample_rate":0})", 0},
        Accepted{R"({"type":"loopback","sample_rate":18446744073709551615})", 18446744073709551615u},
        Accepted{" \r\n\t{\"type\":\"loopback\",\"sample_rate\":48000} \r\n\t", 48000}));

struct Refused {
    const char* text;
    const char* description;
};

class RefusedConfig : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedConfig, NamesTheFault) {
    const auto result = read_audio_capture_config(GetParam().text);
    ASSERT_FALSE(result) << GetParam().text;
    // The message is compared whole, so a new wording or column for a tabled fault needs its row
    // changed too.
    EXPECT_EQ(result.error().message(), GetParam().description);
    EXPECT_EQ(result.error().cause(), nullptr);
}

// Columns count from 1 and start again on a new line. A missing type is placed at the closing
// brace, the 21st character of {"sample_rate":48000}, and an unknown variant at the closing quote
// of its value, column 18 for "Loopback". A number inside an object is placed one past its digits,
// so the 5 at column 9 reports 10.
INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedConfig,
    ::testing::Values(
        // Faults of the variant's field carry no position.
        Refused{R"({"type":"loopback"})", "missing field `sample_rate`"},
        Refused{R"({"type":"loopback","sample_rate":1,"sample_rate":2})", "duplicate field `sample_rate`"},
        Refused{R"({"type":"loopback","sample_rate":48000.0})", "invalid type: floating point `48000.0`, expected u64"},
        Refused{R"({"type":"loopback","sample_rate":48e3})", "invalid type: floating point `48e3`, expected u64"},
        Refused{R"({"type":"loopback","sample_rate":"48000"})", R"(invalid type: string "48000", expected u64)"},
        Refused{R"({"type":"loopback","sample_rate":-1})", "invalid value: integer `-1`, expected u64"},
        Refused{R"({"type":"loopback","sample_rate":18446744073709551616})",
                "invalid value: integer `18446744073709551616`, expected u64"},
        Refused{R"({"type":"loopback","sample_rate":true})", "invalid type: boolean `true`, expected u64"},
        Refused{R"({"type":"loopback","sample_rate":null})", "invalid type: null, expected u64"},
        Refused{R"({"type":"loopback","sample_rate":[1]})", "invalid type: sequence, expected u64"},
        Refused{R"(["loopback"])", "invalid length 1, expected an array of 2 elements"},
        Refused{R"(["loopback",48000,1])", "invalid length 3, expected an array of 2 elements"},
        // Faults found in the text itself carry the position.
        Refused{R"({"sample_rate":48000})", "missing field `type` at line 1 column 21"},
        Refused{R"({"type":"loopback","type":"loopback","sample_rate":1})",
                "duplicate field `type` at line 1 column 25"},
        Refused{R"({"type":"Loopback","sample_rate":48000})",
                "unknown variant `Loopback`, expected `loopback` at line 1 column 18"},
        Refused{"{\"sample_rate\":48000,\n  \"type\":\"mic\"}",
                "unknown variant `mic`, expected `loopback` at line 2 column 14"},
        Refused{R"({"type":5,"sample_rate":48000})",
                "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
        Refused{R"([48000,"loopback"])",
                "invalid type: integer `48000`, expected variant identifier at line 1 column 7"},
        Refused{R"([])", "invalid length 0, expected an array of 2 elements at line 1 column 2"},
        Refused{R"(48000)", "invalid type: integer `48000`, expected an object or array at line 1 column 5"},
        Refused{R"("loopback")", R"(invalid type: string "loopback", expected an object or array at line 1 column 10)"},
        Refused{R"({"type":"loopback","sample_rate":48000} x)", "trailing characters at line 1 column 41"},
        Refused{"{\"type\":\"loopback\",\"sample_rate\":48000}\n}", "trailing characters at line 2 column 1"},
        // A text fault wins over a field fault found before it, as the field is judged last.
        Refused{R"({"sample_rate":"x","type":"Loopback"})",
                "unknown variant `Loopback`, expected `loopback` at line 1 column 36"}));

// One program's sound: the same rules, the id a string; a "loopback" request ignores the member.
struct ApplicationCase {
    const char* text;
    const char* application;  // nullptr: refused with `description`
    const char* description;
};

class ApplicationConfig : public ::testing::TestWithParam<ApplicationCase> {};

TEST_P(ApplicationConfig, ReadsTheVariant) {
    const auto& param = GetParam();
    const auto result = read_audio_capture_config(param.text);
    if (!param.application) {
        ASSERT_FALSE(result) << param.text;
        EXPECT_EQ(result.error().message(), param.description);
        return;
    }
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(result->sample_rate, 16000u);
    if (*param.application) EXPECT_EQ(result->application, param.application);
    else EXPECT_EQ(result->application, std::nullopt) << "a loopback request";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ApplicationConfig,
    ::testing::Values(
        ApplicationCase{R"({"type":"application","sample_rate":16000,"application":"a1"})", "a1", ""},
        ApplicationCase{R"({"application":"a1","sample_rate":16000,"type":"application"})", "a1", ""},
        ApplicationCase{R"(["application",16000,"a\u0031"])", "a1", ""},
        ApplicationCase{R"({"type":"loopback","sample_rate":16000,"application":"a1"})", "", ""},
        ApplicationCase{R"({"type":"loopback","sample_rate":16000,"application":1,"application":2})", "", ""},
        ApplicationCase{R"({"type":"application","sample_rate":16000})", nullptr, "missing field `application`"},
        ApplicationCase{R"({"type":"application","application":"a1"})", nullptr, "missing field `sample_rate`"},
        ApplicationCase{R"({"application":"a","application":"b","type":"application","sample_rate":16000})", nullptr,
                        "duplicate field `application`"},
        ApplicationCase{R"({"type":"application","sample_rate":16000,"application":7})", nullptr,
                        "invalid type: integer `7`, expected a string"},
        ApplicationCase{R"(["application",16000])", nullptr, "invalid length 2, expected an array of 3 elements"},
        ApplicationCase{R"(["loopback",16000,"a1"])", nullptr, "invalid length 3, expected an array of 2 elements"}));

TEST(RefusedConfigSyntax, SyntaxFaultsCarryThePosition) {
    for (const char* text : {R"({"type":"loopback",})", R"({"type":"loopback","sample_rate":48000)", "", "nul"}) {
        const auto result = read_audio_capture_config(text);
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().message().find(" at line 1 column ") != std::string::npos)
            << result.error().message();
    }
}

}  // namespace
}  // namespace zelvo::web_server
