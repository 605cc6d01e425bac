// TNcnv's copy-ratio inputs: the tangent-normal table's targets kept on the
// reference's contigs in its order, and the tumor's column over them.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/tncnv/copyratioinputs.h"
#include "common/files.h"
#include "common/scratchdir.h"

namespace {

// Joins each target's contig and name, as in chr1:d, and keeps the list's order, so one comparison
// checks both which targets were kept and how they were sorted.
std::vector<std::string> names(const std::vector<const IntervalEntry*>& list)
{
    std::vector<std::string> out;
    for (const IntervalEntry* e : list)
        out.push_back(std::string(e->contig) + ":" + e->name);
    return out;
}

// Records of a contig the reference lacks are dropped, and contigs come in
// the reference's order.
TEST(CopyRatioInputs, TargetsFollowTheReference)
{
    ScratchDir dir("copyratio");
    const std::string table = dir.path("tan.tsv");
    // The rows stand in an order unlike the reference's, with chr2 first and chrM last, and chrUn
    // is on no reference contig. TUMOR is the middle sample column and its values differ from row
    // to row, so a wrong column or a value left behind by the sorting shows up.
    writeWhole(table, "contig\tstart\tstop\tname\tNORMAL\tTUMOR\tX\n"
                      "chr2\t11\t20\ta\t1\t2\t0\n"
                      "chr2\t31\t40\tb\t1\t3\t0\n"
                      "chrUn\t1\t10\tc\t1\t4\t0\n"
                      "chr1\t1\t10\td\t1\t5\t0\n"
                      "chr1\t21\t30\te\t1\t6\t0\n"
                      "chrM\t1\t10\tg\t1\t8\t0\n");
    std::unique_ptr<CopyRatioInputs> inputs = makeCopyRatioInputs();
    inputs->loadTangentNormal(table);
    ASSERT_TRUE(inputs->loaded());
    EXPECT_EQ(inputs->sampleNames(), (std::vector<std::string>{"NORMAL", "TUMOR", "X"}));
    // Each contig is a name, an offset and a length, the offsets running on from one contig to the
    // next. chr3 has no rows in the table and must add no target.
    const std::vector<Contig> contigs = {{"chrM", 0, 100}, {"chr1", 100, 100}, {"chr2", 200, 100}, {"chr3", 300, 9}};
    // An unknown sample is answered with false, not an exception, and the same object can still
    // select another sample afterwards.
    EXPECT_FALSE(inputs->selectTargets(contigs, "NOBODY"));
    ASSERT_TRUE(inputs->selectTargets(contigs, "TUMOR"));
    EXPECT_EQ(names(inputs->targets()), (std::vector<std::string>{"chrM:g", "chr1:d", "chr1:e", "chr2:a", "chr2:b"}));
    // The tumor's column; starts made 0-based.
    EXPECT_EQ(inputs->tumorValues(), (std::vector<double>{8, 5, 6, 2, 3}));
    // The row chr1 1-10 counts from 1 with both ends included. As a half-open range from 0 it is
    // [0, 10), so only the start changes.
    EXPECT_EQ(inputs->targets()[1]->start, 0u);
    EXPECT_EQ(inputs->targets()[1]->end, 10u);

    // The rows become segments over the kept targets, its signal the
    // tumor's column; neutral neighbours of one contig then join, a neutral
    // one across a contig change does not.
    const std::string seg = dir.path("t.seg");
    // The rows follow the selected targets' order, not the table's, and their probe counts 1 + 2 +
    // 1 + 1 use up the five targets exactly.
    writeWhole(seg, "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                    "TUMOR\tchrM\t1\t10\t1\t8.000000\t+\n"
                    "TUMOR\tchr1\t1\t30\t2\t5.500000\t0\n"
                    "TUMOR\tchr2\t11\t20\t1\t2.000000\t0\n"
                    "TUMOR\tchr2\t31\t40\t1\t3.000000\t0\n");
    inputs->loadSegments("TUMOR", seg);
    Segments* s = inputs->segments();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->values, inputs->tumorValues());
    EXPECT_EQ(s->targets, inputs->targets());
    ASSERT_EQ(s->segments.size(), 4u);
    // A segment's start and end are indices into the target list, half-open, not positions on the
    // contig: after chrM's single target, the two chr1 targets are 1 and 2, hence [1, 3).
    EXPECT_EQ(s->segments[1]->contig, "chr1");
    EXPECT_EQ(s->segments[1]->start, 1);
    EXPECT_EQ(s->segments[1]->end, 3);
    // The + call is held as the number 1.
    EXPECT_EQ(s->segments[0]->call, 1);
    s->mergeNeutralNeighbours();
    // Three neutral segments follow chrM's. Only the two on chr2 join, [3, 4) and [4, 5) becoming
    // [3, 5), while chr1's stays apart from them although it touches at index 3.
    ASSERT_EQ(s->segments.size(), 3u);
    EXPECT_EQ(s->segments[2]->contig, "chr2");
    EXPECT_EQ(s->segments[2]->start, 3);
    EXPECT_EQ(s->segments[2]->end, 5);
    // The joined segment carries the signal of both its targets, not just that of the first.
    EXPECT_EQ(s->segments[2]->values, (std::vector<double>{2, 3}));
}

