// Zozivezazo's calls: the small kit's truth scored by the benchmark scorer,
// dbSNP IDs against bcftools annotate, gVCF output checked by bcftools,
// phasing fields, the same records for any threads, steps and shards, given
// alleles, other ploidies and the ALT limit.

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcall/vcalltestkit.h"
#include "algo/vcall/zozivezazo/zozivezazo.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"

namespace {

std::string dataLines(const std::string& vcf)
{
    return shellOutput("bcftools view -H " + vcf);
}

// Checks a gVCF with bcftools: it converts to a VCF against the reference,
// no REF disagrees with it, PGT/PID only on heterozygous records and every
// PID names a record of the file close before it (its own region).
void checkGvcf(const std::string& gvcf, const std::string& ref, const ScratchDir& dir)
{
    shellOutput("bcftools convert --gvcf2vcf -f " + ref + " " + gvcf + " -Ou -o /dev/null");
    const std::string norm = shellOutput("bcftools norm -c e -f " + ref + " " + gvcf + " -Ou -o /dev/null 2>&1");
    EXPECT_EQ(norm.find("REF_MISMATCH"), std::string::npos) << norm;
    std::istringstream in(
        shellOutput("bcftools query -i 'FMT/PID!=\".\"' -f '%CHROM\\t%POS\\t[%GT]\\t[%PGT]\\t[%PID]\\n' " + gvcf));
    std::set<std::string> seen;
    int phased = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string chrom, gt, pgt, pid;
        long pos = 0;
        f >> chrom >> pos >> gt >> pgt >> pid;
        ++phased;
        EXPECT_TRUE(gt == "0/1" || gt == "1/0" || gt == "0|1" || gt == "1|0" || gt == "1/2") << line;
        const long first = std::stol(pid.substr(0, pid.find('_')));
        EXPECT_LE(first, pos) << line;
        EXPECT_LT(pos - first, 1000) << line;
        EXPECT_TRUE(first == pos || seen.count(chrom + ":" + std::to_string(first))) << line;
        seen.insert(chrom + ":" + std::to_string(pos));
    }
    (void)dir;
    printf("%s: %d phased records\n", gvcf.c_str(), phased);
}

}  // namespace

