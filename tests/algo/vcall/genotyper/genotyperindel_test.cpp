// The Genotyper's indels and given alleles: genotype likelihoods from read
// rows, the candidates against an independent model (indel_reference.py),
// genotypes at the planted indels, the given-alleles rules, the same records
// for any threads, steps and shards, and bad given files.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcall/genotyper/genotyper.h"
#include "driver/driverchild.h"
#include "algo/vcall/vcalltestkit.h"
#include "readdata/scratchfiles.h"

namespace {

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string f; std::getline(in, f, sep);)
        out.push_back(f);
    return out;
}

// The fixture of indel_reference.py in dir; returns what it prints.
std::string fixture(const ScratchDir& dir, int ploidy, const std::string& what)
{
    return shellOutput("/usr/bin/python3 " + sourcePath("tests/algo/vcall/genotyper/indel_reference.py") + " " +
                       dir.path("") + " " + std::to_string(ploidy) + " " + what);
}

// Runs the Genotyper with a pinned pair-HMM engine (the engine chosen per
// machine could move a PL at rounding); the exit status.
int genotyper(const ScratchDir& dir, const std::string& out, std::vector<std::string> driverArgs,
              std::vector<std::string> algoArgs, std::string* err = nullptr)
{
    std::vector<std::string> args = {"-r", dir.path("ref.fa"), "-i", dir.path("reads.bam")};
    args.insert(args.end(), driverArgs.begin(), driverArgs.end());
    args.push_back("--algo");
    args.push_back("Genotyper");
    args.push_back(out);
    args.insert(args.end(), algoArgs.begin(), algoArgs.end());
    int status = runDriverChild(args, dir.path("err"), [] { setenv("phmm", "dhr", 1); });
    if (err)
        *err = readWhole(dir.path("err"));
    return status;
}

// A (REF, ALT) pair without the bases the two share at their ends, keeping
// one base: the allele of an indel whatever REF span a record gives it.
std::string normalized(std::string ref, std::string alt)
{
    while (ref.size() > 1 && alt.size() > 1 && ref.back() == alt.back()) {
        ref.pop_back();
        alt.pop_back();
    }
    return ref + ">" + alt;
}

