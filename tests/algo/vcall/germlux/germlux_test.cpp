// Germlux: its option checks and defaults as the engines see them,
// single-breakend records on a junction written with pysam, the
// chimeric-read rule, variant types and phasing on the slice, both callers
// in one command, the same records for any threads and shards, and the
// small kit's truth.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/vcall/germlux/germlux.h"
#include "algo/vcall/vcalltestkit.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "algo/assembler/cigarutils.h"

namespace {

std::vector<std::string> splitOn(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, sep))
        out.push_back(piece);
    if (!text.empty() && text.back() == sep)
        out.push_back("");
    return out;
}

std::vector<std::vector<std::string>> queryRows(const std::string& format, const std::string& vcf)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(shellOutput("bcftools query -f '" + format + "' " + vcf));
    for (std::string line; std::getline(in, line);)
        rows.push_back(splitOn(line, '\t'));
    return rows;
}

// The junction fixture: its folder and what the generator printed.
struct Junction {
    std::string ref, bam;
    long join = 0, snp = 0, longDeletion = 0, chimeric = 0;
    std::string chr1, chr2;
};

std::string fastaContig(const std::string& fasta, const std::string& name)
{
    return shellOutput("samtools faidx " + fasta + " " + name + " | tail -n +2 | tr -d '\\n'");
}

Junction makeJunction(const ScratchDir& dir)
{
    Junction j;
    std::istringstream in(shellOutput("/usr/bin/python3 " + sourcePath("tests/algo/vcall/germlux/junction_fixture.py") +
                                      " " + dir.path("")));
    std::map<std::string, long> v;
    std::string key;
    long value;
    while (in >> key >> value)
        v[key] = value;
    j.join = v["join"];
    j.snp = v["snp"];
    j.chimeric = v["chimeric"];
    j.longDeletion = v["long_deletion"];
    j.ref = dir.path("ref.fa");
    j.bam = dir.path("reads.bam");
    j.chr1 = fastaContig(j.ref, "chr1");
    j.chr2 = fastaContig(j.ref, "chr2");
    return j;
}

bool isBreakend(const std::string& alt)
{
    return !alt.empty() && (alt.front() == '.' || alt.back() == '.');
}

// Prints the option values the engine runs with, once per run.
void printEngineParams(const Zozivezazo::Engine& e, const Interval&)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fprintf(stderr, "PARAMS types=%d asmq=%d minq=%d rmask=%x clip=%u mode=%d phase=%d widen=%d graph=%d\n",
            e.variantTypes, e.min_base_qual_asm, e.min_base_qual, e.genotype_read_mask, e.clip_options, e.assemble_mode,
            e.phasing != 0, e.widen_deletions, e.graph_phasing);
}

}  // namespace

