// TNsnv's row and record texts, the panel-of-normals count and where the
// coverage tracks start a "fixedStep" block.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/tnsnv/tnsnv.h"
#include "common/files.h"
#include "readdata/vcf/vcfline.h"

namespace {

// Sets the static switch for one scope and puts the old value back on exit. The destructor also
// runs when a fatal assertion returns early, so one test can't leave its setting behind for the
// next.
struct MoreInfo {
    explicit MoreInfo(bool on) : was(TNsnv::moreInfoInVcf) { TNsnv::moreInfoInVcf = on; }
    ~MoreInfo() { TNsnv::moreInfoInVcf = was; }
    bool was;
};

// Starts with one empty field and opens another at each tab, so a line with n tabs gives n + 1
// fields and empty columns keep their index. Newlines are dropped, which keeps the last field
// comparable.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == '\t')
            out.emplace_back();
        else if (c != '\n')
            out.back().push_back(c);
    }
    return out;
}

TNsnv::RowContext context(const char* window, uint32_t start)
{
    TNsnv::RowContext ctx;
    ctx.contig = "chr1";
    ctx.tumorName = "TUMOR";
    ctx.normalName = "NORMAL";
    // The float literal is widened, so the double is close to 0.02 but not equal to it. The text
    // with six decimals still reads 0.020000.
    ctx.contaminationFrac = static_cast<double>(0.02f);
    ctx.window = window;
    ctx.windowStart = start;
    // The end is exclusive: "ACGTACG" from 0 gives 7.
    ctx.windowEnd = start + static_cast<uint32_t>(std::string(window).size());
    return ctx;
}

std::string recordText(const TNsnv::RowContext& ctx, uint32_t pos, const TNsnv::SiteStats& site,
                       const TNsnv::CandidateStats& cand)
{
    VCFRecord rec;
    TNsnv::fillRecord(rec, ctx, pos, site, cand);
    std::string out;
    std::vector<std::string> samples = {ctx.tumorName};
    // An empty normal name means a record with a single sample column. The order here, tumor
    // before normal, is what puts the tumor in field 9 and the normal in field 10.
    if (*ctx.normalName)
        samples.push_back(ctx.normalName);
    rec.format(out, samples);
    return out;
}

}  // namespace

TEST(TNsnvOutput, RejectedCandidateRowAndRecord)
{
    tnsnv::buildTNsnvTables(5);
    TNsnv::SiteStats site;
    // Positions are 0-based here; the row and the record print them plus one, so 1 becomes "2".
    site.position = 1;
    site.refBase = 'C';
    site.flags = TNsnv::SITE_COVERED;
    site.normalDepth = 31;
    TNsnv::CandidateStats c;
    c.altBase = 'T';
    // The FAIL_ values are bit numbers, not masks, so each is shifted before being combined. The
    // row joins the reasons with commas, the fuller record with semicolons.
    c.failureMask = (1u << TNsnv::FAIL_FSTAR_TUMOR_LOD) | (1u << TNsnv::FAIL_NORMAL_LOD);
    c.tRefCount = 20;
    c.tAltCount = 0;
    c.tumorF = 0.0;
    c.tumorCallDepth = 20;
    c.normalBestGenotype = 7;  // CT
    const TNsnv::RowContext ctx = context("ACGTACG", 0);
    std::string row;
    TNsnv::formatCallStats(row, ctx, site.position, site, c);
    std::vector<std::string> f = fields(row);
    // Fatal on purpose: the checks below index up to field 50, which a shorter row would not have.
    ASSERT_EQ(f.size(), 51u) << row;
    EXPECT_EQ(f[0], "chr1");
    EXPECT_EQ(f[1], "2");
    EXPECT_EQ(f[2], "--AxGTA") << "two bases before the contig start, the base before, x, three after";
    EXPECT_EQ(f[3], "C");
    EXPECT_EQ(f[4], "T");
    EXPECT_EQ(f[6], "NORMAL");
    EXPECT_EQ(f[8], "NOVEL");
    EXPECT_EQ(f[9], "COVERED");
    EXPECT_EQ(f[22], "0.020000");
    EXPECT_EQ(f[33], "CT");
    EXPECT_EQ(f[43], "(0,0,0,0)");
    EXPECT_EQ(f[44], "n/a");
    EXPECT_EQ(f[47], "n/a");
    EXPECT_EQ(f[48], "0");
    EXPECT_EQ(f[49], "fstar_tumor_lod,normal_lod");
    EXPECT_EQ(f[50], "REJECT");
    {
        MoreInfo off(false);
        // Record fields follow the VCF column order: 5 is QUAL, 6 FILTER, 7 INFO, 8 FORMAT, and
        // the samples start at 9.
        std::vector<std::string> v = fields(recordText(ctx, site.position, site, c));
        EXPECT_EQ(v[6], "REJECT");
        EXPECT_EQ(v[5], ".");
        EXPECT_EQ(v[7], ".");
        // The normal's "." keeps the key; the tumor without alternate
        // reads has no value of its own.
        EXPECT_EQ(v[8], "GT:AD:BQ:DP:FA");
        EXPECT_EQ(v[9], "0/1:20,0:.:20:0.000");
        // The normal's DP is 31, from normalDepth, although both of its allele counts are 0; depth
        // is not derived from AD.
        EXPECT_EQ(v[10], "0/0:0,0:.:31:0.000");
    }
    {
        MoreInfo on(true);
        std::vector<std::string> v = fields(recordText(ctx, site.position, site, c));
        // With the switch on, the same candidate names its reasons in place of the plain REJECT,
        // and quality and scores are filled in.
        EXPECT_EQ(v[6], "fstar_tumor_lod;normal_lod");
        EXPECT_NE(v[5], ".");
        EXPECT_EQ(v[7], "NLOD=0.00;TLOD=0.00");
    }
}