TEST(GenotyperIndel, ReadRowsMakeGenotypeLikelihoods)
{
    struct Case {
        int ploidy;
        std::vector<double> row;
        std::vector<double> raw;      // before rounding
        std::vector<double> rounded;  // tenths below the best
    } cases[] = {
        {2, {-1, -5}, {-1, std::log10((0.1 + 1e-5) / 2), -5}, {0, -0.3, -4.0}},
        {1, {-1, -5}, {-1, -5}, {0, -4.0}},
        {2, {0, 0}, {0, 0, 0}, {0, 0, 0}},  // a read whose clip failed: flat
        {2,
         {-2, -1, -3},
         {-2, std::log10((0.01 + 0.1) / 2), -1, std::log10((0.01 + 0.001) / 2), std::log10((0.1 + 0.001) / 2), -3},
         {-1.0, -0.3, 0, -1.3, -0.3, -2.0}},
        {3, {-1, -4}, {-1, std::log10((2 * 0.1 + 1e-4) / 3), std::log10((0.1 + 2e-4) / 3), -4}, {0, -0.2, -0.5, -3.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ploidy);
        std::vector<double> v(c.raw.size(), 0.0);
        std::vector<int> counts;
        addReadGenotypeLikelihoods(c.ploidy, c.row.data(), c.row.size(), v.data(), counts);
        for (size_t i = 0; i < v.size(); ++i)
            EXPECT_NEAR(v[i], c.raw[i], 1e-4) << i;
        roundBelowBest(v);
        for (size_t i = 0; i < v.size(); ++i)
            EXPECT_NEAR(v[i], c.rounded[i], 1e-9) << i;
    }
    // Two reads add up; halves round away from zero.
    std::vector<double> v(3, 0.0);
    std::vector<int> counts;
    const double a[] = {-1, -5}, b[] = {-5, -1};
    addReadGenotypeLikelihoods(2, a, 2, v.data(), counts);
    addReadGenotypeLikelihoods(2, b, 2, v.data(), counts);
    EXPECT_NEAR(v[0], v[2], 1e-12);
    std::vector<double> half = {0, -0.05, -0.15};
    roundBelowBest(half);
    EXPECT_NEAR(half[1], -0.1, 1e-12);
    EXPECT_NEAR(half[2], -0.2, 1e-12);
}

// With emit mode all every candidate anchor gets a record; the written
// alleles are those of the model, in its order.
TEST(GenotyperIndel, CandidatesEqualTheModel)
{
    for (int ploidy : {2, 3}) {
        SCOPED_TRACE(ploidy);
        ScratchDir dir;
        std::string model = fixture(dir, ploidy, "candidates 1000");
        std::string out = dir.path("indels.vcf.gz"), err;
        ASSERT_EQ(genotyper(dir, out, {"-t", "3"},
                            {"--var_type", "indel", "--emit_mode", "all", "--ploidy", std::to_string(ploidy)}, &err),
                  0)
            << err;
        std::map<std::string, std::vector<std::string>> expected;
        for (const std::string& line : split(model, '\n')) {
            std::vector<std::string> f = split(line, ' ');
            for (const std::string& alt : split(f[2], ','))
                expected[f[0]].push_back(normalized(f[1], alt));
        }
        ASSERT_GT(expected.size(), 40u);
        std::string got = shellOutput("bcftools query -f '%POS %REF %ALT\\n' " + out);
        std::set<std::string> seen;
        int sameRef = 0, multi = 0;
        for (const std::string& line : split(got, '\n')) {
            std::vector<std::string> f = split(line, ' ');
            ASSERT_EQ(f.size(), 3u) << line;
            ASSERT_TRUE(expected.count(f[0])) << "no candidate at " << line;
            seen.insert(f[0]);
            if (f[2] == ".")
                continue;
            // The written ALTs in the model's order (failing ALTs are left out).
            const std::vector<std::string>& want = expected[f[0]];
            size_t k = 0;
            std::vector<std::string> alts = split(f[2], ',');
            for (const std::string& alt : alts) {
                while (k < want.size() && want[k] != normalized(f[1], alt))
                    ++k;
                EXPECT_LT(k, want.size()) << line;
                ++k;
            }
            if (alts.size() == want.size())
                ++sameRef;
            if (alts.size() > 1)
                ++multi;
        }
        EXPECT_EQ(seen.size(), expected.size());
        EXPECT_GT(sameRef, 35);
        EXPECT_GT(multi, 3);
        std::string norm = shellOutput("bcftools norm -c e -f " + dir.path("ref.fa") + " " + out + " 2>&1 >/dev/null");
        EXPECT_EQ(norm.find("mismatch"), std::string::npos) << norm;
    }
}

// Given the planted indels, the genotypes of well-covered samples agree with
// the truth, and every given site gets a record in emit mode all.
TEST(GenotyperIndel, GivenTruthGenotypesAgree)
{
    for (int ploidy : {1, 2, 3}) {
        SCOPED_TRACE(ploidy);
        ScratchDir dir;
        std::string truth = fixture(dir, ploidy, "truth");
        std::string out = dir.path("given.vcf.gz"), err;
        ASSERT_EQ(genotyper(dir, out, {"-t", "2"},
                            {"--var_type", "both", "--emit_mode", "all", "--ploidy", std::to_string(ploidy), "--given",
                             dir.path("truth.vcf.gz")},
                            &err),
                  0)
            << err;
        std::map<std::string, std::string> got;
        for (const std::string& line : split(shellOutput("bcftools query -f '%POS %REF %ALT[ %GT]\\n' " + out), '\n')) {
            std::vector<std::string> f = split(line, ' ');
            got[f[0] + " " + f[1] + " " + f[2]] = f[3] + " " + f[4];
        }
        int compared = 0, agreed = 0, sites = 0;
        for (const std::string& line : split(truth, '\n')) {
            std::vector<std::string> f = split(line, ' ');
            ++sites;
            auto it = got.find(f[0] + " " + f[1] + " " + f[2]);
            ASSERT_NE(it, got.end()) << "no record for " << line;
            std::vector<std::string> gts = split(it->second, ' ');
            for (int s = 0; s < 2; ++s) {
                if (std::stoi(f[3 + s]) < 15)
                    continue;
                ++compared;
                agreed += gts[s] == f[5 + s];
            }
        }
        EXPECT_EQ(got.size(), static_cast<size_t>(sites));
        EXPECT_GT(compared, 60);
        EXPECT_GE(agreed, 0.95 * compared) << agreed << " of " << compared;
    }
}

// The given-alleles rules on one table of records over the indel fixture.
TEST(GenotyperIndel, GivenRecordsFollowTheRules)
{
    ScratchDir dir;
    std::string truth = fixture(dir, 2, "truth");
    // Planted deletions and insertions by POS, REF, ALT.
    std::vector<std::vector<std::string>> dels, ins;
    for (const std::string& line : split(truth, '\n')) {
        std::vector<std::string> f = split(line, ' ');
        if (f[2].find(',') != std::string::npos)
            continue;
        (f[1].size() > f[2].size() ? dels : ins).push_back(f);
    }
    ASSERT_GT(dels.size(), 4u);
    ASSERT_GT(ins.size(), 2u);
    auto base = [&](int pos) {
        std::string s = shellOutput("samtools faidx " + dir.path("ref.fa") + " chr1:" + std::to_string(pos) + "-" +
                                    std::to_string(pos) + " | tail -1");
        return s.substr(0, 1);
    };
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const int snp = std::stoi(dels[3][0]) + 40, noAlt = std::stoi(dels[3][0]) + 60, nAlt = noAlt + 5;
    const std::string snpRef = base(snp), other = snpRef == "C" ? "G" : "C", third = snpRef == "T" ? "A" : "T";
    std::string ins0 = ins[0][1], ins0alt = ins[0][2];
    struct Rec {
        std::string pos, ref, alt, filter;
    } recs[] = {
        {dels[0][0], dels[0][1], dels[0][2], "LowQual"},                                     // ignored
        {dels[1][0], dels[1][1], dels[1][2] + "," + dels[1][1] + "," + dels[1][2], "PASS"},  // REF, repeat dropped
        {dels[2][0], lower(dels[2][1]), lower(dels[2][2]), "."},                             // upper-cased
        {ins[0][0], ins0, ins0alt + ",*", "PASS"},                                           // the insertion kept
        {std::to_string(snp), snpRef, other + "," + lower(other), "PASS"},                   // first SNP record wins
        {std::to_string(snp), snpRef, third, "PASS"},
        {std::to_string(noAlt), base(noAlt), ".", "PASS"},  // no-call in mode all
        {std::to_string(nAlt), base(nAlt), "N", "PASS"},    // no row for N
    };
    std::map<int, std::string> byPos;
    for (const Rec& r : recs)
        byPos[std::stoi(r.pos)] += "chr1\t" + r.pos + "\t.\t" + r.ref + "\t" + r.alt + "\t.\t" + r.filter + "\t.\n";
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=9000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const auto& e : byPos)
        vcf += e.second;
    writeWhole(dir.path("given.vcf"), vcf);
    shellOutput("bgzip -f " + dir.path("given.vcf") + " && tabix -p vcf " + dir.path("given.vcf.gz"));

    std::string expected = dels[1][0] + " " + dels[1][1] + " " + dels[1][2] + "\n";
    expected += dels[2][0] + " " + dels[2][1] + " " + dels[2][2] + "\n";
    expected += ins[0][0] + " " + ins0 + " " + ins0alt + "\n";
    // Without reads showing it, the given SNP and the no-ALT position are
    // written in mode all only.
    std::string allOnly = std::to_string(snp) + " " + snpRef + " " + other + "\n";
    allOnly += std::to_string(noAlt) + " " + base(noAlt) + " .\n";
    for (const char* mode : {"all", "variant"}) {
        SCOPED_TRACE(mode);
        std::string out = dir.path(std::string(mode) + ".vcf.gz"), err;
        ASSERT_EQ(genotyper(dir, out, {"-t", "2"},
                            {"--var_type", "both", "--emit_mode", mode, "--given", dir.path("given.vcf.gz"),
                             "--emit_conf", "0", "--call_conf", "0"},
                            &err),
                  0)
            << err;
        std::vector<std::string> lines = split(shellOutput("bcftools query -f '%POS %REF %ALT\\n' " + out), '\n');
        std::multiset<std::pair<int, std::string>> sorted;
        for (const std::string& l : lines)
            sorted.insert({std::stoi(l), l + "\n"});
        std::multiset<std::pair<int, std::string>> exp;
        for (const std::string& l : split(expected + (std::string(mode) == "all" ? allOnly : ""), '\n'))
            exp.insert({std::stoi(l), l + "\n"});
        EXPECT_EQ(sorted, exp);
    }
}