TEST(Germlux, BadUseAndUsage)
{
    ScratchDir dir;
    const std::string ref = sourcePath("examples/ref.fa"), bam = sourcePath("examples/sample.bam"),
                      out = dir.path("o.vcf.gz");
    struct Case {
        std::vector<std::string> args;  // after "--algo Germlux"
        const char* message;
    } cases[] = {
        {{out, "--var_type", "snp,all"}, "Germlux: unknown variant type all\n"},
        {{out, "--var_type", "snp,"}, "Germlux: unknown variant type \n"},
        {{out, "--var_type", ",indel"}, "Germlux: unknown variant type \n"},
        {{out, "--var_type", "sv"}, "Germlux: unknown variant type sv\n"},
        {{out, "--min_base_qual_asm", "256"}, "Germlux: invalid min_base_qual_asm 256"},
        {{out, "--min_base_qual_asm", "-1"}, "Germlux: invalid min_base_qual_asm -1"},
        {{out, "--min_base_qual", "256"}, "Germlux: invalid min_base_qual 256"},
        {{out, "--min_base", "20"}, "option '--min_base' is ambiguous"},
        // Text that is no number kept chimeric reads, as 0 does, without a
        // word.
        {{out, "--filter_chimeric_reads", "x"}, "Germlux: invalid filter_chimeric_reads x\n"},
        {{out, "--filter_chimeric_reads", "1x"}, "Germlux: invalid filter_chimeric_reads 1x\n"},
        {{out, "--call_conf", "-1"}, "Germlux: invalid call_conf -1: a confidence is a Phred-scaled QUAL, 0 or more\n"},
        // The depth table costs the square of the factor.
        {{out, "--prune_factor", "1001"}, "Germlux: prune_factor must be between 0 and 1000"},
        {{out, "--prune_factor", "100000"}, "Germlux: prune_factor must be between 0 and 1000"},
        {{out, "--prune_factor", "-1"}, "Germlux: prune_factor must be between 0 and 1000"},
        {{out, "--ploidy", "1", "--phasing", "1"}, "Germlux: phasing is only support for diploid samples"},
        {{out, "--ploidy", "1", "--phasing", "1", "--emit_mode", "gvcf"},
         "Germlux: phasing is only support for diploid samples"},
        {{out, "--ploidy", "3", "--phasing", "1", "--emit_mode", "all"},
         "Germlux: phasing is only support for diploid samples"},
        {{out, "--ploidy", "1", "--phasing", "1", "--emit_mode", "confident"},
         "Germlux: phasing is only support for diploid samples"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-r", ref, "-i", bam, "--algo", "Germlux"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        DriverRun r = driver(dir, args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << c.message;
    }

    // The usage lists the sixteen documented options only.
    DriverRun r = driver(dir, {"-h", "--algo", "Germlux"});
    EXPECT_NE(r.err.find("Usage for Germlux:"), std::string::npos) << r.err;
    std::istringstream in(r.err.substr(r.err.find("Options for Germlux:")));
    int rows = 0;
    for (std::string line; std::getline(in, line);)
        rows += line.compare(0, 8, "      --") == 0 || line.compare(0, 4, "  -d") == 0;
    EXPECT_EQ(rows, 16) << r.err;
    for (const char* shown :
         {"--var_type", "--filter_chimeric_reads", "--trim_adaptor", "(applicable only to diploid samples)"})
        EXPECT_NE(r.err.find(shown), std::string::npos) << shown;
    EXPECT_EQ(r.err.find("--min_base_qual_asm"), std::string::npos);
}

// The option record every engine runs with, for option lists of both
// callers: Germlux's defaults and rules, Zozivezazo's untouched.
TEST(Germlux, OptionsReachTheEngines)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    struct Case {
        const char* algo;
        std::vector<std::string> args;
        const char* params;
    } cases[] = {
        {"Germlux", {}, "types=3 asmq=6 minq=10 rmask=10000 clip=0 mode=8 phase=1 widen=1 graph=1"},
        {"Germlux", {"--var_type", "ALL"}, "types=11 asmq=6 minq=10 rmask=0 clip=0"},
        {"Germlux", {"--var_type", "Bnd"}, "types=8 asmq=6 minq=10 rmask=0 "},
        {"Germlux", {"--var_type", "indel,SNP"}, "types=3 asmq=6 minq=10 rmask=10000 "},
        {"Germlux", {"--var_type", "snp,bnd", "--filter_chimeric_reads", "1"}, "types=9 asmq=6 minq=10 rmask=10000 "},
        {"Germlux", {"--filter_chimeric_reads", "0"}, "types=3 asmq=6 minq=10 rmask=0 "},
        {"Germlux", {"--filter_chimeric_reads", "-1"}, "types=3 asmq=6 minq=10 rmask=10000 "},
        {"Germlux", {"--min_base_qual", "30"}, "types=3 asmq=6 minq=30 "},
        {"Germlux", {"--min_base_qual_asm", "0"}, "types=3 asmq=0 minq=10 "},
        {"Germlux", {"--trim_adaptor"}, "clip=2 "},
        {"Germlux", {"--trim_adaptor", "--trim_soft_clip"}, "clip=3 "},
        {"Germlux", {"--ploidy", "1"}, "phase=0 "},
        {"Germlux", {"--phasing", "0", "--emit_mode", "gvcf"}, "phase=0 "},
        {"Zozivezazo", {}, "types=3 asmq=10 minq=10 rmask=10000 clip=2 mode=1 phase=0 widen=0 graph=0"},
        {"Zozivezazo", {"--min_base_qual", "30"}, "asmq=30 minq=30 "},
        {"Zozivezazo", {"--emit_mode", "gvcf"}, "phase=1 "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-r", ref, "-i", bam, "--interval", "chr1:1-3000", "--algo", c.algo};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(dir.path("o.vcf.gz"));
        const int status =
            runDriverChild(args, dir.path("err"), [] { Zozivezazo::Engine::regionHook = printEngineParams; });
        const std::string err = readWhole(dir.path("err"));
        EXPECT_EQ(status, 0) << err.substr(0, 2000);
        EXPECT_NE(err.find(c.params), std::string::npos) << c.algo << " " << c.params << "\n" << err.substr(0, 2000);
    }
}

// bestHaplotypeForAllele over hand-made matrices: reads that favour the
// allele by 0.2 over every other allele vote with their haplotype
// likelihoods; without one the list's first haplotype wins.
TEST(Germlux, BestHaplotypeForAllele)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Three columns (REF, ALT 1, ALT 2), three haplotypes.
    const std::vector<std::vector<int>> lists{{0}, {2, 1}, {}};
    struct Case {
        std::vector<double> readAllele;     // reads x 3
        std::vector<double> readHaplotype;  // reads x 3
        int want;
    } cases[] = {
        // No read favours ALT 1 by 0.2: the list's first haplotype.
        {{-1.0, -1.1, -5.0}, {-1.0, -1.1, -1.2}, 2},
        // One read favours it: the higher summed likelihood of 1 and 2.
        {{-5.0, -1.0, -5.0}, {-5.0, -1.0, -1.2}, 1},
        // Equal sums: the first of the list.
        {{-5.0, -1.0, -5.0}, {-5.0, -1.0, -1.0}, 2},
        // A read without column 0 does not vote; a NaN elsewhere never
        // stands in the way.
        {{nan, -1.0, -5.0, -5.0, -1.0, nan}, {-5.0, -1.0, -9.0, -5.0, -3.0, -2.0}, 2},
    };
    for (const Case& c : cases) {
        const int reads = static_cast<int>(c.readAllele.size() / 3);
        EXPECT_EQ(bestHaplotypeForAllele(1, 3, reads, 3, lists, c.readHaplotype.data(), c.readAllele.data()), c.want);
    }
    const std::vector<double> one{-1.0, -1.0, -1.0};
    EXPECT_EQ(bestHaplotypeForAllele(2, 3, 1, 3, lists, one.data(), one.data()), -1);
}

