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

std::vector<std::string> names(const std::vector<const IntervalEntry*>& list)
{
    std::vector<std::string> out;
    for (const IntervalEntry* e : list)
        out.push_back(std::string(e->contig) + ":" + e->name);
    return out;
}

// Records of a contig the reference lacks are dropped, contigs come in the
// reference's order, and a contig split into two runs keeps its first run.
TEST(CopyRatioInputs, TargetsFollowTheReference)
{
    ScratchDir dir("copyratio");
    const std::string table = dir.path("tan.tsv");
    writeWhole(table, "##fileFormat  = tsv\n"
                      "contig\tstart\tstop\tname\tNORMAL\tTUMOR\tX\tTUMOR\n"
                      "chr2\t11\t20\ta\t1\t9\t0\t2\n"
                      "chr2\t31\t40\tb\t1\t9\t0\t3\n"
                      "chrUn\t1\t10\tc\t1\t9\t0\t4\n"
                      "chr1\t1\t10\td\t1\t9\t0\t5\n"
                      "chr1\t21\t30\te\t1\t9\t0\t6\n"
                      "chr2\t51\t60\tf\t1\t9\t0\t7\n"
                      "chrM\t1\t10\tg\t1\t9\t0\t8\n");
    std::unique_ptr<CopyRatioInputs> inputs = makeCopyRatioInputs();
    inputs->loadTangentNormal(table);
    ASSERT_TRUE(inputs->loaded());
    EXPECT_EQ(inputs->sampleNames(), (std::vector<std::string>{"NORMAL", "TUMOR", "X", "TUMOR"}));
    const std::vector<Contig> contigs = {{"chrM", 0, 100}, {"chr1", 100, 100}, {"chr2", 200, 100}, {"chr3", 300, 9}};
    EXPECT_FALSE(inputs->selectTargets(contigs, "NOBODY"));
    ASSERT_TRUE(inputs->selectTargets(contigs, "TUMOR"));
    EXPECT_EQ(names(inputs->targets()), (std::vector<std::string>{"chrM:g", "chr1:d", "chr1:e", "chr2:a", "chr2:b"}));
    // The last column of the name; starts made 0-based.
    EXPECT_EQ(inputs->tumorValues(), (std::vector<double>{8, 5, 6, 2, 3}));
    EXPECT_EQ(inputs->targets()[1]->start, 0u);
    EXPECT_EQ(inputs->targets()[1]->end, 10u);

    // The segmentation's signal is the tumor's column over those targets.
    const std::string seg = dir.path("t.seg");
    writeWhole(seg, "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n");
    ASSERT_TRUE(inputs->loadSegments("TUMOR", seg));
    ASSERT_NE(inputs->segments(), nullptr);
    EXPECT_EQ(inputs->segments()->values, inputs->tumorValues());
    EXPECT_EQ(inputs->segments()->targets, inputs->targets());
    EXPECT_FALSE(inputs->loadSegments("TUMOR", dir.path("missing.seg")));

    // The rows become segments over the kept targets; neutral neighbours
    // of one contig then join, a neutral one across a contig change does not.
    writeWhole(seg, "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                    "TUMOR\tchrM\t1\t10\t1\t8.000000\t+\n"
                    "TUMOR\tchr1\t1\t30\t2\t5.500000\t0\n"
                    "TUMOR\tchr2\t11\t20\t1\t2.000000\t0\n"
                    "TUMOR\tchr2\t31\t40\t1\t3.000000\t0\n");
    ASSERT_TRUE(inputs->loadSegments("TUMOR", seg));
    Segments* s = inputs->segments();
    ASSERT_EQ(s->segments.size(), 4u);
    EXPECT_EQ(s->segments[1]->contig, "chr1");
    EXPECT_EQ(s->segments[1]->start, 1);
    EXPECT_EQ(s->segments[1]->end, 3);
    EXPECT_EQ(s->segments[0]->call, 1);
    s->mergeNeutralNeighbours();
    ASSERT_EQ(s->segments.size(), 3u);
    EXPECT_EQ(s->segments[2]->contig, "chr2");
    EXPECT_EQ(s->segments[2]->start, 3);
    EXPECT_EQ(s->segments[2]->end, 5);
    EXPECT_EQ(s->segments[2]->values, (std::vector<double>{2, 3}));

    // Rows of another sample, or off the targets, are refused with the
    // reader's texts.
    EXPECT_THROW(inputs->loadSegments("NORMAL", seg), std::runtime_error);
    writeWhole(seg, "TUMOR\tchr1\t1\t20\t2\t5.500000\t0\n");
    EXPECT_THROW(inputs->loadSegments("TUMOR", seg), std::runtime_error);
}

}  // namespace
