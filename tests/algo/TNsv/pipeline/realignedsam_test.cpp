#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/realignedsam.h"
#include "algo/TNsv/pipeline/svlines.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

using namespace tnsv;

namespace {

// The lists of one read-back, with no depth files.
struct ReadBack {
    std::vector<PointMtStruct> pointStore;
    SelectedPoints points;
    RealignHits hits;
    std::vector<RealignCandidate> is, id, ds, dd;
    std::vector<CoverageFileCache> caches;
    std::vector<std::string> prefixes;
    std::string err;

    void addPoints(const std::string& contig, const std::vector<uint32_t>& positions)
    {
        pointStore.reserve(16);
        for (uint32_t p : positions) {
            pointStore.emplace_back();
            pointStore.back().position = p;
            points[contig].push_back(&pointStore.back());
            hits[contig].emplace_back();
        }
    }

    int run(const std::string& path, int maxLength = 100000, RealignedSamSource* source = nullptr)
    {
        // A throw must still end the capture: gtest allows one at a time,
        // and a later test of the same process would abort on its own.
        testing::internal::CaptureStderr();
        try {
            const int rc =
                ReadRealignedSam(path, points, caches, prefixes, hits, is, id, ds, dd, maxLength, true, source);
            err = testing::internal::GetCapturedStderr();
            return rc;
        } catch (...) {
            err = testing::internal::GetCapturedStderr();
            throw;
        }
    }
};

std::string samLine(const std::string& qname, int flag, const std::string& rname, long pos)
{
    return qname + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) +
           "\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\n";
}

RealignCandidate candidate(uint32_t first, uint32_t second, const std::string& contig = "chr1")
{
    RealignCandidate c;
    c.contig = contig;
    c.firstPosition = first;
    c.secondPosition = second;
    c.firstSequence = std::string(30, 'A');
    c.secondSequence = std::string(40, 'C');
    return c;
}

// Every prefix on hand-made lines: the clipped points' hits (first taken
// anywhere, then only nearer ones of the own contig), single and pair
// candidates, a contig name holding "_", unmapped reads and an unknown
// prefix (reported, skipped).
TEST(RealignedSam, UpdatesEveryListByPrefix)
{
    ScratchDir dir("realignedsam");
    ReadBack b;
    b.addPoints("chr1", {1000, 5000});
    b.addPoints("chrUn_KI270742v1", {300});
    b.ds.push_back(candidate(2000, 2600));
    b.is.push_back(candidate(7300, 7000));
    b.is[0].orientation = 1;
    b.is[0].shift = 5;
    b.dd.push_back(candidate(9000, 9900));
    b.id.push_back(candidate(12000, 14000));
    b.id[0].shift = 3;
    b.id[0].length = 4;
    std::string sam = "@HD\tVN:1.6\n";
    sam += samLine("RS_chr1_0", 16, "chr2", 800);  // first: taken on another contig, reverse
    sam += samLine("RS_chr1_0", 0, "chr1", 1300);  // own contig: replaces
    sam += samLine("RS_chr1_0", 0, "chr1", 1100);  // nearer: replaces
    sam += samLine("RS_chr1_0", 0, "chr1", 1200);  // farther: kept
    sam += samLine("RS_chr1_0", 0, "chr3", 1000);  // other contig: kept
    sam += samLine("RS_chr1_1", 4, "*", 0);        // unmapped: skipped
    sam += samLine("RS_chrUn_KI270742v1_0", 0, "chrUn_KI270742v1", 290);
    sam += samLine("DS_chr1_0", 0, "chr1", 2400);   // nearer than 2600
    sam += samLine("DS_chr1_0", 0, "chr1", 2500);   // not nearer than 2400
    sam += samLine("DS_chr1_0", 16, "chr1", 2100);  // reverse: filtered
    sam += samLine("IS_chr1_0", 0, "chr1", 7100);   // h 7105, g 105 < 5 + 7300 - 7000
    sam += samLine("IS_chr1_0", 0, "chr2", 7050);   // other contig: filtered
    sam += samLine("XX_chr1_0", 0, "chr1", 10);     // unknown prefix
    sam += samLine("DD_L_0", 0, "chr1", 9100);      // 9100 + 30
    sam += samLine("DD_L_0", 0, "chr1", 9500);      // 9530
    sam += samLine("DD_R_0", 0, "chr1", 9200);      // nearest of 9130 / 9530: 9130
    sam += samLine("ID_L_0", 16, "chr1", 12500);    // 30 + 12500 - 3
    sam += samLine("ID_R_0", 16, "chr1", 12700);    // 40 + 12700 - 4
    sam += samLine("FS_chr1_0", 0, "chr1", 1);
    writeWhole(dir.path("a.sam"), sam);
    ASSERT_EQ(b.run(dir.path("a.sam")), 0) << b.err;
    EXPECT_EQ(b.err, "Unrecognized SV prefix: XX\n");
    EXPECT_EQ(b.hits["chr1"][0].contig, "chr1");
    EXPECT_EQ(b.hits["chr1"][0].position, 1100u);
    EXPECT_EQ(b.hits["chr1"][1].position, uint32_t(INT32_MAX));
    EXPECT_EQ(b.hits["chrUn_KI270742v1"][0].contig, "chrUn_KI270742v1");
    EXPECT_EQ(b.hits["chrUn_KI270742v1"][0].position, 290u);
    EXPECT_EQ(b.ds[0].secondPosition, 2400u);
    EXPECT_EQ(b.is[0].firstPosition, 7105u);
    // 9130 lies 70 from 9200, nearer than the candidate's own 900-base span.
    EXPECT_EQ(b.dd[0].firstPosition, 9130u);
    EXPECT_EQ(b.dd[0].secondPosition, 9200u);
    EXPECT_EQ(b.id[0].contig, "chr1");
    // Reverse reads: the "R" position comes first, the "L" one second.
    EXPECT_EQ(b.id[0].firstPosition, 12736u);
    EXPECT_EQ(b.id[0].secondPosition, 12527u);
}