// Candidate events by variant type: clipped haplotype ends become entries
// of their own (a leading and a trailing one for a haplotype clipped at both
// ends), and a mismatch left out is not widened into an insertion.
TEST(Germlux, CandidateEventsByVariantType)
{
    //                              100
    const Haplotype ref = makeHaplotype("ACGTACGTACGTAC", 100, 114, "14M", true);
    const Haplotype clipped = makeHaplotype("GGAACGTACGTACGTTT", 100, 114, "3S12M2S");
    const Haplotype both = makeHaplotype("ACGAGGACGTACGTAC", 100, 114, "4M2I10M");
    const std::vector<const Haplotype*> haps{&ref, &clipped, &both};
    struct Case {
        int types;
        const char* entries;
    } cases[] = {
        {VARIANT_SNP | VARIANT_INDEL, "103:T>AGG/2/0 "},
        {VARIANT_INDEL, "103:T>AGG/2/1 "},
        {VARIANT_SNP, "103:T>A/2/0 "},
        {VARIANT_SYMBOLIC, "100:A>GGAA/1/2 111:T>TTT/1/3 "},
        {VARIANT_SNP | VARIANT_INDEL | VARIANT_SYMBOLIC, "100:A>GGAA/1/2 103:T>AGG/2/0 111:T>TTT/1/3 "},
    };
    for (const Case& c : cases) {
        Zozivezazo::VarMap map;
        std::vector<Allele> views;
        collectCandidateEvents(haps, false, map, views, c.types);
        std::string text;
        for (const auto& p : map)
            for (const Zozivezazo::VarMapEntry& e : p.second)
                text += std::to_string(p.first) + ":" + std::string(e.ref.bases, e.ref.length) + ">" +
                        std::string(e.alt.bases, e.alt.length) + "/" + std::to_string(e.haplotype) + "/" +
                        std::to_string(e.alt.aux) + " ";
        EXPECT_EQ(text, c.entries) << c.types;
    }
}

