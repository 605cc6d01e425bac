/*
 * Checks that read filters can be found and built by name, that they parse their options strictly,
 * and which reads they let through. A registry maps a name to a builder, which returns a filter,
 * or null with messages on stderr when the options are refused. apply hands back the same read to
 * keep it and null to drop it. The parse tests go through the registry, while the apply tests
 * construct filters directly and set their fields.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/reads/read.h"
#include "readdata/filters/readfilter.h"
#include "readdata/recordtestutil.h"

namespace {

std::unique_ptr<BAMRead> makeRead(const std::string& samLine)
{
    BamRecord* r = recordFromSam(samLine);
    std::unique_ptr<BAMRead> read(new BAMRead(*r, nullptr, false, 0));
    // The record is freed before the read is ever used, so BAMRead must hold its own copy of the
    // data it needs.
    freeBamRecord(r);
    return read;
}

// Builds the filter by name as the driver does; stderr is returned in `err`.
std::unique_ptr<ReadFilter> create(const char* name, const char* params, std::string& err)
{
    auto it = readFilterRegistry().find(name);
    // A function that returns a value cannot use ASSERT, which needs a plain return. EXPECT only
    // records the failure, so the check is repeated to avoid dereferencing end().
    EXPECT_NE(it, readFilterRegistry().end()) << name;
    if (it == readFilterRegistry().end())
        return nullptr;
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadFilter> f(it->second->create(params));
    err = testing::internal::GetCapturedStderr();
    return f;
}

TEST(ReadFilterRegistry, PlainFiltersListedHiddenOnesStillCreatable)
{
    for (const char* name : {"MapQualFilter", "OverclippingFilter", "QualCalFilter"}) {
        auto it = readFilterRegistry().find(name);
        ASSERT_NE(it, readFilterRegistry().end()) << name;
        EXPECT_EQ(it->second->name, name);
        EXPECT_TRUE(it->second->isListed());
        std::string err;
        std::unique_ptr<ReadFilter> f = create(name, nullptr, err);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->name, name);
        EXPECT_EQ(err, "");
    }
    // Static because the registry keeps the pointer itself (the last line of this test compares
    // addresses) and would otherwise hold a dangling one after the test.
    static TemplateReadFilterBuilder<MapQualFilter> hidden("_HiddenMapQual");
    static TemplateReadFilterBuilder<MapQualFilter> unnamed("");
    registerReadFilter("_HiddenMapQual", &hidden);
    // A leading underscore keeps a builder out of the listing. The empty name has no first
    // character to test and counts as listed.
    EXPECT_FALSE(hidden.isListed());
    EXPECT_TRUE(unnamed.isListed());
    std::unique_ptr<ReadFilter> f(readFilterRegistry().at("_HiddenMapQual")->create("min_map_qual=3"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "_HiddenMapQual");
    EXPECT_EQ(static_cast<MapQualFilter*>(f.get())->min_map_qual, 3);
    // A later registration under the same name replaces the earlier one.
    static TemplateReadFilterBuilder<OverclippingFilter> replacement("_HiddenMapQual");
    registerReadFilter("_HiddenMapQual", &replacement);
    EXPECT_EQ(readFilterRegistry().at("_HiddenMapQual"), &replacement);
}

TEST(MapQualFilter, Parse)
{
    // 4294967296 is 2 to the power 32, which a cut to 32 bits would turn into 0, so it must be
    // refused for its range. Negative numbers are allowed, and of a repeated key the last value
    // counts. In the final row the valid min_map_qual=3 does not save the filter from its two
    // unknown keys.
    struct Case {
        const char* params;
        bool ok;
        int minMapQual;
        const char* err;
    } cases[] = {
        {nullptr, true, 10, ""},
        {"", true, 10, ""},
        {"min_map_qual=20", true, 20, ""},
        // Whole numbers only: a typo is refused, never read as 0 or 12.
        {"min_map_qual", false, 0, "MapQualFilter: Invalid min_map_qual \n"},
        {"min_map_qual=12x", false, 0, "MapQualFilter: Invalid min_map_qual 12x\n"},
        {"min_map_qual=abc", false, 0, "MapQualFilter: Invalid min_map_qual abc\n"},
        {"min_map_qual=1.5", false, 0, "MapQualFilter: Invalid min_map_qual 1.5\n"},
        {"min_map_qual=4294967296", false, 0, "MapQualFilter: Invalid min_map_qual 4294967296\n"},
        {"min_map_qual=-5", true, -5, ""},
        {"min_map_qual=1,min_map_qual=7", true, 7, ""},
        {"foo=1", false, 0, "MapQualFilter: Unknown option foo\n"},
        // Keys are examined in byte order and every bad one is reported.
        {"zeta=1,min_map_qual=3,Alpha", false, 0,
         "MapQualFilter: Unknown option Alpha\nMapQualFilter: Unknown option zeta\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params ? c.params : "(null)");
        std::string err;
        std::unique_ptr<ReadFilter> f = create("MapQualFilter", c.params, err);
        EXPECT_EQ(err, c.err);
        ASSERT_EQ(bool(f), c.ok);
        if (f) {
            EXPECT_EQ(static_cast<MapQualFilter*>(f.get())->min_map_qual, c.minMapQual);
        }
    }
}

TEST(MapQualFilter, Apply)
{
    // A read passes when its mapq is at least the minimum: 9 fails against 10, 10 passes. 255 gets
    // no special treatment, and 256 drops even that, the highest mapq. The -1 row needs a signed
    // comparison: as unsigned, -1 would exceed any mapq.
    struct Case {
        int minMapQual;
        int mapq;
        bool pass;
    } cases[] = {
        {10, 9, false}, {10, 10, true},    {10, 255, true},  {0, 0, true},
        {-1, 0, true},  {255, 254, false}, {255, 255, true}, {256, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.minMapQual) + " " + std::to_string(c.mapq));
        MapQualFilter f("MapQualFilter");
        f.min_map_qual = c.minMapQual;
        auto read = makeRead("r\t0\tchr1\t101\t" + std::to_string(c.mapq) + "\t4M\t*\t0\t0\tACGT\tIIII");
        Read* out = f.apply(read.get());
        EXPECT_EQ(out, c.pass ? read.get() : nullptr);
    }
}

TEST(OverclippingFilter, Parse)
{
    // 0 is the smallest length allowed; -1 is a valid number but gets its own message. In the last
    // row the errors come in key order, count_both_ends, min_align_len, x, although x was given
    // second.
    struct Case {
        const char* params;
        bool ok;
        int minAlignLen;
        bool countBothEnds;
        const char* err;
    } cases[] = {
        {nullptr, true, 30, true, ""},
        {"min_align_len=0,count_both_ends=TRUE", true, 0, true, ""},
        {"count_both_ends=False", true, 30, false, ""},
        {"min_align_len=-1", false, 0, true, "OverclippingFilter: min_align_len need be non-negative\n"},
        {"min_align_len=xyz", false, 0, true, "OverclippingFilter: Invalid min_align_len xyz\n"},
        {"count_both_ends", false, 0, true, "OverclippingFilter: Unknown count_both_ends val \n"},
        {"count_both_ends=yes,x=1,min_align_len=-3", false, 0, true,
         "OverclippingFilter: Unknown count_both_ends val yes\n"
         "OverclippingFilter: min_align_len need be non-negative\n"
         "OverclippingFilter: Unknown option x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params ? c.params : "(null)");
        std::string err;
        std::unique_ptr<ReadFilter> f = create("OverclippingFilter", c.params, err);
        EXPECT_EQ(err, c.err);
        ASSERT_EQ(bool(f), c.ok);
        if (!f)
            continue;
        auto* o = static_cast<OverclippingFilter*>(f.get());
        EXPECT_EQ(o->min_align_len, c.minAlignLen);
        EXPECT_EQ(o->count_both_ends, c.countBothEnds);
    }
}

TEST(OverclippingFilter, Apply)
{
    // A read is dropped when its length minus soft clips is below the minimum and enough ends are
    // clipped: both with count_both_ends, either one without. 40S20M40S leaves 100 - 80 = 20,
    // below 30, with two clipped ends, so both modes drop it; 80S20M also leaves 20 but has one
    // clipped end, so only the second mode does. 10S30M10S leaves exactly 30 and passes. Soft
    // clips are still found behind outer hard clips.
    struct Case {
        const char* cigar;
        // Must equal the sum of the S and M operations, since hard-clipped bases are not in SEQ.
        int length;
        int minAlignLen;
        bool passBothEnds;  // count_both_ends true
        bool passOneEnd;    // count_both_ends false
    } cases[] = {
        {"40S20M40S", 100, 30, false, false},
        {"80S20M", 100, 30, true, false},
        {"20M80S", 100, 30, true, false},
        {"2H40S20M40S2H", 100, 30, false, false},
        {"10S30M10S", 50, 30, true, true},
        {"20M", 20, 30, true, true},  // short but unclipped
        {"*", 20, 30, true, true},    // no CIGAR: no clips
        // Soft clips only: both runs cover the whole read, so the aligned
        // length is negative and both ends count.
        {"5H10S5H", 10, 30, false, false},
        {"10S", 10, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        std::string seq(c.length, 'A'), qual(c.length, 'I');
        // A record without CIGAR operations is an unmapped one.
        std::string flag = std::string(c.cigar) == "*" ? "4" : "0";
        auto read = makeRead("r\t" + flag + "\tchr1\t101\t60\t" + c.cigar + "\t*\t0\t0\t" + seq + "\t" + qual);
        for (bool both : {true, false}) {
            OverclippingFilter f("OverclippingFilter");
            f.min_align_len = c.minAlignLen;
            f.count_both_ends = both;
            bool pass = both ? c.passBothEnds : c.passOneEnd;
            EXPECT_EQ(f.apply(read.get()), pass ? read.get() : nullptr) << "count_both_ends " << both;
        }
    }
}

TEST(ReadFilter, UsageTexts)
{
    struct Case {
        const char* name;
        const char* usage;
    } cases[] = {
        {"MapQualFilter", "MapQualFilter option:\n\n\t--read_filter MapQualFilter,min_map_qual=INT\n\n"},
        {"OverclippingFilter", "OverclippingFilter option:\n\n\t--read_filter "
                               "OverclippingFilter,min_align_len=INT,count_both_ends=true/false\n\n"},
        {"QualCalFilter",
         "QualCalFilter option:\n\n\t--read_filter QualCalFilter,prior=FLOAT,min_qual=INT,indel=true/false,"
         "levels=l1/l2/l3,rounding_down=true/false\n\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        std::unique_ptr<ReadFilter> f = create(c.name, nullptr, err);
        ASSERT_TRUE(f);
        // create has ended its own capture by now; gtest allows one capture of stderr at a time.
        // Null options gave a usable filter for all three names, QualCalFilter included, although
        // it demands a table once options are given.
        testing::internal::CaptureStderr();
        f->printUsage();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.usage);
    }
}

}  // namespace
