// DOZUzerad's joint records: the allele merge, pruning, PL/AD/DP re-indexing
// and INFO combination against an independent model (joint_reference.py)
// over gvcf_cohort.py cohorts, the edge cases on hand-written gVCFs, the
// same records for any threads, steps and shards, and peers reading the
// result.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcall/dozuzerad/dozuzeradengine.h"
#include "algo/vcall/vcalltestkit.h"
#include "driver/driverchild.h"
#include "readdata/scratchfiles.h"

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::vector<std::string> cohortFiles(const ScratchDir& dir, const std::string& options)
{
    shellOutput("/usr/bin/python3 " + sourcePath("tests/algo/vcall/dozuzerad/gvcf_cohort.py") + " " + dir.path("") +
                " " + options);
    return lines(readWhole(dir.path("list")));
}

// A hand-written gVCF of one sample: the header every input needs and the
// given data lines (TAB-separated), bgzipped and indexed.
std::string writeGvcf(const ScratchDir& dir, const std::string& sample, const std::vector<std::string>& records,
                      const std::string& extraHeader = "")
{
    std::string text = "##fileformat=VCFv4.2\n"
                       "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
                       "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
                       "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                       "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP\">\n"
                       "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
                       "##FORMAT=<ID=SAC,Number=.,Type=Integer,Description=\"Strand allele counts\">\n"
                       "##FORMAT=<ID=PID,Number=1,Type=String,Description=\"Phasing ID\">\n"
                       "##FORMAT=<ID=PGT,Number=1,Type=String,Description=\"Phased genotype\">\n"
                       "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                       "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                       "##INFO=<ID=MQRankSum,Number=1,Type=Float,Description=\"MQ rank sum\">\n"
                       "##INFO=<ID=RAW_MQ,Number=1,Type=Float,Description=\"Raw MQ\">\n"
                       "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
                       "##contig=<ID=chr1,length=600>\n" +
                       extraHeader + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + sample + "\n";
    for (const std::string& r : records)
        text += "chr1\t" + r + "\n";
    const std::string path = dir.path(sample + ".g.vcf");
    writeWhole(path, text);
    shellOutput("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz");
    return path + ".gz";
}

// The hand-written inputs' reference: 600 bases of chr1, with CAGG at 201.
std::string writeReference(const ScratchDir& dir)
{
    std::string seq;
    const char* motif = "ACGTTGCAAC";
    for (int i = 0; i < 600; ++i)
        seq += motif[(i * 7 + i / 13) % 10];
    seq.replace(100, 4, "ACGT");
    seq.replace(200, 4, "CAGG");
    std::string fa = ">chr1\n";
    for (size_t i = 0; i < seq.size(); i += 60)
        fa += seq.substr(i, 60) + "\n";
    writeWhole(dir.path("ref.fa"), fa);
    shellOutput("samtools faidx " + dir.path("ref.fa"));
    return dir.path("ref.fa");
}

// bcftools query output of a joint run over the inputs.
std::string joint(const ScratchDir& dir, const std::string& ref, const std::vector<std::string>& inputs,
                  const std::vector<std::string>& options, const std::string& query, DriverRun* run = nullptr)
{
    const std::string out = dir.path("joint.vcf.gz");
    std::vector<std::string> args = {"-t", "2", "-r", ref, "--algo", "DOZUzerad"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(out);
    args.insert(args.end(), inputs.begin(), inputs.end());
    DriverRun r = driver(dir, args);
    if (run)
        *run = r;
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0)
        return "";
    return shellOutput("bcftools query -f '" + query + "' " + out);
}

TEST(DOZUzeradSites, PruningAndTrimmingRules)
{
    struct Prune {
        std::vector<int> sums;  // REF first
        int keep;
        std::vector<int> newIndex;
    } prunes[] = {
        {{0, -50, -10, -50, -10}, 2, {0, 1, 0, 2, 0}},
        {{0, -50, -10, -10}, 2, {0, 1, 2, 0}},
        {{0, -5, -7, -9}, 3, {0, 1, 2, 3}},
        {{0, 0, 0, -1}, 1, {0, 0, 0, 1}},
        {{0, -3, -3, -3}, 0, {0, 1, 2, 3}},
    };
    for (const Prune& p : prunes) {
        std::vector<int> got;
        pruneAlleles(p.sums, p.keep, got);
        EXPECT_EQ(got, p.newIndex) << p.keep;
    }
    struct Trim {
        const char* ref;
        std::vector<const char*> alts;
        int trim;
    } trims[] = {
        {"CAGG", {"CAG", "CGG"}, 1},   {"ACGT", {"A", "GCGT"}, 0},
        {"ACGTT", {"AT", "CCGTT"}, 1}, {"AC", {"*"}, 0},
        {"CAGG", {"CAGGG"}, 2},        {"CAGG", {}, 3},
    };
    for (const Trim& t : trims) {
        std::vector<Allele> alts;
        for (const char* a : t.alts)
            alts.emplace_back(a, static_cast<int32_t>(strlen(a)));
        alts.push_back(NonRefAllele);
        alts.emplace_back("T", 0);  // dropped
        EXPECT_EQ(sharedSuffixLength(Allele(t.ref, static_cast<int32_t>(strlen(t.ref))), alts), t.trim) << t.ref;
    }
    EXPECT_EQ(diploidGenotypeIndex(2, 1), 4);
    EXPECT_EQ(diploidGenotypeIndex(0, 3), 6);
}