TEST(GenotyperIndel, SameRecordsForAnyThreadsStepsAndShards)
{
    ScratchDir dir;
    fixture(dir, 2, "truth");
    auto records = [&](const std::string& name, std::vector<std::string> driverArgs) {
        std::string out = dir.path(name), err;
        EXPECT_EQ(genotyper(dir, out, driverArgs, {"--var_type", "both"}, &err), 0) << err;
        return shellOutput("bcftools view -H " + out);
    };
    std::string base = records("t1.vcf.gz", {"-t", "1"});
    ASSERT_GT(std::count(base.begin(), base.end(), '\n'), 50);
    EXPECT_EQ(records("t3.vcf.gz", {"-t", "3"}), base);
    EXPECT_EQ(records("steps.vcf.gz", {"-t", "3", "--traverse_param", "100000/1000"}), base);
    // Shards cut next to planted indels, joined by a merge run.
    std::vector<std::string> merge = {"--algo", "Genotyper", dir.path("merged.vcf.gz"), "--merge"};
    const char* shards[] = {"chr1:1-1000", "chr1:1001-4000", "chr1:4001-9000"};
    for (int i = 0; i < 3; ++i) {
        std::string part = dir.path("part" + std::to_string(i) + ".vcf.gz"), err;
        ASSERT_EQ(genotyper(dir, part, {"-t", "2", "--shard", shards[i]}, {"--var_type", "both"}, &err), 0) << err;
        merge.push_back(part);
    }
    ASSERT_EQ(runDriverChild(merge, dir.path("err")), 0) << readWhole(dir.path("err"));
    EXPECT_EQ(shellOutput("bcftools view -H " + dir.path("merged.vcf.gz")), base);
    // Parts out of genome order, or an earlier one given again, are refused:
    // joined as given they lost records or ended in a failed assertion. The
    // same part twice in a row is joined once.
    const std::string p0 = dir.path("part0.vcf.gz"), p1 = dir.path("part1.vcf.gz"), p2 = dir.path("part2.vcf.gz");
    {
        const std::vector<std::string> words = {"--algo", "Genotyper", dir.path("again.vcf.gz"), "--merge", p0, p0,
                                                p1,       p2};
        ASSERT_EQ(runDriverChild(words, dir.path("err")), 0) << readWhole(dir.path("err"));
        EXPECT_EQ(shellOutput("bcftools view -H " + dir.path("again.vcf.gz")), base);
    }
    // Parts that overlap on one contig are refused too: a whole output and
    // then a part of it, or a shard that covers the next one, were joined
    // with records out of order (or the later part's records dropped).
    std::string wide = dir.path("wide.vcf.gz"), wideErr;
    ASSERT_EQ(genotyper(dir, wide, {"-t", "2", "--shard", "chr1:1-4000"}, {"--var_type", "both"}, &wideErr), 0)
        << wideErr;
    const std::string whole = dir.path("t1.vcf.gz");
    const std::vector<std::vector<std::string>> wrong = {
        {p1, p0, p2}, {p0, p1, p0, p2}, {p0, p2, p1}, {whole, p1}, {wide, p1, p2}};
    for (const std::vector<std::string>& parts : wrong) {
        std::vector<std::string> words = {"--algo", "Genotyper", dir.path("wrong.vcf.gz"), "--merge"};
        words.insert(words.end(), parts.begin(), parts.end());
        const int status = runDriverChild(words, dir.path("err"));
        const std::string err = readWhole(dir.path("err"));
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find("Genotyper: partial file "), std::string::npos) << err;
        EXPECT_NE(err.find("give the partial files in genome order, each once"), std::string::npos) << err;
        EXPECT_NE(access(dir.path("wrong.vcf.gz").c_str(), F_OK), 0);
    }
    // BGZF parts under a plain output: refused naming both, not "Failed to
    // read from temp file, corrupted or invalid header".
    const int status =
        runDriverChild({"--algo", "Genotyper", dir.path("plain.vcf"), "--merge", p0, p1, p2}, dir.path("err"));
    EXPECT_EQ(status, 1);
    EXPECT_NE(readWhole(dir.path("err"))
                  .find("Genotyper: partial file " + p0 + " is BGZF-compressed (.gz), unlike the output " +
                        dir.path("plain.vcf")),
              std::string::npos)
        << readWhole(dir.path("err"));
    EXPECT_NE(access(dir.path("plain.vcf").c_str(), F_OK), 0);
}

