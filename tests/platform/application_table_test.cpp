/*
 * Checks the table that turns records of sound streams into one listing entry per program. A
 * record carries a program key, a name and a playing flag; the listing shows an id in place of the
 * key, and program_of leads from the id back to the key. Most tests call list more than once or
 * query the table afterwards, because it remembers ids between calls until the predicate passed to
 * list reports a key as ended.
 */
#include "platform/shared/application_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zelvo::platform {
namespace {

// Reports every key as still running, so a key that is missing from a listing keeps its id.
auto none_ended = [](const std::string&) { return false; };

TEST(ApplicationTable, OneEntryPerProgramPlayingIfAnyStreamPlays) {
    ApplicationTable table;
    const auto listed =
        table.list({{"10:1", "Player", false}, {"20:1", "Browser", false}, {"10:1", "Player", true}}, none_ended);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "Player");
    EXPECT_TRUE(listed[0].playing);
    EXPECT_EQ(listed[1].name, "Browser");
    EXPECT_FALSE(listed[1].playing);
    EXPECT_NE(listed[0].id, listed[1].id);
    EXPECT_EQ(table.program_of(listed[0].id), "10:1");
    EXPECT_EQ(table.program_of(listed[1].id), "20:1");
}

TEST(ApplicationTable, AnIdHoldsWhileTheProgramRunsAndGoesWithIt) {
    ApplicationTable table;
    const auto first = table.list({{"10:1", "Player", true}}, none_ended);
    // Not playing now (its stream closed for a pause): still known by the same id.
    EXPECT_TRUE(table.list({}, none_ended).empty());
    const auto again = table.list({{"10:1", "Player", true}}, none_ended);
    EXPECT_EQ(again.at(0).id, first.at(0).id);
    // The empty listing above kept the id; here the predicate also reports the key as ended, and
    // that is what drops it.
    table.list({}, [](const std::string& key) { return key == "10:1"; });
    EXPECT_EQ(table.program_of(first[0].id), std::nullopt);
    // A new process with the same pid is another program.
    EXPECT_NE(table.list({{"10:2", "Player", true}}, none_ended).at(0).id, first[0].id);
}

TEST(ApplicationTable, IdsAreRandomAndNeverAProcessId) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const auto id = ApplicationTable::random_application_id();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
    ApplicationTable table;
    const auto listed = table.list({{"4242:7", "Player", true}}, none_ended);
    EXPECT_EQ(listed.at(0).id.find("4242"), std::string::npos);
    // The key is not accepted in place of an id, although the table knows this very program under
    // it.
    EXPECT_EQ(table.program_of("4242:7"), std::nullopt);
    EXPECT_EQ(table.program_of(""), std::nullopt);
}

TEST(ApplicationTable, ACollidingIdIsDrawnAgain) {
    int draws = 0;
    // Draws 1 and 2 give "same", later ones "other". A takes draw 1; B gets the taken "same" on
    // draw 2 and has to draw again, which gives "other".
    ApplicationTable table([&] { return ++draws <= 2 ? std::string("same") : std::string("other"); });
    const auto listed = table.list({{"1:1", "A", true}, {"2:1", "B", true}}, none_ended);
    EXPECT_EQ(listed.at(0).id, "same");
    EXPECT_EQ(listed.at(1).id, "other");
}

}  // namespace
}  // namespace zelvo::platform
