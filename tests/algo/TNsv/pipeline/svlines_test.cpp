/*
 * Checks the text layer of the structural variant pipeline: splitting lines, parsing type lists,
 * writing VCF records and FASTQ reads, and turning realigned points into calls. The writers print
 * to a FILE*, whose text is compared with exact lines or handed to bcftools and samtools where
 * those are installed. The normal sample column is a setting shared by the record writers, so
 * tests that change it restore it through a guard. Contig and call counters belong to the caller
 * and run on from one writer call to the next.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/svlines.h"
#include "common/files.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "svtestutil.h"

using namespace tnsv;
using svtest::captured;

namespace {

// The pipeline's header with the AD, FILTER and contig lines it writes.
const char* const svHeader =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "##FILTER=<ID=q30,Description=\"Score below 30\">\n"
    "##ALT=<ID=BND,Description=\"Breakend\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n"
    "##contig=<ID=1,length=100000>\n"
    "##contig=<ID=2,length=100000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR";

// Runs `write` into a FILE* and returns the text.
struct NormalColumnGuard {
    // Read when the guard is built, so the guard must be declared before the test's first
    // setNormalColumn. The destructor also runs when an ASSERT or a skip leaves the test early,
    // which keeps the setting from leaking into later tests.
    bool saved = normalColumn();
    ~NormalColumnGuard() { setNormalColumn(saved); }
};

// A line with n separators gives n + 1 fields: neighbouring or trailing separators give empty
// fields, and an empty line gives one empty field.
TEST(SvLines, SplitLineInPlace)
{
    struct Case {
        const char* line;
        char separator;
        std::vector<std::string> fields;
    } cases[] = {
        {"a\tb\t\tc", '\t', {"a", "b", "", "c"}},
        {"a\tb\t", '\t', {"a", "b", ""}},
        {"", '\t', {""}},
        {"abc", '\t', {"abc"}},
        {"x,y,,", ',', {"x", "y", "", ""}},
        {"a\tb,c", ',', {"a\tb", "c"}},
    };
    for (const Case& c : cases) {
        // The splitters take a writable line and return pointers into it, so the literal is copied
        // first and the copy must outlive the fields.
        std::string buffer = c.line;
        const std::vector<char*> fields =
            c.separator == '\t' ? splitLine(&buffer[0]) : splitLineAt(&buffer[0], c.separator);
        // A fatal check, since the loop below indexes both lists by the same i.
        ASSERT_EQ(fields.size(), c.fields.size()) << c.line;
        for (size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(std::string(fields[i]), c.fields[i]) << c.line << " field " << i;
            EXPECT_GE(fields[i], &buffer[0]) << "fields point into the caller's line";
        }
    }
}

// The bits are DEL 1, INV 2, DUP 4 and FUS 8, so "del,Dup" gives 1 + 4 = 5. Case is ignored, a
// leading "-" clears bits, and ALL sets all 32. An unknown or empty entry is reported and adds no
// bit, while the entries after it still count.
TEST(SvLines, TypeMaskTable)
{
    struct Case {
        const char* list;
        unsigned mask;
        std::string errors;
    } cases[] = {
        {"del,Dup", 5u, ""},
        {"ALL", 0xffffffffu, ""},
        {"-DEL", 0u, ""},
        {"ALL,-DEL,-INV", 0xffffffffu & ~3u, ""},
        {"ALL,-FUS", 0xffffffffu & ~8u, ""},
        {"DEL,INV", 3u, ""},
        {"-all,-dup", 0xffffffffu & ~4u, ""},
        {"fus", 8u, ""},
        {"DEL,XYZ", 1u, "Error: unrecognized SV Type: XYZ\n"},
        {"del,,inv", 3u, "Error: unrecognized SV Type: \n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const unsigned mask = parseSvTypeMask(c.list);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(mask, c.mask) << c.list;
        EXPECT_EQ(errors, c.errors) << c.list;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(svTypeCode("inVx", 3), unsigned(svTypeInv)) << "only len characters count";
    // Four characters must match as a whole: "dupe" is not taken for DUP. It gives code 0, and the
    // message shows the name in upper case.
    EXPECT_EQ(svTypeCode("dupe", 4), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: unrecognized SV Type: DUPE\n");
}

TEST(SvLines, RecordFieldsByTable)
{
    NormalColumnGuard guard;
    setNormalColumn(true);
    const std::string text = captured([](FILE* out) {
        // The score 29.6 is written as 30 and passes the threshold of 30, so the filter follows
        // the rounded value. The depths are total minus support, then support: 10 - 3 gives 7,3 on
        // the first line. On the second, 2 - 4 would be negative and is held at 0, giving 0,4.
        printBndPair(out, true, false, "", "", "1", 29.6, 30, "2", 100, 200, 'A', 'C', 3, 10, 4, 2);
        // The score 29.4 rounds down to 29 and gets q30. Each end has its own inserted bases
        // between its reference base and the bracket: G with GT gives GGT, T with TTA gives TTTA.
        printBndPair(out, false, true, "GT", "TTA", "1", 29.4, 30, "2", 300, 400, 'G', 'T', 5, 5, 1, 9);
    });
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], "1\t100\t.\tA\t[2:200[A\t30\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:7,3\t./.:.,.");
    EXPECT_EQ(lines[1], "2\t200\t.\tC\t[1:100[C\t30\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,4\t./.:.,.");
    // Not left-clipped first, right-clipped second: b1 ']' and b2 ']'.
    EXPECT_EQ(lines[2], "1\t300\t.\tG\tGGT]2:400]\t29\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,5\t./.:.,.");
    EXPECT_EQ(lines[3], "2\t400\t.\tT\tTTTA]1:300]\t29\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:8,1\t./.:.,.");

    // Starting at 7 shows that insertion names continue the caller's count: the two calls write
    // ctg7 and ctg8 and leave 9 behind.
    int contigs = 7;
    unsigned counter = 0;
    setNormalColumn(false);
    const std::string more = captured([&](FILE* out) {
        printInsertion(out, 'A', "1", 500, 'A', 2, 31, 30, 4, 3, 1, &contigs);
        printInsertion(out, 'C', "2", 600, 'C', 2, 10, 30, 9, 3, 1, &contigs);
        // Positions may come in either order. 1000 and 500 are written as POS 500 with SVLEN 1000
        // - 500 + 1 = 501, and END is one past the larger position, 1001. The contig "=" means the
        // same contig, as does repeating its name.
        printImprecise(out, "DEL", "1", 1000, 500, &counter, 'N', false, "=");
        printImprecise(out, "DUP", "1", 700, 900, &counter, 'G', false, "1");
    });
    EXPECT_EQ(contigs, 9);
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(more,
              "1\t500\t.\tA\tA<ctg7>\t31\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,5\n"
              "2\t600\t.\tC\tC<ctg8>\t10\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:5,5\n"
              "1\t500\t.\tN\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=501;SOMATIC;CIEND=-100,100;"
              "END=1001\tGT\t./.\n"
              "1\t700\t.\tG\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=201;SOMATIC;CIEND=-100,100;"
              "END=901\tGT\t./.\n");
}

// With the second end on another contig printImprecise writes no record, yet it raises the
// counter, here from 5 to 7 over two calls. The debug flag sends the line to stderr instead of the
// output.
TEST(SvLines, ImpreciseAcrossContigsCountsOnly)
{
    unsigned counter = 5;
    testing::internal::CaptureStderr();
    const std::string quiet =
        captured([&](FILE* out) { printImprecise(out, "FUS", "1", 10, 20, &counter, 'A', false, "2"); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    const std::string loud =
        captured([&](FILE* out) { printImprecise(out, "FUS", "1", 10, 20, &counter, 'A', true, "2"); });
    const std::string debug = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(loud, "");
    EXPECT_EQ(counter, 7u);
    // Finding the text at offset 0 with rfind is a starts-with test. The debug line puts the
    // second contig after the first, which a VCF record does not.
    EXPECT_EQ(debug.rfind("1\t2\t10\t.\tA\t<FUS>\t100\tPASS\t", 0), 0u) << debug;
}

TEST(SvLines, CallersChooseTypeAndLength)
{
    NormalColumnGuard guard;
    setNormalColumn(false);
    unsigned counter = 0;
    std::vector<RealignCandidate> list(3);
    list[0].contig = "1";
    list[0].firstPosition = 300;
    list[0].secondPosition = 100;  // length 201
    list[0].referenceBase = 'T';
    list[1] = list[0];
    list[1].secondPosition = 295;  // length 6, below the window
    list[2] = list[0];
    list[2].firstPosition = 100;
    list[2].secondPosition = 100 + 999;  // length 1000, at the window's top
    // The window counts both end positions and includes its upper bound: lengths 201 and 1000 are
    // printed, while 295 - 100 + 1 = 6 is below 10 and dropped.
    const std::string inversions =
        captured([&](FILE* out) { printImpreciseInRange(list, out, "INV", &counter, 10, 1000, false); });
    const std::vector<std::string> invLines = splitLines(inversions);
    ASSERT_EQ(invLines.size(), 2u) << inversions;
    // POS is the smaller position, 100, although it was given as the second one.
    EXPECT_EQ(invLines[0].substr(0, 20), "1\t100\t.\tT\t<INV>\t100\t");
    EXPECT_NE(invLines[0].find("SVLEN=201;"), std::string::npos);
    EXPECT_NE(invLines[1].find("END=1100\t"), std::string::npos);

    // Deletion: a = 100, b = 400, shift -2 → e = 403, DEL 100..402.
    // Orientation 1 swaps: a = 400, b = 100, e = 103 → DUP 103..399.
    std::vector<RealignCandidate> delDup(2);
    delDup[0].contig = "2";
    delDup[0].firstPosition = 400;
    delDup[0].secondPosition = 100;
    delDup[0].shift = -2;
    delDup[0].referenceBase = 'A';
    delDup[1] = delDup[0];
    delDup[1].orientation = 1;
    const std::string dd = captured([&](FILE* out) { printImpreciseDelDup(delDup, out, &counter, 10, 1000); });
    const std::vector<std::string> ddLines = splitLines(dd);
    ASSERT_EQ(ddLines.size(), 2u) << dd;
    EXPECT_EQ(ddLines[0].substr(0, 20), "2\t100\t.\tA\t<DEL>\t100\t");
    // END is one past the last deleted base, so SVLEN is 402 - 100 + 1 = 303 while END reads 403.
    EXPECT_NE(ddLines[0].find("SVLEN=303;"), std::string::npos) << ddLines[0];
    EXPECT_NE(ddLines[0].find("END=403\t"), std::string::npos) << ddLines[0];
    EXPECT_EQ(ddLines[1].substr(0, 20), "2\t103\t.\tA\t<DUP>\t100\t");
    EXPECT_NE(ddLines[1].find("END=400\t"), std::string::npos) << ddLines[1];

    // A clip pair: deletion inside the window, out of it, and a fusion at
    // the right-clipped point's own breakpoint.
    const std::string pairs = captured([&](FILE* out) {
        // The first pair spans 2000 - 1000 + 1 = 1001 bases and is printed. The second spans 6,
        // below the window's 10, and writes nothing. The third lies on two contigs, so the window
        // does not apply and it becomes a fusion.
        printClipPairSv(out, "DEL", "DUP", "1", "=", 1000, 2000, 0, &counter, 10, 5000, 'C');
        printClipPairSv(out, "DEL", "DUP", "1", "1", 1000, 1005, 0, &counter, 10, 5000, 'C');
        printClipPairSv(out, "DEL", "DUP", "1", "2", 1000, 50, 0, &counter, 10, 5000, 'C');
    });
    const std::vector<std::string> pairLines = splitLines(pairs);
    ASSERT_EQ(pairLines.size(), 2u) << pairs;
    EXPECT_EQ(pairLines[0].substr(0, 21), "1\t1000\t.\tC\t<DEL>\t100\t");
    EXPECT_NE(pairLines[0].find("SVLEN=1001;"), std::string::npos) << pairLines[0];
    EXPECT_NE(pairLines[0].find("END=2001\t"), std::string::npos) << pairLines[0];
    // The record has no field for the partner: position 50 on contig 2 does not appear, and the
    // fusion is written as a single base, with SVLEN 1 and END 1001.
    EXPECT_EQ(pairLines[1], "1\t1000\t.\tC\t<FUS>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=FUS;SVLEN=1;SOMATIC;"
                            "CIEND=-100,100;END=1001\tGT\t./.");
}

// Writes the header and a table of calls, then reads them back with
// bcftools: every form is accepted silently and keeps its values.
TEST(SvLines, BcftoolsReadsTheLines)
{
    if (!missingProgram("bcftools").empty())
        GTEST_SKIP() << missingProgram("bcftools");
    NormalColumnGuard guard;
    for (const bool normal : {true, false}) {
        ScratchDir scratch("svlines");
        const std::string path = scratch.path("calls.vcf");
        FILE* out = std::fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        // The setting and the header's last column must agree, or the records would have more or
        // fewer sample fields than the header names.
        setNormalColumn(normal);
        // The header text ends without a newline so that the NORMAL column can be added to its
        // last line.
        std::fprintf(out, "%s%s\n", svHeader, normal ? "\tNORMAL" : "");
        int contigs = 0;
        unsigned counter = 0;
        printBndPair(out, true, false, "", "", "1", 29.6, 30, "2", 100, 200, 'A', 'C', 3, 10, 4, 2);
        printInsertion(out, 'G', "1", 150, 'G', 2, 29.4, 30, 1, 0, 0, &contigs);
        printImprecise(out, "DEL", "1", 1000, 500, &counter, 'N', false, "=");
        // Adds to the counter but writes no line, so the query below expects five records for six
        // calls' worth of output.
        printImprecise(out, "DEL", "1", 1000, 500, &counter, 'N', false, "2");
        printClipPairSv(out, "DEL", "DUP", "2", "1", 3000, 40, 0, &counter, 10, 5000, 'T');
        // Closing flushes the buffered lines; bcftools opens the file by path and would otherwise
        // see it cut short.
        ASSERT_EQ(std::fclose(out), 0);
        // The two DEL calls and the fusion count, the unwritten one included. Breakend pairs and
        // insertions leave this counter alone.
        EXPECT_EQ(counter, 3u);

        int status = 0;
        // The order of the redirections matters: stderr goes to the pipe first and only then is
        // stdout discarded, so the returned text holds just the warnings.
        const std::string view = runCommand("bcftools view " + shellQuote(path) + " 2>&1 >/dev/null", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(view, "") << "bcftools must accept every line silently";
        const std::string query = runCommand(
            "bcftools query -f '%CHROM\\t%POS\\t%ALT\\t%QUAL\\t%FILTER\\t%INFO/SVLEN\\t%INFO/END\\t[%AD,]\\n' " +
            shellQuote(path));
        // File order (the pipeline sorts later); GT-only lines have no AD.
        const std::string normalAd = normal ? ".,.," : "";
        // Bcftools prints a single "." for a sample without AD, but ".,." where the normal column
        // holds an explicit missing pair.
        const std::string noAd = normal ? ".,.," : ".,";
        EXPECT_EQ(query, "1\t100\t[2:200[A\t30\tPASS\t.\t.\t7,3," + normalAd + "\n" +      //
                             "2\t200\t[1:100[C\t30\tPASS\t.\t.\t0,4," + normalAd + "\n" +  //
                             "1\t150\tG<ctg0>\t29\tq30\t.\t.\t0,2," + normalAd + "\n" +    //
                             "1\t500\t<DEL>\t100\tPASS\t501\t1001\t" + noAd + "\n" +       //
                             "2\t3000\t<FUS>\t100\tPASS\t1\t3001\t" + noAd + "\n")
            << "normal column " << normal;
        const std::string samples = runCommand("bcftools query -l " + shellQuote(path));
        EXPECT_EQ(samples, normal ? "TUMOR\nNORMAL\n" : "TUMOR\n");
    }
}

// The pipeline's FASTQ order: singles "IS", pairs "ID", singles "DS", pairs
// "DD", then the points of each contig; samtools takes the names as QNAMEs.
TEST(SvLines, ScratchFastqNamesAndRules)
{
    std::vector<RealignCandidate> singles(2), pairs(1);
    singles[0].contig = "chr1";
    singles[0].firstSequence = "ACGTACGT";
    singles[1].contig = "chr2";
    singles[1].firstSequence = "GGGTTT";
    pairs[0].firstSequence = "AAAACCCC";
    pairs[0].secondSequence = "TTTTGGGG";

    tnsv::SequenceWordPool pool;
    std::vector<PointMtStruct> points;
    const std::string longClip(40, 'C');
    points.push_back(svtest::makePoint(pool, 'L', longClip, "ACGTACGTAC"));    // long clip, support 3
    points.push_back(svtest::makePoint(pool, 'L', "ACGTAC", "ACGTACGTAC"));    // short clip, support 9
    points.push_back(svtest::makePoint(pool, 'R', "GATTACAGATTACA", "TTTT"));  // retired
    points.push_back(svtest::makePoint(pool, 'R', "GATTACAGATTACA", "TTTT"));  // mean MAPQ 4.5
    points.push_back(svtest::makePoint(pool, 'R', "GATTACAGATTACA", "TTTT"));  // short clip, support 8
    // Together with the table below, this puts each point on one side of a limit. The mean MAPQ is
    // sum over count: 60/2 = 30, 10/2 = 5, 60/1 = 60, 9/2 = 4.5 and 5/1 = 5.
    const unsigned supports[] = {3, 9, 9, 9, 8};
    const unsigned mapqs[][2] = {{60, 2}, {10, 2}, {60, 1}, {9, 2}, {5, 1}};
    for (size_t i = 0; i < points.size(); ++i) {
        points[i].mapqSum = mapqs[i][0];
        points[i].readCount = mapqs[i][1];
    }
    std::vector<PMUGroup> groups(1);
    // An invalid group retires its members: point 2 has good support and MAPQ but must not be
    // written.
    groups[0].valid = 0;
    points[2].group = 0;
    // Too many entries, one holding an old position, show that printPointFastq resizes the list to
    // the points and resets it.
    std::vector<RealignHit> hits(9);
    hits[0].position = 5;

    ScratchDir scratch("svfastq");
    const std::string path = scratch.path("reads.fq");
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    printFastqSingles(out, singles, "IS");
    printFastqPairs(out, pairs, "ID");
    // An empty list writes nothing, and the numbering starts again at 0 for the next prefix.
    printFastqSingles(out, {}, "DS");
    printFastqPairs(out, pairs, "DD");
    printPointFastq(
        points, groups, [&](size_t i) { return supports[i]; }, hits, out, "chr1", 30, 2, 5, 8);
    ASSERT_EQ(std::fclose(out), 0);

    ASSERT_EQ(hits.size(), points.size()) << "one hit entry per point";
    for (const RealignHit& hit : hits)
        EXPECT_EQ(hit.position, uint32_t(INT_MAX));
    // The largest int marks a hit with no placement yet. Support and mean MAPQ are already filled
    // in here for the points whose reads are written.
    EXPECT_EQ(hits[0].support, 3);
    EXPECT_DOUBLE_EQ(hits[0].meanMapq, 30.0);
    EXPECT_EQ(hits[1].support, 9);
    EXPECT_EQ(hits[3].support, 0) << "mean MAPQ 4.5 is below 5";
    // This point sits exactly on two limits, support 8 and mean MAPQ 5, and is still taken.
    EXPECT_EQ(hits[4].support, 8);

    // Reads of points keep the point's own index: RS_chr1_4 follows RS_chr1_1 because points 2 and
    // 3 are left out. Renumbering would send a realigned read to the wrong hit entry. The quality
    // line repeats the sequence, which gives it the matching length.
    const std::string expected = "@IS_chr1_0\nACGTACGT\n+\nACGTACGT\n"
                                 "@IS_chr2_1\nGGGTTT\n+\nGGGTTT\n"
                                 "@ID_L_0\nAAAACCCC\n+\nAAAACCCC\n"
                                 "@ID_R_0\nTTTTGGGG\n+\nTTTTGGGG\n"
                                 "@DD_L_0\nAAAACCCC\n+\nAAAACCCC\n"
                                 "@DD_R_0\nTTTTGGGG\n+\nTTTTGGGG\n"
                                 "@RS_chr1_0\n" +
                                 longClip + "\n+\n" + longClip +
                                 "\n"
                                 "@RS_chr1_1\nACGTAC\n+\nACGTAC\n"
                                 "@RS_chr1_4\nGATTACAGATTACA\n+\nGATTACAGATTACA\n";
    EXPECT_EQ(readWhole(path), expected);

    // Skipping this late drops just the samtools check; the comparisons above have already run.
    if (!missingProgram("samtools").empty())
        GTEST_SKIP() << missingProgram("samtools");
    const std::string names = runCommand("samtools import -0 " + shellQuote(path) + " | samtools view | cut -f1,10");
    EXPECT_EQ(names, "IS_chr1_0\tACGTACGT\nIS_chr2_1\tGGGTTT\nID_L_0\tAAAACCCC\nID_R_0\tTTTTGGGG\n"
                     "DD_L_0\tAAAACCCC\nDD_R_0\tTTTTGGGG\nRS_chr1_0\t" +
                         longClip +
                         "\nRS_chr1_1\tACGTAC\n"
                         "RS_chr1_4\tGATTACAGATTACA\n");
}

// Follows points with their realigned hits into calls. A point whose hit is placed is used up,
// whether or not a line comes of it; one without a placement stays live.
TEST(SvLines, RealignedPointsBecomeCalls)
{
    NormalColumnGuard guard;
    setNormalColumn(false);
    tnsv::SequenceWordPool pool;
    PointMap points;
    std::vector<PointMtStruct>& one = points["1"];
    one.push_back(svtest::makePoint(pool, 'R', "GACT", "TTTTT", 1000));       // hit at 3000 on "=": DEL
    one.push_back(svtest::makePoint(pool, 'L', "CAGT", "AAAAA", 5000));       // hit at 2000: v 2004, t 5000: DEL
    one.push_back(svtest::makePoint(pool, 'R', "ACCA", "TTTTT", 7000));       // hit on contig 2: fusion at 7004
    one.push_back(svtest::makePoint(pool, 'R', "TCCA", "TTTTT", 8000));       // not aligned
    one.push_back(svtest::makePoint(pool, 'R', "GCCA", "TTTTT", 9000));       // length 3 < 10: no line, retired
    points["3"].push_back(svtest::makePoint(pool, 'L', "AAAA", "CCCC", 10));  // no hit list
    RealignHitMap hits;
    std::vector<RealignHit>& h = hits["1"];
    h.resize(5);
    // For this right clip the call runs from the point at 1000 up to the hit at 3000, not counting
    // the hit itself, so END is 3000.
    h[0].contig = "=";
    h[0].position = 3000;
    // For a left clip the hit comes first and the clip's 4 bases are added: 2000 + 4 = 2004 is the
    // start, and the point at 5000 bounds the end.
    h[1].contig = "1";
    h[1].position = 2000;
    h[2].contig = "2";
    h[2].position = 400;
    // 9003 - 9000 gives length 3, under the minimum of 10. Entry 3 is left as built, which stands
    // for a read that did not align.
    h[4].contig = "=";
    h[4].position = 9003;
    std::vector<PMUGroup> groups;
    std::vector<std::pair<std::string, int>> consumed;
    unsigned counter = 0;
    testing::internal::CaptureStderr();
    const std::string text = captured(
        [&](FILE* out) { printRealignedPointSvs(points, hits, out, &counter, groups, consumed, true, 10, 100000); });
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "Unable to find hit record for 3\n");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0].substr(0, 21), "1\t1000\t.\tG\t<DEL>\t100\t");
    EXPECT_NE(lines[0].find("END=3000\t"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].substr(0, 21), "1\t2004\t.\tC\t<DEL>\t100\t");
    EXPECT_NE(lines[1].find("END=5000\t"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "1\t7004\t.\tA\t<FUS>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=FUS;SVLEN=1;SOMATIC;"
                        "CIEND=-100,100;END=7005\tGT\t./.");
    // Counts the lines written, not the points used up, so it is one less than the consumed list
    // below.
    EXPECT_EQ(counter, 3u);
    ASSERT_EQ(consumed.size(), 4u);
    // The text is the aligned part AAAAA followed by the clip CAGT, and 5 is the length of the
    // part before the clip.
    EXPECT_EQ(consumed[1], std::make_pair(std::string("AAAAACAGT"), 5));
    for (size_t i : {0, 1, 2, 4})
        EXPECT_FALSE(isLivePoint(one[i], groups)) << i;
    EXPECT_TRUE(isLivePoint(one[3], groups));

    // Retired points are not called again; without fusions a placement on
    // another contig writes nothing but still retires the point.
    one[2].valid = 1;
    testing::internal::CaptureStderr();
    const std::string again = captured(
        [&](FILE* out) { printRealignedPointSvs(points, hits, out, &counter, groups, consumed, false, 10, 100000); });
    // The capture has to be ended even though its text is not needed, because gtest allows one at
    // a time.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(again, "");
    EXPECT_EQ(consumed.size(), 5u);
    EXPECT_FALSE(isLivePoint(one[2], groups));
}

}  // namespace
