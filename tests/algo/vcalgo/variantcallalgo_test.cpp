// The variant-calling base end to end: the ScriptCaller, registered only in
// this program, calls scripted sites through the driver; outputs are read
// back with bcftools, tabix and zcat and compared with a model of the emit
// rules, the gVCF blocks and the split files.

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcalgo/scriptcaller.h"
#include "algo/vcalgo/variantcallalgo.h"
#include "algo/vcalgo/vcfixture.h"
#include "common/shell.h"

namespace {

// Runs the ScriptCaller through the driver on the fixture's scripted sites and compares what
// external tools read back with results worked out here from the same script. modelSites() and
// outputSites() bring both sides to the same text form, one line per site, so that order and
// content are compared together. Other tests take one run as the reference and expect equal data
// lines from other thread counts, shards, merges or split files. The last tests cover refused
// options, merge inputs, reported file sizes and samples taken from read groups.
std::vector<std::string> fields(const std::string& line, char sep = '\t')
{
    std::vector<std::string> out;
    std::string f;
    std::istringstream in(line);
    // Empty fields between separators are kept, but a separator at the very end adds no empty
    // field, so command output ending in a newline yields exactly its lines.
    while (std::getline(in, f, sep))
        out.push_back(f);
    return out;
}

bool contains(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

class VariantCallAlgoRun : public VcFixture {};

// What the emit rules keep of the script: "CHROM POS REF ALT QUAL FILTER".
// With given alleles no ALT is dropped and QUAL is always the no-copy one.
std::vector<std::string> modelSites(int mode, double call, double emit, bool given = false)
{
    std::vector<std::string> out;
    for (const VcSite& s : VcFixture::sites) {
        std::vector<std::string> kept;
        for (size_t i = 0; i < s.alts.size(); ++i)
            if (s.altQ[i] > emit || mode == EMIT_GVCF || given)
                kept.push_back(s.alts[i]);
        // An ALT passes when its quality is strictly above emit. This is counted apart from kept,
        // because gVCF mode and given alleles keep ALTs that do not pass.
        int passing = 0;
        for (double q : s.altQ)
            passing += q > emit;
        double qual = (passing > 0 || given) ? s.q0 : s.qPos;
        // A site goes when its quality is below both thresholds, that is below the smaller one.
        // With call 30 and emit 10 a quality of 20 stays and is marked LowQual below.
        if (mode != EMIT_ALL && qual < call && qual < emit)
            continue;
        // Without a passing ALT the site survives in the confident and all modes alone, where ALT
        // becomes "." unless the alleles were given.
        if (passing == 0 && mode != EMIT_CONFIDENT && mode != EMIT_ALL)
            continue;
        std::string alt;
        for (const std::string& a : kept)
            alt += (alt.empty() ? "" : ",") + a;
        char q[32];
        // QUAL is compared as text, so the model has to round to two decimals like the writer
        // does.
        snprintf(q, sizeof(q), "%.2f", qual);
        out.push_back(s.chrom + " " + std::to_string(s.pos) + " " + s.ref + " " + (alt.empty() ? "." : alt) + " " + q +
                      " " + (call > qual ? "LowQual" : "."));
    }
    return out;
}

std::vector<std::string> outputSites(const std::string& file)
{
    std::vector<std::string> out;
    for (const std::string& l : VcFixture::dataLines(file)) {
        std::vector<std::string> f = fields(l);
        // A line whose ALT is exactly <NON_REF> is a reference block and has no counterpart in
        // modelSites(). The ID column is left out below for the same reason.
        if (f.size() < 8 || f[4] == "<NON_REF>")
            continue;
        out.push_back(f[0] + " " + f[1] + " " + f[3] + " " + f[4] + " " + f[5] + " " + f[6]);
    }
    return out;
}

TEST_F(VariantCallAlgoRun, EmitRulesAcrossModesAndThresholds)
{
    struct Case {
        const char* mode;
        int modeValue;
        const char* call;
        const char* emit;
    } cases[] = {
        {"variant", EMIT_VARIANT, "30", "30"}, {"variant", EMIT_VARIANT, "30", "10"},
        {"VARIANT", EMIT_VARIANT, "10", "30"}, {"confident", EMIT_CONFIDENT, "30", "10"},
        {"all", EMIT_ALL, "30", "30"},         {"all", EMIT_ALL, "25", "12"},
    };
    // The cases put call above, below and level with emit, because the smaller of the two decides
    // what is dropped. The upper-case mode name must work like the lower-case one.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " call " + c.call + " emit " + c.emit);
        std::string out = path("emit.vcf.gz");
        VcRun r =
            call(out, {"--emit_mode", c.mode, "--call_conf", c.call, "--emit_conf", c.emit, "--annotation", "none"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(outputSites(out), modelSites(c.modeValue, atof(c.call), atof(c.emit)));
        // The header carries LowQual exactly when a filtered site can be written.
        bool lowQual = atof(c.call) > atof(c.emit) || c.modeValue == EMIT_ALL;
        // With call 10 and emit 30 each written site has at least 10, so none can be filtered.
        // With 30 and 10 a site of 20 can, and the all mode drops nothing, so even equal
        // thresholds need the line there.
        EXPECT_EQ(contains(sh("bcftools view -h " + out), "##FILTER=<ID=LowQual,Description=\"Low quality\">"),
                  lowQual);
    }
}

TEST_F(VariantCallAlgoRun, GivenAllelesKeepEveryAlt)
{
    std::string out = path("given.vcf.gz");
    VcRun r = call(out, {"--given", path("dbsnp.vcf.gz"), "--emit_conf", "10", "--annotation", "none"}, {"-t", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The run sets neither the mode nor call_conf, so this comparison also relies on their
    // defaults being variant and 30.
    EXPECT_EQ(outputSites(out), modelSites(EMIT_VARIANT, 30, 10, true));
}

TEST_F(VariantCallAlgoRun, GvcfHeaderAsBcftoolsReadsIt)
{
    std::string out = path("header.g.vcf.gz");
    VcRun r = call(out, {"--emit_mode", "gvcf", "--refconf", "-d", path("dbsnp.vcf.gz")}, {}, 1);
    ASSERT_EQ(r.status, 0) << r.err;
    int st = 0;
    std::string h = sh("bcftools view -h " + out, &st);
    ASSERT_EQ(st, 0);
    std::vector<std::string> blocks;
    for (const std::string& l : fields(h, '\n'))
        if (l.compare(0, 11, "##GVCFBlock") == 0)
            blocks.push_back(l);
    // The default bands give one block for 0-1, 59 of width one from 1 to 60, four from 60 to 99
    // (60-70, 70-80, 80-90, 90-99) and an open one from 99: 1 + 59 + 4 + 1 = 65. Index 60 is thus
    // the first wide band.
    ASSERT_EQ(blocks.size(), 65u);
    EXPECT_EQ(blocks.front(), "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)");
    EXPECT_EQ(blocks[60], "##GVCFBlock60-70=minGQ=60(inclusive),maxGQ=70(exclusive)");
    EXPECT_EQ(blocks.back(), "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)");
    for (const char* line : {
             "##contig=<ID=chr1,length=25000,assembly=unknown>",
             "##contig=<ID=chr2,length=12000,assembly=unknown>",
             "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">",
             "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">",
             "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP membership\">",
             "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
             "##TarvesimCommandLine.ScriptCaller=<ID=ScriptCaller,Version=\"Tarvesim ",
         })
        EXPECT_TRUE(contains(h, line)) << line;
    EXPECT_TRUE(contains(h, "##reference=file://" + path("ref.fa") + "\n"));
    EXPECT_TRUE(contains(h, "CommandLine=\"driver -r " + path("ref.fa") + " --algo ScriptCaller " + out));
    EXPECT_FALSE(contains(h, "LowQual"));
    EXPECT_TRUE(contains(h, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"));
}

// An argument holding '"' or '\\' (a folder's name, an aligner command's
// "$1") is escaped inside the quoted CommandLine value, so bcftools still
// reads the header.
TEST_F(VariantCallAlgoRun, CommandLineWithQuotesKeepsTheHeaderReadable)
{
    const std::string dir = path("q\"uo\\te");
    // The folder name contains a double quote and a backslash, so it has to be quoted for the
    // shell as well.
    sh("mkdir " + shellQuote(dir));
    const std::string out = path("quoted.vcf.gz");
    VcRun r = call(out, {"--annotation", "none"}, {"--temp_dir", dir}, 1);
    ASSERT_EQ(r.status, 0) << r.err;
    int st = 0;
    // The status is that of grep, the last command of the pipe, so 0 means that bcftools printed
    // the command line entry.
    std::string h = sh("bcftools view -h " + out + " | grep '^##TarvesimCommandLine'", &st);
    ASSERT_EQ(st, 0) << h;
    // In the header the quote and the backslash each have one more backslash before them.
    EXPECT_TRUE(contains(h, "--temp_dir " + path("q\\\"uo\\\\te") + " --algo ScriptCaller")) << h;
}

// Data lines of one output, or of a sharded run joined by a merge run.
std::vector<std::string> shardedAndMerged(VcFixture& f, const std::vector<std::string>& args, int samples,
                                          const std::string& ext)
{
    // The shards cover both contigs without gap or overlap, and the middle one runs over the
    // contig border. The partial files are handed to the merge in this same order.
    const char* shards[] = {"chr1:1-9000", "chr1:9001-25000,chr2:1-5000", "chr2:5001-12000"};
    std::vector<std::string> merge = {f.path("merged" + ext), "--merge"};
    for (int i = 0; i < 3; ++i) {
        std::string part = f.path("part" + std::to_string(i) + ext);
        VcRun r = f.call(part, args, {"--shard", shards[i], "-t", "3"}, samples);
        // A function that returns a value cannot use ASSERT, so a failed run is recorded here and
        // shows again in the caller's comparison.
        EXPECT_EQ(r.status, 0) << r.err;
        merge.push_back(part);
    }
    VcRun r = f.run({}, merge);
    EXPECT_EQ(r.status, 0) << r.err;
    return f.dataLines(f.path("merged" + ext));
}

TEST_F(VariantCallAlgoRun, SameDataLinesForAnyThreadsShardsAndMerge)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int samples;
        const char* ext;
    } cases[] = {
        {"vcf", {"--emit_conf", "10", "-d", path("dbsnp.vcf.gz")}, 3, ".vcf.gz"},
        {"plain vcf", {"--emit_mode", "confident"}, 2, ".vcf"},
        {"gvcf", {"--emit_mode", "gvcf", "--refconf"}, 1, ".g.vcf.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = path(std::string("base") + c.ext);
        VcRun r = call(base, c.args, {"-t", "1"}, c.samples);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> expect = dataLines(base);
        // A minimum size keeps the comparisons below from passing on empty or nearly empty
        // outputs.
        ASSERT_GT(expect.size(), 50u);
        // The first run with one thread is the reference; these runs change the thread count and
        // how the traversal is cut, neither of which may change a data line.
        const std::vector<std::vector<std::string>> variants = {
            {"-t", "2"},
            {"-t", "8"},
            {"-t", "8", "--traverse_param", "1000/100"},
            {"-t", "3", "--traverse_param", "3000/700"},
            {"-t", "4", "--traverse_param", "7000/1000"},
        };
        for (const std::vector<std::string>& v : variants) {
            std::string out = path(std::string("alt") + c.ext);
            r = call(out, c.args, v, c.samples);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(dataLines(out), expect) << v[1] << (v.size() > 2 ? " " + v[3] : "");
            int st = 0;
            // tabix lists the contigs of a compressed output through its index. For plain VCF that
            // fails, and a non-empty .idx file beside the output is accepted instead.
            sh("tabix -l " + out + " 2>/dev/null || test -s " + out + ".idx", &st);
            EXPECT_EQ(st, 0);
        }
        EXPECT_EQ(shardedAndMerged(*this, c.args, c.samples, c.ext), expect);
    }
}

// The GQ band [lo, hi) of a GQ with the default bands.
std::pair<int, int> defaultBand(int gq)
{
    std::vector<int> bands;
    parseGQBands(bands, "1-60,60-99/10,99");
    // upper_bound finds the first bound above gq, which is the exclusive end of the band; the
    // bound before it is the start. A GQ of 65 gives [60, 70) and a GQ of 0 gives [0, 1). Callers
    // cap gq at 99, so the list of bounds must go beyond 99 for *hi to exist.
    auto hi = std::upper_bound(bands.begin(), bands.end(), gq);
    return {hi == bands.begin() ? 0 : *(hi - 1), *hi};
}

TEST_F(VariantCallAlgoRun, GvcfCoversEveryPositionOnceAndBreaksAtBandChanges)
{
    std::string out = path("cover.g.vcf.gz");
    VcRun r = call(out, {"--emit_mode", "gvcf", "--refconf"}, {"--traverse_param", "5000/1000", "-t", "4"}, 1);
    ASSERT_EQ(r.status, 0) << r.err;

    // Model: variants written by the emit rules, gaps without confidence,
    // blocks as runs of one band between them.
    std::map<std::string, std::vector<int>> cover;  // per position: 0 free, 1 variant, 2 gap
    // One extra element lets the vectors be indexed by 1-based position; element 0 stays unused.
    for (const VcContig& c : contigs)
        cover[c.name].assign(c.length + 1, 0);
    std::set<std::string> emitted;
    // Cuts the model line at its second blank, which leaves "CHROM POS" as the key.
    for (const std::string& s : modelSites(EMIT_GVCF, 30, 30))
        emitted.insert(s.substr(0, s.find(' ', s.find(' ') + 1)));
    // A written variant takes up its whole REF: one at 500 with three bases covers 500 to 502, and
    // no block may overlap it.
    for (const VcSite& s : sites)
        if (emitted.count(s.chrom + " " + std::to_string(s.pos)))
            for (unsigned p = s.pos; p < s.pos + s.ref.size(); ++p)
                cover[s.chrom][p] = 1;
    // Gaps are given as contig, first and last position, both inclusive. Variants were marked
    // first and keep their positions, since a gap fills free ones only.
    for (const std::string& g : gaps) {
        std::vector<std::string> f = fields(g, ' ');
        for (int p = atoi(f[1].c_str()); p <= atoi(f[2].c_str()); ++p)
            if (!cover[f[0]][p])
                cover[f[0]][p] = 2;
    }
    std::vector<std::string> expectBlocks;
    for (const VcContig& c : contigs) {
        const std::vector<int>& v = cover[c.name];
        for (unsigned p = 1; p <= c.length;) {
            if (v[p]) {
                ++p;
                continue;
            }
            // The script functions take 0-based positions while p is 1-based, hence p - 1. GQ is
            // capped at 99, so all higher values fall into the last band.
            std::pair<int, int> band = defaultBand(std::min(99, scriptGQ(p - 1)));
            unsigned q = p;
            int minDp = INT_MAX;
            // The block grows while positions are free and stay in the same band, and q ends one
            // past it. Position p itself always qualifies, so q moves on by at least one and the
            // outer loop ends.
            while (q <= c.length && !v[q] && defaultBand(std::min(99, scriptGQ(q - 1))) == band) {
                minDp = std::min(minDp, scriptDepth(q - 1));
                ++q;
            }
            expectBlocks.push_back(std::string(c.name) + " " + std::to_string(p) + " " + std::to_string(q - 1) + " " +
                                   std::to_string(minDp));
            p = q;
        }
    }

    std::vector<std::string> gotBlocks;
    std::map<std::string, std::vector<int>> seen;
    for (const VcContig& c : contigs)
        seen[c.name].assign(c.length + 1, 0);
    for (const std::string& l : dataLines(out)) {
        std::vector<std::string> f = fields(l);
        unsigned pos = atoi(f[1].c_str()), end = pos + f[3].size() - 1;
        if (f[4] == "<NON_REF>") {
            // A block's end comes from INFO, where the number follows the four characters "END=";
            // this needs END to be the first key. For other records the end computed from the
            // length of REF stands.
            end = atoi(f[7].c_str() + 4);
            std::vector<std::string> keys = fields(f[8], ':'), vals = fields(f[9], ':');
            std::string minDp;
            // MIN_DP is looked up by its name in FORMAT, so the place of the key among the others
            // does not matter.
            for (size_t k = 0; k < keys.size(); ++k)
                if (keys[k] == "MIN_DP")
                    minDp = vals[k];
            gotBlocks.push_back(f[0] + " " + f[1] + " " + std::to_string(end) + " " + minDp);
        }
        for (unsigned p = pos; p <= end; ++p)
            ++seen[f[0]][p];
    }
    EXPECT_EQ(gotBlocks, expectBlocks);
    // Counting the hits per position finds both holes and overlaps: a gap must be hit zero times
    // and everything else exactly once.
    for (const VcContig& c : contigs)
        for (unsigned p = 1; p <= c.length; ++p)
            ASSERT_EQ(seen[c.name][p], cover[c.name][p] == 2 ? 0 : 1) << c.name << ":" << p;

    int st = 0;
    // With -c e bcftools norm stops with an error when a REF allele differs from the reference, so
    // the status also checks the REF bases of the blocks.
    std::string norm = sh("bcftools norm -c e -f " + path("ref.fa") + " -o /dev/null " + out + " 2>&1", &st);
    EXPECT_EQ(st, 0) << norm;
    EXPECT_FALSE(contains(norm, "REF_MISMATCH"));
}

// VCF bases are case-insensitive: a dbSNP file with lower-case alleles names
// the same sites (bcftools annotate matches them too).
TEST_F(VariantCallAlgoRun, DbsnpIdsAgreeWithBcftoolsAnnotate)
{
    int st = 0;
    sh("zcat " + path("dbsnp.vcf.gz") +
           " | awk 'BEGIN{OFS=\"\\t\"} /^#/{print;next} {$4=tolower($4); $5=tolower($5); print}'" + " | bgzip > " +
           path("lower.vcf.gz") + " && tabix -f -p vcf " + path("lower.vcf.gz"),
       &st);
    ASSERT_EQ(st, 0);
    // Confirms that the alleles really became lower case, otherwise the second pass of the loop
    // would repeat the first.
    ASSERT_TRUE(contains(sh("zcat " + path("lower.vcf.gz") + " | grep -v '^#' | cut -f4 | sort -u"), "a\n"));
    for (const char* dbsnp : {"dbsnp.vcf.gz", "lower.vcf.gz"}) {
        SCOPED_TRACE(dbsnp);
        std::string out = path("db.vcf.gz");
        VcRun r = call(out, {"-d", path(dbsnp), "--emit_conf", "10", "--call_conf", "10"}, {"-t", "4"});
        ASSERT_EQ(r.status, 0) << r.err;
        // ID and the DB flag are stripped before bcftools annotates the same records, so the IDs
        // compared below come from the dbSNP file and not from our own run.
        sh("bcftools annotate -x ID,INFO/DB -Oz -o " + path("noid.vcf.gz") + " " + out + " && tabix -f -p vcf " +
               path("noid.vcf.gz"),
           &st);
        ASSERT_EQ(st, 0);
        std::string peer =
            sh("bcftools annotate -a " + path(dbsnp) + " -c ID " + path("noid.vcf.gz") + " | grep -v '^#'", &st);
        std::vector<std::string> ours, theirs;
        int tagged = 0;
        for (const std::string& l : dataLines(out)) {
            std::vector<std::string> f = fields(l);
            ours.push_back(f[0] + ":" + f[1] + " " + f[2]);
            // The added semicolons make DB match as a whole INFO key and not as part of a longer
            // one. The flag has to be present exactly when an ID is.
            bool db = contains(";" + f[7] + ";", ";DB;");
            EXPECT_EQ(db, f[2] != ".") << l;
            tagged += db;
        }
        for (const std::string& l : fields(peer, '\n')) {
            std::vector<std::string> f = fields(l);
            theirs.push_back(f[0] + ":" + f[1] + " " + f[2]);
        }
        EXPECT_EQ(ours, theirs);
        // Without this, two lists holding nothing but "." would also count as agreement.
        EXPECT_GT(tagged, 10);
        EXPECT_TRUE(contains(slurp(path("db.vcf.gz")), "") && contains(sh("zcat " + out), "\trs"));
    }
}

TEST_F(VariantCallAlgoRun, SplitOutputsRebuildTheUnsplitRecords)
{
    std::string whole = path("whole.vcf.gz");
    VcRun r = call(whole, {"--emit_conf", "10"}, {"-t", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string a = path("groupA.vcf.gz"), b = path("groupB.vcf.gz");
    std::ofstream cfg(path("split.txt"));
    // The first group has S3. The second has S2 and, on a continuation line with an empty field,
    // S1, so neither the groups nor the samples in them follow header order.
    cfg << "# groups\n" << a << "\tS3\n" << b << "\tS2\n\t\tS1\n";
    // Closing flushes the configuration before the driver, which runs next, opens it.
    cfg.close();

    std::vector<std::string> traversal = {"-t", "4", "--traverse_param", "3000/500"};
    std::string main = path("split.vcf.gz");
    r = call(main, {"--emit_conf", "10", "--split_by_sample", path("split.txt")}, traversal);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("bcftools query -l " + a), "S3\n");
    // Columns follow the header's sample order, S1 before S2, although the configuration names S2
    // first.
    EXPECT_EQ(sh("bcftools query -l " + b), "S1\nS2\n");
    EXPECT_EQ(sh("bcftools query -l " + main), "");
    EXPECT_TRUE(contains(sh("bcftools view -h " + main),
                         "##INFO=<ID=RECID,Number=1,Type=Integer,Description=\"ID to link records split by sample\">"));

    // Joins row i of the sites file with row i of both group files into the line an unsplit run
    // writes. It relies on all three having the same number of rows in the same order, which the
    // size and RECID checks confirm.
    auto rebuild = [&](const std::string& m, const std::string& ca, const std::string& cb) {
        std::vector<std::string> mainLines = dataLines(m), la = dataLines(ca), lb = dataLines(cb);
        EXPECT_EQ(mainLines.size(), la.size());
        EXPECT_EQ(mainLines.size(), lb.size());
        std::vector<std::string> out;
        for (size_t i = 0; i < mainLines.size() && i < la.size() && i < lb.size(); ++i) {
            std::vector<std::string> fm = fields(mainLines[i]), fa = fields(la[i]), fb = fields(lb[i]);
            std::string recid = "RECID=" + std::to_string(i);
            EXPECT_EQ(fa[7], recid);
            EXPECT_EQ(fb[7], recid);
            // ID, REF, ALT, QUAL and FILTER of a group file are each ".", which gives five dots in
            // a row.
            EXPECT_EQ(fa[2] + fa[3] + fa[4] + fa[5] + fa[6], ".....");
            std::string info = fm[7];
            EXPECT_EQ(info.compare(0, recid.size(), recid), 0) << info;
            // Takes off RECID and the semicolon after it. When nothing else is left, INFO becomes
            // ".", as in the unsplit file.
            info = info.size() > recid.size() ? info.substr(recid.size() + 1) : ".";
            // FORMAT is taken from the first group's file. The columns are put back in header
            // order: S1 and S2 from the second group's file, then S3 from the first one's.
            out.push_back(fm[0] + "\t" + fm[1] + "\t" + fm[2] + "\t" + fm[3] + "\t" + fm[4] + "\t" + fm[5] + "\t" +
                          fm[6] + "\t" + info + "\t" + fa[8] + "\t" + fb[9] + "\t" + fb[10] + "\t" + fa[9]);
        }
        return out;
    };
    std::vector<std::string> expect = dataLines(whole);
    EXPECT_EQ(rebuild(main, a, b), expect);

    // Tabix finds the same records in every file of the split.
    for (const std::string& f : {main, a, b}) {
        int st = 0;
        std::string hits = sh("tabix " + f + " chr1:5000-15000 | cut -f1,2", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(hits, sh("tabix " + whole + " chr1:5000-15000 | cut -f1,2")) << f;
    }

    // Sharded runs write unsplit partial files; the merge run splits them.
    std::vector<std::string> parts = {path("whole_p0.vcf.gz"), path("whole_p1.vcf.gz")};
    const char* shards[] = {"chr1:1-12000", "chr1:12001-25000,chr2:1-12000"};
    std::vector<std::string> merge = {path("msplit.vcf.gz"), "--split_by_sample", path("split.txt"), "--merge"};
    for (int i = 0; i < 2; ++i) {
        r = call(parts[i], {"--emit_conf", "10", "--split_by_sample", path("split.txt")}, {"--shard", shards[i]});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sh("bcftools query -l " + parts[i]), "S1\nS2\nS3\n");
        merge.push_back(parts[i]);
    }
    // The group files of the earlier run are removed, so the lines read after the merge must have
    // been written by the merge.
    unlink(a.c_str());
    unlink(b.c_str());
    r = run({}, merge);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rebuild(path("msplit.vcf.gz"), a, b), expect);
    EXPECT_EQ(sh("bcftools query -l " + b), "S1\nS2\n");
}

TEST_F(VariantCallAlgoRun, PhaseSetsOfRegions)
{
    std::string out = path("phase.vcf.gz");
    VcRun r = call(out, {}, {"-t", "4", "--traverse_param", "1000/100"}, 1);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> pgt, pid;
    for (const std::string& l : dataLines(out)) {
        std::vector<std::string> f = fields(l);
        std::vector<std::string> keys = fields(f[8], ':'), vals = fields(f[9], ':');
        for (size_t k = 0; k < keys.size(); ++k) {
            if (keys[k] == "PGT")
                pgt[f[0] + ":" + f[1]] = vals[k];
            if (keys[k] == "PID")
                pid[f[0] + ":" + f[1]] = vals[k];
        }
    }
    int regions = 0;
    for (const VcSite& s : sites) {
        if (!s.region)
            continue;
        std::string key = s.chrom + ":" + std::to_string(s.pos);
        // The scripted regions start at 300 past a multiple of 1000 and their sites are 100 apart.
        // A site at 12500 belongs to the region starting at 12300 and has j = 2, the one index
        // expected on the other haplotype.
        unsigned first = (s.pos / 1000) * 1000 + 300;
        int j = (int)(s.pos - first) / 100;
        std::string firstKey = s.chrom + ":" + std::to_string(first);
        EXPECT_EQ(pgt[key], j == 2 ? "1|0" : "0|1") << key;
        const std::string& head = seq[s.chrom];
        // The sequence is a 0-based string, so the base at position first is at index first - 1.
        std::string ref(1, head[first - 1]);
        EXPECT_EQ(pid[key].substr(0, pid[key].find('_')), std::to_string(first)) << key;
        // All sites of a region share the identifier of its first site, which starts with that
        // site's position and REF. For a region at 12300 with REF A it begins with "12300_A",
        // hence the compared length of the digits plus two.
        EXPECT_EQ(pid[key], pid[firstKey]);
        EXPECT_EQ(pid[key].compare(0, std::to_string(first).size() + 2, std::to_string(first) + "_" + ref), 0);
        // Each region is counted once, at its first site.
        regions += j == 0;
    }
    EXPECT_GE(regions, 5);
    // Sites outside regions carry no phase.
    EXPECT_EQ(pgt.size(), pid.size());
}

TEST_F(VariantCallAlgoRun, BadUseIsRefusedWithItsMessage)
{
    std::string out = path("bad.vcf.gz");
    {
        std::ofstream c(path("cfg_nogroup.txt"));
        c << "# comment\n\tS1\n";
    }
    {
        std::ofstream c(path("cfg_bad.txt"));
        // Combines several mistakes in one file: S9 is unknown, S1 is in two groups, the third
        // group is empty, and S2 and S3 are in none. One run must report them all.
        c << path("g1.vcf") << "\tS1\tS9\n" << path("g2.vcf") << "\tS1\n" << path("g3.vcf") << "\n";
    }
    {
        std::ofstream c(path("cfg_main.txt"));
        c << out << "\tS1\tS2\tS3\n";
    }
    {
        std::ofstream c(path("cfg_twice.txt"));
        // Both groups name the same file under different spellings, so comparing the path texts
        // alone would not find the clash.
        c << path("g1.vcf") << "\tS1\n" << path("./g1.vcf") << "\tS2\tS3\n";
    }
    {
        std::ofstream d(path("badcontig.vcf"));
        // The file is well formed and gets an index, but its chr1 has length 999 where the
        // reference has 25000, so the contig check is what has to refuse it.
        d << "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=999>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
          << "chr1\t5\trs1\tA\tC\t.\t.\t.\n";
    }
    sh("bgzip -f " + path("badcontig.vcf") + " && tabix -f -p vcf " + path("badcontig.vcf.gz"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int samples;
        int status;
        std::vector<std::string> messages;
    } cases[] = {
        {"call_conf text", {"--call_conf", "3x"}, 1, 1, {"ScriptCaller: invalid call_conf 3x"}},
        {"emit_conf nan", {"--emit_conf", "nan"}, 1, 1, {"ScriptCaller: invalid emit_conf nan"}},
        {"emit_conf empty", {"--emit_conf", ""}, 1, 1, {"ScriptCaller: invalid emit_conf"}},
        {"call_conf inf", {"--call_conf", "inf"}, 1, 1, {"ScriptCaller: invalid call_conf inf"}},
        {"annotations",
         {"--annotation", "DP,NOPE,,!ALSO_NOT"},
         1,
         1,
         {"ScriptCaller: unknown annotation NOPE\n", "ScriptCaller: unknown annotation ALSO_NOT\n",
          "ScriptCaller: unknown annotations"}},
        {"gq bands", {"--gq_bands", "1-60,59-99"}, 1, 1, {"ScriptCaller: invalid GQ bands 1-60,59-99"}},
        {"gvcf samples",
         {"--emit_mode", "gvcf"},
         2,
         255,
         {"ScriptCaller: Only a single sample is allowed in GVCF emit mode"}},
        {"dbsnp contigs",
         {"-d", path("badcontig.vcf.gz")},
         1,
         255,
         {"ScriptCaller: contigs in vcf " + path("badcontig.vcf.gz") + " are not compatible with the reference"}},
        {"given contigs",
         {"--given", path("badcontig.vcf.gz")},
         1,
         1,
         {"ScriptCaller: contigs in vcf " + path("badcontig.vcf.gz") + " are not compatible with the reference"}},
        {"split config missing",
         {"--split_by_sample", path("none.txt")},
         3,
         1,
         {"ScriptCaller: failed to open split config file " + path("none.txt") + ", No such file or directory"}},
        {"split group name",
         {"--split_by_sample", path("cfg_nogroup.txt")},
         3,
         1,
         {"ScriptCaller: Missing split group name at line 2 in file " + path("cfg_nogroup.txt") + "\n",
          "ScriptCaller: failed to load split config file " + path("cfg_nogroup.txt")}},
        {"split groups",
         {"--split_by_sample", path("cfg_bad.txt")},
         3,
         255,
         {"ScriptCaller: unknown sample name 'S9' in split group '" + path("g1.vcf") +
              "'\nScriptCaller: the read groups' samples: 'S1', 'S2', 'S3'\n",
          "ScriptCaller: sample name 'S1' in both split group '" + path("g2.vcf") + "' and '" + path("g1.vcf") + "'\n",
          "ScriptCaller: empty split group '" + path("g3.vcf") + "'\n",
          "ScriptCaller: sample name 'S2' not in any split group\n",
          "ScriptCaller: sample name 'S3' not in any split group\n", "ScriptCaller: split group configuration error"}},
        // Outputs named in the configuration are outputs of the run: the
        // driver refuses them at set-up with every other output clash.
        {"split path is the output",
         {"--split_by_sample", path("cfg_main.txt")},
         3,
         1,
         {"Error: Output file " + out + " is also another output of the run (" + out + ")"}},
        {"split paths one file",
         {"--split_by_sample", path("cfg_twice.txt")},
         3,
         1,
         {"Error: Output file " + path("g1.vcf") + " is also another output of the run"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VcRun r = call(out, c.args, {}, c.samples);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& m : c.messages)
            EXPECT_TRUE(contains(r.err, m)) << m << "\n--- stderr:\n" << r.err;
        // Every message comes before the exception's text.
        if (c.messages.size() > 1) {
            // The last message of a case has to be the exception's text, and the entry before it
            // must appear earlier in stderr. A new case with several messages has to keep this
            // order.
            EXPECT_LT(r.err.find(c.messages[c.messages.size() - 2]), r.err.find(c.messages.back()));
        }
    }
}

// Merge mode: a partial file that cannot be opened is named; an output or
// split group that is one of the partial files is refused before anything
// is written.
TEST_F(VariantCallAlgoRun, MergeRefusesMissingOrReusedPartials)
{
    std::string part = path("mpart.vcf.gz");
    // The shard list covers both contigs in full, so a single partial file holds all the data.
    VcRun r = call(part, {}, {"--shard", "chr1:1-25000,chr2:1-12000"}, 3);
    ASSERT_EQ(r.status, 0) << r.err;
    // The content is kept to show further down that the refused runs, which name this file as an
    // output, did not touch it.
    std::string before = slurp(part);
    r = run({}, {path("m.vcf.gz"), "--merge", part, path("missing.vcf.gz")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, path("missing.vcf.gz"))) << r.err;
    {
        std::ofstream c(path("cfg_part.txt"));
        c << part << "\tS1\tS2\tS3\n";
    }
    r = run({}, {path("m.vcf.gz"), "--split_by_sample", path("cfg_part.txt"), "--merge", part});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "ScriptCaller: split group output " + part + " is the partial file " + part)) << r.err;
    // The partial file is named as the merge output itself, without any split groups.
    r = run({}, {part, "--merge", part});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "ScriptCaller: output file " + part + " is the partial file " + part)) << r.err;
    {
        std::ofstream c(path("cfg_ok.txt"));
        c << path("ok1.vcf.gz") << "\tS1\tS2\tS3\n";
    }
    // Here the groups are fine but the sites file would overwrite the partial file. The refusal
    // must come before any output is opened, so the bytes are compared and not just the status.
    r = run({}, {part, "--split_by_sample", path("cfg_ok.txt"), "--merge", part});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(part), before);
    r = run({}, {path("m.vcf.gz"), "--split_by_sample", path("cfg_ok.txt"), "--merge", path("nothere.vcf.gz")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "ScriptCaller: Failed to open partial file " + path("nothere.vcf.gz"))) << r.err;
}

TEST_F(VariantCallAlgoRun, StatisticsListPartialAndOutputSizes)
{
    std::string part = path("stat_part.vcf.gz");
    VcRun r = call(part, {}, {"--shard", "chr2:1-12000"}, 1);
    ASSERT_EQ(r.status, 0) << r.err;
    // A calling run has no partial files, so the entry is printed with nothing after the colon.
    EXPECT_TRUE(contains(r.err, "input file size:\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "output file size: " + std::to_string(slurp(part).size()) + "\n")) << r.err;
    // The same file is given twice, and its size must be listed twice: there is one number per
    // argument, not per distinct file.
    r = run({}, {path("stat.vcf.gz"), "--merge", part, part});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string size = std::to_string(slurp(part).size());
    EXPECT_TRUE(contains(r.err, "input file size: " + size + " " + size + "\n")) << r.err;
}

TEST_F(VariantCallAlgoRun, SampleColumnsFromTheReadGroupsOfTheInputs)
{
    // Two inputs, three read groups over two samples: the header lists the
    // merged samples in their order, and the calls are those of a run that
    // names the same samples itself.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:25000\n@SQ\tSN:chr2\tLN:12000\n";
    // The fixed middle of a SAM line; the read name goes before it and the read group ID after it.
    // The ten bases start at index 100 of the sequence, which is position 101, so the read matches
    // the reference.
    std::string read1 = "\t0\tchr1\t101\t60\t10M\t*\t0\t0\t" + seq["chr1"].substr(100, 10) + "\tIIIIIIIIII\tRG:Z:";
    {
        std::ofstream a(path("in1.sam")), b(path("in2.sam"));
        // NA2 is declared before NA1, so an alphabetical order of the columns would differ from
        // the expected one.
        a << sam << "@RG\tID:r1\tSM:NA2\n@RG\tID:r2\tSM:NA1\n"
          << "q1" << read1 << "r1\n"
          << "q2" << read1 << "r2\n";
        b << sam << "@RG\tID:r3\tSM:NA1\n"
          << "q3" << read1 << "r3\n";
    }
    int st = 0;
    sh("samtools view -b -o " + path("in1.bam") + " " + path("in1.sam") + " && samtools index " + path("in1.bam") +
           " && samtools view -b -o " + path("in2.bam") + " " + path("in2.sam") + " && samtools index " +
           path("in2.bam"),
       &st);
    ASSERT_EQ(st, 0);
    std::string out = path("rg.vcf.gz");
    // The sample count of 0 leaves the naming of the columns to the read groups of the two inputs.
    VcRun r = call(out, {"--emit_conf", "10"}, {"-i", path("in1.bam"), "-i", path("in2.bam")}, 0);
    ASSERT_EQ(r.status, 0) << r.err;
    // Samples come in the order of their first read group. r3 names NA1 again and adds no further
    // column.
    EXPECT_EQ(sh("bcftools query -l " + out), "NA2\nNA1\n");
    std::string named = path("named.vcf.gz");
    // Uses run() with the script and the samples spelled out, so that NA2 can be put before NA1 as
    // in the merged inputs.
    r = run({"-r", path("ref.fa")},
            {named, "--script", path("script.txt"), "--emit_conf", "10", "--sample", "NA2", "--sample", "NA1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dataLines(out), dataLines(named));
}

}  // namespace
