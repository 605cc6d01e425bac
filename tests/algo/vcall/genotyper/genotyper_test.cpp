// The Genotyper through the driver: bad use, calls at planted SNPs, the
// same records for any thread count, step size and shard split, and a read
// window that keeps no read past the step that used it.

#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/probealgo.h"
#include "driver/driverchild.h"
#include "algo/vcall/vcalltestkit.h"
#include "readdata/reads/read.h"
#include "readdata/scratchfiles.h"
#include "readdata/window/readcache.h"

namespace {

// Run after the Genotyper in one walk: per step, its start and the reads the
// worker's window still holds that end before it (none can serve this step
// or a later one). Argument: the output path.
class PassedReadsProbe : public TextProbe {
public:
    PassedReadsProbe(AlgoSettings* settings, int argc, char** argv) : TextProbe(settings, argc, argv) {}

    class Engine : public TextEngine {
    public:
        Engine(EngineContext* c, PassedReadsProbe* a) : TextEngine(c, a) {}
        void exec(Locus from, Locus to) override
        {
            // A fetch lets the window drop what it has passed.
            context->reads->recycle(reads);
            context->reads->fetchReads(from, to, 0, reads);
            size_t passed = 0;
            for (const Read* r : context->reads->cachedReads)
                passed += r->overlapEnd() <= from;
            part->text += std::to_string(from) + " " + std::to_string(passed) + "\n";
            spanStart = to;
        }
        std::list<Read*> reads;
    };
    Algo::Engine* createEngine(EngineContext* c) override { return new Engine(c, this); }
};
TemplateAlgoBuilder<PassedReadsProbe> passedReadsProbeBuilder("PassedReadsProbe", "__INTERNAL__");

TEST(Genotyper, BadUseIsRefusedWithItsMessage)
{
    ScratchDir dir;
    const std::string ref = sourcePath("examples/ref.fa"), bam = sourcePath("examples/sample.bam"),
                      out = dir.path("o.vcf");
    struct Case {
        std::vector<std::string> args;  // after "--algo Genotyper"
        const char* message;
        bool inputs;
    } cases[] = {
        {{out, "--var_type", "snps"}, "Genotyper: unknown variant type snps", true},
        {{out, "--emit_mode", "gvcf"}, "Genotyper: unknown emit mode gvcf", true},
        {{out, "--min_base_qual", "-1"}, "Genotyper: invalid min_base_qual -1", true},
        {{out, "--min_base_qual", "256"}, "Genotyper: invalid min_base_qual 256", true},
        {{out, "--min_base_qual", "17x"}, "Genotyper: invalid min_base_qual 17x", true},
        {{out, "--ploidy", "0"}, "Genotyper: invalid ploidy 0", true},
        {{out, "--ploidy", "abc"}, "Genotyper: invalid ploidy abc", true},
        {{out, "--ploidy", "17x"}, "Genotyper: invalid ploidy 17x", true},
        {{out, "--ploidy", "100"}, "Genotyper: invalid ploidy 100", true},
        {{out, "--call_conf", "3x"}, "Genotyper: invalid call_conf 3x", true},
        {{out, "--emit_conf", "abc"}, "Genotyper: invalid emit_conf abc", true},
        // A negative threshold passed every site, without a word.
        {{out, "--call_conf", "-1"},
         "Genotyper: invalid call_conf -1: a confidence is a Phred-scaled QUAL, 0 or more\n",
         true},
        {{out, "--emit_conf", "-0.5"},
         "Genotyper: invalid emit_conf -0.5: a confidence is a Phred-scaled QUAL, 0 or more\n",
         true},
        {{out, "--bogus"}, "Genotyper: unknown option", true},
        {{}, "Genotyper: missing output file", true},
        {{out, "extra.vcf"}, "Genotyper: extra argument after output", true},
        {{"--merge", out, dir.path("part.vcf")}, "Genotyper: --merge must not have input reference or bam files", true},
        {{"--merge", out}, "Genotyper: no partial files for merge", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        if (c.inputs)
            args = {"-r", ref, "-i", bam};
        args.push_back("--algo");
        args.push_back("Genotyper");
        args.insert(args.end(), c.args.begin(), c.args.end());
        DriverRun r = driver(dir, args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Accepted edges.
    for (const char* q : {"0", "255"}) {
        DriverRun r = driver(dir, {"-r", ref, "-i", bam, "--interval", "chr1:1-2000", "--algo", "Genotyper", out,
                                   "--min_base_qual", q, "--call_conf", "0", "--emit_conf", "0"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Missing inputs name the file.
    DriverRun r = driver(dir, {"-r", ref, "-i", dir.path("none.bam"), "--algo", "Genotyper", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("none.bam"), std::string::npos) << r.err;
    r = driver(dir, {"-r", ref, "-i", bam, "--algo", "Genotyper"});
    EXPECT_EQ(r.status, 1);
    // Help mode prints the usage without the required arguments.
    r = driver(dir, {"-h", "--algo", "Genotyper"});
    EXPECT_NE(r.err.find("Usage for Genotyper:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--min_base_qual"), std::string::npos);
    EXPECT_EQ(r.err.find("--merge"), std::string::npos);
}

// Reads from pileup_reference.py carry a het SNP at every planted site in
// both samples and match the reference elsewhere; a site is tested only
// while deletions stay within 5 % of depth plus deletions.
TEST(Genotyper, CallsThePlantedSnps)
{
    ScratchDir dir;
    std::string sites = shellOutput("/usr/bin/python3 " + sourcePath("tests/algo/vcalgo/pileup_reference.py") + " " +
                                    dir.path("") + " depths");
    std::string out = dir.path("calls.vcf.gz");
    DriverRun r =
        driver(dir, {"-t", "2", "-r", dir.path("ref.fa"), "-i", dir.path("reads.bam"), "--algo", "Genotyper", out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    int tested = 0, skipped = 0;
    std::istringstream in(sites);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string pos, ref, alt;
        int d = 0, x = 0;
        w >> pos >> ref >> alt >> d >> x;
        if (d > 0 && (d + x) * 0.05 >= x) {
            expected += pos + " " + ref + " " + alt + " 0/1 0/1\n";
            ++tested;
        } else {
            ++skipped;
        }
    }
    EXPECT_GT(tested, 5);
    EXPECT_GT(skipped, 5);
    EXPECT_EQ(shellOutput("bcftools query -f '%POS %REF %ALT[ %GT]\\n' " + out), expected);
}

TEST(Genotyper, SameRecordsForAnyThreadsStepsAndShards)
{
    ScratchDir dir;
    const std::string ref = sourcePath("examples/ref.fa"), bam = sourcePath("examples/sample.bam");
    auto call = [&](const std::string& name, std::vector<std::string> driverArgs) {
        std::string out = dir.path(name);
        std::vector<std::string> args = {"-r", ref, "-i", bam};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        for (const char* a : {"--algo", "Genotyper"})
            args.push_back(a);
        args.push_back(out);
        DriverRun r = driver(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    };
    std::string base = call("t1.vcf.gz", {"-t", "1"});
    std::string records = shellOutput("bcftools view -H " + base);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(shellOutput("bcftools view -H " + call("t3.vcf.gz", {"-t", "3"})), records);
    EXPECT_EQ(shellOutput("bcftools view -H " + call("steps.vcf.gz", {"-t", "3", "--traverse_param", "10000/100"})),
              records);
    EXPECT_EQ(
        shellOutput("bcftools view -H " + call("bam.vcf.gz", {"-t", "3", "--algo", "ReadWriter", dir.path("x.bam")})),
        records);
    // Shard runs joined by a merge run, also when the first part holds no
    // record of the contig the next part goes on with.
    ASSERT_GT(std::stol(records.substr(records.find('\t') + 1)), 300) << "the first record must lie past 300";
    const std::vector<std::vector<std::string>> splits = {
        {"chr1:1-12345", "chr1:12346-30000,chr2:1-7000", "chr2:7001-20000"},
        {"chr1:1-300", "chr1:301-30000,chr2"},
    };
    for (size_t k = 0; k < splits.size(); ++k) {
        const std::string merged = dir.path("merged" + std::to_string(k) + ".vcf.gz");
        std::vector<std::string> merge = {"--algo", "Genotyper", merged, "--merge"};
        for (size_t i = 0; i < splits[k].size(); ++i) {
            std::string part = dir.path("part" + std::to_string(k) + std::to_string(i) + ".vcf.gz");
            DriverRun r =
                driver(dir, {"-t", "3", "-r", ref, "-i", bam, "--shard", splits[k][i], "--algo", "Genotyper", part});
            ASSERT_EQ(r.status, 0) << r.err;
            merge.push_back(part);
        }
        DriverRun m = driver(dir, merge);
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(shellOutput("bcftools view -H " + merged), records) << splits[k][0];
    }
    // Written by the reference: bcftools finds no REF mismatch.
    std::string norm = shellOutput("bcftools norm -c e -f " + ref + " " + base + " 2>&1 >/dev/null");
    EXPECT_EQ(norm.find("mismatch"), std::string::npos) << norm;
    // The index answers region queries like a scan.
    std::string chrom = records.substr(0, records.find('\t'));
    std::string region = chrom + ":1-" + std::to_string(std::stol(records.substr(chrom.size() + 1)) + 50000);
    EXPECT_EQ(shellOutput("tabix " + base + " " + region + " | cut -f1-5"),
              shellOutput("bcftools view -H -r " + region + " " + base + " | cut -f1-5"));
}

// Each step fetches the reads overlapping it and nothing before it: the
// window may drop a read once a step has passed its end. Kept instead, every
// engine held its whole shard's reads (a shard is a million bases), and the
// run's memory grew with its threads. So in every mode no step finds a read
// ending before it still in the window.
TEST(Genotyper, NoReadIsKeptPastItsStep)
{
    ScratchDir dir;
    const std::string ref = sourcePath("examples/ref.fa"), bam = sourcePath("examples/sample.bam");
    writeWhole(dir.path("given.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=30000>\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                      "chr1\t5000\t.\tG\tC\t.\t.\t.\n");
    shellOutput("bgzip -f " + dir.path("given.vcf") + " && tabix -p vcf " + dir.path("given.vcf.gz"));
    const std::vector<std::vector<std::string>> modes = {
        {"--var_type", "snp"},
        {"--var_type", "both", "--emit_mode", "all"},
        {"--var_type", "both", "--given", dir.path("given.vcf.gz")},
    };
    for (const std::vector<std::string>& mode : modes) {
        SCOPED_TRACE(mode[1] + " " + mode.back());
        std::vector<std::string> args = {"-t",
                                         "2",
                                         "-r",
                                         ref,
                                         "-i",
                                         bam,
                                         "--traverse_param",
                                         "10000/500",
                                         "--algo",
                                         "Genotyper",
                                         dir.path("calls.vcf.gz")};
        args.insert(args.end(), mode.begin(), mode.end());
        for (const std::string& a : {std::string("--algo"), std::string("PassedReadsProbe"), dir.path("steps.txt")})
            args.push_back(a);
        DriverRun r = driver(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream steps(readWhole(dir.path("steps.txt")));
        int count = 0;
        for (std::string from, passed; steps >> from >> passed; ++count)
            EXPECT_EQ(passed, "0") << "step at " << from;
        EXPECT_EQ(count, 100);  // 50,000 bases in steps of 500
    }
}

// 600 bases without short repeats: the contig chrT of the hand-made cases.
std::string fixtureBases()
{
    std::string ref;
    unsigned x = 12345;
    for (int i = 0; i < 600; ++i) {
        x = x * 1103515245u + 12345u;
        ref += "ACGT"[(x >> 16) & 3];
    }
    return ref;
}

// dir/ref.fa holding chrT, with its .fai.
void writeReference(const ScratchDir& dir, const std::string& bases)
{
    writeWhole(dir.path("ref.fa"), ">chrT\n" + bases + "\n");
    shellOutput("samtools faidx " + dir.path("ref.fa"));
}

// dir/NAME.bam, sorted and indexed, of SAM records on chrT in read group rg1.
std::string writeReads(const ScratchDir& dir, const std::string& name, const std::string& records)
{
    const std::string sam = dir.path(name + ".sam"), bam = dir.path(name + ".bam");
    writeWhole(sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrT\tLN:600\n"
                    "@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\tLB:lib1\n" +
                        records);
    shellOutput("samtools sort -o " + bam + " " + sam + " && samtools index " + bam);
    return bam;
}

// Bases stored without qualities (QUAL *) are of no known quality: they
// count toward the depth but are no evidence, as in the haplotype callers.
// Eight alt reads of thirty make a het call at quality 20 and none without
// qualities (taken once as quality 255, capped by MAPQ 60: QUAL 240).
TEST(Genotyper, ReadsWithoutQualitiesAreNoEvidence)
{
    ScratchDir dir;
    const std::string ref = fixtureBases();
    writeReference(dir, ref);
    const int site = 300;  // 1-based
    const char alt = ref[site - 1] == 'T' ? 'G' : 'T';
    const std::string het = std::to_string(site) + " " + ref[site - 1] + " " + alt + " 0/1 30\n";
    const std::string site0 = std::to_string(site) + " " + ref[site - 1] + " . 0/0 30\n";
    const struct Case {
        const char* altQuals;
        const char* emitMode;
        std::string expected;
    } cases[] = {{"q20", "variant", het}, {"absent", "variant", ""}, {"absent", "all", site0}};
    std::string q20Reads;
    for (const Case& c : cases) {
        std::string sam;
        for (int i = 0; i < 30; ++i) {
            const int start = site - 45 + i;
            std::string seq = ref.substr(static_cast<size_t>(start - 1), 50), qual(50, 'I');
            if (i % 4 == 0) {
                seq[static_cast<size_t>(site - start)] = alt;
                qual = c.altQuals[0] == 'a' ? "*" : std::string(50, '5');
            }
            sam += "r" + std::to_string(i) + (i % 2 ? "\t16" : "\t0") + "\tchrT\t" + std::to_string(start) +
                   "\t60\t50M\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:rg1\n";
        }
        if (c.altQuals[0] == 'q')
            q20Reads = sam;
        const std::string bam = writeReads(dir, c.altQuals, sam);
        SCOPED_TRACE(std::string(c.altQuals) + " " + c.emitMode);
        const std::string out = dir.path(std::string(c.altQuals) + "_" + c.emitMode + ".vcf.gz");
        DriverRun r = driver(dir, {"-r", dir.path("ref.fa"), "-i", bam, "--interval", "chrT:" + std::to_string(site),
                                   "--algo", "Genotyper", "--emit_mode", c.emitMode, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shellOutput("bcftools query -f '%POS %REF %ALT[ %GT %DP]\\n' " + out), c.expected);
    }
    // Six more reference reads without qualities beside the Q20 call: the
    // depth counts them, the rank sums (which took them as quality 255
    // reference bases) stay as they were.
    std::string more = q20Reads;
    for (int i = 0; i < 6; ++i) {
        const int start = site - 40 + i;
        more += "x" + std::to_string(i) + "\t0\tchrT\t" + std::to_string(start) + "\t60\t50M\t*\t0\t0\t" +
                ref.substr(static_cast<size_t>(start - 1), 50) + "\t*\tRG:Z:rg1\n";
    }
    const std::string out = dir.path("more.vcf.gz");
    DriverRun r = driver(dir, {"-r", dir.path("ref.fa"), "-i", writeReads(dir, "more", more), "--interval",
                               "chrT:" + std::to_string(site), "--algo", "Genotyper", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ranks = "bcftools query -f '%BaseQRankSum %ReadPosRankSum %MQRankSum[ %DP]\\n' ";
    std::string before = shellOutput(ranks + dir.path("q20_variant.vcf.gz"));
    ASSERT_EQ(before.substr(before.size() - 4), " 30\n") << before;
    EXPECT_EQ(shellOutput(ranks + out), before.substr(0, before.size() - 4) + " 36\n");
}

// The reference's IUPAC codes are written as N, in REF and in the reference
// bases an indel's ALT carries (its anchor base), so bcftools takes the
// record and its REF agrees with the reference.
TEST(Genotyper, IupacReferenceBasesAreNInEveryAllele)
{
    ScratchDir dir;
    const std::string bases = fixtureBases();
    const int site = 300;  // 1-based; the insertion follows it
    const std::string ins = bases[site - 1] == 'C' ? "GAT" : "CAT";
    std::string sam;
    for (int i = 0; i < 30; ++i) {
        const int start = site - 40 + i, before = site - start + 1;
        std::string seq = bases.substr(static_cast<size_t>(start - 1), 50), cigar = "50M";
        if (i % 2 == 0) {
            seq =
                seq.substr(0, static_cast<size_t>(before)) + ins + seq.substr(static_cast<size_t>(before), 47 - before);
            cigar = std::to_string(before) + "M3I" + std::to_string(47 - before) + "M";
        }
        sam += "r" + std::to_string(i) + (i % 4 < 2 ? "\t0" : "\t16") + "\tchrT\t" + std::to_string(start) + "\t60\t" +
               cigar + "\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), 'I') + "\tRG:Z:rg1\n";
    }
    std::string ref = bases;
    ref[site - 1] = bases[site - 1] == 'A' || bases[site - 1] == 'T' ? 'W' : 'S';
    writeReference(dir, ref);
    const std::string bam = writeReads(dir, "ins", sam), out = dir.path("calls.vcf.gz");
    DriverRun r = driver(dir, {"-r", dir.path("ref.fa"), "-i", bam, "--algo", "Genotyper", "--var_type", "both", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shellOutput("bcftools query -f '%POS %REF %ALT[ %GT]\\n' " + out),
              std::to_string(site) + " N N" + ins + " 0/1\n");
    shellOutput("bcftools norm -c e -f " + dir.path("ref.fa") + " -o /dev/null " + out);
}

}  // namespace
