/*
 * Checks how QualTransform ties read groups to recalibration tables and rewrites base qualities,
 * and how QualCalFilter parses its options and hands them to a table. A fake table with
 * recognisable output stands in for a real one, and four small read groups are the usual input.
 * setTables comes first: it binds read groups or reports why not, and apply then rewrites reads
 * through that binding. Much of the checking compares whole stderr or exception texts, so a change
 * of wording or message order breaks tests here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/reads/inputset.h"
#include "readdata/filters/qualtransform.h"
#include "readdata/reads/read.h"
#include "readdata/recordtestutil.h"

namespace {

// A table that knows some read groups and platforms, and "recalibrates" by
// writing fixed values, so the transform's choices can be seen.
class FakeTable : public QualTable {
public:
    FakeTable(std::map<std::string, int> groups, std::set<std::string> platforms)
        : groups(std::move(groups)), platforms(std::move(platforms))
    {}

    // Gives -1 for an unknown ID, and also for a known ID whose platform is not in the set. A null
    // platform skips the second check: with {"rg2", 6} it still yields 6, so the tests that expect
    // rg2 unbound rely on the transform to refuse it, not on this table.
    int getReadGroupIndex(const char* id, const char* platform) const override
    {
        auto it = groups.find(id);
        if (it == groups.end())
            return -1;
        if (platform && !platforms.count(platform))
            return -1;
        return it->second;
    }
    // The value written shows which read group index the transform passed: tableReadGroup 3 gives
    // quality 23. bi and bd are each tested for null, so a caller that wants no indel qualities
    // can leave them out.
    int recalibrateRead(const Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd,
                        const QualTransformEntry& entry) const override
    {
        for (int i = 0; i < read.length; ++i) {
            quals[i] = static_cast<uint8_t>(20 + entry.tableReadGroup);
            if (bi)
                bi[i] = 'X';
            if (bd)
                bd[i] = 'Y';
        }
        return 1;
    }
    void setStaticQuantization(const std::vector<int32_t>& l) override { levels = l; }

    std::map<std::string, int> groups;
    std::set<std::string> platforms;
    std::vector<int32_t> levels;
};

// Read groups rg1..rg4: rg2 has no PL, rg3 an odd platform.
struct Groups {
    InputSet set;
    Groups()
    {
        const char* ids[] = {"rg1", "rg2", "rg3", "rg4"};
        const char* pls[] = {"ILLUMINA", nullptr, "ODD", "ILLUMINA"};
        set.readGroups.resize(4);
        for (int i = 0; i < 4; ++i) {
            set.readGroups[i].ID = ids[i];
            set.readGroups[i].PL = pls[i];
            set.readGroups[i].index = i;
        }
    }
    InputReadGroup* rg(int i) { return &set.readGroups[i]; }
};

TEST(QualTransform, BindsReadGroupsWithIdAndSupportedPlatform)
{
    Groups g;
    // Only rg1 can bind: rg2 has an index but no PL, rg3 has index 7 but ODD is not an accepted
    // platform, and rg4 is missing from the map.
    FakeTable table({{"rg1", 5}, {"rg2", 6}, {"rg3", 7}}, {"ILLUMINA"});
    QualTransform t(&g.set);
    ASSERT_EQ(t.readGroupTables.size(), 4u);
    EXPECT_FALSE(t.needsIndelQuals(g.rg(0)));  // nothing bound yet
    testing::internal::CaptureStderr();
    // The second list holds an option for the table; 0 asks for indel qualities as well, 1 (used
    // further down) for base qualities only.
    t.setTables({&table}, {0});
    // Every read group left as it is, is named: rg2 without PL, rg4 without
    // rows in the table.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: read group rg3 has an unknown platform ODD, quality correction will not be applied\n"
              "Warning: read group rg2 has no platform (PL), quality correction will not be applied\n"
              "Warning: the QualCal table has no rows for read group rg4: its reads keep their qualities\n");
    // table is the position in the list given to setTables, tableReadGroup the index that table
    // returned; both are -1 for a read group left unbound.
    struct Expect {
        int table, tableReadGroup;
    } expect[] = {{0, 5}, {-1, -1}, {-1, -1}, {-1, -1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t.readGroupTables[i].table, expect[i].table) << i;
        EXPECT_EQ(t.readGroupTables[i].tableReadGroup, expect[i].tableReadGroup) << i;
    }
    EXPECT_TRUE(t.needsIndelQuals(g.rg(0)));
    EXPECT_FALSE(t.needsIndelQuals(g.rg(1)));
    EXPECT_FALSE(t.needsIndelQuals(nullptr));
    testing::internal::CaptureStderr();
    // Setting tables again replaces the earlier binding instead of conflicting with it. The table
    // still knows rg1, but option 1 means no indel qualities are needed.
    t.setTables({&table}, {1});
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.needsIndelQuals(g.rg(0)));
}

TEST(QualTransform, ConflictsAndTablesServingNothing)
{
    Groups g;
    FakeTable a({{"rg1", 0}, {"rg4", 1}}, {"ILLUMINA"});
    FakeTable b({{"rg4", 0}}, {"ILLUMINA"});
    FakeTable c({{"rg1", 0}, {"rg4", 1}}, {"ILLUMINA"});
    QualTransform t(&g.set);
    testing::internal::CaptureStderr();
    try {
        t.setTables({&a, &b, &c}, {0, 0, 0});
        ADD_FAILURE() << "conflict accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Error: Conflicting QualCal tables");
    }
    // One line for each table beyond the first that claims a read group, in read group order: rg1
    // is in a and c, one line; rg4 is in a, b and c, two lines. Going table by table would print
    // rg4 first, because b comes before c. The first conflict must not end the call, or the later
    // lines would be lost.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: read group rg1 is in more than one QualCal tables\n"
                                                      "Error: read group rg4 is in more than one QualCal tables\n"
                                                      "Error: read group rg4 is in more than one QualCal tables\n");

    const char* none = "Warning: none of the QualCal tables is applicable to the input BAM files\n";
    FakeTable other({{"elsewhere", 0}}, {"ILLUMINA"});
    FakeTable noPlatform({{"rg2", 0}}, {"ILLUMINA"});  // rg2 has no PL
    InputSet empty;
    // Three ways to serve nothing: no ID in common, an ID whose read group lacks a PL, and an
    // input without read groups.
    struct Case {
        InputSet* set;
        QualTable* table;
    } cases[] = {{&g.set, &other}, {&g.set, &noPlatform}, {&empty, &other}};
    // The warning, then the run ends: qualities left as they were would
    // pass for recalibrated ones.
    for (const Case& k : cases) {
        QualTransform q(k.set);
        testing::internal::CaptureStderr();
        EXPECT_THROW(q.setTables({k.table}, {0}), std::invalid_argument);
        // The whole output is compared, so the usual line about rg2 having no platform must not
        // appear beside this warning.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), none);
    }
}

TEST(QualTransform, EveryTableMustServeAReadGroup)
{
    Groups g;
    struct NamedTable : FakeTable {
        NamedTable(std::map<std::string, int> groups, const char* name)
            : FakeTable(std::move(groups), {"ILLUMINA"}), name(name)
        {}
        std::string displayName() const override { return name; }
        std::string name;
    };
    NamedTable used({{"rg1", 0}}, "used.table"), unused({{"rgX", 0}}, "unused.table"), rg4({{"rg4", 0}}, "rg4.table");
    // A table that holds the read groups, whose @RG lines lack the PL (or
    // name one the table has no rows for), is said to apply to none of
    // them: the line after it says why.
    NamedTable rg2({{"rg2", 0}}, "rg2.table"), rg3({{"rg3", 0}}, "rg3.table");
    const std::string groups = "(input read groups rg1 (PL ILLUMINA), rg2, rg3 (PL ODD), rg4 (PL ILLUMINA))";
    // Adding groups, a std::string, makes the second half of both pairs a std::string, so the
    // pairs share one type, as the braced list requires.
    for (const auto& c : {std::make_pair(&rg2, "rg2.table applies to none of the input's read groups " + groups +
                                                   "\nits read group rg2 has no platform (PL) in the inputs' @RG "
                                                   "lines, and a table's rows are found by read group and platform: "
                                                   "add the PL the table was made with"),
                          std::make_pair(&rg3, "rg3.table applies to none of the input's read groups " + groups +
                                                   "\nit has no rows for the platform of its read group rg3 (PL "
                                                   "ODD)")}) {
        QualTransform q(&g.set);
        testing::internal::CaptureStderr();
        try {
            q.setTables({c.first}, {0});
            ADD_FAILURE() << "a table serving no read group accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "Error: QualCal table " + c.second);
        }
        testing::internal::GetCapturedStderr();
    }
    // This transform is used again after the refused call, so a throw from setTables must leave it
    // able to take new tables.
    QualTransform t(&g.set);
    testing::internal::CaptureStderr();
    try {
        // used binds rg1, so the failure is about unused alone. Its rgX is not an input read
        // group, so no second line with a reason follows the list.
        t.setTables({&used, &unused}, {0, 0});
        ADD_FAILURE() << "a table serving no read group accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Error: QualCal table unused.table applies to none of the input's read groups (input "
                               "read groups rg1 (PL ILLUMINA), rg2, rg3 (PL ODD), rg4 (PL ILLUMINA))");
    }
    // Some read group is served: no "none of the tables" warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The read groups it does not serve are named (they kept their
    // qualities without a word), with the tables.
    const struct {
        std::vector<QualTable*> tables;
        const char* warning;
    } partial[] = {
        {{&used},
         "Warning: the QualCal table used.table has no rows for read groups rg3, rg4: their reads keep their "
         "qualities\n"},
        {{&used, &rg4},
         "Warning: the QualCal tables used.table, rg4.table have no rows for read group rg3: its reads keep their "
         "qualities\n"},
    };
    // used lacks rg3 altogether, so rg3 is listed as having no rows; the unknown-platform warning
    // is for a table that holds the ID but not the platform. rg2 has its own line and stays out of
    // the list. Adding rg4.table takes rg4 off the list, which also switches the wording between
    // singular and plural.
    for (const auto& p : partial) {
        testing::internal::CaptureStderr();
        t.setTables(p.tables, {0, 0});
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Warning: read group rg2 has no platform (PL), quality correction will not be "
                              "applied\n") +
                      p.warning);
    }
}

TEST(QualTransform, RewritesQualitiesOfBoundReadsOnly)
{
    Groups g;
    FakeTable table({{"rg1", 3}, {"rg4", 4}}, {"ILLUMINA"});
    // The four # characters are Phred+33 text: code 35 minus 33 is quality 2, the value expected
    // wherever stored qualities are not rewritten.
    BamRecord* rec = recordFromSam("r\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT\t####");
    // Stored without qualities: 0xFF in their place, which must stay.
    BamRecord* bare = recordFromSam("r\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT\t*");
    // rg1 has table index 3 and becomes 20 + 3 = 23, rg4 has index 4 and becomes 24. Option 1
    // rewrites the base qualities but adds no tags. A record stored without qualities keeps 255
    // (0xFF) and gains no tags, even when its read group is bound with option 0.
    struct Case {
        int group;  // -1: no read group
        int option;
        bool stored;  // the record has qualities
        int qual;     // expected base quality
        bool indelTags;
    } cases[] = {
        {0, 0, true, 23, true},  {3, 1, true, 24, false},   {1, 0, true, 2, false},
        {-1, 0, true, 2, false}, {0, 0, false, 255, false}, {3, 1, false, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.group << (c.stored ? " stored" : " bare"));
        QualTransform t(&g.set);
        testing::internal::CaptureStderr();
        t.setTables({&table}, {c.option});
        testing::internal::GetCapturedStderr();
        // The same record serves several cases: the first turns 2 into 23 and the third expects 2
        // again, so apply must change the read's own data and not the record.
        BAMRead read(c.stored ? *rec : *bare, c.group >= 0 ? g.rg(c.group) : nullptr, false, 0);
        EXPECT_EQ(t.apply(&read), &read);
        BamRecord out{};
        read.toBamRecord(out);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(out.quals()[i], c.qual);
        const uint8_t* bi = out.findAux("BI");
        const uint8_t* bd = out.findAux("BD");
        EXPECT_EQ(bi != nullptr, c.indelTags);
        EXPECT_EQ(bd != nullptr, c.indelTags);
        // The EXPECT lines above do not stop the test, hence the null check. The text starts one
        // byte into the tag value, after its type byte, and holds one character per base.
        if (bi && bd) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bi) + 1), "XXXX");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bd) + 1), "YYYY");
        }
        free(out.data);
    }
    freeBamRecord(rec);
    freeBamRecord(bare);
}

TEST(QualCalFilter, Parse)
{
    // Bad values are reported in key order, not in the order given: min_qual, levels, prior comes
    // out as levels, min_qual, prior. Null params are accepted without a table, whereas an option
    // list that lacks one is refused.
    struct Case {
        const char* params;
        bool ok;
        const char* err;
        const char* table;
        double prior;
        int minQual;
        std::vector<int32> levels;
        bool indel, roundingDown;
    } cases[] = {
        {nullptr, true, "", "", 0, 0, {}, true, true},
        {"table=t.tab,prior=2.5,min_qual=6,indel=FALSE,levels=10/20/30,rounding_down=false",
         true,
         "",
         "t.tab",
         2.5,
         6,
         {10, 20, 30},
         false,
         false},
        {"table=t.tab,indel=True", true, "", "t.tab", 0, 0, {}, true, true},
        // Without a table nothing else is examined.
        {"prior=1,indel=maybe", false, "QualCalFilter: missing param table\n", "", 0, 0, {}, true, true},
        {"table=t,levels=10/20/-5", false, "QualCalFilter: Negative level -5\n", "t", 0, 0, {10, 20}, true, true},
        {"table=t,min_qual=6x,levels=10/x/20,prior=2.5x",
         false,
         "QualCalFilter: Invalid level x\nQualCalFilter: Invalid min_qual 6x\nQualCalFilter: Invalid prior 2.5x\n",
         "t",
         0,
         0,
         {10, 20},
         true,
         true},
        {"table=t,rounding_down=up,zz=1,indel=x",
         false,
         "QualCalFilter: Unknown indel val x\nQualCalFilter: Unknown rounding val up\nQualCalFilter: Unknown param "
         "zz\n",
         "t",
         0,
         0,
         {},
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params ? c.params : "(null)");
        QualCalFilter f("QualCalFilter");
        testing::internal::CaptureStderr();
        bool ok = f.parse(c.params);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(f.table, c.table);
        EXPECT_EQ(f.params.count("table"), 0u);
        // After a refusal only the result, the messages and the table entry are compared; the
        // option fields are not relied on.
        if (!c.ok)
            continue;
        EXPECT_DOUBLE_EQ(f.prior, c.prior);
        EXPECT_EQ(f.min_qual, c.minQual);
        EXPECT_EQ(f.levels, c.levels);
        EXPECT_EQ(f.indel, c.indel);
        EXPECT_EQ(f.rounding_down, c.roundingDown);
    }
}

TEST(QualCalFilter, AppliesOnlyTheOptionsGiven)
{
    QualCalFilter all("QualCalFilter");
    ASSERT_TRUE(all.parse("table=t,prior=3.5,min_qual=7,levels=10/20,rounding_down=false"));
    FakeTable a({}, {});
    all.applyOptions(&a);
    EXPECT_DOUBLE_EQ(a.prior, 3.5);
    EXPECT_EQ(a.minQual, 7);
    EXPECT_FALSE(a.roundDown);
    EXPECT_EQ(a.levels, (std::vector<int32_t>{10, 20}));

    QualCalFilter some("QualCalFilter");
    ASSERT_TRUE(some.parse("table=t,rounding_down=true"));
    FakeTable b({}, {});
    // Odd values are put in first, so that writing a default for an option not given would show.
    b.prior = -7;
    b.minQual = -8;
    some.applyOptions(&b);
    EXPECT_TRUE(b.roundDown);
    EXPECT_DOUBLE_EQ(b.prior, -7);
    EXPECT_EQ(b.minQual, -8);
    EXPECT_TRUE(b.levels.empty());

    // It never filters reads itself.
    BamRecord* rec = recordFromSam("r\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT\t####");
    BAMRead read(*rec, nullptr, false, 0);
    EXPECT_EQ(some.apply(&read), &read);
    freeBamRecord(rec);
}

}  // namespace
