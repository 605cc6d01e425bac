/*
 * Checks which reads join their pair's line in the mate file, how read pairs are counted over
 * range maps, and a few operations on the maps of points and breakends. Small hand-written tables
 * fix the edge cases, while the random test and the real-data test replay the same input through a
 * Python program and demand equal text. Both mate tests go through MateLines, which owns the
 * parsed lines and hands matchMateRecord its index by read name, so it has to outlive those calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <unistd.h>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/svpairchecks.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/recordtestutil.h"
#include "svtestutil.h"
#include "algo/TNsv/tnsvtestkit.h"

using namespace tnsv;

namespace {

// Parsed mate lines over buffers the fixture keeps.
struct MateLines {
    // Each text sits in its own heap string because the line is parsed in place over it: growing a
    // vector of plain strings would move the characters of the short ones and leave the parsed
    // line pointing at freed storage.
    std::vector<std::unique_ptr<std::string>> texts;
    std::vector<std::unique_ptr<VCFLine>> lines;
    // Borrowed pointers into `lines`, keyed by the ID column, which holds the read name. A name
    // maps to a list, so two lines with one name are both kept, as the "twice" case needs.
    MateLinesByName byName;

    void add(const std::string& text)
    {
        texts.push_back(std::make_unique<std::string>(text));
        lines.push_back(std::make_unique<VCFLine>());
        // Parsing gets the stored copy, not the caller's text. A failed assertion returns from
        // this helper only: the line stays out of byName and the calling test goes on.
        ASSERT_EQ(lines.back()->parse(&(*texts.back())[0]), 0) << text;
        byName[lines.back()->getID()].push_back(lines.back().get());
    }
};

// The mate line written for read `name`'s mate: filed at the read's own
// position (0-based pos, written pos + 1) and carrying the mate's fields.
std::string mateLine(const std::string& name, const std::string& contig, unsigned pos, int mateFlag, int ar, int tn,
                     const std::string& mateContig, unsigned matePos, int mateMapq = 60)
{
    // Only the POS column is shifted to 1-based; aprpos is written as given. For example pos 1000
    // and matePos 5000 give POS 1001, aprpos=5000 and aprend=5100, and the table test relies on
    // that fixed distance of 100 when it checks mateEnd.
    return contig + "\t" + std::to_string(pos + 1) + "\t" + name + "\t*\t*\t" + std::to_string(mateFlag) +
           "\t*\tAR=" + std::to_string(ar) + ";TN=" + std::to_string(tn) + ";OR=0;aprrname=" + mateContig +
           ";aprpos=" + std::to_string(matePos) + ";aprmapq=" + std::to_string(mateMapq) +
           ";aprend=" + std::to_string(matePos + 100);
}

TEST(SvPairChecks, MateRecordTable)
{
    InputReadGroup tumorGroup, normalGroup;
    // Index 0 is also the value passed to matchMateRecord just before the mapping-quality limit,
    // and reads of this group are the ones expected back with isTumor 1.
    tumorGroup.sampleIndex = 0;
    normalGroup.sampleIndex = 1;
    MateLines mates;
    // The plain good line: a forward read at 1000 with its mate reversed at 5000 on the same
    // contig. Most of the lines below change one property of it, so that a refusal points to a
    // single rule.
    mates.add(mateLine("fwdrev", "chr1", 1000, 0x1 | 0x10, 0, 1, "chr1", 5000));
    mates.add(mateLine("samestrand", "chr1", 1000, 0x1, 1, 1, "chr2", 10));
    mates.add(mateLine("twice", "chr1", 1000, 0x1 | 0x10, 0, 1, "chr1", 5000));
    mates.add(mateLine("twice", "chr1", 1000, 0x1 | 0x10, 0, 1, "chr1", 5000));
    mates.add(mateLine("samepos", "chr1", 1000, 0x1 | 0x10, 0, 1, "chr1", 1000));
    mates.add(mateLine("rightmost", "chr1", 1000, 0x1 | 0x10, 0, 1, "chr1", 900));
    mates.add(mateLine("earliercontig", "chr2", 1000, 0x1 | 0x10, 0, 1, "chr1", 5000));
    // AR=1 goes with mates on the same strand, as in "samestrand", but here the strands are
    // opposite, so the line contradicts the read's flags.
    mates.add(mateLine("wrongclass", "chr1", 1000, 0x1 | 0x10, 1, 1, "chr1", 5000));
    mates.add(mateLine("normal", "chr1", 1000, 0x1 | 0x10, 0, 0, "chr1", 5000));
    mates.add(mateLine("nomapq", "chr1", 1000, 0x1 | 0x10, 0, 1, "chr1", 5000, -1));
    mates.add(mateLine("elsewhere", "chr1", 1001, 0x1 | 0x10, 0, 1, "chr1", 5000));

    // One read and the expected answer. The category and mateContig columns matter only for
    // accepted rows, and mateContig is not compared for category 2, where the mate is unmapped and
    // no mate line was added for it.
    struct Case {
        const char* name;
        const char* contig;
        unsigned pos;
        int flag;
        unsigned mpos;
        int mapq;
        bool tumor;
        bool accepted;
        int category;
        const char* mateContig;
    } cases[] = {
        {"fwdrev", "chr1", 1000, 0x1, 5000, 60, true, true, 0, "chr1"},
        {"samestrand", "chr1", 1000, 0x1, 10, 60, true, true, 1, "chr2"},
        {"unmappedmate", "chr1", 1000, 0x1 | 0x8 | 0x10, 0, 60, true, true, 2, ""},
        {"twice", "chr1", 1000, 0x1, 5000, 60, true, false, 0, ""},
        {"samepos", "chr1", 1000, 0x1, 1000, 60, true, false, 0, ""},
        {"rightmost", "chr1", 1000, 0x1, 900, 60, true, false, 0, ""},
        {"earliercontig", "chr2", 1000, 0x1, 5000, 60, true, false, 0, ""},
        {"wrongclass", "chr1", 1000, 0x1, 5000, 60, true, false, 0, ""},
        {"normal", "chr1", 1000, 0x1, 5000, 60, true, false, 0, ""},
        {"normal", "chr1", 1000, 0x1, 5000, 60, false, true, 0, "chr1"},
        {"nomapq", "chr1", 1000, 0x1, 5000, 60, true, false, 0, ""},
        {"elsewhere", "chr1", 1000, 0x1, 5000, 60, true, false, 0, ""},
        {"absent", "chr1", 1000, 0x1, 5000, 60, true, false, 0, ""},
        {"fwdrev", "chr1", 1000, 0x1, 5000, 255, true, false, 0, ""},
        {"fwdrev", "chr1", 1000, 0x1, 5000, 19, true, false, 0, ""},
        {"fwdrev", "chr1", 1000, 0x0, 5000, 60, true, false, 0, ""},
        {"fwdrev", "chr1", 1000, 0x1 | 0x100, 5000, 60, true, false, 0, ""},
        {"fwdrev", "chr1", 1000, 0x1 | 0x800, 5000, 60, true, false, 0, ""},
        {"fwdrev", "chr1", 1000, 0x1 | 0x4, 5000, 60, true, false, 0, ""},
    };
    for (const Case& c : cases) {
        Read read;
        read.name = c.name;
        read.pos = c.pos;
        read.end = c.pos + 150;
        read.flag = uint16_t(c.flag);
        read.mpos = int32(c.mpos);
        read.mapq = uint8_t(c.mapq);
        read.readGroup = c.tumor ? &tumorGroup : &normalGroup;
        std::string mateContig;
        // The start values are ones no accepted row expects for the three flags, so an output that
        // the call leaves unset shows up as a mismatch.
        int category = -1, isTumor = -1, isForward = -1, mateEnd = 0;
        unsigned pos = 0, end = 0, matePos = 0;
        const char* got = matchMateRecord(read, 900, 950, 2000, mateContig, c.contig, {}, category, isTumor, isForward,
                                          pos, end, matePos, mateEnd, mates.byName, 0, 20);
        SCOPED_TRACE(std::string(c.name) + " flag " + std::to_string(c.flag));
        EXPECT_EQ(got != nullptr, c.accepted);
        // Compared before refused rows are skipped: the position has to be filled in even when the
        // read is turned down.
        EXPECT_EQ(pos, c.pos);
        if (!got)
            continue;
        EXPECT_EQ(got, read.name);
        EXPECT_EQ(category, c.category);
        EXPECT_EQ(isTumor, c.tumor ? 1 : 0);
        // The strand comes from the read's own 0x10 bit; the mate's strand is in the flag column
        // of the mate line.
        EXPECT_EQ(isForward, (c.flag & 0x10) ? 0 : 1);
        EXPECT_EQ(end, c.pos + 150);
        if (c.category != 2) {
            EXPECT_EQ(mateContig, c.mateContig);
            EXPECT_EQ(matePos, c.mpos);
            EXPECT_EQ(unsigned(mateEnd), c.mpos + 100);
        }
    }

    // The window and the read-name filter.
    Read read;
    read.name = "fwdrev";
    read.flag = 0x1;
    read.mpos = 5000;
    read.mapq = 60;
    read.readGroup = &tumorGroup;
    std::string mateContig;
    int category, isTumor, isForward, mateEnd;
    unsigned pos, end, matePos;
    // One below each of the lower bounds 900 and 950, then the upper bound itself, which shows
    // that 2000 is exclusive.
    for (unsigned at : {899u, 949u, 2000u}) {
        read.pos = at;
        EXPECT_EQ(matchMateRecord(read, 900, 950, 2000, mateContig, "chr1", {}, category, isTumor, isForward, pos, end,
                                  matePos, mateEnd, mates.byName, 0, 20),
                  nullptr)
            << at;
    }
    // The position at which the table's first row accepts this same read under an empty filter;
    // here the filter names it.
    read.pos = 1000;
    const ReadNameFilter skip = {{"fwdrev", FILTEDREADFLAG::filtered}};
    EXPECT_EQ(matchMateRecord(read, 900, 950, 2000, mateContig, "chr1", skip, category, isTumor, isForward, pos, end,
                              matePos, mateEnd, mates.byName, 0, 20),
              nullptr);
}

// Random maps and queries, checked against the brute-force model.
TEST(SvPairChecks, CountsAndWindowsMatchTheModel)
{
    // The fixed seed makes every run draw the same cases. The rounds share one generator, so
    // reproducing a later round means drawing the earlier ones first.
    std::mt19937 rng(119);
    auto below = [&](unsigned n) { return unsigned(rng() % n); };
    for (int round = 0; round < 5; ++round) {
        std::ostringstream input;
        // Sized once and never grown, because the ranges below keep pointers to its elements. The
        // model knows a junction by its index in this order instead.
        std::vector<BNDIndex> junctions(8);
        for (BNDIndex& j : junctions) {
            j.secondContig = below(3);
            input << "J " << j.secondContig << "\n";
        }
        RangeMap maps[3][2];
        RangeRows rows;
        const unsigned spans[3] = {50 + below(100), 50 + below(100), 50 + below(100)};
        input << "S " << spans[0] << " " << spans[1] << " " << spans[2] << "\n";
        for (unsigned cat = 0; cat < 3; ++cat)
            for (unsigned strand = 0; strand < 2; ++strand) {
                RangeMap& m = maps[cat][strand];
                const unsigned n = below(12);
                for (unsigned e = 0; e < n; ++e) {
                    RPRangeStruct r;
                    const unsigned key = below(1000);
                    r.upperBound = key + below(200);
                    r.partnerLowerBound = below(1000);
                    r.partnerUpperBound = r.partnerLowerBound + below(300);
                    const unsigned j = below(unsigned(junctions.size()));
                    r.junction = &junctions[j];
                    // Keys are drawn from 0 to 999 and may repeat, in which case several ranges
                    // gather under one key.
                    m[key].push_back(r);
                    input << "E " << cat << " " << strand << " " << key << " " << r.upperBound << " "
                          << r.partnerLowerBound << " " << r.partnerUpperBound << " " << j << "\n";
                }
                // k2 is never below k1, so begin cannot lie after end; equal draws give an empty
                // cell. The bounds are looked up only after the map is filled, since a key added
                // later could belong before them.
                const unsigned k1 = below(600), k2 = k1 + below(600);
                RangeCell& cell = rows[cat][strand];
                cell.active = below(4) != 0;
                cell.map = &m;
                cell.begin = m.lower_bound(k1);
                cell.end = m.lower_bound(k2);
                // The model receives the two keys rather than iterators and has to find the same
                // part of the map itself.
                input << "C " << cat << " " << strand << " " << cell.active << " " << k1 << " " << k2 << "\n";
            }
        std::ostringstream mine;
        for (int q = 0; q < 800; ++q) {
            const unsigned cat = below(3), strand = below(2), pos = below(1200);
            switch (below(3)) {
            case 0: {
                const unsigned mateContig = below(3), tumor = below(2), matePos = below(1300);
                input << "Q " << mateContig << " " << pos << " " << cat << " " << tumor << " " << strand << " "
                      << matePos << "\n";
                // Prints nothing here: its effect gathers in the counters of the junctions and is
                // compared through the J lines after the last query.
                countPairSupport(rows, mateContig, pos, cat, tumor != 0, strand != 0, matePos);
                break;
            }
            case 1: {
                // The two ends are drawn independently, so windows with `to` below `from` are
                // asked about as well.
                const unsigned from = below(1200), to = below(1400), span = below(300);
                input << "K " << cat << " " << strand << " " << pos << " " << from << " " << to << " " << span << "\n";
                const RangeMap& m = maps[cat][strand];
                RangeMap::const_iterator hi = m.end(), lo = m.end();
                mine << "K " << keysInWindow(m, hi, lo, pos, from, to, span) << "\n";
                break;
            }
            default: {
                const unsigned base = below(1200), from = below(1200), to = below(1400);
                input << "A " << pos << " " << base << " " << from << " " << to << " " << cat << " " << strand << "\n";
                mine << "A " << anyKeyInWindow(rows, pos, base, from, to, spans, int(cat), int(strand)) << "\n";
            }
            }
        }
        for (const BNDIndex& j : junctions)
            mine << "J " << j.firstCount << " " << j.secondCount << " " << j.thirdCount << " " << j.fourthCount << "\n";
        ScratchDir scratch("svpairs");
        writeWhole(scratch.path("input.txt"), input.str());
        const std::string model =
            runCommand("/usr/bin/python3 " +
                       shellQuote(std::string(TV_SOURCE_DIR) + "/tests/algo/TNsv/pipeline/pair_windows_model.py") +
                       " < " + shellQuote(scratch.path("input.txt")));
        // The whole output of a round is compared as one text, so the order of the K, A and J
        // lines counts too. The first differing round ends the test.
        ASSERT_EQ(mine.str(), model) << "round " << round;
    }
}

TEST(SvPairChecks, WindowEmptyBeforeTheMap)
{
    // pos + span + 1 <= from: false at once, the iterators untouched.
    const std::map<unsigned, int> m = {{5, 1}, {50, 2}};
    std::map<unsigned, int>::const_iterator hi = m.end(), lo = m.end();
    // The exact boundary: 10 + 29 + 1 = 40, which is not past from = 40.
    EXPECT_FALSE(keysInWindow(m, hi, lo, 10, 40, 100, 29));
    EXPECT_TRUE(hi == m.end() && lo == m.end());
    // With span 40 the reach is 10 + 40 = 50, so the key 50 is still inside, while 5 lies below
    // from = 40; lo is left on the key that was found.
    EXPECT_TRUE(keysInWindow(m, hi, lo, 10, 40, 100, 40));
    EXPECT_EQ(lo->first, 50u);
    // Keys only below the window: hi lands on the first element.
    EXPECT_FALSE(keysInWindow(m, hi, lo, 0, 0, 100, 4));
    // No overflow near the top of the range.
    EXPECT_FALSE(keysInWindow(m, hi, lo, UINT_MAX - 1, 0, UINT_MAX, 100));
}

TEST(SvPairChecks, PointMapOperations)
{
    SequenceWordPool pool;
    PointMap points;
    points["chrB"].push_back(svtest::makePoint(pool, 'L', "ACGT", "ACGT", 100));
    points["chrB"].push_back(svtest::makePoint(pool, 'R', "ACGT", "ACGT", 110));
    points["chrB"].push_back(svtest::makePoint(pool, 'R', "ACGT", "ACGT", 111));
    points["chrB"].push_back(svtest::makePoint(pool, 'L', "ACGT", "ACGT", 130));
    points["chrA"].push_back(svtest::makePoint(pool, 'L', "ACGT", "ACGT", 100));
    points["chrX"];  // not a reference contig
    EXPECT_EQ(countPoints(points), 5u);

    const std::vector<Contig> reference = {{"chrB", 0, 1000}, {"chrA", 0, 2000}, {"chrC", 0, 10}};
    // Both outputs start with stale entries that must be gone afterwards, so the call replaces
    // their content rather than adding to it.
    std::map<std::string, int> ids = {{"old", 9}};
    std::vector<const Contig*> used = {&reference[2]};
    indexContigs(ids, reference, used, points);
    // Ids follow the name order of the point map, not the reference order: chrB comes first in the
    // reference but gets 1. chrX is missing from the reference and chrC has no points, so neither
    // gets an id.
    EXPECT_EQ(ids, (std::map<std::string, int>{{"chrA", 0}, {"chrB", 1}}));
    ASSERT_EQ(used.size(), 2u);
    // An id is also the index into `used`, whose pointers lead to the reference's own elements, so
    // the reference has to stay in place while they are in use.
    EXPECT_EQ(used[0], &reference[1]);
    EXPECT_EQ(used[1], &reference[0]);

    std::vector<PMUGroup> groups(1);
    const std::vector<PointMtStruct>& b = points["chrB"];
    EXPECT_TRUE(closeOppositeNeighbour(b, 0, groups)) << "10 apart, L then R";
    EXPECT_FALSE(closeOppositeNeighbour(b, 1, groups)) << "same side";
    EXPECT_FALSE(closeOppositeNeighbour(b, 2, groups)) << "19 apart";
    // The same pair, 111 and 130, passes once the limit is 19, so the limit is inclusive and the
    // strand order R then L is accepted too.
    EXPECT_TRUE(closeOppositeNeighbourWithin(b, 2, groups, 19));
    EXPECT_FALSE(closeOppositeNeighbour(b, 3, groups)) << "no next point";
    // The pair 100 and 110 was accepted above; only the neighbour's group, now marked invalid,
    // changes the answer.
    points["chrB"][1].group = 0;
    groups[0].valid = 0;
    EXPECT_FALSE(closeOppositeNeighbour(points["chrB"], 0, groups)) << "a retired neighbour";

    BreakendMap breakends;
    breakends["chrA"][0].push_back(new BNDIndex);
    breakends["chrA"][0].push_back(new BNDIndex);
    breakends["chrB"][3].push_back(new BNDIndex);
    deleteBreakends(breakends);  // the leak checker of sanitizer builds sees any left
    EXPECT_TRUE(breakends.empty());
}

// The reads of the small kit that join their pair's line in the mate file
// TNsv writes, against an independent pysam model of the same steps.
TEST(SvPairChecks, MateRecordsOfRealData)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam");
    const std::string kit = kitDir();
    ScratchDir dir("svmates");
    const std::string out = dir.path("tn");
    ChildResult r = runDriver({"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/tumor.bam", "-i", kit + "/normal.bam",
                               "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string mateFile = out + ".mat.vcf.gz";
    const unsigned minMapq = 10;

    // The mate lines, parsed in place over one buffer per line.
    MateLines mates;
    for (const std::string& line : tnsvkit::fileLines(mateFile, false))
        mates.add(line);
    // Keeps the comparison from passing on an almost empty mate file.
    ASSERT_GT(mates.lines.size(), 100u);

    InputReadGroup tumorGroup, normalGroup;
    tumorGroup.sampleIndex = 0;
    normalGroup.sampleIndex = 1;
    // Names in the order of the reference index, so that a read's tid can be used as the
    // subscript. The header comparison for each BAM file below makes sure its contigs come in that
    // order.
    std::vector<std::string> contigs;
    for (const std::string& l : splitLines(readWhole(kit + "/ref.fa.fai")))
        contigs.push_back(l.substr(0, l.find('\t')));
    std::vector<std::string> mine;
    for (const auto& [bam, group] :
         {std::make_pair(std::string("tumor"), &tumorGroup), std::make_pair(std::string("normal"), &normalGroup)}) {
        const std::string sam = dir.path(bam + ".sam");
        runCommand("samtools view -h -o " + shellQuote(sam) + " " + shellQuote(kit + "/" + bam + ".bam"));
        ASSERT_EQ(runCommand("samtools view -H " + shellQuote(sam) + " | grep '^@SQ' | cut -f2 | cut -c4-"),
                  runCommand("cut -f1 " + shellQuote(kit + "/ref.fa.fai")));
        std::vector<BamRecord*> records = readSam(sam);
        for (const BamRecord* record : records) {
            BAMRead read(*record, group, false, 0);
            // A read without a contig has a negative tid, which would become a huge subscript in
            // the next step.
            if (read.tid < 0)
                continue;
            const std::string& contig = contigs[size_t(read.tid)];
            std::string mateContig;
            int category = -1, isTumor = -1, isForward = -1, mateEnd = 0;
            unsigned pos = 0, end = 0, matePos = 0;
            // Bounds 0, 0 and UINT_MAX open the window to the whole contig and the filter is
            // empty, so what is left to decide is the matching with the mate lines and the quality
            // limit, the same limit the model is given.
            if (!matchMateRecord(read, 0, 0, UINT_MAX, mateContig, contig.c_str(), {}, category, isTumor, isForward,
                                 pos, end, matePos, mateEnd, mates.byName, 0, uint8_t(minMapq)))
                continue;
            std::ostringstream line;
            line << read.name << " " << contig << " " << pos << " " << category << " " << isForward << " " << isTumor
                 << " " << end;
            // Category 2 has no mate line behind it, so its text ends after seven fields; the
            // others carry three more.
            if (category != 2)
                line << " " << mateContig << " " << matePos << " " << mateEnd;
            mine.push_back(line.str());
        }
        freeAll(records);
    }
    std::vector<std::string> model =
        splitLines(runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/TNsv/pipeline/mate_match.py")) +
                              " " + shellQuote(mateFile) + " " + std::to_string(minMapq) + " " +
                              shellQuote(kit + "/tumor.bam") + " " + shellQuote(kit + "/normal.bam")));
    // Sorting removes the order of the reads from the comparison but keeps repeats, so a read
    // reported twice on one side only still fails.
    std::sort(mine.begin(), mine.end());
    std::sort(model.begin(), model.end());
    // Ten fields have nine blanks, so this counts the pairs with mate fields and leaves out
    // category 2, whose seven fields have six. Without it the test could pass on unmapped mates
    // alone.
    size_t joined = 0;
    for (const std::string& l : model)
        joined += std::count(l.begin(), l.end(), ' ') == 9;
    EXPECT_GT(joined, 50u) << "pairs joined through their mate line";
    EXPECT_EQ(mine, model);
}

}  // namespace