// Each refusal names the file it comes from: the table (with the line of
// the target) or the segments.
TEST(CopyRatioInputs, RefusalsNameTheirFile)
{
    ScratchDir dir("copyratio");
    const std::vector<Contig> contigs = {{"chr1", 0, 100}, {"chr2", 100, 30}};
    const std::string header = "contig\tstart\tstop\tname\tTUMOR\n";
    const std::string table = dir.path("tan.tsv"), seg = dir.path("t.seg");
    // One object serves all the refusals below, so a failed load or selection must leave it fit to
    // load the next table.
    std::unique_ptr<CopyRatioInputs> inputs = makeCopyRatioInputs();
    // A contig's rows in two runs: the second run was dropped.
    writeWhole(table, header + "chr1\t1\t10\ta\t1\nchr2\t1\t10\tb\t1\nchr1\t21\t30\tc\t1\n");
    try {
        inputs->loadTangentNormal(table);
        ADD_FAILURE() << "a contig in two runs was read";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to load tangent normal input file.\nIll-constructed input data file.\n" + table +
                      " at line 4: contig \"chr1\" comes back after \"chr2\" (its rows "
                      "stood at line 2; each contig's rows together)");
    }
    // A target past its contig's end.
    writeWhole(table, header + "chr1\t1\t10\ta\t1\nchr2\t1\t10\tb\t1\nchr2\t21\t31\tc\t1\n");
    // The table alone loads without complaint, since it says nothing of contig lengths. The
    // refusal comes from the selection, which is given chr2's length of 30 and meets a target
    // ending at 31.
    inputs->loadTangentNormal(table);
    try {
        inputs->selectTargets(contigs, "TUMOR");
        ADD_FAILURE() << "a target past its contig's end was kept";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to load tangent normal input file.\n" + table +
                                             " at line 4: target c (chr2:21-31) lies past the end of contig chr2 (30 "
                                             "bases)");
    }
    writeWhole(table, header + "chr1\t1\t10\ta\t1\nchr1\t11\t20\tb\t1\nchr2\t1\t10\tc\t1\n");
    inputs->loadTangentNormal(table);
    ASSERT_TRUE(inputs->selectTargets(contigs, "TUMOR"));
    try {
        inputs->loadSegments("TUMOR", dir.path("missing.seg"));
        ADD_FAILURE() << "a missing segment file was read";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to load CNV variant call input file.\nFailed to open file segment "
                                         "file.\n" +
                                             dir.path("missing.seg") + ": No such file or directory");
    }
    // A segment file cut short, or off the table's targets.
    const std::string segHeader = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    // In order: no segments at all; one segment over two of the three targets; a start of 0 where
    // target a starts at 1; and a second segment claiming two targets when only one is left, 2 + 2
    // being more than 3.
    const struct {
        std::string rows;
        std::string error;
    } cases[] = {
        {"", "CNV result file " + seg + " ends after 0 of the 3 targets of " + table +
                 ": no segment holds a (chr1:1-10, line 2 of " + table + ") or any after it"},
        {"TUMOR\tchr1\t1\t20\t2\t1\t0\n", "CNV result file " + seg + " ends after 2 of the 3 targets of " + table +
                                              ": no segment holds c (chr2:1-10, line 4 of " + table + ")"},
        {"TUMOR\tchr1\t0\t20\t2\t1\t0\n",
         "Interval list contig/start/end locus does not match those in the CNV result file.\n" + seg +
             " at line 2: the segment chr1:0-20 over 2 targets starts where target 1 of " + table +
             " is a (chr1:1-10, line 2 of " + table + ")"},
        {"TUMOR\tchr1\t1\t20\t2\t1\t0\nTUMOR\tchr2\t1\t10\t2\t1\t0\n",
         "Interval list contig/start/end locus does not match those in the CNV result file.\n" + seg +
             " at line 3: the segment chr2:1-10 over 2 targets runs past the last of the 3 targets of " + table},
    };
    for (const auto& c : cases) {
        writeWhole(seg, segHeader + c.rows);
        try {
            inputs->loadSegments("TUMOR", seg);
            // These mismatches arrive as runtime_error, whereas the file that could not be opened
            // gave invalid_argument. Neither type derives from the other, so a caller catching one
            // would miss the other.
            ADD_FAILURE() << c.rows;
        } catch (const std::runtime_error& e) {
            // Only the beginning of the message is compared, so it may go on after the expected
            // text.
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
        }
    }
}

}  // namespace