// Malformed lines stop the read-back with -1 after their message; an index
// past its list is malformed, not a wild write.
TEST(RealignedSam, MalformedLinesStopTheReadBack)
{
    ScratchDir dir("realignedsam");
    struct Case {
        std::string text, message;
    };
    const std::vector<Case> cases = {
        {"RS_chr1_0\t0\tchr1\t5\t60\t1M\t*\t0\t0\tA\n",
         "Wrong line from: " + dir.path("bad.sam") + ": RS_chr1_0 0 chr1 5 60 1M * 0 0 A\n"},
        {samLine("RSchr1", 0, "chr1", 5), "Wrong Qname: RSchr1\n"},
        {samLine("RS_chr1", 0, "chr1", 5), "Wrong Qname: RS chr1\n"},
        {samLine("RS_chr1_x", 0, "chr1", 5), "Wrong Qname: RS chr1 x\n"},
        {samLine("RS_chr1_7", 0, "chr1", 5), "Wrong Qname: RS chr1 7\n"},
        {samLine("DS_chr1_3", 0, "chr1", 5), "Wrong Qname: DS chr1 3\n"},
        {samLine("DD_Q_0", 0, "chr1", 5), "Wrong Qname: DD Q 0\n"},
    };
    for (const Case& c : cases) {
        ReadBack b;
        b.addPoints("chr1", {100});
        b.ds.push_back(candidate(10, 20));
        b.dd.push_back(candidate(10, 20));
        writeWhole(dir.path("bad.sam"),
                   samLine("RS_chr1_0", 0, "chr1", 120) + c.text + samLine("RS_chr1_0", 0, "chr1", 101));
        EXPECT_EQ(b.run(dir.path("bad.sam")), -1) << c.text;
        EXPECT_EQ(b.err, c.message);
        EXPECT_EQ(b.hits["chr1"][0].position, 120u) << "lines after the bad one are not read";
    }
    ReadBack b;
    EXPECT_THROW(b.run(dir.path("missing.sam")), std::runtime_error);
}

