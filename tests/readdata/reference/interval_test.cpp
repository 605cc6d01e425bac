/*
 * Checks how region texts such as chr1:100-200 become zero-based, half-open intervals, and how
 * lists of them are gathered into a RegionMap. One text goes through parseLocusString, with or
 * without a map of known contig names, and regionTextCause gives the words that explain a refusal.
 * A comma-separated list goes through parseIntervalString, which fills the map and prints its
 * refusals on standard error. The list and merge tests flatten the map with dump(), so whole
 * results are compared as strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/reference/interval.h"

namespace {

// Positions in the text count from 1 and include the end; Interval counts from 0 and leaves the
// end out, so chr1:100-200 gives 99 to 200. A length after '+' is added to the start: 100+10
// covers 99 to 109, and a sum beyond the largest position stops at kContigEnd. An end one below
// the start, as in 100-99, is accepted as an empty interval, while 200-100 is refused.
TEST(Interval, LocusStrings)
{
    const Locus E = kContigEnd;
    struct Case {
        const char* text;
        bool ok;
        const char* contig;
        Locus start, end;
    } cases[] = {
        {"chr1", true, "chr1", 0, E},
        {"chr1:", true, "chr1", 0, E},
        {"chr1:100", true, "chr1", 99, 100},
        {"chr1:100-200", true, "chr1", 99, 200},
        {"chr1:100+10", true, "chr1", 99, 109},
        {"chr1:100+4294967295", true, "chr1", 99, E},
        {"chr1:100-", true, "chr1", 99, E},
        {"chr1:100-99", true, "chr1", 99, 99},
        {"chr1:100-200xyz", false, "", 0, 0},
        {"chr1:1-100;chr2", false, "", 0, 0},
        {"chr1:-5", false, "", 0, 0},
        {"chr1:5--10", false, "", 0, 0},
        {"chr1:0-10", false, "", 0, 0},
        {"chr1:200-100", false, "", 0, 0},
        {"chr1:abc", false, "", 0, 0},
        {"chr1:5x7", false, "", 0, 0},
        {"chr1:1.5", false, "", 0, 0},
        {"NO_COOR", true, "NO_COOR", 0, E},
        {"NO_COOR:1-100", true, "NO_COOR", 0, E},
        {"NO_COOR:junk", true, "NO_COOR", 0, E},
        {"NO:1-100", true, "NO", 0, 100},
        {"HLA-A*01:01:100-200", true, "HLA-A*01:01", 99, 200},
        {":100", true, "", 99, 100},
        // Braces hold a name as written, colons and all.
        {"{HLA-A*01:01}:100-200", true, "HLA-A*01:01", 99, 200},
        {"{HLA-A*01:01}", true, "HLA-A*01:01", 0, E},
        {"{HLA-A*01:01}:", true, "HLA-A*01:01", 0, E},
        {"{chr1}:0-5", false, "", 0, 0},
        {"{chr1}x", false, "", 0, 0},
        {"{chr1", false, "", 0, 0},
        {"{}:1-5", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        // The parser takes a writable buffer, so the literal is copied first; the copy stays in
        // scope until iv.contig has been compared.
        std::string text = c.text;
        Interval iv;
        bool ok = parseLocusString(iv, &text[0]);
        EXPECT_EQ(ok, c.ok) << c.text;
        // The expected contig and positions of a refused row are only fillers, so they are not
        // compared.
        if (!ok || !c.ok)
            continue;
        EXPECT_STREQ(iv.contig, c.contig) << c.text;
        EXPECT_EQ(iv.start, c.start) << c.text;
        EXPECT_EQ(iv.end, c.end) << c.text;
    }
}

// With the contig names known, a text that is wholly one of them is that
// contig; the last colon starts the position only otherwise.
TEST(Interval, LocusStringsWithKnownNames)
{
    const Locus E = kContigEnd;
    // The name chr1:5 clashes on purpose with position 5 of chr1. HLA-A*01:01:01 is not among the
    // names, yet HLA-A*01:01:01:02 still reads as its position 2: the map settles how a text is
    // split, not which contigs may appear.
    const ContigNames known{{"HLA-A*01:01:01:01", 0}, {"chr1", 1}, {"chr1:5", 2}};
    struct Case {
        const char* text;
        const char* contig;
        Locus start, end;
    } cases[] = {
        {"HLA-A*01:01:01:01", "HLA-A*01:01:01:01", 0, E},
        {"HLA-A*01:01:01:01:5-6", "HLA-A*01:01:01:01", 4, 6},
        {"HLA-A*01:01:01:02", "HLA-A*01:01:01", 1, 2},
        {"{chr1:5}", "chr1:5", 0, E},
        {"{chr1}:5", "chr1", 4, 5},
        {"chr1:6", "chr1", 5, 6},
        {"chr1:5:1-2", "chr1:5", 0, 2},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        Interval iv;
        ASSERT_TRUE(parseLocusString(iv, &text[0], &known)) << c.text;
        EXPECT_STREQ(iv.contig, c.contig) << c.text;
        EXPECT_EQ(iv.start, c.start) << c.text;
        EXPECT_EQ(iv.end, c.end) << c.text;
    }
    // Wholly one name and a region of another: read neither way, and said.
    std::string text = "chr1:5";
    Interval iv;
    EXPECT_FALSE(parseLocusString(iv, &text[0], &known));
    EXPECT_EQ(regionTextCause("chr1:5", &known),
              "it names both the contig chr1:5 and a region of the contig chr1 (write {chr1:5} for the contig, "
              "{chr1}:5 for the region)\n");
    // The cause is empty where the text has just one reading, so a caller can append it without a
    // test.
    EXPECT_EQ(regionTextCause("chr1:6", &known), "");
    EXPECT_EQ(regionTextCause("HLA-A*01:01:01:01", &known), "");
    // A start no contig reaches, named as given.
    for (const char* past : {"chr1:99999999999-", "chr1:4294967296", "chr1:99999999999-99999999999"}) {
        text = past;
        EXPECT_FALSE(parseLocusString(iv, &text[0])) << past;
        // The number starts after the five characters of "chr1:" and runs to the dash. Without a
        // dash the search gives npos, and npos - 5 is still a count larger than the text, so
        // substr takes the rest.
        const std::string number = std::string(past).substr(5, std::string(past).find_first_of("-", 5) - 5);
        EXPECT_EQ(regionTextCause(past),
                  "position " + number + " is past the largest position a contig may have (4294967295)\n")
            << past;
    }
    // The largest position is itself allowed: its zero-based start, 4294967294, still lies below
    // kContigEnd.
    text = "chr1:4294967295";
    EXPECT_TRUE(parseLocusString(iv, &text[0]));
}

std::string dump(const RegionMap& m)
{
    std::string s;
    for (const auto& c : m) {
        s += c.first + ":";
        for (const Interval& iv : c.second) {
            // Both sides are char pointers, so this compares addresses, not letters: an interval
            // in the map must point at the text of its own key, and so is valid only as long as
            // that key.
            EXPECT_EQ(iv.contig, c.first.c_str());
            s += " " + std::to_string(iv.start) + "-" + std::to_string(iv.end);
        }
        s += ";";
    }
    return s;
}

// Items are added as they are read, so those before a bad one stay in the map: chr2,chr1:500-100
// fails but leaves chr2. A list refused for thousands separators adds nothing, not even the good
// chr2 in front of it.
TEST(Interval, Lists)
{
    const std::string kThousands = "\n',' separates regions, and positions take no thousands separators";
    struct Case {
        const char* text;
        bool ok;
        const char* regions;
        std::string printed;
    } cases[] = {
        {"chr1:100-200,chr2,chr1:50-60", true, "chr1: 99-200 49-60;chr2: 0-4294967295;", ""},
        // Thousands separators would make regions of contigs "000-2" and
        // "000": refused, the list without them given when it reads.
        {"chr1:1,000", false, "", "Failed to parse interval string chr1:1,000" + kThousands + ": write chr1:1000\n"},
        {"chr2,chr1:1,000,000-2,000,000", false, "",
         "Failed to parse interval string chr2,chr1:1,000,000-2,000,000" + kThousands +
             ": write chr2,chr1:1000000-2000000\n"},
        {"chr1:5-10,200+5", false, "", "Failed to parse interval string chr1:5-10,200+5" + kThousands + "\n"},
        // A start after its end, said on the line after the refusal.
        {"chr2,chr1:500-100", false, "chr2: 0-4294967295;",
         "Failed to parse interval string chr1:500-100\nthe start, 500, is after the end, 100: write the smaller "
         "position first (chr1:100-500)\n"},
        {"chr1:102-100", false, "",
         "Failed to parse interval string chr1:102-100\nthe start, 102, is after the end, "
         "100: write the smaller position first (chr1:100-102)\n"},
        {"chr1:101-100", true, "chr1: 100-100;", ""},
        {"chr1:100,{200},chr3,200,chr1:5-1000", true,
         "200: 0-4294967295 0-4294967295;chr1: 99-100 4-1000;chr3: 0-4294967295;", ""},
        {"chr1,,:5,chr2", true, "chr1: 0-4294967295;chr2: 0-4294967295;", ""},
        {"chr1:10-20,chr1:0-5,chr2", false, "chr1: 9-20;", "Failed to parse interval string chr1:0-5\n"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        RegionMap m;
        // Capturing has to begin before the parse, and the matching read ends it, so each row sees
        // only its own messages.
        testing::internal::CaptureStderr();
        EXPECT_EQ(parseIntervalString(&text[0], m), c.ok) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.text;
        EXPECT_EQ(dump(m), c.regions) << c.text;
    }
    // A null list counts as no regions, which is a success.
    RegionMap none;
    EXPECT_TRUE(parseIntervalString(nullptr, none));
    EXPECT_TRUE(none.empty());
}

TEST(Interval, MergeAndText)
{
    RegionMap m;
    for (auto iv : std::vector<std::pair<Locus, Locus>>{{10, 20}, {0, 10}, {5, 5}, {30, 40}})
        addRegion(m, "chr1", iv.first, iv.second);
    addRegion(m, "chr2", 7, 7);
    // Indexing alone creates chr3 with no intervals. Merging removes such a key, whereas chr2,
    // whose one interval 7-7 is empty, keeps its key with an empty list.
    m["chr3"];
    EXPECT_EQ(mergeRegionMap(m), 2);
    EXPECT_EQ(dump(m), "chr1: 0-20 30-40;chr2:;");
    // The text form goes back to counting from 1, so start 99 is written as 100 and end 200 stays.
    EXPECT_EQ((Interval{"chr2", 99, 200}).toString(), "chr2:100-200");
}

}  // namespace