// The small kit scored by the benchmark scorer; dbSNP IDs as bcftools
// annotate gives them for exact REF/ALT matches; the gVCF passes bcftools;
// given truth alleles are each called once with their genotype.
TEST(ZozivezazoCalls, SmallKitAgainstTruth)
{
    REQUIRE_KIT("ref.fa", "sample.bam", "truth.vcf.gz", "dbsnp.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    const std::string ref = kit + "/ref.fa", bam = kit + "/sample.bam", truth = kit + "/truth.vcf.gz";
    const std::string calls = dir.path("zz.vcf.gz");
    DriverRun r =
        driver(dir, {"-t", "8", "-r", ref, "-i", bam, "--algo", "Zozivezazo", "-d", kit + "/dbsnp.vcf.gz", calls});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    const Score s = scoreCalls(truth, calls, ref);
    printf("%s", s.text.c_str());
    EXPECT_GE(s.snpF1, 0.995) << s.text;
    EXPECT_GE(s.indelF1, 0.98) << s.text;
    EXPECT_LE(s.snpF1 - s.snpGtF1, 0.005) << s.text;
    EXPECT_LE(s.indelF1 - s.indelGtF1, 0.005) << s.text;

    // IDs: ours against bcftools annotate on the same records without them.
    const std::string ours = shellOutput("bcftools query -f '%CHROM:%POS:%REF:%ALT\\t%ID\\n' " + calls);
    const std::string bare = dir.path("bare.vcf.gz");
    shellOutput("bcftools annotate -x ID " + calls + " -Oz -o " + bare + " && tabix -f -p vcf " + bare);
    const std::string theirs = shellOutput("bcftools annotate -a " + kit + "/dbsnp.vcf.gz -c ID " + bare +
                                           " | bcftools query -f '%CHROM:%POS:%REF:%ALT\\t%ID\\n'");
    EXPECT_EQ(ours, theirs);
    EXPECT_NE(ours.find("\trs"), std::string::npos);

    const std::string gvcf = dir.path("zz.g.vcf.gz");
    r = driver(dir, {"-t", "8", "-r", ref, "-i", bam, "--algo", "Zozivezazo", "--emit_mode", "gvcf", gvcf});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    checkGvcf(gvcf, ref, dir);

    const std::string given = dir.path("given.vcf.gz");
    r = driver(
        dir, {"-t", "8", "-r", ref, "-i", bam, "--algo", "Zozivezazo", "--given", truth, "--emit_mode", "all", given});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    const std::string report = shellOutput(
        "/usr/bin/python3 " + sourcePath("tests/algo/vcall/zozivezazo/given_check.py") + " " + truth + " " + given);
    std::istringstream last(report.substr(report.rfind("sites")));
    std::string word;
    long sites = 0, called = 0, concordant = 0;
    last >> word >> sites >> word >> called >> word >> concordant;
    printf("%s", report.c_str());
    EXPECT_GT(sites, 1000);
    EXPECT_EQ(called, sites) << report;
    EXPECT_EQ(report.find("miss"), std::string::npos) << report;
    EXPECT_GE(concordant * 100, sites * 99) << report;
}

// The slice: the same data lines for any threads, step size and shard
// split (the seam at 6,700 of chr1 lies inside an active region).
TEST(ZozivezazoCalls, SameRecordsForAnyThreadsStepsAndShards)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    const std::string dbsnp = sourcePath("tests/e2e/data/dbsnp.vcf.gz");
    auto call = [&](const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> args{"-r", ref, "-i", bam};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const char* a : {"--algo", "Zozivezazo", "-d"})
            args.push_back(a);
        args.push_back(dbsnp);
        args.push_back(dir.path(name));
        DriverRun r = driver(dir, args);
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        return dir.path(name);
    };
    const std::string records = dataLines(call("t8.vcf.gz", {"-t", "8"}));
    EXPECT_GT(std::count(records.begin(), records.end(), '\n'), 30);
    EXPECT_NE(records.find("\trs"), std::string::npos);
    EXPECT_EQ(dataLines(call("t1.vcf.gz", {"-t", "1"})), records);
    EXPECT_EQ(dataLines(call("t2.vcf.gz", {"-t", "2"})), records);
    EXPECT_EQ(dataLines(call("step.vcf.gz", {"-t", "3", "--traverse_param", "10000"})), records);
    EXPECT_EQ(dataLines(call("step2.vcf.gz", {"-t", "3", "--traverse_param", "3650/300"})), records);
    std::vector<std::string> merge = {"--algo", "Zozivezazo", dir.path("merged.vcf.gz"), "--merge"};
    const char* shards[] = {"chr1:1-6700", "chr1:6701-12000", "chr2,chr3"};
    for (int i = 0; i < 3; ++i)
        merge.push_back(call("part" + std::to_string(i) + ".vcf.gz", {"-t", "3", "--shard", shards[i]}));
    DriverRun m = driver(dir, merge);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(dataLines(dir.path("merged.vcf.gz")), records);
    // The index lists the contigs in the header's order (a contig continued
    // from an earlier part came after the later parts' contigs).
    EXPECT_EQ(shellOutput("tabix -l " + dir.path("merged.vcf.gz")), "chr1\nchr2\nchr3\n");

    // The slice's gVCF passes bcftools, with phasing fields where they belong.
    const std::string gvcf = call("g.vcf.gz", {"-t", "8", "--interval", "chr1,chr2,chr3"});
    (void)gvcf;
    DriverRun g = driver(dir, {"-t", "4", "-r", ref, "-i", bam, "--algo", "Zozivezazo", "--emit_mode", "gvcf",
                               dir.path("slice.g.vcf.gz")});
    ASSERT_EQ(g.status, 0) << g.err;
    checkGvcf(dir.path("slice.g.vcf.gz"), ref, dir);
    // A gVCF part after VCF parts is refused: its blocks were joined into a
    // VCF whose header does not declare them, with exit 0.
    const std::string gpart = dir.path("gpart.g.vcf.gz");
    DriverRun gp = driver(dir, {"-t", "4", "-r", ref, "-i", bam, "--shard", "chr2,chr3", "--algo", "Zozivezazo",
                                "--emit_mode", "gvcf", gpart});
    ASSERT_EQ(gp.status, 0) << gp.err;
    DriverRun mixed =
        driver(dir, {"--algo", "Zozivezazo", dir.path("mixed.vcf.gz"), "--merge", merge[4], merge[5], gpart});
    EXPECT_EQ(mixed.status, 1) << mixed.err;
    EXPECT_NE(mixed.err.find("Zozivezazo: partial file " + gpart + " is a gVCF, unlike " + merge[4]), std::string::npos)
        << mixed.err;
    // A part indexed again by tabix, whose index counts the lines at the
    // contigs' edges in: joined, they were copied as records (exit 0).
    const std::string again = dir.path("again.vcf.gz");
    shellOutput("zcat " + merge[6] + " | bgzip > " + again + " && tabix -p vcf " + again);
    DriverRun re = driver(dir, {"--algo", "Zozivezazo", dir.path("re.vcf.gz"), "--merge", merge[4], merge[5], again});
    EXPECT_EQ(re.status, 1) << re.err;
    EXPECT_NE(re.err.find("Zozivezazo: partial file " + again + " does not match its index at contig chr3"),
              std::string::npos)
        << re.err;
}