// With the aligner's output (a source given), a record naming a read the
// pipeline did not write ends the read-back, mapped or not, naming the
// command, the line and the read: an unknown prefix dropped its call. What
// came back is counted: primary records, those unmapped, mapped records.
TEST(RealignedSam, AlignerOutputNamesOnlyItsReads)
{
    ScratchDir dir("realignedsam");
    const std::map<std::string, uint32_t> contigs = {{"chr1", 100000}};
    for (const std::string name : {"ZZ_chr1_0", "rs_chr1_0", "RSX_chr1_0", "R_chr1_0"})
        for (const int flag : {0, 4}) {
            ReadBack b;
            b.addPoints("chr1", {100});
            const std::string line = samLine(name, flag, flag ? "*" : "chr1", flag ? 0 : 120);
            writeWhole(dir.path("named.sam"), "@HD\tVN:1.6\n" + samLine("RS_chr1_0", 0, "chr1", 120) + line);
            RealignedSamSource source{"my-aligner", &contigs};
            try {
                b.run(dir.path("named.sam"), 100000, &source);
                ADD_FAILURE() << name << " " << flag << ": taken";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Error: Error in realigning\nmy-aligner: line 3 of its output names a "
                                                 "read the pipeline did not write: " +
                                                     line.substr(0, line.size() - 1) + "\n")
                    << name;
            }
        }
    ReadBack b;
    b.addPoints("chr1", {100, 200, 300});
    writeWhole(dir.path("counted.sam"), "@HD\tVN:1.6\n" + samLine("RS_chr1_0", 0, "chr1", 120) +
                                            samLine("RS_chr1_0", 256, "chr1", 900) + samLine("RS_chr1_1", 4, "*", 0) +
                                            samLine("RS_chr1_2", 4, "*", 0));
    RealignedSamSource source{"my-aligner", &contigs};
    ASSERT_EQ(b.run(dir.path("counted.sam"), 100000, &source), 0) << b.err;
    EXPECT_EQ(source.returned, 3u);
    EXPECT_EQ(source.unmapped, 2u);
    EXPECT_EQ(source.mapped, 2u);
}

// The stand-in aligner on reads cut from a reference (contig names with "_"
// included) places each at its origin; samtools reads its SAM, and the
// read-back fills the hits of the points whose reads it wrote.
TEST(RealignedSam, StandInAlignerRoundTrip)
{
    ScratchDir dir("realignedsam");
    std::mt19937 rng(7);
    const char* names[] = {"chr1", "chrUn_KI270742v1", "chr1_KI270706v1_random"};
    std::vector<std::string> texts;
    std::string fasta;
    for (const char* n : names) {
        std::string t;
        for (int i = 0; i < 5000; ++i)
            t += "ACGT"[rng() % 4];
        texts.push_back(t);
        fasta += ">" + std::string(n) + "\n" + t + "\n";
    }
    writeWhole(dir.path("ref.fa"), fasta);
    ReadBack b;
    FILE* fq = std::fopen(dir.path("reads.fq").c_str(), "w");
    ASSERT_NE(fq, nullptr);
    std::vector<std::vector<uint32_t>> expected(3);
    for (int c = 0; c < 3; ++c) {
        std::vector<uint32_t> starts;
        for (int k = 0; k < 4; ++k)
            starts.push_back(200 + uint32_t(rng() % 4500));
        b.addPoints(names[c], starts);
        for (size_t k = 0; k < starts.size(); ++k) {
            const std::string name = std::string("RS_") + names[c] + "_" + std::to_string(k);
            const std::string read = texts[size_t(c)].substr(starts[k] - 1, 60);
            printFastqRecord(fq, name.c_str(), read.c_str());
            expected[size_t(c)].push_back(starts[k]);
        }
    }
    // A read of no reference place comes back unmapped.
    printFastqRecord(fq, "RS_chr1_0", std::string(60, 'N').c_str());
    ASSERT_EQ(std::fclose(fq), 0);
    runCommand("/usr/bin/python3 " +
               shellQuote(std::string(TV_SOURCE_DIR) + "/tests/algo/TNsv/pipeline/seed_aligner.py") + " " +
               shellQuote(dir.path("ref.fa")) + " < " + shellQuote(dir.path("reads.fq")) + " > " +
               shellQuote(dir.path("out.sam")));
    EXPECT_EQ(runCommand("samtools view -c -F 4 " + shellQuote(dir.path("out.sam"))), "12\n");
    ASSERT_EQ(b.run(dir.path("out.sam")), 0) << b.err;
    for (int c = 0; c < 3; ++c)
        for (size_t k = 0; k < expected[size_t(c)].size(); ++k) {
            EXPECT_EQ(b.hits[names[c]][k].contig, names[c]);
            EXPECT_EQ(b.hits[names[c]][k].position, expected[size_t(c)][k]);
        }
}

}  // namespace
