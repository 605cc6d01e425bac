// Somalux's per-region call: the allele statistics against a numpy model on
// the loci of real runs, their edge rules, QUAL, the tumor/normal phaser and
// the choice of supported haplotypes, and runs on the committed slice and
// the benchmark kit's small set.

#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/onco/somalux/novostats.h"
#include "algo/onco/somalux/razizazuvizunovo.h"
#include "algo/onco/somalux/tnphaser.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "algo/onco/oncokit.h"
#include "algo/onco/razizazuvizu/razizazuvizukit.h"
#include "algo/onco/somalux/somaluxkit.h"
#include "common/shell.h"
#include "readdata/reads/inputset.h"
#include "readdata/scratchfiles.h"

namespace {

// The dump of the statistics at every called locus, for novo_model.py.
FILE* gDump = nullptr;

void printRow(const char* tag, const std::vector<double>& values)
{
    fputs(tag, gDump);
    for (double v : values)
        fprintf(gDump, " %a", v);
    fputc('\n', gDump);
}

void dumpLocus(const RAzizazuvizu::Engine& engine, Locus L, const std::vector<ReadClip>& clips,
               const std::vector<int>& status, const std::vector<double>&, const std::vector<double>& alleleLikelihoods)
{
    const auto* novo = dynamic_cast<const RAzizazuvizuNovo::Engine*>(&engine);
    const size_t R = clips.size(), A = engine.locusAlleles.alleleCount();
    if (!novo || R == 0 || A < 2)
        return;
    std::vector<double> M = alleleLikelihoods;
    std::vector<int> st(R);
    std::vector<uint8_t> tumor(R);
    std::vector<int32_t> mapq(R);
    // Both masks over the clips at the locus; every third clip lacks the
    // ordinary one, so the two masks count different clips.
    for (size_t r = 0; r < R; ++r) {
        st[r] = (status[r] & CLIP_ALLELE_OVERLAP) ? (r % 3 ? 0x40 | 0x10 : 0x10) : 0;
        tumor[r] = clips[r].read->readGroup && clips[r].read->readGroup->sampleIndex == engine.tumorSampleIndex;
        mapq[r] = clips[r].read->mapq;
    }
    const RAzizazuvizuNovo::Param& p = novo->novo;
    const bool hasNormal = engine.normalSampleIndex >= 0;
    fprintf(gDump, "L %u %zu %zu %d %d %a %a %a\n", L, A, R, p.synMode, hasNormal ? 1 : 0, p.minTumorFraction,
            p.minNormalFraction, p.hcSignificanceFactor);
    for (size_t r = 0; r < R; ++r) {
        fprintf(gDump, "C %d %d %d", tumor[r], mapq[r], st[r]);
        for (size_t a = 0; a < A; ++a)
            fprintf(gDump, " %a", M[r * A + a]);
        fputc('\n', gDump);
    }
    NovoLocusReads reads;
    reads.likelihoods = M.data();
    reads.nClips = R;
    reads.nAllele = A;
    reads.status = st.data();
    reads.tumor = tumor.data();
    reads.mapq = mapq.data();
    std::vector<double> scratch;
    for (int mask : {0x40, 0x10}) {
        TNInfo info;
        calcTNInfo(reads, mask, p.synMode, p.minTumorFraction, p.minNormalFraction, info, scratch);
        std::vector<double> v = {double(info.bestNormalGenotype[0]), double(info.bestNormalGenotype[1])};
        v.insert(v.end(), info.alleleFraction.begin(), info.alleleFraction.end());
        v.insert(v.end(), info.refCount.begin(), info.refCount.end());
        v.insert(v.end(), info.altCount.begin(), info.altCount.end());
        v.insert(v.end(), info.tumorGL.begin(), info.tumorGL.end());
        v.insert(v.end(), info.normalGL.begin(), info.normalGL.end());
        v.insert(v.end(), info.normalGLF.begin(), info.normalGLF.end());
        printRow(mask == 0x40 ? "T 64" : "T 16", v);
    }
    for (size_t k = 0; k + 1 < A; ++k)
        for (int mask : {0x40, 0x10}) {
            AltRefCounts c;
            calcAltRefCnt(reads, mask, k, hasNormal, p.hcSignificanceFactor, c);
            fprintf(gDump, "K %d %zu %d %d %d %d %d %d\n", mask, k, c.tumorAltHC, c.tumorRefHC, c.normalAlt,
                    c.normalRef, c.normalAltHC, c.normalRefHC);
        }
}

// The statistics of every locus of runs on the slice (pair and tumor only,
// syn 0 and 3) equal the numpy model's.
TEST(SomaluxCall, StatisticsMatchTheModel)
{
    ScratchDir dir;
    struct Case {
        bool pair;
        const char* level;
    } cases[] = {{true, "0"}, {true, "3"}, {false, "0"}, {false, "2"}};
    for (const Case& c : cases) {
        const std::string dump = dir.path(std::string("dump") + c.level + (c.pair ? "p" : "t") + ".txt");
        std::vector<std::string> args = {"-t", "1", "-r", slice("ref.fa"), "-i", slice("tumor.bam")};
        if (c.pair)
            args.insert(args.end(), {"-i", slice("normal.bam")});
        args.insert(args.end(), {"--algo", "Somalux", "--disable_detector", "sv", "--tumor_sample", "TUMOR"});
        if (c.pair)
            args.insert(args.end(), {"--normal_sample", "NORMAL"});
        const std::string out = dir.path("out.vcf.gz");
        args.push_back(out);
        const std::string level = c.level;
        const ChildResult r = runDriver(args, [dump, level] {
            setenv("syndbgmode", level.c_str(), 1);
            gDump = fopen(dump.c_str(), "w");
            RAzizazuvizu::Engine::alleleHook = dumpLocus;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string model =
            runCommand("/usr/bin/python3 " + sourcePath("tests/algo/onco/novo_model.py") + " " + dump);
        EXPECT_EQ(model.compare(0, 3, "ok "), 0) << model;
        EXPECT_NE(model, "ok 0 0\n");
        if (!c.pair) {
            // A tumor-only run: NLOD and NLODF 0.00, no normal values.
            const std::string lods = runCommand("zcat " + out +
                                                " | grep -v '^#' | cut -f8 | tr ';' '\\n' | "
                                                "grep -E '^NLODF?=' | sort -u");
            EXPECT_EQ(lods, "NLOD=0.00\nNLODF=0.00\n");
            EXPECT_EQ(runCommand("zcat " + out + " | grep -v '^#' | grep -c 'PV=' || true"), "0\n");
        }
    }
}

// The edge rules of the statistics on small matrices.
TEST(SomaluxCall, StatisticsEdges)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two tumor clips: REF - ALT margins of exactly 0.1 (counted) and 0.0999
    // (not); one normal clip of mapping quality 0.
    std::vector<double> M = {-1.0, -1.1, -1.0, -1.0999, -0.2, -3.0, nan, nan};
    std::vector<int> st = {0x40, 0x40, 0x40, 0x40};
    std::vector<uint8_t> tumor = {1, 1, 0, 1};
    std::vector<int32_t> mapq = {60, 60, 0, 60};
    NovoLocusReads reads;
    reads.likelihoods = M.data();
    reads.nClips = 4;
    reads.nAllele = 2;
    reads.status = st.data();
    reads.tumor = tumor.data();
    reads.mapq = mapq.data();
    TNInfo info;
    std::vector<double> scratch;
    calcTNInfo(reads, 0x40, 0, 0.0, 0.2, info, scratch);
    EXPECT_EQ(info.refCount[0], 1);
    EXPECT_EQ(info.altCount[0], 0);
    EXPECT_EQ(info.normalGL[0], 0.0);  // mapping quality 0: NLODF only
    EXPECT_EQ(info.normalGLF[0], -0.2);
    EXPECT_EQ(info.bestNormalGenotype[0], 0);
    // The high-confidence threshold: mean margin 3.0 at factor 0.5 is 1.5.
    std::vector<double> H = {-4.0, -1.0, -4.0, -1.0, -1.0, -2.4, -1.0, -2.6};
    std::vector<int> hs = {0x40, 0x40, 0x40, 0x40};
    std::vector<uint8_t> ht = {1, 1, 1, 1};
    reads.likelihoods = H.data();
    reads.status = hs.data();
    reads.tumor = ht.data();
    AltRefCounts c;
    calcAltRefCnt(reads, 0x40, 0, true, 0.5, c);
    EXPECT_EQ(c.tumorAltHC, 2);
    EXPECT_EQ(c.tumorRefHC, 1);  // -1.0 against -2.6: 1.6 >= 1.5; 1.4 is not
    // A normal homozygous for the ALT at a syn level: REF becomes the ALT.
    std::vector<double> G = {-5.0, -0.1, -5.0, -0.1, -5.0, -0.1};
    std::vector<int> gs = {0x40, 0x40, 0x40};
    std::vector<uint8_t> gt = {0, 0, 1};
    std::vector<int32_t> gm = {60, 60, 60};
    reads.likelihoods = G.data();
    reads.nClips = 3;
    reads.status = gs.data();
    reads.tumor = gt.data();
    reads.mapq = gm.data();
    calcTNInfo(reads, 0x40, 1, 0.0, 0.2, info, scratch);
    EXPECT_EQ(info.bestNormalGenotype[0], 1);
    EXPECT_EQ(info.bestNormalGenotype[1], 1);
    EXPECT_EQ(G[4], -0.1);
    EXPECT_EQ(info.altCount[0], 0);
    // QUAL: 10 x the margin when q is exactly 0; rounding of the p-value
    // tables.
    EXPECT_EQ(novoQual(400.0, 0, false), 4000.0);
    EXPECT_NEAR(novoQual(1.0, 0, false), -10 * std::log10(0.1 / 1.1), 1e-12);
    EXPECT_NEAR(novoQual(1.0, 2.0, true), -10 * std::log10(0.11 / 1.11), 1e-12);
    EXPECT_EQ(roundCount(2.5), 3);
    EXPECT_EQ(roundCount(2.4999), 2);
    EXPECT_EQ(fisherExactOneTail(10, 10, 0, 0), 1.0);
}

// The phaser: a shared mask, its complement, empty masks, germline
// records, and the join of germline and other groups.
TEST(SomaluxCall, Phaser)
{
    const char bases[] = "ACGT";
    std::vector<Allele> haps(4, Allele(bases, 4));
    std::vector<int32_t> selected = {1, 1, 1, 0};
    std::vector<VCFRecord> records;
    BuggyTNPhaser phaser(haps, records, selected);
    std::vector<Allele> alts = {Allele(bases + 1, 1)};
    auto site = [&](uint32_t pos, std::vector<int> carriers, bool germline, std::vector<Allele> a) {
        records.emplace_back();
        records.back().pos = pos;
        records.back().ref = Allele(bases, 1);
        records.back().alts = {Allele(bases + 1, 1)};
        std::vector<std::vector<int>> lists(a.size() + 1);
        for (size_t k = 0; k < a.size(); ++k)
            lists[k + 1] = carriers;
        phaser.add(a, lists, germline);
    };
    site(100, {1}, false, alts);        // anchor 1 carries: mask {} ... flag +
    site(110, {1}, false, alts);        // same carriers
    site(120, {0, 2}, false, alts);     // complement among the selected
    site(130, {0, 1, 2}, false, alts);  // every selected: empty mask
    site(140, {}, false, alts);         // none: empty mask
    std::vector<Allele> two = {Allele(bases + 1, 1), Allele(bases + 2, 1)};
    site(150, {1}, true, two);  // germline with two live ALTs: not added
    EXPECT_EQ(phaser.siteRecords.size(), 5u);
    phaser.phase("TUMOR");
    const std::string pid = "101_A_C";
    EXPECT_EQ(records[0].getFormat("TUMOR", "PID"), VCFValueList{pid});
    EXPECT_EQ(records[0].getFormat("TUMOR", "PGT"), VCFValueList{"0|1"});
    EXPECT_EQ(records[1].getFormat("TUMOR", "PGT"), VCFValueList{"0|1"});
    EXPECT_EQ(records[2].getFormat("TUMOR", "PID"), VCFValueList{pid});
    EXPECT_EQ(records[2].getFormat("TUMOR", "PGT"), VCFValueList{"1|0"});
    for (size_t i : {3, 4, 5})
        EXPECT_TRUE(records[i].getFormat("TUMOR", "PID").empty()) << i;
    EXPECT_EQ(phaser.phasedSpan, 20);

    // Equal germline and other masks join; the PID is the germline group's.
    std::vector<VCFRecord> recs;
    BuggyTNPhaser joined(haps, recs, selected);
    auto add = [&](uint32_t pos, std::vector<int> carriers, bool germline) {
        recs.emplace_back();
        recs.back().pos = pos;
        recs.back().ref = Allele(bases, 1);
        recs.back().alts = {Allele(bases + 3, 1)};
        std::vector<std::vector<int>> lists = {{}, carriers};
        joined.add(alts, lists, germline);
    };
    add(200, {2}, false);
    add(210, {2}, true);
    joined.phase("TUMOR");
    EXPECT_EQ(recs[0].getFormat("TUMOR", "PID"), VCFValueList{"211_A_T"});
    EXPECT_EQ(recs[1].getFormat("TUMOR", "PID"), VCFValueList{"211_A_T"});

    // Supported haplotypes with minSupport 2: two unique supporters select
    // haplotype 2 first; haplotype 1, supported only by clips it shares with
    // 2, is not selected; haplotype 0 by three clips of its own is.
    const double n = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> L = {
        -5, -1, -1,  // 1 and 2
        -5, -9, -1,  // 2 alone
        -5, -9, -1,  // 2 alone
        -1, -9, -9,  // 0
        -1, -9, -9,  // 0
        -1, -9, -9,  // 0
        n,  -1, -1,  // not scored
    };
    std::vector<int32_t> chosen(3, 0);
    selectSupportedHaplotypes(7, 3, L, chosen, 2);
    EXPECT_EQ(chosen, (std::vector<int32_t>{1, 0, 1}));
}

// The region's end: drops and p-values by level, event distances, and the
// syn-4 filters by class and contig.
TEST(SomaluxCall, RegionEnd)
{
    const char bases[] = "ACGT";
    auto record = [&](const char* chrom, uint32_t pos, int refLength, int altLength) {
        VCFRecord r;
        r.chrom = chrom;
        r.pos = pos;
        r.ref = Allele(bases, refLength);
        r.alts = {Allele(bases + 1, altLength)};
        return r;
    };
    // A strong call: tumor 40 reads, half ALT; normal 40, none.
    NovoCallInfo strong;
    strong.tlod = strong.tlodLowmq = 40;
    strong.tumorAF = strong.tumorAFLowmq = 0.5;
    strong.nlodf = strong.nlodfLowmq = 5;
    strong.tumorDepth = strong.tumorDepthLowmq = strong.normalDepth = strong.normalDepthLowmq = 40;
    strong.tumorAltHC = strong.tumorAltHCLowmq = 20;
    // The normal as the tumor, a germline look: the table (40, 40; 20, 20),
    // whose one-sided hypergeometric tail P(X >= 40) is 0.576694.
    NovoCallInfo shared = strong;
    shared.normalAF = shared.normalAFLowmq = 0.5;
    shared.normalAltHC = shared.normalAltHCLowmq = 0;
    NovoCallInfo weakTlod = strong;
    weakTlod.tlod = weakTlod.tlodLowmq = 3.9;
    NovoCallInfo edgeTlod = strong;
    edgeTlod.tlod = 4.0;
    edgeTlod.tlodLowmq = 3.9;
    struct Case {
        int level;
        bool normal, given;
        std::vector<NovoCallInfo> in;
        std::vector<std::string> pv;  // PV of the records kept, "" for none
    } cases[] = {
        {0, true, false, {strong, shared}, {"0.0000", "0.5767"}},
        {1, false, false, {strong, weakTlod}, {"", ""}},
        {2, true, false, {strong, weakTlod, edgeTlod}, {"", ""}},
        {3, true, false, {strong, shared, weakTlod}, {"0.00"}},
        {3, true, true, {strong, shared, weakTlod}, {"0.00", "0.58", "0.00"}},
        {4, false, false, {strong, weakTlod}, {""}},
    };
    for (const Case& c : cases) {
        std::vector<VCFRecord> records;
        for (size_t i = 0; i < c.in.size(); ++i)
            records.push_back(record("chr1", 100 + 10 * static_cast<uint32_t>(i), 1, 1));
        std::vector<NovoCallInfo> infos = c.in;
        RAzizazuvizuNovo::Engine::dropAndTest(c.level, c.normal, c.given, records, infos);
        ASSERT_EQ(records.size(), c.pv.size()) << "level " << c.level;
        for (size_t i = 0; i < records.size(); ++i) {
            const VCFValueList& pv = records[i].getInfo("PV");
            EXPECT_EQ(pv.empty() ? "" : pv[0], c.pv[i]) << "level " << c.level << " record " << i;
        }
    }

    // Two records at one POS and a third 30 bases on.
    std::vector<VCFRecord> records = {record("chr1", 100, 1, 1), record("chr1", 100, 1, 1), record("chr1", 130, 1, 1)};
    std::vector<NovoCallInfo> infos(3);
    RAzizazuvizuNovo::Engine::eventDistances(records, infos);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].getInfo("ECNT"), VCFValueList{"3"});
        EXPECT_EQ(records[i].getInfo("MAX_ED"), VCFValueList{"30"});
        EXPECT_EQ(infos[i].minEd, i < 2 ? 0 : 30);
    }
    std::vector<VCFRecord> one = {record("chr1", 5, 1, 1)};
    std::vector<NovoCallInfo> oneInfo(1);
    RAzizazuvizuNovo::Engine::eventDistances(one, oneInfo);
    EXPECT_EQ(one[0].getInfo("MIN_ED"), VCFValueList{"."});

    RAzizazuvizuNovo::Param param;
    NovoCallInfo clean = strong;
    clean.pv = clean.pv2 = 0;
    struct Syn {
        const char* chrom;
        int refLength, altLength;
        int ecnt, minEd;
        double tlodLowmq;
        const char* filter;  // "" for none
    } syn[] = {
        {"chr1", 1, 1, 3, 5, 40, "clustered_events"},           // 5 < 12.5
        {"chr1", 2, 2, 3, 20, 40, "homologous_mapping_event"},  // 3 >= 2.5
        {"chr1", 1, 1, 3, 5, 10, "t_lod_fstar"},                // and nothing else
        {"chr1", 1, 1, 1, 0, 40, ""},
        {"chr1", 2, 1, 5, 3, 40, "clustered_events"},          // indel: 3 < 17
        {"chrX", 2, 1, 5, 3, 40, "homologous_mapping_event"},  // chrX indel: no cluster bound, 5 >= 4.5
        {"ChrX", 2, 1, 5, 30, 40, ""},                         // ordinary indel table: 5 < 7.5
    };
    for (const Syn& c : syn) {
        std::vector<VCFRecord> r = {record(c.chrom, 100, c.refLength, c.altLength)};
        std::vector<NovoCallInfo> i = {clean};
        i[0].ecnt = c.ecnt;
        i[0].minEd = c.minEd;
        i[0].tlodLowmq = c.tlodLowmq;
        RAzizazuvizuNovo::Engine::synFilters(param, true, r, i);
        std::string got;
        i[0].filters.forEach([&got](const char* name) { got += name; });
        EXPECT_EQ(got, c.filter) << c.chrom << " ECNT " << c.ecnt << " MIN_ED " << c.minEd;
        EXPECT_LE(i[0].filters.size(), 1u);
    }
}