// The junction: a trailing clip on chr1 and a leading clip on chr2 become
// single-breakend ALTs beside the other haplotype's SNP and deletion at the
// same positions, with BNDHAP holding the aligned part of the haplotype.
TEST(Germlux, JunctionBreakends)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    const Junction j = makeJunction(dir);
    const std::string calls = dir.path("bnd.vcf.gz");
    DriverRun r = driver(dir, {"-t", "2", "-r", j.ref, "-i", j.bam, "--algo", "Germlux", "--var_type", "all", calls});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    shellOutput("bcftools view " + calls + " > /dev/null");
    const std::string header = shellOutput("bcftools view -h " + calls);
    EXPECT_NE(header.find("##INFO=<ID=BNDHAP,Number=A,Type=String"), std::string::npos);
    EXPECT_NE(header.find("##INFO=<ID=SVTYPE,Number=1,Type=String"), std::string::npos);

    std::map<std::string, std::vector<std::string>> byPos;
    for (const auto& row : queryRows("%CHROM:%POS\\t%REF\\t%ALT\\t%INFO/SVTYPE\\t%INFO/BNDHAP\\t[%GT]\\n", calls))
        byPos[row[0]] = row;
    const std::regex value("([ACGT]+)\\|((\\d+[MIDS])+)");

    // chr1: REF at the last aligned base, the other haplotype's SNP and the
    // trailing-clip breakend "C<chr2 bases>.".
    const std::string site1 = "chr1:" + std::to_string(j.join);
    ASSERT_TRUE(byPos.count(site1)) << shellOutput("bcftools view -H " + calls);
    {
        const std::vector<std::string>& row = byPos[site1];
        const std::string refBase = j.chr1.substr(static_cast<size_t>(j.join - 1), 1);
        EXPECT_EQ(row[1], refBase);
        EXPECT_EQ(row[3], "BND");
        const std::vector<std::string> alts = splitOn(row[2], ','), values = splitOn(row[4], ',');
        ASSERT_EQ(alts.size(), 2u) << row[2];
        ASSERT_EQ(values.size(), 2u) << row[4];
        int breakends = 0;
        for (size_t a = 0; a < alts.size(); ++a) {
            if (!isBreakend(alts[a])) {
                EXPECT_EQ(alts[a].size(), 1u) << alts[a];
                EXPECT_EQ(values[a], "") << row[4];
                continue;
            }
            ++breakends;
            const std::string& alt = alts[a];
            ASSERT_EQ(alt.back(), '.') << alt;
            const std::string clip = alt.substr(1, alt.size() - 2);
            EXPECT_EQ(alt.substr(0, 1), refBase);
            EXPECT_EQ(clip, j.chr2.substr(static_cast<size_t>(j.join), clip.size())) << alt;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(values[a], m, value)) << values[a];
            const std::string bases = m[1], cigar = m[2];
            EXPECT_EQ(cigar, std::to_string(bases.size()) + "M" + std::to_string(clip.size()) + "S") << values[a];
            // The aligned part ends at the site, with the haplotype's own SNP.
            const std::string want = j.chr1.substr(static_cast<size_t>(j.join) - bases.size(), bases.size());
            int differ = 0;
            for (size_t k = 0; k < bases.size(); ++k)
                differ += bases[k] != want[k];
            EXPECT_LE(differ, 1) << bases;
        }
        EXPECT_EQ(breakends, 1) << row[2];
    }

    // chr2: the deletion keeps its REF; the leading-clip breakend
    // ".<chr1 bases>B" is not shortened.
    const std::string site2 = "chr2:" + std::to_string(j.join + 1);
    ASSERT_TRUE(byPos.count(site2)) << shellOutput("bcftools view -H " + calls);
    {
        const std::vector<std::string>& row = byPos[site2];
        const std::string refBase = j.chr2.substr(static_cast<size_t>(j.join), 1);
        EXPECT_EQ(row[1], j.chr2.substr(static_cast<size_t>(j.join), 4));
        EXPECT_EQ(row[3], "BND");
        const std::vector<std::string> alts = splitOn(row[2], ','), values = splitOn(row[4], ',');
        ASSERT_EQ(alts.size(), 2u) << row[2];
        ASSERT_EQ(values.size(), 2u) << row[4];
        for (size_t a = 0; a < alts.size(); ++a) {
            if (!isBreakend(alts[a])) {
                EXPECT_EQ(alts[a], refBase);
                EXPECT_EQ(values[a], "") << row[4];
                continue;
            }
            const std::string& alt = alts[a];
            ASSERT_EQ(alt.front(), '.') << alt;
            const std::string clip = alt.substr(1, alt.size() - 2);
            EXPECT_EQ(alt.substr(alt.size() - 1), refBase);
            EXPECT_EQ(clip, j.chr1.substr(static_cast<size_t>(j.join) - clip.size(), clip.size())) << alt;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(values[a], m, value)) << values[a];
            const std::string bases = m[1], cigar = m[2];
            EXPECT_EQ(cigar, std::to_string(clip.size()) + "S" + std::to_string(bases.size()) + "M") << values[a];
            EXPECT_EQ(bases, j.chr2.substr(static_cast<size_t>(j.join), bases.size()));
        }
    }

    // Records without a breakend carry neither field.
    const std::string snp = "chr1:" + std::to_string(j.snp + 1);
    ASSERT_TRUE(byPos.count(snp)) << shellOutput("bcftools view -H " + calls);
    EXPECT_EQ(byPos[snp][3], ".");
    EXPECT_EQ(byPos[snp][4], ".");

    // gVCF: <NON_REF> closes the list with an empty value.
    const std::string gvcf = dir.path("bnd.g.vcf.gz");
    r = driver(dir, {"-r", j.ref, "-i", j.bam, "--algo", "Germlux", "--var_type", "all", "--emit_mode", "gvcf", gvcf});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    shellOutput("bcftools view " + gvcf + " > /dev/null");
    int breakendSites = 0;
    for (const auto& row : queryRows("%CHROM:%POS\\t%ALT\\t%INFO/BNDHAP\\n", gvcf)) {
        if (row[2] == ".")
            continue;
        ++breakendSites;
        const std::vector<std::string> alts = splitOn(row[1], ','), values = splitOn(row[2], ',');
        ASSERT_EQ(alts.size(), values.size()) << row[0];
        EXPECT_EQ(alts.back(), "<NON_REF>");
        EXPECT_EQ(values.back(), "") << row[0];
    }
    EXPECT_GE(breakendSites, 2);
}