// PLs, ADs, DPs and INFO DP equal the model's for every sample of every
// record, and GTs agree with the writer's truth; PL counts fit the ploidy.
TEST(DOZUzeradSites, CohortRecordsEqualTheModel)
{
    ScratchDir dir;
    std::vector<std::string> inputs =
        cohortFiles(dir, "--samples 12 --ploidy 2,1,3,2 --length 30000 --seed 7 --depth 50");
    ASSERT_EQ(inputs.size(), 12u);
    const std::string ref = dir.path("ref.fa");
    // Mode all writes every position: a stretch of it is enough.
    struct Mode {
        std::vector<std::string> options;
        int minPL, minGT;
    } modes[] = {{{"--emit_mode", "variant"}, 500, 300}, {{"--emit_mode", "all", "--interval", "chr1:1-3000"}, 30, 20}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.options[1]);
        const std::string out = dir.path("joint." + m.options[1] + ".vcf.gz");
        std::vector<std::string> args = {"-t", "3", "-r", ref};
        args.insert(args.end(), m.options.begin() + 2, m.options.end());
        args.insert(args.end(), {"--algo", "DOZUzerad", m.options[0], m.options[1], out});
        args.insert(args.end(), inputs.begin(), inputs.end());
        DriverRun r = driver(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string cmd =
            "/usr/bin/python3 " + sourcePath("tests/algo/vcall/dozuzerad/joint_reference.py") + " " + ref + " " + out;
        for (const std::string& in : inputs)
            cmd += " " + in;
        int status = -1;
        std::string report = runCommand(cmd + " 2>&1", &status);
        EXPECT_EQ(status, 0) << report.substr(0, 4000);
        const std::string summary = lines(report).back();
        int checked = 0, pl = 0, good = 0, total = 0;
        ASSERT_EQ(sscanf(summary.c_str(), "checked %d pl %d gt %d/%d", &checked, &pl, &good, &total), 4) << summary;
        EXPECT_GT(pl, m.minPL) << summary;
        ASSERT_GT(total, m.minGT) << summary;
        EXPECT_GE(good, 0.99 * total) << summary;
        // Peers read it: no REF mismatch, no warning.
        EXPECT_EQ(shellOutput("bcftools view " + out + " 2>&1 >/dev/null"), "");
        std::string norm = shellOutput("bcftools norm -c e -f " + ref + " " + out + " 2>&1 >/dev/null");
        EXPECT_EQ(norm.find("mismatch"), std::string::npos) << norm;
    }
    // PL counts: C(P + A, P) for every ploidy; mode variant (its run above).
    const std::string out = dir.path("joint.variant.vcf.gz");
    int haploid = 0, triploid = 0;
    for (const std::string& l : lines(shellOutput("bcftools query -f '%ALT[\\t%GT:%PL]\\n' " + out))) {
        std::istringstream in(l);
        std::string alts, sample;
        std::getline(in, alts, '\t');
        const int A = static_cast<int>(std::count(alts.begin(), alts.end(), ',')) + 1;
        while (std::getline(in, sample, '\t')) {
            const std::string gt = sample.substr(0, sample.find(':')), pl = sample.substr(sample.find(':') + 1);
            if (pl == "." || gt.find('.') != std::string::npos)
                continue;
            const int P =
                static_cast<int>(std::count(gt.begin(), gt.end(), '/') + std::count(gt.begin(), gt.end(), '|')) + 1;
            const int64 n = std::count(pl.begin(), pl.end(), ',') + 1;
            EXPECT_EQ(n, genotypeCount(P, A + 1)) << l;
            haploid += P == 1;
            triploid += P == 3;
        }
    }
    EXPECT_GT(haploid, 50);
    EXPECT_GT(triploid, 50);
    // AN and AC as bcftools counts them (diploid and haploid calls).
    std::string mine = shellOutput("bcftools view -i 'N_ALT>0' " + out + " | bcftools query -f '%POS %AN %AC\\n'");
    std::string theirs = shellOutput("bcftools view -i 'N_ALT>0' " + out +
                                     " | bcftools +fill-AN-AC | bcftools query -f '%POS %AN %AC\\n'");
    EXPECT_EQ(mine, theirs);
}

