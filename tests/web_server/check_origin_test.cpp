#include "web_server/check_origin.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace zelvo::web_server {
namespace {

struct OriginCase {
    const char* origin;
    bool admitted;
};

// Without it the case's name in ctest holds the text's address, which changes with every build.
void PrintTo(const OriginCase& c, std::ostream* os) {
    *os << '"' << c.origin << (c.admitted ? "\" admitted" : "\" refused");
}

class OriginRule : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginRule, AdmitsByPrefixOrSuffixOnly) {
    EXPECT_EQ(check_origin(GetParam().origin).has_value(), GetParam().admitted) << GetParam().origin;
}

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginRule,
    ::testing::Values(OriginCase{"http://localhost:3010", true}, OriginCase{"http://localhost:8080", true},
                      OriginCase{"http://localhost", true}, OriginCase{"http://localhost.evil.example", true},
                      OriginCase{"https://localhost:3010", false}, OriginCase{"HTTP://localhost:3010", false},
                      OriginCase{"https://app.zelvo.app", true}, OriginCase{"https://a.b.c.zelvo.app", true},
                      OriginCase{"ftp://x.zelvo.app", true}, OriginCase{".zelvo.app", true},
                      OriginCase{"zelvo.app", false}, OriginCase{"https://zelvo.app", false},
                      OriginCase{"https://APP.ZELVO.APP", false}, OriginCase{"https://app.zelvo.app:443", false},
                      OriginCase{"https://evilzelvo.app", false}, OriginCase{"", false},
                      OriginCase{"http://127.0.0.1:3010", false}));

TEST(OriginRule, AMissingOriginIsRefused) { EXPECT_FALSE(check_origin(std::nullopt).has_value()); }

}  // namespace
}  // namespace zelvo::web_server