// The kit's small set: PASS SNVs mostly RAzizazuvizu's, the same records
// from two shards run at -t 1 and joined as from the whole run at -t 8, and
// the given sites.
TEST(SomaluxCall, SmallKit)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "dbsnp.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir;
    const std::vector<std::string> inputs = {"-r", kit + "/ref.fa",    "-i", kit + "/tumor.bam",
                                             "-i", kit + "/normal.bam"};
    const std::vector<std::string> samples = {"--tumor_sample", "TUMOR", "--normal_sample",
                                              "NORMAL",         "-d",    kit + "/dbsnp.vcf.gz"};
    auto call = [&](const std::vector<std::string>& before, const std::string& algo,
                    const std::vector<std::string>& options, const std::string& out) {
        std::vector<std::string> args = before;
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(), {"--algo", algo});
        if (algo == "Somalux")
            args.insert(args.end(), {"--disable_detector", "sv"});
        args.insert(args.end(), samples.begin(), samples.end());
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(out);
        const ChildResult r = runDriver(args);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    const std::string t8 = dir.path("t8.vcf.gz"), raz = dir.path("raz.vcf.gz");
    // The run on 8 threads is the one the run test reads too.
    const std::string sharedT8 = somaluxKitRun();
    ASSERT_FALSE(sharedT8.empty());
    writeWhole(t8, readWhole(sharedT8 + "/o.vcf.gz"));
    // RAzizazuvizu's run on the kit is the one its own kit tests read.
    const std::string sharedRaz = razKitRun("8");
    ASSERT_FALSE(sharedRaz.empty());
    writeWhole(raz, readWhole(sharedRaz + "/o.vcf.gz"));
    EXPECT_EQ(runCommand("bcftools view " + t8 + " 2>&1 >/dev/null"), "");
    // PASS SNVs: at least 90 % of RAzizazuvizu's are Somalux's too.
    for (const std::string& f : {t8, raz})
        runCommand("bcftools view -f PASS -v snps -Oz -o " + f + ".snv.vcf.gz " + f + " && tabix -f -p vcf " + f +
                   ".snv.vcf.gz");
    const int theirs = std::stoi(runCommand("bcftools view -H " + raz + ".snv.vcf.gz | wc -l"));
    const int shared = std::stoi(
        runCommand("bcftools isec -n=2 -w1 " + raz + ".snv.vcf.gz " + t8 + ".snv.vcf.gz | grep -vc '^#' || true"));
    ASSERT_GT(theirs, 0);
    EXPECT_GE(shared * 10, theirs * 9) << shared << " of " << theirs;
    // Two shard groups run on one thread, joined by --merge: the same
    // records as the run on 8, none twice. (A record changed by the thread
    // count or by a shard's seam would show here; one pair of runs answers
    // for both.)
    const std::string p1 = dir.path("p1.vcf.gz"), p2 = dir.path("p2.vcf.gz"), joined = dir.path("j.vcf.gz");
    call({"-t", "1", "--shard", "chr1"}, "Somalux", {}, p1);
    call({"-t", "1", "--shard", "chr2,chr3"}, "Somalux", {}, p2);
    const ChildResult m = runDriver({"--algo", "Somalux", "--merge", joined, p1, p2});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(runCommand("bcftools view -H " + joined + " | cut -f1-5 | sort | uniq -d"), "");
    EXPECT_EQ(runCommand("bcftools view -H " + joined), runCommand("bcftools view -H " + t8));
    // Syn level 3 reads cleanly too; given sites get one record each.
    const std::string syn = dir.path("syn3.vcf.gz");
    std::vector<std::string> args = {"-t", "8"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {"--algo", "Somalux", "--disable_detector", "sv"});
    args.insert(args.end(), samples.begin(), samples.end());
    args.push_back(syn);
    const ChildResult s = runDriver(args, [] { setenv("syndbgmode", "3", 1); });
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(runCommand("bcftools view " + syn + " 2>&1 >/dev/null"), "");
    EXPECT_NE(runCommand("bcftools view -h " + syn + " | grep -c PVLOWMQ2"), "0\n");
    const std::string sites = dir.path("given.vcf.gz"), givenOut = dir.path("givenout.vcf.gz");
    runCommand("bcftools view -v snps,indels -Oz -o " + sites + " " + kit +
               "/truth.somatic.vcf.gz && tabix -f -p vcf " + sites);
    call({"-t", "8"}, "Somalux", {"--given", sites}, givenOut);
    EXPECT_EQ(runCommand("bcftools view " + givenOut + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(runCommand("bcftools view -H " + givenOut + " | cut -f1,2,4,5 | sort | uniq -d"), "");
    const int givenSites = std::stoi(runCommand("bcftools view -H " + sites + " | wc -l"));
    const int calledSites = std::stoi(runCommand("bcftools view -H " + givenOut + " | wc -l"));
    EXPECT_EQ(calledSites, givenSites);
    // Filters this caller never applies.
    for (const std::string& f : {t8, syn, givenOut})
        EXPECT_EQ(runCommand("bcftools view -H " + f +
                             " | cut -f7 | grep -cE 'strand_artifact|clustered_read_position' "
                             "|| true"),
                  "0\n")
            << f;
}

std::vector<std::string> splitText(const std::string& text, char sep)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + 1)
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

