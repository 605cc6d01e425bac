/*
 * Checks that init on a table path that does not exist throws std::invalid_argument naming the
 * path, for both values of its flag, and that a read group lookup afterwards gives -1.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "algo/qualcal/readqualcal.h"

namespace {

TEST(ReadQualCal, LoadingFailsWithTheTableMessage)
{
    for (bool pending : {true, false}) {
        ReadQualCal table("/some/where/recal.table", false);
        try {
            table.init(pending);
            ADD_FAILURE() << "a table loaded";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Error: QualCal failed to load table file /some/where/recal.table");
        }
        EXPECT_EQ(table.getReadGroupIndex("rg1", nullptr), -1);
    }
}

}  // namespace