// A traced region whose assembled haplotypes hold an indel above 100 bases
// says so (the read-threading assembler keeps the fixture's 120-base
// deletion whole); Zozivezazo and untraced regions stay silent.
TEST(Germlux, LongIndelWarning)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    const Junction j = makeJunction(dir);
    const std::string around =
        "chr2:" + std::to_string(j.longDeletion - 50) + "-" + std::to_string(j.longDeletion + 50);
    struct Case {
        const char* algo;
        std::string dbgloc;
        bool warns;
    } cases[] = {
        {"Germlux", around + "#1", true},
        {"Germlux", "chr1:1-100#1", false},
        {"Zozivezazo", around + "#1", false},
    };
    const std::regex warning("WARN : detect long indel len = 120 at chr2:(\\d+)-(\\d+)\n");
    for (const Case& c : cases) {
        const std::string value = c.dbgloc;
        const int status =
            runDriverChild({"-r", j.ref, "-i", j.bam, "--algo", c.algo, "--assemble_mode", "1", dir.path("w.vcf.gz")},
                           dir.path("err"), [value] { setenv("dbgloc", value.c_str(), 1); });
        const std::string err = readWhole(dir.path("err"));
        EXPECT_EQ(status, 0) << err.substr(0, 2000);
        std::smatch m;
        EXPECT_EQ(std::regex_search(err, m, warning), c.warns) << c.algo << " " << c.dbgloc;
        // The task's reference window, as held (0-based start).
        if (c.warns && !m.empty()) {
            EXPECT_LT(std::stol(m[1]), j.longDeletion);
        }
    }
}