// Other ploidies enumerate genotypes by copy counts; the ALT limit keeps at
// most that many ALTs; --emit_mode all writes a given site without a usable
// ALT ("*", or a symbolic one in or out of the table) as a one-base REF
// without ALT and QUAL ".".
TEST(ZozivezazoCalls, PloidyAltLimitAndSitesWithoutAlt)
{
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    DriverRun r =
        driver(dir, {"-t", "4", "-r", ref, "-i", bam, "--algo", "Zozivezazo", "--ploidy", "3", dir.path("p3.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(shellOutput("bcftools query -f '%ALT\\t[%GT]\\t[%PL]\\n' " + dir.path("p3.vcf.gz")));
    int n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        std::istringstream f(line);
        std::string alt, gt, pl;
        f >> alt >> gt >> pl;
        const size_t alts = static_cast<size_t>(std::count(alt.begin(), alt.end(), ',')) + 1;
        EXPECT_EQ(std::count(gt.begin(), gt.end(), '/'), 2) << line;
        // C(alleles + 2, 3) genotypes.
        const size_t a = alts + 1, genotypes = a * (a + 1) * (a + 2) / 6;
        EXPECT_EQ(static_cast<size_t>(std::count(pl.begin(), pl.end(), ',')) + 1, genotypes) << line;
    }
    EXPECT_GT(n, 25);

    r = driver(dir, {"-t", "4", "-r", ref, "-i", bam, "--algo", "Zozivezazo", "--emit_mode", "gvcf",
                     "--max_alt_alleles", "1", dir.path("m1.g.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string alts = shellOutput("bcftools query -f '%ALT\\n' " + dir.path("m1.g.vcf.gz"));
    EXPECT_NE(alts.find(",<NON_REF>"), std::string::npos);
    std::istringstream al(alts);
    for (std::string line; std::getline(al, line);)
        EXPECT_LE(std::count(line.begin(), line.end(), ','),
                  0 + (line.find("<NON_REF>") != std::string::npos && line != "<NON_REF>"))
            << line;

    auto baseAt = [&](int pos) {
        const std::string at = "chr1:" + std::to_string(pos);
        return shellOutput("samtools faidx " + ref + " " + at + "-" + std::to_string(pos) + " | tail -1").substr(0, 1);
    };
    const std::string base = baseAt(6720), delBase = baseAt(6730), anyBase = baseAt(6740), nonRefBase = baseAt(6750);
    const std::string vcf = dir.path("given.vcf");
    writeWhole(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=12000>\n##contig=<ID=chr2,length=12000>\n"
                    "##contig=<ID=chr3,length=8000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                    "chr1\t6704\t.\tA\tG\t.\tPASS\t.\nchr1\t6720\t.\t" +
                        base + "\t*\t.\tPASS\t.\nchr1\t6730\t.\t" + delBase + "\t<DEL>\t.\tPASS\t.\nchr1\t6740\t.\t" +
                        anyBase + "\t<*>\t.\tPASS\t.\nchr1\t6750\t.\t" + nonRefBase + "\t<NON_REF>\t.\tPASS\t.\n");
    shellOutput("bgzip -f " + vcf + " && tabix -f -p vcf " + vcf + ".gz");
    r = driver(dir, {"-r", ref, "-i", bam, "--algo", "Zozivezazo", "--given", vcf + ".gz", "--emit_mode", "all",
                     dir.path("all.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    // bcftools refuses a record whose ALT column holds a zero byte.
    shellOutput("bcftools view -Ou -o /dev/null " + dir.path("all.vcf.gz"));
    const std::string got = shellOutput("bcftools query -f '%POS\\t%REF\\t%ALT\\t%QUAL\\n' " + dir.path("all.vcf.gz"));
    EXPECT_NE(got.find("6704\tA\tG\t"), std::string::npos) << got;
    EXPECT_NE(got.find("6720\t" + base + "\t.\t.\n"), std::string::npos) << got;
    EXPECT_NE(got.find("6730\t" + delBase + "\t.\t.\n"), std::string::npos) << got;
    EXPECT_NE(got.find("6740\t" + anyBase + "\t.\t.\n"), std::string::npos) << got;
    EXPECT_NE(got.find("6750\t" + nonRefBase + "\t.\t.\n"), std::string::npos) << got;
}

// A given record whose REF the reference does not hold is of another
// reference: every caller ends the run naming the file and the record,
// with no output, instead of writing its ALTs against our REF (an ALT equal
// to the written REF before).
TEST(ZozivezazoCalls, GivenRefOfAnotherReferenceIsRefused)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    const std::string vcf = dir.path("other.vcf");
    // chr1:6704 holds A.
    writeWhole(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=12000>\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t6704\t.\tG\tA\t.\tPASS\t.\n");
    shellOutput("bgzip -f " + vcf + " && tabix -f -p vcf " + vcf + ".gz");
    for (const char* algo : {"Genotyper", "Zozivezazo", "Germlux"}) {
        SCOPED_TRACE(algo);
        const std::string out = dir.path(std::string(algo) + ".vcf.gz");
        DriverRun r = driver(dir, {"-r", ref, "-i", bam, "--algo", algo, "--given", vcf + ".gz", out});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find(std::string("Error: ") + algo + ": the record at chr1:6704 of the given-alleles file " +
                             vcf + ".gz has REF G, which the reference does not hold there\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << out;
    }
}

// Given records no caller places were dropped without a word in emit mode
// all: one at POS 0 (a telomere, before the first base) is counted in the
// set-up warning of records outside the reference, and a deletion whose REF
// reaches past the window the caller genotypes in is counted in a warning
// at the end. The other records are called as before.
TEST(ZozivezazoCalls, GivenRecordsNoCallerPlacesAreCounted)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    std::string long4001 = shellOutput("samtools faidx " + ref + " chr1:7001-11001 | grep -v '>' | tr -d '\\n'");
    ASSERT_EQ(long4001.size(), 4001u);
    const std::string vcf = dir.path("given.vcf");
    writeWhole(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=12000>\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                    "chr1\t0\t.\tN\tA\t.\tPASS\t.\nchr1\t6704\t.\tA\tG\t.\tPASS\t.\n"
                    "chr1\t7001\t.\t" +
                        long4001 + "\t" + long4001.substr(0, 1) + "\t.\tPASS\t.\n");
    shellOutput("bgzip -f " + vcf + " && tabix -f -p vcf " + vcf + ".gz 2>/dev/null");
    const struct {
        const char* algo;
        std::vector<std::string> words;
    } runs[] = {{"Genotyper", {"--var_type", "both"}}, {"Zozivezazo", {}}, {"Germlux", {}}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.algo);
        const std::string out = dir.path(std::string(run.algo) + ".vcf.gz");
        std::vector<std::string> args = {"-r", ref, "-i", bam, "--interval", "chr1", "--algo", run.algo};
        args.insert(args.end(), run.words.begin(), run.words.end());
        for (const char* w : {"--emit_mode", "all", "--given"})
            args.push_back(w);
        args.push_back(vcf + ".gz");
        args.push_back(out);
        DriverRun r = driver(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string who = std::string("Warning: ") + run.algo + ": " + vcf + ".gz has ";
        EXPECT_NE(r.err.find(who + "0 records on contigs the reference lacks, 0 past their contig's end and 1 at POS "
                                   "0, before their contig's first base; they are not used\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(who + "1 records whose REF reaches past the reference window " + run.algo +
                             " genotypes in; they are not genotyped\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(shellOutput("bcftools query -f '%POS %REF %ALT\\n' " + out), "6704 A G\n");
    }
}

// Given alleles are written whatever their QUAL, in the default emit mode
// too: one the reads do not carry is LowQual, and the header declares that
// filter (bcftools refuses to write a record with an undeclared one). An
// ALT repeating REF or another ALT (in any case) is taken once.
TEST(ZozivezazoCalls, GivenAllelesMakeRecordsBcftoolsWrites)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    const std::string vcf = dir.path("given.vcf");
    // 3001 C>T: 23 reads, all C; 6704 A>G: a heterozygous SNP of the truth,
    // its ALT column repeating REF and G.
    writeWhole(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=12000>\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                    "chr1\t3001\t.\tC\tT\t.\tPASS\t.\nchr1\t6704\t.\tA\tA,G,g\t.\tPASS\t.\n");
    shellOutput("bgzip -f " + vcf + " && tabix -f -p vcf " + vcf + ".gz");
    for (const char* algo : {"Zozivezazo", "Germlux"}) {
        const std::string out = dir.path(std::string(algo) + ".vcf.gz");
        DriverRun r =
            driver(dir, {"-r", ref, "-i", bam, "--interval", "chr1", "--algo", algo, "--given", vcf + ".gz", out});
        ASSERT_EQ(r.status, 0) << algo << ": " << r.err;
        shellOutput("bcftools view -Ou -o /dev/null " + out);
        const std::string got = shellOutput("bcftools query -f '%POS\t%REF\t%ALT\t%FILTER\n' " + out);
        EXPECT_NE(got.find("6704\tA\tG\t.\n"), std::string::npos) << algo << ": " << got;
        EXPECT_NE(got.find("3001\tC\tT\tLowQual\n"), std::string::npos) << algo << ": " << got;
    }
}

// Given sites of a planted contig, read by bcftools. At the first base 20
// of 40 reads carry the ALT, but the ALT's haplotype is lost there: the
// site is a no-call (it was 0/0 with PL 2147483647, the ALT reads left
// out). At base 50 no read carries the ALT: QUAL 0.00 (it was "-0.00").
TEST(ZozivezazoCalls, GivenSitesTheReadsCannotSpeakToAreNoCalls)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir;
    const std::string ref = writeRandomReference(dir.path("ref.fa"), "ctg1", 3000, 3);
    auto alt = [](char b) { return b == 'A' ? 'C' : b == 'C' ? 'G' : b == 'G' ? 'T' : 'A'; };
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:ctg1\tLN:3000\n@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\tLB:l\n";
    const std::string quals(100, 'I');
    for (int i = 0; i < 40; ++i) {
        std::string bases = ref.substr(0, 100);
        if (i % 2 == 0)
            bases[0] = alt(bases[0]);
        sam += "a" + std::to_string(i) + "\t0\tctg1\t1\t60\t100M\t*\t0\t0\t" + bases + "\t" + quals + "\tRG:Z:rg1\n";
    }
    for (int p = 1, n = 0; p < 2800; p += 20)
        for (int k = 0; k < 4; ++k, ++n)
            sam += "b" + std::to_string(n) + "\t" + (k % 2 ? "16" : "0") + "\tctg1\t" + std::to_string(p + 1) +
                   "\t60\t100M\t*\t0\t0\t" + ref.substr(static_cast<size_t>(p), 100) + "\t" + quals + "\tRG:Z:rg1\n";
    writeWhole(dir.path("reads.sam"), sam);
    shellOutput("samtools sort -o " + dir.path("reads.bam") + " " + dir.path("reads.sam") + " && samtools index " +
                dir.path("reads.bam"));
    std::string given =
        "##fileformat=VCFv4.2\n##contig=<ID=ctg1,length=3000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int p : {1, 50})
        given += "ctg1\t" + std::to_string(p) + "\t.\t" + ref[static_cast<size_t>(p - 1)] + "\t" +
                 alt(ref[static_cast<size_t>(p - 1)]) + "\t.\t.\t.\n";
    writeWhole(dir.path("given.vcf"), given);
    shellOutput("bgzip -f " + dir.path("given.vcf") + " && tabix -f -p vcf " + dir.path("given.vcf.gz"));
    for (const char* algo : {"Zozivezazo", "Germlux"}) {
        SCOPED_TRACE(algo);
        const std::string out = dir.path(std::string(algo) + ".vcf.gz");
        DriverRun r = driver(dir, {"-r", dir.path("ref.fa"), "-i", dir.path("reads.bam"), "--algo", algo, "--given",
                                   dir.path("given.vcf.gz"), out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string got = shellOutput("bcftools query -f '%POS\\t%QUAL\\t[%GT\\t%PL]\\n' " + out);
        std::istringstream lines(got);
        std::string pos, qual, gt, pl;
        ASSERT_TRUE(std::getline(lines, pos, '\t') && std::getline(lines, qual, '\t') &&
                    std::getline(lines, gt, '\t') && std::getline(lines, pl))
            << got;
        EXPECT_EQ(pos + " " + qual + " " + gt + " " + pl, "1 . ./. .") << got;
        ASSERT_TRUE(std::getline(lines, pos, '\t') && std::getline(lines, qual, '\t') &&
                    std::getline(lines, gt, '\t') && std::getline(lines, pl))
            << got;
        EXPECT_EQ(pos + " " + qual + " " + gt, "50 0 0/0") << got;
        EXPECT_EQ(pl.find("2147483647"), std::string::npos) << got;
    }
}

// Reads stored without qualities (QUAL *, 0xFF in every quality byte) are
// no reference evidence in a gVCF: with 6 of them over 4 reads of Q20 the
// blocks are those of the 4 reads alone (they weighed as quality-255 bases,
// GQ 30 and PL 0,30,1658 instead of GQ 12 and 0,12,99).
TEST(ZozivezazoCalls, ReadsWithoutQualitiesAddNoReferenceConfidence)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    const std::string ref = writeRandomReference(dir.path("ref.fa"), "ctg1", 3000, 3);
    std::map<std::string, std::string> bodies;
    for (const std::string name : {"with", "without"}) {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:ctg1\tLN:3000\n@RG\tID:r\tSM:S1\tPL:ILLUMINA\tLB:l\n";
        int n = 0;
        for (int p = 1000; p < 1400; p += 50) {
            const std::string bases = ref.substr(static_cast<size_t>(p), 100), at = std::to_string(p + 1);
            for (int k = 0; k < 2; ++k, ++n)
                sam += "b" + std::to_string(n) + "\t0\tctg1\t" + at + "\t60\t100M\t*\t0\t0\t" + bases + "\t" +
                       std::string(100, '5') + "\tRG:Z:r\n";
            for (int k = 0; k < (name == "with" ? 3 : 0); ++k, ++n)
                sam += "q" + std::to_string(n) + "\t0\tctg1\t" + at + "\t60\t100M\t*\t0\t0\t" + bases + "\t*\tRG:Z:r\n";
        }
        const std::string bam = dir.path(name + ".bam");
        writeWhole(dir.path(name + ".sam"), sam);
        shellOutput("samtools sort -o " + bam + " " + dir.path(name + ".sam") + " && samtools index " + bam);
        for (const char* algo : {"Zozivezazo", "Germlux"}) {
            const std::string out = dir.path(name + algo + ".g.vcf.gz");
            DriverRun r = driver(dir, {"-r", dir.path("ref.fa"), "-i", bam, "--interval", "ctg1:1100-1300", "--algo",
                                       algo, "--emit_mode", "gvcf", out});
            ASSERT_EQ(r.status, 0) << algo << ": " << r.err;
            bodies[name + algo] = shellOutput("zcat " + out + " | grep -v '^#'");
        }
    }
    for (const char* algo : {"Zozivezazo", "Germlux"}) {
        EXPECT_NE(bodies[std::string("without") + algo].find("0/0:4:12:4:0,12,99"), std::string::npos) << algo;
        EXPECT_EQ(bodies[std::string("with") + algo], bodies[std::string("without") + algo]) << algo;
    }
}

// The ALT limit keeps exactly M ALTs: ties among the ALT scores go to the
// first ones; REF's score takes no part.
TEST(ZozivezazoCalls, AltLimitKeepsExactlyM)
{
    const struct {
        std::vector<double> scores;
        size_t M;
        std::vector<size_t> keep;
    } cases[] = {
        {{-5, -5, -9}, 2, {0, 1}}, {{-5, -5, -5}, 2, {0, 1}}, {{-9, -5, -5}, 2, {1, 2}},
        {{-9, -1, -5}, 1, {1}},    {{0, 0, 0}, 2, {0, 1}},    {{-2, -7}, 5, {0, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(limitAlleles(c.scores.data(), c.scores.size(), c.M), c.keep) << c.scores[0] << " M " << c.M;
}