TEST(DOZUzeradSites, SameRecordsForAnyThreadsStepsAndShards)
{
    ScratchDir dir;
    std::vector<std::string> inputs = cohortFiles(dir, "--samples 6 --ploidy 2,3 --length 20000 --seed 3");
    const std::string ref = dir.path("ref.fa");
    auto records = [&](const std::string& name, std::vector<std::string> driverArgs) {
        std::string out = dir.path(name);
        driverArgs.insert(driverArgs.end(), {"-r", ref, "--algo", "DOZUzerad", out});
        driverArgs.insert(driverArgs.end(), inputs.begin(), inputs.end());
        DriverRun r = driver(dir, driverArgs);
        EXPECT_EQ(r.status, 0) << r.err;
        return shellOutput("bcftools view -H " + out);
    };
    const std::string base = records("t1.vcf.gz", {"-t", "1"});
    ASSERT_GT(std::count(base.begin(), base.end(), '\n'), 100);
    EXPECT_EQ(records("t4.vcf.gz", {"-t", "4"}), base);
    EXPECT_EQ(records("steps.vcf.gz", {"-t", "4", "--traverse_param", "1000/37"}), base);
    // Shard seams inside deletions: every seam a deletion crosses.
    std::vector<int> seams;
    for (const std::string& l : lines(base)) {
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string x; std::getline(in, x, '\t');)
            f.push_back(x);
        if (f[3].size() > 2 && seams.size() < 6 && (seams.empty() || std::stoi(f[1]) > seams.back() + 500))
            seams.push_back(std::stoi(f[1]) + 1);
    }
    ASSERT_GE(seams.size(), 3u);
    std::vector<std::string> merge = {"--algo", "DOZUzerad", dir.path("merged.vcf.gz"), "--merge"};
    int from = 1;
    seams.push_back(20000);
    for (size_t i = 0; i < seams.size(); ++i) {
        const std::string part = dir.path("part" + std::to_string(i) + ".vcf.gz");
        std::vector<std::string> args = {
            "-t",     "2",         "-r",
            ref,      "--shard",   "chr1:" + std::to_string(from) + "-" + std::to_string(seams[i]),
            "--algo", "DOZUzerad", part};
        args.insert(args.end(), inputs.begin(), inputs.end());
        DriverRun r = driver(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        merge.push_back(part);
        from = seams[i] + 1;
    }
    DriverRun m = driver(dir, merge);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(shellOutput("bcftools view -H " + dir.path("merged.vcf.gz")), base);
    // The last shard again over one sample fewer: joined, its records had
    // fewer sample columns than the output's header (exit 0; bcftools
    // refused the file).
    const std::string fewer = dir.path("fewer.vcf.gz");
    std::vector<std::string> args = {
        "-t",     "2",         "-r", ref, "--shard", "chr1:" + std::to_string(seams[seams.size() - 2] + 1) + "-20000",
        "--algo", "DOZUzerad", fewer};
    args.insert(args.end(), inputs.begin() + 1, inputs.end());
    DriverRun r = driver(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    merge[2] = dir.path("wrong.vcf.gz");
    merge.back() = fewer;
    m = driver(dir, merge);
    EXPECT_EQ(m.status, 1) << m.err;
    EXPECT_NE(m.err.find("DOZUzerad: partial file " + fewer + " has other samples than " + merge[4]), std::string::npos)
        << m.err;
    EXPECT_NE(access(dir.path("wrong.vcf.gz").c_str(), F_OK), 0);
}

// The allele merge at one position, on hand-written inputs.
TEST(DOZUzeradSites, MergedAllelesAtOnePosition)
{
    ScratchDir dir;
    const std::string ref = writeReference(dir);
    const std::string fmt = "\tGT:AD:DP:GQ:PL\t";
    // A: a block over 100-199; B: a SNP at 150. Only 150 is written, A's
    // block giving its NON_REF likelihoods and its MIN_DP as depth.
    const std::string base100 = shellOutput("samtools faidx " + ref + " chr1:100-100 | tail -1").substr(0, 1);
    const std::string base150 = shellOutput("samtools faidx " + ref + " chr1:150-150 | tail -1").substr(0, 1);
    std::string a = writeGvcf(
        dir, "A", {"100\t.\t" + base100 + "\t<NON_REF>\t.\t.\tEND=199\tGT:DP:GQ:MIN_DP:PL\t0/0:30:60:28:0,60,900"});
    std::string b = writeGvcf(
        dir, "B",
        {"150\t.\t" + base150 + "\tA,<NON_REF>\t.\t.\tDP=30" + fmt + "0/1:15,15,0:30:99:400,0,400,500,500,900"});
    EXPECT_EQ(joint(dir, ref, {a, b}, {}, "%POS %REF %ALT %DP [ %GT:%AD:%DP:%PL]\\n"),
              "150 " + base150 + " A 58  0/0:28,0:28:0,60,900 0/1:15,15:30:400,0,400\n");

    // A deletion ACGT>A and a SNP A>G at 101: REF ACGT, ALTs A and GCGT.
    a = writeGvcf(dir, "A", {"101\t.\tACGT\tA,<NON_REF>\t.\t.\tDP=20" + fmt + "1/1:0,20,0:20:60:900,60,0,900,60,900"});
    b = writeGvcf(dir, "B", {"101\t.\tA\tG,<NON_REF>\t.\t.\tDP=20" + fmt + "1/1:0,20,0:20:60:900,60,0,900,60,900"});
    EXPECT_EQ(joint(dir, ref, {a, b}, {}, "%POS %REF %ALT [ %GT:%PL]\\n"),
              "101 ACGT A,GCGT  1/1:900,60,0,900,60,900 2/2:900,900,900,60,60,0\n");

    // CAGG>CAG and CAGG>CGG at 201: trimmed to CAG>CA,CG.
    a = writeGvcf(dir, "A",
                  {"201\t.\tCAGG\tCAG,<NON_REF>\t.\t.\tDP=20" + fmt + "1/1:0,20,0:20:60:900,60,0,900,60,900"});
    b = writeGvcf(dir, "B",
                  {"201\t.\tCAGG\tCGG,<NON_REF>\t.\t.\tDP=20" + fmt + "0/1:10,10,0:20:60:300,0,300,900,600,900"});
    EXPECT_EQ(joint(dir, ref, {a, b}, {}, "%POS %REF %ALT\\n"), "201 CAG CA,CG\n");
    const std::string norm =
        shellOutput("bcftools norm -c e -f " + ref + " " + dir.path("joint.vcf.gz") + " 2>&1 >/dev/null");
    EXPECT_EQ(norm.find("mismatch"), std::string::npos) << norm;

    // VCF bases are case-insensitive: the same alleles in lower case in A
    // merge with B's and trim as upper case.
    a = writeGvcf(dir, "A",
                  {"150\t.\t" + std::string(1, static_cast<char>(std::tolower(base150[0]))) +
                       "\ta,<NON_REF>\t.\t.\tDP=30" + fmt + "0/1:15,15,0:30:99:400,0,400,500,500,900",
                   "201\t.\tcagg\tcag,<NON_REF>\t.\t.\tDP=20" + fmt + "1/1:0,20,0:20:60:900,60,0,900,60,900"});
    b = writeGvcf(
        dir, "B",
        {"150\t.\t" + base150 + "\tA,<NON_REF>\t.\t.\tDP=30" + fmt + "0/1:15,15,0:30:99:400,0,400,500,500,900",
         "201\t.\tCAGG\tCGG,<NON_REF>\t.\t.\tDP=20" + fmt + "0/1:10,10,0:20:60:300,0,300,900,600,900"});
    EXPECT_EQ(joint(dir, ref, {a, b}, {}, "%POS %REF %ALT [ %GT]\\n"),
              "150 " + base150 + " A  0/1 0/1\n201 CAG CA,CG  1/1 0/2\n");

    // "*" only inside an emitted deletion: A deletes 102-103 (ACG>A at 101)
    // and has "*" and a SNP at 102, B the same SNP.
    const std::string r101 = shellOutput("samtools faidx " + ref + " chr1:101-103 | tail -1").substr(0, 3);
    const std::string r102 = r101.substr(1, 1);
    a = writeGvcf(dir, "A",
                  {"101\t.\t" + r101 + "\t" + r101.substr(0, 1) + ",<NON_REF>\t.\t.\tDP=20" + fmt +
                       "1/1:0,20,0:20:60:900,60,0,900,60,900",
                   "102\t.\t" + r102 +
                       "\t*,T,<NON_REF>\t.\t.\tDP=20\tGT:AD:DP:GQ:PL\t1/2:0,10,10,0:20:60:"
                       "900,300,600,300,0,600,900,900,900,900"});
    b = writeGvcf(dir, "B",
                  {"102\t.\t" + r102 + "\tT,<NON_REF>\t.\t.\tDP=20" + fmt + "0/1:10,10,0:20:60:300,0,300,900,600,900"});
    EXPECT_EQ(joint(dir, ref, {a, b}, {}, "%POS %REF %ALT\\n"),
              "101 " + r101 + " " + r101.substr(0, 1) + "\n102 " + r102 + " T,*\n");
    // Without the deletion emitted, the "*" goes; a site left with only "*" is skipped.
    a = writeGvcf(dir, "A",
                  {"101\t.\t" + r101 + "\t" + r101.substr(0, 1) + ",<NON_REF>\t.\t.\tDP=20" + fmt +
                       "0/0:20,0,0:20:60:0,60,900,60,900,900",
                   "102\t.\t" + r102 + "\t*,<NON_REF>\t.\t.\tDP=20" + fmt + "1/1:0,20,0:20:60:900,60,0,900,60,900"});
    EXPECT_EQ(joint(dir, ref, {a}, {}, "%POS %REF %ALT\\n"), "");

    // A symbolic ALT that cannot be merged is left out, with one warning.
    a = writeGvcf(dir, "A",
                  {"150\t.\t" + base150 +
                       "\t<DEL>,C,<NON_REF>\t.\t.\tDP=30\tGT:AD:DP:GQ:PL\t0/2:15,0,15,0:30:99:"
                       "400,900,900,0,900,400,900,900,900,900",
                   "160\t.\t" + shellOutput("samtools faidx " + ref + " chr1:160-160 | tail -1").substr(0, 1) +
                       "\t<INS>,<NON_REF>\t.\t.\tDP=30\tGT:AD:DP:GQ:PL\t0/1:15,15,0:30:99:400,0,400,900,900,900"});
    DriverRun warned;
    EXPECT_EQ(joint(dir, ref, {a}, {}, "%POS %REF %ALT [%GT]\\n", &warned), "150 " + base150 + " C 0/1\n");
    const std::string warning = "Warning: DOZUzerad: symbolic allele <DEL> in " + a + " cannot be merged";
    EXPECT_NE(warned.err.find(warning), std::string::npos) << warned.err;
    EXPECT_EQ(warned.err.find("Warning: DOZUzerad: symbolic allele <INS>"), std::string::npos) << warned.err;

    // --max_alt_alleles keeps the most supported ALTs: the sample's best
    // genotype A/T gives A and T equal sums, C none; the earlier wins a tie.
    a = writeGvcf(dir, "A",
                  {"150\t.\t" + base150 +
                   "\tA,C,G,<NON_REF>\t.\t.\tDP=30\tGT:AD:DP:GQ:PL\t1/3:0,15,0,15,0:30:99:"
                   "900,400,900,900,900,900,500,0,900,900,900,900,900,900,900"});
    EXPECT_EQ(joint(dir, ref, {a}, {"--max_alt_alleles", "1"}, "%POS %REF %ALT\\n"), "150 " + base150 + " A\n");
    EXPECT_EQ(joint(dir, ref, {a}, {"--max_alt_alleles", "2"}, "%POS %REF %ALT [%GT]\\n"),
              "150 " + base150 + " A,G 1/2\n");
}

// FORMAT and INFO values, skips and carried keys.
TEST(DOZUzeradSites, ValuesChecksAndCarriedKeys)
{
    ScratchDir dir;
    const std::string ref = writeReference(dir);
    const std::string base150 = shellOutput("samtools faidx " + ref + " chr1:150-150 | tail -1").substr(0, 1);
    const std::string base100 = shellOutput("samtools faidx " + ref + " chr1:100-100 | tail -1").substr(0, 1);
    // (chr1:150 is T.) B lacks A's ALT C: its NON_REF stands for it; carried PID/PGT, a "."
    // value left out, a value with printf directives written verbatim.
    std::string a = writeGvcf(dir, "A",
                              {"150\t.\t" + base150 +
                               "\tC,<NON_REF>\t.\t.\tDP=30;MQRankSum=1.5;RAW_MQ=108000\t"
                               "GT:AD:DP:GQ:PGT:PID:PL\t0|1:15,15,0:30:99:0|1:%s%n%x:400,0,400,500,500,900"});
    std::string b = writeGvcf(dir, "B",
                              {"150\t.\t" + base150 +
                               "\tG,<NON_REF>\t.\t.\tDP=20;MQRankSum=0.5;RAW_MQ=72000\t"
                               "GT:AD:DP:GQ:PGT:PID:PL\t0/1:10,8,2:20:99:.:150_X:300,0,300,310,320,400"});
    const std::string fmt = "%POS %REF %ALT %DP %MQ %MQRankSum [ %GT:%AD:%DP:%PID:%PGT]\\n";
    EXPECT_EQ(joint(dir, ref, {a, b}, {}, fmt),
              "150 " + base150 + " C,G 50 60 1.5  0/1:15,15,0:30:%s%n%x:0|1 0/2:10,2,8:20:150_X:.\n");

    // Allele-specific rank-sum histograms combined through the allele maps
    // (each input's NON_REF group stands for the ALT it lacks) and turned into
    // z values as scipy's Mann-Whitney test gives them; a text the
    // accumulator refuses leaves the key out.
    const std::string asHeader = "##INFO=<ID=AS_RAW_MQRankSum,Number=1,Type=String,Description=\"MQ histograms\">\n";
    auto asSite = [&](const std::string& rawA) {
        a = writeGvcf(dir, "A",
                      {"150\t.\t" + base150 + "\tC,<NON_REF>\t.\t.\tDP=30;AS_RAW_MQRankSum=" + rawA +
                       "\tGT:AD:DP:GQ:PL\t0/1:15,15,0:30:99:400,0,400,500,500,900"},
                      asHeader);
        b = writeGvcf(dir, "B",
                      {"150\t.\t" + base150 +
                       "\tG,<NON_REF>\t.\t.\tDP=20;AS_RAW_MQRankSum=60,8,59,2|45,5|\tGT:AD:DP:GQ:PL\t0/1:10,10,0:20:99:"
                       "300,0,300,310,320,400"},
                      asHeader);
        return joint(dir, ref, {a, b}, {}, "%AS_MQRankSum\\n");
    };
    const std::string z = shellOutput(
        "/usr/bin/python3 -c 'from scipy import stats\n"
        "ref = [60] * 20 + [59] * 2\n"
        "out = []\n"
        "for alt in ([50] * 6, [45] * 5):\n"
        "    u = stats.mannwhitneyu(alt, ref, use_continuity=True, alternative=\"two-sided\", method=\"asymptotic\")\n"
        "    v = stats.norm.isf(u.pvalue / 2)\n"
        "    out.append(\"%.3f\" % (-v if u.statistic < len(alt) * len(ref) / 2 else v))\n"
        "print(\",\".join(out))'");
    EXPECT_EQ(asSite("60,12|50,6|"), z);
    EXPECT_EQ(asSite("60,12|50,x|"), ".\n");

    // SAC follows the allele map; a block sample gets DP = MIN_DP and AD (DP, 0).
    a = writeGvcf(dir, "A",
                  {"150\t.\t" + base150 +
                   "\tC,<NON_REF>\t.\t.\tDP=30\tGT:AD:DP:GQ:PL:SAC\t0/1:15,15,0:30:99:"
                   "400,0,400,500,500,900:7,8,9,6,0,0"});
    b = writeGvcf(dir, "B",
                  {"100\t.\t" + base100 + "\t<NON_REF>\t.\t.\tEND=199\tGT:DP:GQ:MIN_DP:PL\t0/0:30:60:24:0,60,900"});
    EXPECT_EQ(joint(dir, ref, {a, b}, {}, "%DP [ %GT:%AD:%DP:%SAC]\\n"), "54  0/1:15,15:30:7,8,9,6 0/0:24,0:24:.\n");

    // A combined DP of 0: no record, though the QUAL passes.
    a = writeGvcf(
        dir, "A",
        {"150\t.\t" + base150 + "\tC,<NON_REF>\t.\t.\tDP=0\tGT:AD:DP:GQ:PL\t1/1:0,0,0:0:99:900,90,0,900,90,900"});
    EXPECT_EQ(joint(dir, ref, {a}, {}, "%POS\\n"), "");

    // Flat blocks only: mode all writes QUAL "." and no-calls, confident skips.
    a = writeGvcf(dir, "A", {"100\t.\t" + base100 + "\t<NON_REF>\t.\t.\tEND=101\tGT:DP:GQ:MIN_DP:PL\t0/0:0:0:0:0,0,0"});
    b = writeGvcf(dir, "B", {"100\t.\t" + base100 + "\t<NON_REF>\t.\t.\tEND=100\tGT:DP:GQ:MIN_DP:PL\t0/0:0:0:0:0,0,0"});
    EXPECT_EQ(joint(dir, ref, {a, b}, {"--emit_mode", "all"}, "%POS %QUAL %ALT [ %GT]\\n"),
              "100 . .  ./. ./.\n101 . .  ./. ./.\n");
    EXPECT_EQ(joint(dir, ref, {a, b}, {"--emit_mode", "confident"}, "%POS\\n"), "");
}

TEST(DOZUzeradSites, MalformedValuesNameFilePositionAndSample)
{
    ScratchDir dir;
    const std::string ref = writeReference(dir);
    const std::string base150 = shellOutput("samtools faidx " + ref + " chr1:150-150 | tail -1").substr(0, 1);
    // An ALT that repeats REF or another ALT would make a record that
    // repeats an allele (bcftools refuses it).
    const std::string other = base150 == "C" ? "G" : "C";
    struct Case {
        std::string alts;
        const char* fields;  // FORMAT and sample column
        std::string message;
    } cases[] = {
        {other, "GT:PL\t0/1:1,0,1,5,5", ", sample Q: PL has 5 values, expected 6"},
        {other, "GT:AD:PL\t0/1:3,3:1,0,1,5,5,9", ", sample Q: AD has 2 values, expected 3"},
        {other, "GT:SAC:PL\t0/1:1,2,3:1,0,1,5,5,9", ", sample Q: SAC has 3 values, expected 6"},
        {other, "GT:PL\t0/1:1,x,1,5,5,9", ", sample Q: PL holds a value that is not an integer"},
        // A line cut after FORMAT, with no sample column.
        {other, "GT:PL", ", sample Q: the record has no FORMAT values for it"},
        {base150, "GT:PL\t0/1:1,0,1,5,5,9", ": ALT " + base150 + " is the REF"},
        {other + "," + other, "GT:PL\t0/1:1,0,1,0,1,1,5,5,5,9", ": ALT " + other + " is listed twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string bad =
            writeGvcf(dir, "Q", {"150\t.\t" + base150 + "\t" + c.alts + ",<NON_REF>\t.\t.\tDP=9\t" + c.fields});
        DriverRun r = driver(dir, {"-t", "2", "-r", ref, "--algo", "DOZUzerad", dir.path("o.vcf.gz"), bad});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("malformed input " + bad + " at chr1:150" + c.message), std::string::npos) << r.err;
    }
    // A truncated input fails with the reader's message naming it.
    std::vector<std::string> inputs = cohortFiles(dir, "--samples 1 --length 20000");
    const std::string cut = dir.path("cut.g.vcf.gz");
    shellOutput("head -c $(( $(stat -c %s " + inputs[0] + ") / 2 )) " + inputs[0] + " > " + cut + " && cp " +
                inputs[0] + ".tbi " + cut + ".tbi");
    DriverRun r = driver(dir, {"-t", "2", "-r", dir.path("ref.fa"), "--algo", "DOZUzerad", dir.path("o.vcf.gz"), cut});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find(cut), std::string::npos) << r.err;
}

}  // namespace