// filter_chimeric_reads: absent or negative leaves the reads of pairs split
// across contigs out of genotyping unless breakends are called; 1 always
// leaves them out, 0 never. The SNP before the join is covered by such reads.
TEST(Germlux, ChimericReadRule)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    const Junction j = makeJunction(dir);
    ASSERT_GT(j.chimeric, 0);
    struct Case {
        std::vector<std::string> args;
        bool filtered;
    } cases[] = {
        {{}, true},
        {{"--var_type", "snp,indel,bnd"}, false},
        {{"--filter_chimeric_reads", "-1"}, true},
        {{"--filter_chimeric_reads", "-1", "--var_type", "all"}, false},
        {{"--filter_chimeric_reads", "0"}, false},
        {{"--filter_chimeric_reads", "0", "--var_type", "all"}, false},
        {{"--filter_chimeric_reads", "1"}, true},
        {{"--filter_chimeric_reads", "1", "--var_type", "all"}, true},
    };
    const std::string region = "chr1:" + std::to_string(j.snp + 1);
    std::map<bool, std::set<std::string>> seen;
    std::map<bool, long> depth;
    for (const Case& c : cases) {
        std::vector<std::string> args{"-r", j.ref, "-i", j.bam, "--algo", "Germlux"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(dir.path("c.vcf.gz"));
        DriverRun r = driver(dir, args);
        ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
        const std::string fields =
            shellOutput("bcftools query -r " + region + " -f '[%AD]\\t[%DP]' " + dir.path("c.vcf.gz"));
        ASSERT_FALSE(fields.empty()) << c.filtered;
        seen[c.filtered].insert(fields);
        depth[c.filtered] = std::stol(fields.substr(fields.find('\t') + 1));
    }
    // One value each way, and the difference is the chimeric reads.
    EXPECT_EQ(seen[true].size(), 1u);
    EXPECT_EQ(seen[false].size(), 1u);
    EXPECT_EQ(depth[false] - depth[true], j.chimeric) << *seen[false].begin() << " / " << *seen[true].begin();
}

