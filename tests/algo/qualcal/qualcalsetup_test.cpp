/*
 * Checks what setUpRecalibration does with the tables and filters it is given: a table that knows
 * the read group gets bound to the window transform, an empty list leaves the transform unbound,
 * and a filter whose table file does not exist makes the call throw. The lists come from a
 * DriverState and are inspected after the call, because the function can add to them. Whatever
 * they hold at the end is freed by DriverState.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/qualcal/qualcalsetup.h"
#include "algo/qualcal/readqualcal.h"
#include "readdata/reads/inputset.h"
#include "readdata/filters/qualtransform.h"
#include "readdata/filters/readfilter.h"

namespace {

// Answers the read group lookup from a stored name, so the test has a table that recognises a
// group without loading a file.
class KnownGroups : public ReadQualCal {
public:
    explicit KnownGroups(std::string id) : ReadQualCal("known.table", false), id(std::move(id)) {}
    int getReadGroupIndex(const char* rg, const char* platform) const override
    {
        (void)platform;
        // 0 is the index of the one group known here, -1 the answer for others. The comparison
        // reads rg as a C string, so it must not be null.
        return id == rg ? 0 : -1;
    }
    std::string id;
};

struct DriverState {
    InputSet set;
    std::vector<ReadQualCal*> tables;
    std::vector<int> flags;
    std::vector<ReadFilter*> filters;
    DriverState()
    {
        set.readGroups.resize(1);
        set.readGroups[0].ID = "rg1";
        set.readGroups[0].PL = "ILLUMINA";
    }
    // Frees what the lists hold when the test ends. Code that frees a table or filter itself must
    // also take it out of its list, or it is deleted twice here.
    ~DriverState()
    {
        for (ReadQualCal* t : tables)
            delete t;
        for (ReadFilter* f : filters)
            delete f;
    }
};

TEST(SetUpRecalibration, QTablesGoToTheWindowTransform)
{
    DriverState run;
    run.tables.push_back(new KnownGroups("rg1"));
    run.flags.push_back(0);
    ReadFilter* mapQual = new MapQualFilter("MapQualFilter");
    run.filters.push_back(mapQual);
    QualTransform window(&run.set);
    setUpRecalibration(&window, &run.set, run.tables, run.flags, run.filters);
    EXPECT_EQ(window.readGroupTables[0].table, 0);
    EXPECT_TRUE(window.needsIndelQuals(&run.set.readGroups[0]));
    ASSERT_EQ(run.filters.size(), 1u);
    EXPECT_EQ(run.filters[0], mapQual);
    EXPECT_EQ(run.tables.size(), 1u);

    // Without tables the window transform stays unbound.
    DriverState bare;
    QualTransform unbound(&bare.set);
    setUpRecalibration(&unbound, &bare.set, bare.tables, bare.flags, bare.filters);
    EXPECT_EQ(unbound.readGroupTables[0].table, -1);
}

TEST(SetUpRecalibration, QualCalFilterTableThatCannotLoadFailsCleanly)
{
    DriverState run;
    run.filters.push_back(new MapQualFilter("MapQualFilter"));
    QualCalFilter* qualCal = new QualCalFilter("QualCalFilter");
    ASSERT_TRUE(qualCal->parse("table=/no/such/recal.table,prior=4,min_qual=3"));
    run.filters.push_back(qualCal);
    QualTransform window(&run.set);
    try {
        setUpRecalibration(&window, &run.set, run.tables, run.flags, run.filters);
        ADD_FAILURE() << "a table loaded";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Error: QualCal failed to load table file /no/such/recal.table");
    }
    // The table is the caller's to free, given its options before loading;
    // the filter list still owns the untouched filter.
    ASSERT_EQ(run.tables.size(), 1u);
    EXPECT_EQ(run.tables[0]->path(), "/no/such/recal.table");
    EXPECT_DOUBLE_EQ(run.tables[0]->prior, 4);
    EXPECT_EQ(run.tables[0]->minQual, 3);
    ASSERT_EQ(run.filters.size(), 2u);
    EXPECT_EQ(run.filters[1], qualCal);
}

}  // namespace