// Given records written with padding bases, so that trimmed to their minimal
// alleles they lie past the step or the shard holding them as written (and
// others written in that stretch): each is called once, at its trimmed
// position, in position order, whatever the steps, shards and threads, and
// shard parts joined by a merge run agree with the whole run.
TEST(GenotyperIndel, GivenRecordsAcrossSeamsAreCalledOnce)
{
    ScratchDir dir;
    fixture(dir, 2, "truth");
    const std::string bases =
        split(shellOutput("samtools faidx " + dir.path("ref.fa") + " chr1 | tail -n +2 | tr -d '\\n'"), '\n')[0];
    ASSERT_EQ(bases.size(), 9000u);
    auto at = [&](int pos1, int n) { return bases.substr(static_cast<size_t>(pos1 - 1), static_cast<size_t>(n)); };
    auto other = [](char c) { return std::string(1, c == 'A' ? 'C' : 'A'); };
    // Shards of 2000 bases in steps of 500: seams after 1-based 500, 1000,
    // ..., shards after 2000, 4000, 6000, 8000.
    struct Rec {
        int pos;  // as written, 1-based
        std::string ref, alt;
        int trimmed;         // where the record is called, 1-based
        std::string called;  // and its ALT there
    };
    std::vector<Rec> recs;
    // A SNP padded by three bases before it: written at seam - 2, called at
    // seam + 1 (the next step's or shard's first base).
    for (int seam : {1000, 2000, 4000}) {
        const std::string r = at(seam - 2, 4);
        recs.push_back({seam - 2, r, r.substr(0, 3) + other(r[3]), seam + 1, other(r[3])});
    }
    // Two records on one base at a shard's start: the first in the file,
    // written in the shard before, decides the alleles there.
    {
        const std::string r = at(6000 - 1, 3);
        const std::string second = r[2] == 'G' ? "T" : "G";
        recs.push_back({6000 - 1, r, r.substr(0, 2) + other(r[2]), 6001, other(r[2])});
        recs.push_back({6001, r.substr(2, 1), second, 6001, second});
    }
    // A padded SNP written just before a shard's end reaches records written
    // in the next shard: one called before it (the shard before must call
    // it, or the records would come out of order) and one whose own trimming
    // goes further still.
    {
        const std::string r = at(8000 - 1, 4), p = at(8001, 1), q = at(8002, 4);
        recs.push_back({8000 - 1, r, r.substr(0, 3) + other(r[3]), 8002, other(r[3])});
        recs.push_back({8001, p, other(p[0]), 8001, other(p[0])});
        recs.push_back({8002, q, q.substr(0, 2) + other(q[2]) + q.substr(3), 8004, other(q[2])});
    }
    // A plain SNP inside a step.
    recs.push_back({3210, at(3210, 1), other(at(3210, 1)[0]), 3210, other(at(3210, 1)[0])});
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=9000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::map<int, std::string> byPos;
    for (const Rec& r : recs)
        byPos[r.pos] += "chr1\t" + std::to_string(r.pos) + "\t.\t" + r.ref + "\t" + r.alt + "\t.\tPASS\t.\n";
    for (const auto& e : byPos)
        vcf += e.second;
    writeWhole(dir.path("given.vcf"), vcf);
    shellOutput("bgzip -f " + dir.path("given.vcf") + " && tabix -p vcf " + dir.path("given.vcf.gz"));

    // One record per called position, the first record's ALT where two meet.
    std::map<int, std::string> firstAlt;
    for (const Rec& r : recs)
        firstAlt.insert({r.trimmed, r.called});
    std::string expected;
    for (const auto& e : firstAlt)
        expected += std::to_string(e.first) + " " + at(e.first, 1) + " " + e.second + "\n";
    const std::vector<std::string> algo = {"--var_type", "both",    "--emit_mode",
                                           "all",        "--given", dir.path("given.vcf.gz")};
    auto records = [&](const std::string& name, std::vector<std::string> driverArgs) {
        std::string out = dir.path(name), err;
        EXPECT_EQ(genotyper(dir, out, driverArgs, algo, &err), 0) << err;
        // The index takes only records in position order.
        shellOutput("bcftools index -f " + out + " -o " + dir.path(name + ".csi"));
        return shellOutput("bcftools view -H " + out);
    };
    const std::string whole = records("whole.vcf.gz", {"-t", "1"});
    EXPECT_EQ(shellOutput("bcftools query -f '%POS %REF %ALT\\n' " + dir.path("whole.vcf.gz")), expected);
    EXPECT_EQ(records("seams.vcf.gz", {"-t", "3", "--traverse_param", "2000/500"}), whole);
    EXPECT_EQ(records("steps.vcf.gz", {"-t", "2", "--traverse_param", "100000/7"}), whole);
    std::vector<std::string> merge = {"--algo", "Genotyper", dir.path("merged.vcf.gz"), "--merge"};
    const char* shards[] = {"chr1:1-2000", "chr1:2001-6000", "chr1:6001-8000", "chr1:8001-9000"};
    for (int i = 0; i < 4; ++i) {
        std::string part = dir.path("part" + std::to_string(i) + ".vcf.gz"), err;
        ASSERT_EQ(genotyper(dir, part, {"--shard", shards[i]}, algo, &err), 0) << err;
        merge.push_back(part);
    }
    ASSERT_EQ(runDriverChild(merge, dir.path("err")), 0) << readWhole(dir.path("err"));
    EXPECT_EQ(shellOutput("bcftools view -H " + dir.path("merged.vcf.gz")), whole);
    // Over an interval the records written inside it are called, also where
    // trimming takes them past its end; one written before it is not, though
    // trimming takes it in.
    std::string err;
    ASSERT_EQ(genotyper(dir, dir.path("interval.vcf.gz"), {"--interval", "chr1:2001-4000"}, algo, &err), 0) << err;
    std::string inside;
    for (const std::string& line : split(expected, '\n'))
        if (line.compare(0, 5, "3210 ") == 0 || line.compare(0, 5, "4001 ") == 0)
            inside += line + "\n";
    EXPECT_EQ(shellOutput("bcftools query -f '%POS %REF %ALT\\n' " + dir.path("interval.vcf.gz")), inside);
}

TEST(GenotyperIndel, BadGivenFilesAreNamed)
{
    ScratchDir dir;
    const std::string ref = sourcePath("examples/ref.fa"), bam = sourcePath("examples/sample.bam"),
                      out = dir.path("o.vcf.gz");
    writeWhole(dir.path("plain.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1>\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t100\t.\tA\tC\t.\t.\t.\n");
    shellOutput("bgzip -c " + dir.path("plain.vcf") + " > " + dir.path("unindexed.vcf.gz"));
    writeWhole(dir.path("foreign.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chrQ,length=5000>\n"
                                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrQ\t100\t.\tA\tC\t.\t.\t.\n");
    shellOutput("bgzip -f " + dir.path("foreign.vcf") + " && tabix -p vcf " + dir.path("foreign.vcf.gz"));
    for (const char* name : {"missing.vcf.gz", "unindexed.vcf.gz", "foreign.vcf.gz"}) {
        SCOPED_TRACE(name);
        int status = runDriverChild(
            {"-r", ref, "-i", bam, "--algo", "Genotyper", out, "--var_type", "both", "--given", dir.path(name)},
            dir.path("err"));
        std::string err = readWhole(dir.path("err"));
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find(name), std::string::npos) << err;
    }
}

}  // namespace