// The kit's small set with the entropy switch and the area table: FS and
// SOR of every SNV record equal a pysam/scipy model of the pileup's strand
// tables (the base annotators run on this caller's records); every record
// carries both samples' HENTROPY, within what the region's haplotypes and
// poorly explained reads allow, and is otherwise the record of a run without
// the switch; each area row's phase span is the span of the phase sets (PID)
// of the region's records, both samples.
TEST(SomaluxCall, StrandValuesEntropyAndPhaseSpan)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "dbsnp.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    if (std::system("/usr/bin/python3 -c 'import scipy' 2>/dev/null") != 0)
        GTEST_SKIP() << "no scipy for /usr/bin/python3";
    ScratchDir dir;
    std::vector<std::string> args = kitPair(kit, "8");
    args.insert(args.end(), {"--algo", "Somalux", "--disable_detector", "sv", "--tumor_sample", "TUMOR",
                             "--normal_sample", "NORMAL"});
    const std::string out = dir.path("e.vcf.gz"), plain = dir.path("p.vcf.gz"), area = dir.path("area.tsv");
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--ann_entropy", "--area_info", area, out});
    ChildResult r = runDriver(a);
    ASSERT_EQ(r.status, 0) << r.err;
    a = args;
    a.push_back(plain);
    r = runDriver(a);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runCommand("bcftools annotate -x FORMAT/HENTROPY " + out + " | grep -v '^#'"),
              runCommand("bcftools view " + plain + " | grep -v '^#'"));

    // FS and SOR against the model.
    std::map<std::string, std::string> model;
    for (const std::string& line :
         splitLines(runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/onco/strand_model.py")) + " " +
                               out + " " + kit + "/tumor.bam " + kit + "/normal.bam"))) {
        if (line.empty())
            continue;
        const std::vector<std::string> f = splitText(line, '\t');
        ASSERT_EQ(f.size(), 5u) << line;
        model[f[0] + ":" + f[1] + ":" + f[2]] = f[3] + " " + f[4];
    }
    int compared = 0;
    for (const std::string& line : splitLines(
             runCommand("bcftools query -i 'TYPE=\"snp\"' -f '%CHROM:%POS:%ALT\\t%INFO/FS %INFO/SOR\\n' " + out))) {
        if (line.empty())
            continue;
        const std::vector<std::string> f = splitText(line, '\t');
        auto it = model.find(f[0]);
        ASSERT_NE(it, model.end()) << line;
        ++compared;
        const std::vector<std::string> ours = splitText(f[1], ' '), theirs = splitText(it->second, ' ');
        for (size_t i = 0; i < 2; ++i)
            EXPECT_NEAR(std::stod(ours[i]), std::stod(theirs[i]), 0.0015)
                << (i ? "SOR" : "FS") << " at " << f[0] << ": " << f[1] << " against " << it->second;
    }
    EXPECT_GT(compared, 300);

    // Area rows: the entropy bound of each record and the phase span.
    struct Row {
        std::string contig;
        long start, end;
        int haps, poor, span;
    };
    std::vector<Row> rows;
    for (const std::string& line : splitLines(readWhole(area))) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> f = splitText(line, '\t');
        ASSERT_EQ(f.size(), 11u) << line;
        rows.push_back({f[0], std::stol(f[1]), std::stol(f[2]), std::stoi(f[9]), std::stoi(f[5]), std::stoi(f[10])});
    }
    ASSERT_GT(rows.size(), 100u);
    // Per row: per sample and PID the first and last position.
    std::vector<std::map<std::string, std::pair<long, long>>> sets(rows.size());
    int records = 0, phased = 0;
    for (const std::string& line :
         splitLines(runCommand("bcftools query -f '%CHROM\\t%POS[\\t%HENTROPY\\t%PID]\\n' " + out))) {
        if (line.empty())
            continue;
        ++records;
        const std::vector<std::string> f = splitText(line, '\t');
        ASSERT_EQ(f.size(), 6u) << line;
        const long pos = std::stol(f[1]);
        size_t r = 0;
        while (r < rows.size() && !(rows[r].contig == f[0] && rows[r].start <= pos && pos <= rows[r].end))
            ++r;
        ASSERT_LT(r, rows.size()) << "no area row holds " << line;
        for (int s = 0; s < 2; ++s) {
            const std::string& h = f[2 + 2 * s];
            ASSERT_NE(h, ".") << line;
            EXPECT_GE(std::stod(h), 0.0) << line;
            // Each poorly explained read weighs as a haplotype of its own.
            EXPECT_LE(std::stod(h), std::log(rows[r].haps + rows[r].poor) + 0.0005) << line;
            const std::string& pid = f[3 + 2 * s];
            if (pid == ".")
                continue;
            ++phased;
            auto ins = sets[r].emplace(std::to_string(s) + pid, std::make_pair(pos, pos));
            ins.first->second.first = std::min(ins.first->second.first, pos);
            ins.first->second.second = std::max(ins.first->second.second, pos);
        }
    }
    EXPECT_GT(records, 300);
    EXPECT_GT(phased, 20);
    int spanned = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        long span = 0;
        for (const auto& s : sets[r])
            span += s.second.second - s.second.first;
        EXPECT_EQ(rows[r].span, span) << rows[r].contig << ":" << rows[r].start;
        spanned += span > 0;
    }
    EXPECT_GT(spanned, 10);
}

}  // namespace