// Variant types on the slice, and phasing fields in variant mode.
TEST(Germlux, VariantTypesAndPhasingOnTheSlice)
{
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    auto call = [&](const std::string& name, const std::vector<std::string>& extra) {
        std::vector<std::string> args{"-t", "4", "-r", ref, "-i", bam, "--algo", "Germlux"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir.path(name));
        DriverRun r = driver(dir, args);
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        return dir.path(name);
    };
    auto count = [](const std::string& cmd) {
        const std::string out = shellOutput(cmd);
        return std::count(out.begin(), out.end(), '\n');
    };
    const std::string snps = call("snp.vcf.gz", {"--var_type", "snp"});
    const std::string indels = call("indel.vcf.gz", {"--var_type", "indel"});
    const std::string both = call("both.vcf.gz", {});
    EXPECT_EQ(count("bcftools view -H -v indels " + snps), 0);
    EXPECT_GT(count("bcftools view -H -v snps " + snps), 20);
    EXPECT_EQ(count("bcftools view -H -v snps " + indels), 0);
    EXPECT_GT(count("bcftools view -H -v indels " + indels), 3);
    const std::string header = shellOutput("bcftools view -h " + both);
    EXPECT_NE(header.find("##FORMAT=<ID=PGT"), std::string::npos);
    EXPECT_NE(header.find("##FORMAT=<ID=PID"), std::string::npos);
    EXPECT_EQ(header.find("BNDHAP"), std::string::npos);
    int het = 0, phased = 0;
    for (const auto& row : queryRows("[%GT]\\t[%PID]\\n", both)) {
        const bool isHet = row[0] == "0/1" || row[0] == "0|1" || row[0] == "1/2";
        het += isHet;
        if (row[1] != ".") {
            ++phased;
            EXPECT_TRUE(isHet) << row[0];
        }
    }
    EXPECT_GT(het, 10);
    EXPECT_GT(phased, 0);
}

// Both callers in one command give, each, the records of its own run; and
// Germlux's records are the same for any threads and for two shards
// joined by --merge.
TEST(Germlux, TwoCallersThreadsAndShards)
{
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    const std::vector<std::string> zz{"--algo", "Zozivezazo", "--kmer_sizes", "15,31", "--emit_mode", "gvcf"};
    const std::vector<std::string> gl{"--algo", "Germlux", "--kmer_sizes", "21", "--ploidy", "3", "--var_type", "all"};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-r", ref, "-i", bam});
        DriverRun r = driver(dir, args);
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    };
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string z1 = dir.path("z1.g.vcf.gz"), g1 = dir.path("g1.vcf.gz");
    run(with(with({"-t", "4"}, zz), {z1}));
    run(with(with({"-t", "4"}, gl), {g1}));
    const std::string z2 = dir.path("z2.g.vcf.gz"), g2 = dir.path("g2.vcf.gz");
    run(with(with(with(with({"-t", "4"}, zz), {z2}), gl), {g2}));
    const std::string records = shellOutput("bcftools view -H " + g1);
    EXPECT_GT(std::count(records.begin(), records.end(), '\n'), 20);
    EXPECT_EQ(shellOutput("bcftools view -H " + z2), shellOutput("bcftools view -H " + z1));
    EXPECT_EQ(shellOutput("bcftools view -H " + g2), records);

    for (const char* t : {"1", "2", "8"}) {
        const std::string out = dir.path(std::string("t") + t + ".vcf.gz");
        run(with(with({"-t", t}, gl), {out}));
        EXPECT_EQ(shellOutput("bcftools view -H " + out), records) << t;
    }
    std::vector<std::string> merge = {"--algo", "Germlux", dir.path("merged.vcf.gz"), "--merge"};
    const char* shards[] = {"chr1:1-6700", "chr1:6701-12000,chr2,chr3"};
    for (int i = 0; i < 2; ++i) {
        merge.push_back(dir.path("part" + std::to_string(i) + ".vcf.gz"));
        run(with(with({"-t", "3", "--shard", shards[i]}, gl), {merge.back()}));
    }
    DriverRun m = driver(dir, merge);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(shellOutput("bcftools view -H " + dir.path("merged.vcf.gz")), records);
}