TEST(TNsnvOutput, PassingCandidateRecord)
{
    MoreInfo off(false);
    TNsnv::SiteStats site;
    site.position = 1000;
    site.refBase = 'G';
    site.flags = TNsnv::SITE_DBSNP | TNsnv::SITE_COVERED;
    site.dbsnpId = "rs42";
    site.normalDepth = 40;
    TNsnv::CandidateStats c;
    c.altBase = 'A';
    c.tRefCount = 30;
    c.tAltCount = 7;
    c.tAltSum = 7 * 33 + 5;  // the quotient is an integer: 33
    c.tumorF = 7.0 / 37;
    c.tumorCallDepth = 37;
    c.nRefCount = 40;
    // The window begins ten bases before the site, so the three bases on either side lie inside it
    // and none is padded.
    const TNsnv::RowContext ctx = context("AAAAAAAAAAAAAAAAAAAAA", 990);
    std::vector<std::string> v = fields(recordText(ctx, site.position, site, c));
    EXPECT_EQ(v[1], "1001");
    EXPECT_EQ(v[2], "rs42");
    EXPECT_EQ(v[6], "PASS");
    EXPECT_EQ(v[7], "DB;SOMATIC;VT=SNP");
    EXPECT_EQ(v[8], "GT:AD:BQ:DP:FA:SS");
    // BQ is 236 / 7 = 33.7 cut to 33, where rounding would print 34. FA is 7 / 37 = 0.189. The
    // last value belongs to SS, a key the rejected record does not have.
    EXPECT_EQ(v[9], "0/1:30,7:33:37:0.189:2");
    EXPECT_EQ(v[10], "0/0:40,0:.:40:0.000:0");
    std::string row;
    TNsnv::formatCallStats(row, ctx, site.position, site, c);
    std::vector<std::string> f = fields(row);
    EXPECT_EQ(f[8], "DBSNP");
    EXPECT_EQ(f[2], "AAAxAAA");
    EXPECT_EQ(f[49], "");
    EXPECT_EQ(f[50], "KEEP");
    // Outside the engine's window the context reads N.
    row.clear();
    TNsnv::formatCallStats(row, context("CCCC", 998), site.position, site, c);
    // The window covers 998 to 1001 and the context needs 997 to 1003, so 997, 1002 and 1003
    // become N. That differs from the "-" written before a contig's start.
    EXPECT_EQ(fields(row)[2], "NCCxCNN");
}

TEST(TNsnvOutput, ObservedInNormalsCount)
{
    // The count is the sum over the comma-separated AC values, so "AC=2,3" gives 5, wherever the
    // key stands in the text. The key has to match whole: MLEAC and HAC end in the same letters
    // but add nothing, and a text without AC counts 0.
    struct Case {
        const char* info;
        int count;
    } cases[] = {
        {"AC=2,3;AF=0.1", 5}, {"DP=10;AC=2,3", 5},    {"AN=4", 0}, {"MLEAC=7;AC=1", 1}, {"HAC=9", 0},
        {"AC=4", 4},          {"DB;AC=1,1,1;X=2", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TNsnv::observedInNormalsCount(c.info), c.count) << c.info;
    // Through a panel-of-normals line, as the row reads it.
    char line[] = "chr1\t100\t.\tA\tG\t.\t.\tAC=2,3;AN=10";
    VCFLine pon;
    ASSERT_EQ(pon.parse(line), 0);
    TNsnv::SiteStats site;
    site.ponLine = &pon;
    TNsnv::CandidateStats c;
    std::string row;
    TNsnv::formatCallStats(row, context("A", 99), 99, site, c);
    // Field 48 carries the sum 2 + 3 from the line's INFO text; AN plays no part in it.
    EXPECT_EQ(fields(row)[48], "5");
}

TEST(TNsnvOutput, WiggleJoinStartsABlockAtGapsAndContigs)
{
    // A block goes on only if the contig is the same and the first position equals the recorded
    // end. After 250 a start at 251 leaves a gap of one, and chr2 at 300 is new although chr1
    // ended at 300. A fresh join has nothing to continue, even at position 0.
    struct Step {
        const char* contig;
        int first, next;
        bool continues;
    } steps[] = {
        {"chr1", 0, 100, false},   {"chr1", 100, 250, true}, {"chr1", 251, 300, false},
        {"chr2", 300, 400, false}, {"chr2", 400, 401, true}, {"chr1", 401, 500, false},
    };
    TNsnv::WiggleJoin join;
    for (const Step& s : steps) {
        // Ask first, then record the end; the other way round the step would be compared with its
        // own end.
        EXPECT_EQ(join.continues(s.contig, s.first), s.continues) << s.contig << ":" << s.first;
        join.end(s.contig, s.next);
    }
}