// A gVCF of another reference, and a reference block running over the
// sample's next record, would each merge likelihoods into sites they do not
// describe: both end the run naming the input and the position, the input
// untouched and no output left.
TEST(DOZUzeradSites, ForeignReferenceAndOverrunningBlocksAreRefused)
{
    ScratchDir dir;
    const std::string ref = writeReference(dir);
    const std::string base150 = shellOutput("samtools faidx " + ref + " chr1:150-150 | tail -1").substr(0, 1);
    const std::string base100 = shellOutput("samtools faidx " + ref + " chr1:100-100 | tail -1").substr(0, 1);
    const std::string other = base150 == "C" ? "G" : "C";
    const std::string wrong = base150 == "A" ? "T" : "A";
    const std::string variant = "150\t.\t" + base150 + "\t" + other + ",<NON_REF>\t.\t.\tDP=9\tGT:PL\t0/1:1,0,1,5,5,9";
    const std::string block =
        "100\t.\t" + base100 + "\t<NON_REF>\t.\t.\tEND=%\tGT:DP:GQ:MIN_DP:PL\t0/0:9:20:8:0,20,200";
    auto blockTo = [&](int end) {
        std::string b = block;
        b.replace(b.find('%'), 1, std::to_string(end));
        return b;
    };
    struct Case {
        std::vector<std::string> records;
        std::string message;
    } cases[] = {
        {{"150\t.\t" + wrong + "\t" + other + ",<NON_REF>\t.\t.\tDP=9\tGT:PL\t0/1:1,0,1,5,5,9"},
         "at chr1:150: REF " + wrong + " is not what the reference holds there"},
        // A deletion whose second base is not the reference's.
        {{"150\t.\t" + base150 + wrong + wrong + "\t" + base150 + ",<NON_REF>\t.\t.\tDP=9\tGT:PL\t0/1:1,0,1,5,5,9"},
         "at chr1:150: REF " + base150 + wrong + wrong + " is not what the reference holds there"},
        {{blockTo(200), variant}, "at chr1:100: the reference block's END 200 runs over the next record, at chr1:150"},
        {{blockTo(150), variant}, "at chr1:100: the reference block's END 150 runs over the next record, at chr1:150"},
        // Blocks that run past the contig, or are written twice, were
        // merged without a word (one ending before its POS: see
        // UncoveredSpansAreNamedAndBadEndsRefused).
        {{blockTo(601)}, "at chr1:100: END 601 lies past the end of chr1 (600 bases)"},
        {{blockTo(100), blockTo(100), variant},
         "at chr1:100: the reference block's END 100 runs over the next record, at chr1:100"},
    };
    const std::string out = dir.path("o.vcf.gz");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string bad = writeGvcf(dir, "Q", c.records);
        const std::string before = readWhole(bad) + readWhole(bad + ".tbi");
        DriverRun r = driver(dir, {"-t", "2", "-r", ref, "--algo", "DOZUzerad", out, bad});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("DOZUzerad: malformed input " + bad + " " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(readWhole(bad) + readWhole(bad + ".tbi"), before);
        EXPECT_NE(access(out.c_str(), F_OK), 0);
        EXPECT_NE(access((out + ".tbi").c_str(), F_OK), 0);
    }
    // The block ending just before the record is sound, with either case of
    // REF (VCF bases are case-insensitive).
    std::string lower = variant;
    lower.replace(lower.find("\t" + base150 + "\t"), 3,
                  "\t" + std::string(1, static_cast<char>(tolower(base150[0]))) + "\t");
    for (const std::string& v : {variant, lower}) {
        const std::string good = writeGvcf(dir, "Q", {blockTo(149), v});
        DriverRun r = driver(dir, {"-t", "2", "-r", ref, "--algo", "DOZUzerad", out, good});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// A gVCF without a sample column is refused with its name; one without a
// record on a contig, or on part of one, the run walks leaves its samples
// no-calls there, and a warning names the spans (it was merged without a
// word).
TEST(DOZUzeradSites, NoSampleColumnOrNoRecordsOnAContig)
{
    ScratchDir dir;
    const std::string ref = writeReference(dir);
    const std::string base100 = shellOutput("samtools faidx " + ref + " chr1:100-100 | tail -1").substr(0, 1);
    const std::string block =
        "100\t.\t" + base100 + "\t<NON_REF>\t.\t.\tEND=120\tGT:DP:GQ:MIN_DP:PL\t0/0:9:20:8:0,20,200";
    const std::string a = writeGvcf(dir, "A", {block}), none = writeGvcf(dir, "E", {});
    const std::string bare = dir.path("bare.g.vcf.gz");
    shellOutput("bgzip -dc " + a + " | cut -f 1-8 | bgzip > " + bare + " && tabix -p vcf " + bare);
    const std::string out = dir.path("o.vcf.gz");
    DriverRun r = driver(dir, {"-t", "2", "-r", ref, "--algo", "DOZUzerad", out, a, bare});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("DOZUzerad: Input file " + bare +
                         " has no sample column: its #CHROM line ends before FORMAT and the samples\n"),
              std::string::npos)
        << r.err;
    DriverRun run;
    EXPECT_EQ(joint(dir, ref, {a, none}, {"--emit_mode", "all"}, "%POS[ %GT]\\n", &run).substr(0, 12), "100 0/0 ./.\n");
    EXPECT_NE(run.err.find("Warning: DOZUzerad: input " + none +
                           " has no record where the run walks chr1: its samples are no-calls there (a gVCF may be "
                           "cut short, have gaps or be made over other regions)\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(
        run.err.find("Warning: DOZUzerad: input " + a + " has no record where the run walks chr1:1-99, chr1:121-600:"),
        std::string::npos)
        << run.err;
}

// Spans of a contig a gVCF leaves uncovered are named, as --merge names the
// gaps between partial files: a gap between blocks, a block whose END is
// its POS or that has no END (one base), whatever the shards; an END that
// is no whole number at or after POS is refused with the file and line
// (END=0 covered nothing without a word, END=-5 was said as 4294967291).
TEST(DOZUzeradSites, UncoveredSpansAreNamedAndBadEndsRefused)
{
    ScratchDir dir;
    const std::string ref = writeReference(dir);
    auto base = [&](int pos) {
        return shellOutput("samtools faidx " + ref + " chr1:" + std::to_string(pos) + "-" + std::to_string(pos) +
                           " | tail -1")
            .substr(0, 1);
    };
    auto block = [&](int pos, const std::string& info) {
        return std::to_string(pos) + "\t.\t" + base(pos) + "\t<NON_REF>\t.\t.\t" + info +
               "\tGT:DP:GQ:MIN_DP:PL\t0/0:9:20:8:0,20,200";
    };
    const std::string gap = writeGvcf(dir, "G", {block(1, "END=99"), block(150, "END=600")});
    const std::string same = writeGvcf(dir, "S", {block(1, "END=1"), block(50, "END=600")});
    const std::string noEnd = writeGvcf(dir, "N", {block(1, "END=299"), block(300, "."), block(310, "END=600")});
    const std::string whole = writeGvcf(dir, "W", {block(1, "END=600")});
    // Shards of 100 bases in steps of 37: the gap at 100-149 crosses both.
    const DriverRun run = driver(dir, {"-t", "3", "--traverse_param", "100/37", "-r", ref, "--algo", "DOZUzerad",
                                       dir.path("all.vcf.gz"), gap, same, noEnd, whole});
    const DriverRun cut = driver(dir, {"-t", "3", "--interval", "chr1:1-120", "-r", ref, "--algo", "DOZUzerad",
                                       dir.path("cut.vcf.gz"), gap, same, noEnd, whole});
    for (const DriverRun* r : {&run, &cut}) {
        const bool inInterval = r == &cut;
        SCOPED_TRACE(inInterval ? "--interval chr1:1-120" : "the whole contig");
        EXPECT_EQ(r->status, 0) << r->err;
        const std::string prefix = "Warning: DOZUzerad: input ";
        EXPECT_NE(r->err.find(prefix + gap + " has no record where the run walks chr1:100-" +
                              (inInterval ? "120" : "149") + ":"),
                  std::string::npos)
            << r->err;
        EXPECT_NE(r->err.find(prefix + same + " has no record where the run walks chr1:2-49:"), std::string::npos)
            << r->err;
        EXPECT_EQ(r->err.find(prefix + noEnd + " has no record where the run walks " +
                              (inInterval ? "" : "chr1:301-309:")) == std::string::npos,
                  inInterval)
            << r->err;
        EXPECT_EQ(r->err.find(prefix + whole), std::string::npos) << r->err;
    }
    const struct {
        const char* end;
        const char* reason;
    } bad[] = {{"END=0", "END 0 is not a whole number at or after POS 100"},
               {"END=99", "END 99 is not a whole number at or after POS 100"},
               {"END=abc", "INFO END is not a whole number"},
               {"END=-5", "INFO END is not a whole number"}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.end);
        const std::string input = writeGvcf(dir, "B", {block(1, "END=99"), block(100, b.end), block(200, "END=600")});
        const DriverRun r = driver(dir, {"-t", "2", "-r", ref, "--algo", "DOZUzerad", dir.path("bad.vcf.gz"), input});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("Malformed vcf file " + input + ", line 20: " + b.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("4294967291"), std::string::npos) << r.err;
    }
}