// The small kit: SNP and indel calls scored by the benchmark scorer; with
// every variant type, breakend records near the truth's breakpoints.
TEST(Germlux, SmallKitAgainstTruth)
{
    REQUIRE_KIT("ref.fa", "sample.bam", "truth.vcf.gz", "truth.sv.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    const std::string ref = kit + "/ref.fa", bam = kit + "/sample.bam", truth = kit + "/truth.vcf.gz";
    const std::string calls = dir.path("gl.vcf.gz");
    DriverRun r = driver(dir, {"-t", "8", "-r", ref, "-i", bam, "--algo", "Germlux", calls});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    const Score s = scoreCalls(truth, calls, ref);
    printf("%s", s.text.c_str());
    EXPECT_GE(s.snpF1, 0.995) << s.text;
    EXPECT_GE(s.indelF1, 0.98) << s.text;
    EXPECT_GE(s.snpGtF1, 0.995) << s.text;
    // A hom-alt SNP whose window also keeps a haplotype clipped just past it
    // (the SNP's base sits in the clip): that haplotype must not stand for
    // the reference allele, or the 20 ALT reads make a het call.
    const auto rows = queryRows("%POS\\t[%GT]\\n", calls + " -r chr1:119171");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "1/1");

    const std::string all = dir.path("all.vcf.gz");
    r = driver(dir, {"-t", "8", "-r", ref, "-i", bam, "--algo", "Germlux", "--var_type", "all", all});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    shellOutput("bcftools view " + all + " > /dev/null");
    // Breakpoints of the truth: every record's POS and, where it has one, END.
    std::multimap<std::string, long> points;
    for (const auto& row : queryRows("%CHROM\\t%POS\\t%INFO/END\\n", kit + "/truth.sv.vcf.gz")) {
        points.insert({row[0], std::stol(row[1])});
        if (row[2] != ".")
            points.insert({row[0], std::stol(row[2])});
    }
    int bnd = 0, near = 0;
    for (const auto& row : queryRows("%CHROM\\t%POS\\n", all + " -i 'INFO/SVTYPE=\"BND\"'")) {
        ++bnd;
        const long pos = std::stol(row[1]);
        auto range = points.equal_range(row[0]);
        for (auto it = range.first; it != range.second; ++it)
            if (std::labs(it->second - pos) <= 200) {
                ++near;
                break;
            }
    }
    printf("breakend records %d, within 200 bp of a truth breakpoint %d\n", bnd, near);
    EXPECT_GT(bnd, 0);
    EXPECT_GE(near * 10, bnd * 9);
}

// A given allele the reads cannot carry, a tandem repeat inserted 100 times:
// at the k-mer sizes it drives the assembly to, the reference's end k-mers
// fall off every path. The region is reported as not assembled and the
// record is written uncalled; the run goes on.
TEST(Germlux, GivenLongRepeatInsertion)
{
    REQUIRE_KIT("ref.fa", "sample.bam");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir;
    std::string alt = "C";
    for (int i = 0; i < 100; ++i)
        alt += "ACGTA";
    const std::string given = dir.path("given.vcf");
    writeWhole(given, "##fileformat=VCFv4.2\n##contig=<ID=chr1>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                      "chr1\t65879\t.\tC\t" +
                          alt + "\t.\t.\t.\n");
    shellOutput("bgzip " + given + " && tabix -p vcf " + given + ".gz");
    for (const char* algo : {"Germlux", "Zozivezazo"}) {
        const std::string calls = dir.path(std::string(algo) + ".vcf.gz");
        DriverRun r = driver(dir, {"-t", "2", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--interval",
                                   "chr1:60000-70000", "--algo", algo, "--given", given + ".gz", calls});
        ASSERT_EQ(r.status, 0) << algo << "\n" << r.err.substr(0, 3000);
        const auto rows = queryRows("%POS\\t%REF\\t%ALT\\n", calls);
        ASSERT_EQ(rows.size(), 1u) << algo;
        EXPECT_EQ(rows[0][0], "65879");
        EXPECT_EQ(rows[0][2], alt.substr(0, rows[0][2].size()));
    }
}
