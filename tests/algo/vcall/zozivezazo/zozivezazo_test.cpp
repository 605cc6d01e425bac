// The Zozivezazo caller: its option checks, the reference-confidence pieces
// against hand values and a Python model, and gVCF runs through the driver
// that must tile every base once, the same for any threads, steps and shards.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/vcall/vcalltestkit.h"
#include "algo/vcall/zozivezazo/zozivezazo.h"
#include "base/cpu.h"
#include "common/kit.h"
#include "common/peers.h"
#include "driver/driverchild.h"
#include "readdata/scratchfiles.h"

namespace {

bool fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string python(const std::string& args)
{
    return shellOutput("/usr/bin/python3 " + sourcePath("tests/algo/vcall/zozivezazo/refconf_model.py") + " " + args);
}

// Regions the caller traced with dbgloc='*': "@chr:start-end" (1-based).
std::vector<Interval> tracedSpans(const std::string& err, std::vector<std::string>& names)
{
    std::vector<Interval> spans;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        // The driver's progress lines begin with "@progress", and another
        // thread's progress text may split a trace line.
        if (line.empty() || line[0] != '@' || line.compare(0, 9, "@progress") == 0)
            continue;
        const size_t colon = line.find(':'), dash = line.find('-', colon), space = line.find(' ', dash);
        // Both numbers must be there: a split line can leave "@chr:-" or "@chr:12- ".
        if (dash == std::string::npos || space == std::string::npos || dash == colon + 1 || space == dash + 1 ||
            line.find_first_not_of("0123456789", colon + 1) != dash ||
            line.find_first_not_of("0123456789", dash + 1) != space)
            continue;
        names.push_back(line.substr(1, colon - 1));
        spans.push_back(Interval{nullptr, static_cast<Locus>(std::stoul(line.substr(colon + 1, dash - colon - 1)) - 1),
                                 static_cast<Locus>(std::stoul(line.substr(dash + 1, space - dash - 1)))});
    }
    return spans;
}

// The active regions of a variant-mode run (traced with dbgloc='*'), and how
// many of the truth records lie in one.
struct TruthCover {
    int total = 0, inside = 0;
    size_t regions = 0;
};
TruthCover truthInRegions(const std::vector<std::string>& args, const std::string& truth)
{
    ChildResult r = runDriver(args, []() { setenv("dbgloc", "*", 1); });
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    std::vector<std::string> names;
    std::vector<Interval> spans = tracedSpans(r.err, names);
    std::map<std::string, std::vector<std::pair<Locus, Locus>>> regions;
    for (size_t i = 0; i < spans.size(); ++i)
        regions[names[i]].push_back({spans[i].start, spans[i].end});
    TruthCover c;
    c.regions = spans.size();
    std::istringstream in(shellOutput("bcftools query -f '%CHROM\\t%POS\\n' " + truth));
    std::string chrom;
    Locus pos;
    while (in >> chrom >> pos) {
        ++c.total;
        for (const auto& s : regions[chrom])
            if (s.first <= pos - 1 && pos - 1 < s.second) {
                ++c.inside;
                break;
            }
    }
    return c;
}

// Fails unless the gVCF's records tile [0, length) of every contig once
// (blocks once; variant records may overlap each other).
void expectTiles(const std::string& gvcf, const std::map<std::string, std::vector<std::pair<Locus, Locus>>>& want)
{
    std::string q = shellOutput("bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\t%REF\\n' " + gvcf);
    std::map<std::string, std::vector<std::pair<Locus, Locus>>> got;
    std::istringstream in(q);
    std::string chrom, pos, end, refText;
    while (in >> chrom >> pos >> end >> refText) {
        // Blocks end at END, variant records after their REF.
        const Locus s = static_cast<Locus>(std::stoul(pos)) - 1;
        const Locus e = end == "." ? s + static_cast<Locus>(refText.size()) : static_cast<Locus>(std::stoul(end));
        auto& list = got[chrom];
        // A variant record may overlap the records before it (a SNP inside a
        // deletion's REF); blocks never do.
        const bool variant = end == ".";
        if (!list.empty() && (list.back().second == s || (variant && s >= list.back().first && s < list.back().second)))
            list.back().second = std::max(list.back().second, e);
        else
            list.push_back({s, e});
    }
    EXPECT_EQ(got, want) << gvcf;
}

std::map<std::string, std::vector<std::pair<Locus, Locus>>> wholeContigs(const std::string& fai)
{
    std::map<std::string, std::vector<std::pair<Locus, Locus>>> m;
    std::istringstream in(readWhole(fai));
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string name;
        Locus len = 0;
        w >> name >> len;
        m[name].push_back({0, len});
    }
    return m;
}

TEST(ZozivezazoScan, MismatchSuffixSumsAndIndelInformativeness)
{
    // Read against reference: mismatches at offsets 2 (q 20) and 5 (q 30).
    const char ref[] = "ACGTACGTAC";
    const char read[] = "ACTTAGGTAC";
    const uint8_t quals[] = {30, 30, 20, 30, 30, 30, 30, 30, 30, 30};
    int out[12];
    mismatchQualSuffixSums(read, quals, 0, 10, ref, 0, 10, 12, out);
    const int want[] = {50, 50, 50, 30, 30, 30, 0, 0, 0, 0, 0, 0};
    for (int j = 0; j < 12; ++j)
        EXPECT_EQ(out[j], want[j]) << j;
    // A reference shorter than the read limits the overlap.
    mismatchQualSuffixSums(read, quals, 0, 10, ref, 0, 4, 6, out);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{20, 20, 20, 0, 0, 0}));

    // Against the plain sum over random reads, qualities and offsets: the
    // tail past the wanted positions is summed sixteen bases at a time.
    {
        std::mt19937 rng(7);
        std::string a(400, 'A'), b(400, 'A');
        std::vector<uint8_t> qs(400);
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = "ACGTN"[rng() % 5];
            b[i] = rng() % 3 ? a[i] : "ACGT"[rng() % 4];
            qs[i] = static_cast<uint8_t>(rng() % 94);
        }
        std::vector<int> got(200), want(200);
        for (int c = 0; c < 2000; ++c) {
            const int ro = static_cast<int>(rng() % 60), re = ro + static_cast<int>(rng() % 300);
            const int fo = static_cast<int>(rng() % 60), fe = fo + static_cast<int>(rng() % 300);
            const int n = static_cast<int>(rng() % 200);
            const int len = std::max(0, std::min(re - ro, fe - fo));
            for (int j = 0; j < n; ++j) {
                int s = 0;
                for (int i = j; i < len; ++i)
                    s += b[ro + i] != a[fo + i] ? qs[ro + i] : 0;
                want[j] = s;
            }
            mismatchQualSuffixSums(b.data(), qs.data(), ro, re, a.data(), fo, fe, n, got.data());
            ASSERT_EQ(std::vector<int>(got.begin(), got.begin() + n), std::vector<int>(want.begin(), want.begin() + n))
                << ro << " " << re << " " << fo << " " << fe << " " << n;
        }
    }

    // Random sequence: a perfect read is informative except its last ten
    // bases; inside a homopolymer a shift explains the read as well.
    std::string random = randomText(200, 3), bases;
    for (char& c : random)
        c = "ACGT"[static_cast<unsigned char>(c) % 4];
    std::vector<uint8_t> q(300, 30);
    std::vector<int> flags;
    shiftedMismatchScan(random.data(), q.data(), 0, 60, random.data(), 0, 200, 60, flags);
    for (int j = 0; j < 60; ++j)
        EXPECT_EQ(flags[j] >= 0, j < 50) << j;
    // Usable reference ending early moves the cut.
    shiftedMismatchScan(random.data(), q.data(), 0, 60, random.data(), 0, 30, 30, flags);
    for (int j = 0; j < 30; ++j)
        EXPECT_EQ(flags[j] >= 0, j < 20) << j;
    // Ten bases or fewer: nothing is informative.
    shiftedMismatchScan(random.data(), q.data(), 0, 10, random.data(), 0, 200, 10, flags);
    for (int j = 0; j < 10; ++j)
        EXPECT_LT(flags[j], 0);
    // A read ending inside a homopolymer: an indel there explains it as
    // well, so only the bases before the run are informative.
    std::string poly = random.substr(0, 39) + "C" + std::string(60, 'A');
    shiftedMismatchScan(poly.data(), q.data(), 0, 70, poly.data(), 0, 100, 70, flags);
    for (int j = 0; j < 70; ++j)
        EXPECT_EQ(flags[j] >= 0, j < 40) << j;

    // Against the scan's definition, one suffix sum per shift, over reads and
    // references of mixed lengths (long ones and high qualities included,
    // whose sums pass 16 bits), low-complexity stretches and offsets; every
    // fourth reference is random and its read nearly free of errors, so that
    // whole stretches are informative.
    std::mt19937 rng(11);
    std::string rd(1200, 'A'), rf(1200, 'A');
    std::vector<uint8_t> qs(1200);
    std::vector<int> expected;
    for (int c = 0; c < 3000; ++c) {
        const int period = 1 + static_cast<int>(rng() % 6);
        const bool plain = c % 4 == 1;
        for (size_t i = 0; i < rf.size(); ++i) {
            rf[i] = !plain && rng() % 4 ? "ACGT"[(i / static_cast<size_t>(period)) % 4] : "ACGTN"[rng() % 5];
            rd[i] = rng() % (plain ? 64 : 8) ? rf[i] : "ACGT"[rng() % 4];
            qs[i] = static_cast<uint8_t>(c % 3 == 0 ? rng() % 256 : 2 + rng() % 40);
        }
        const int span = c % 5 == 0 ? 1000 : 160;
        const int ro = static_cast<int>(rng() % 40), re = ro + static_cast<int>(rng() % span);
        const int fo = static_cast<int>(rng() % 40), fe = fo + static_cast<int>(rng() % span);
        const int n = static_cast<int>(rng() % (span + 20));
        auto sum = [&](int rOff, int fOff, int j) {
            int s = 0;
            for (int i = j; rOff + i < re && fOff + i < fe; ++i)
                s += rd[static_cast<size_t>(rOff + i)] != rf[static_cast<size_t>(fOff + i)] ? qs[rOff + i] : 0;
            return s;
        };
        const int e = std::min(re - ro, fe - fo);
        expected.assign(static_cast<size_t>(std::max(n, 0)), -1);
        for (int j = 0; j < n && j < e - 10; ++j) {
            const int own = sum(ro, fo, j);
            bool informative = true;
            for (int s = 1; s <= 10; ++s)
                informative = informative && own < sum(ro + s, fo, j) && own < sum(ro, fo + s, j);
            expected[static_cast<size_t>(j)] = informative ? 0 : -1;
        }
        shiftedMismatchScan(rd.data(), qs.data(), ro, re, rf.data(), fo, fe, n, flags);
        ASSERT_EQ(std::vector<int>(flags.begin(), flags.begin() + std::max(n, 0)), expected)
            << ro << " " << re << " " << fo << " " << fe << " " << n;
    }

    // A read of quality 255 differing from the reference at every base:
    // the unshifted sum is the largest at every position, so none is
    // informative. From 129 bases on it passes 32767, beyond the scan's
    // 16-bit lanes, which must then leave the read to the plain sums; the
    // shifted sums (a third of the bases match under a shift) stay below,
    // so a test that missed the last bases (past the last sixteen-byte
    // block) would take every position for informative.
    std::mt19937 mix(5);
    std::string alt(200, 'A'), other(220, 'A');
    for (size_t i = 0; i < other.size(); ++i)
        other[i] = "ACGT"[mix() % 4];
    for (size_t i = 0; i < alt.size(); ++i)
        alt[i] = "ACGT"[(std::string("ACGT").find(other[i]) + 1 + mix() % 3) % 4];
    const std::vector<uint8_t> top(200, 255);
    for (int len = 120; len <= 150; ++len) {
        shiftedMismatchScan(alt.data(), top.data(), 0, len, other.data(), 0, len + 20, len, flags);
        for (int j = 0; j < len; ++j)
            ASSERT_LT(flags[static_cast<size_t>(j)], 0) << len << " " << j;
    }
}

// The ploidy-2 base rows of each kernel the processor runs (sixteen bases
// at a time, rows of quality 6 or less as zeros) against the plain
// one-base-at-a-time sums, bit for bit: every length around the block size,
// qualities 0 to 255, indel edges.
TEST(ZozivezazoTable, DiploidBaseRowsEqualPlainSums)
{
    RefConfidenceTable t;
    t.build(2);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(t.diploidRows()) % 32, 0u);
    std::vector<std::pair<const char*, DiploidBaseRowsFn>> kernels{{"SSE2", diploidBaseRowsSse2}};
    if (cpuHasAVX())
        kernels.emplace_back("AVX", diploidBaseRowsAvx);
    for (const auto& [name, kernel] : kernels) {
        std::mt19937 rng(11);
        for (int c = 0; c < 3000; ++c) {
            const int n = c < 80 ? c % 40 : static_cast<int>(rng() % 300);
            std::string b(static_cast<size_t>(n), 'A'), r(static_cast<size_t>(n), 'A');
            std::vector<uint8_t> q(static_cast<size_t>(n));
            for (int k = 0; k < n; ++k) {
                r[k] = "ACGTN"[rng() % 5];
                b[k] = rng() % 4 ? r[k] : "ACGTN"[rng() % 5];
                q[k] = static_cast<uint8_t>(rng() % 3 ? 3 + rng() % 40 : rng() % 256);
            }
            const bool prev = rng() % 2, next = rng() % 2;
            // Rows start from earlier sums, as a position's reads add up (0
            // or below, never -0); the kernels' rows are four apart, the
            // fourth entry 0.
            const size_t rows = static_cast<size_t>(n) + 1;
            std::vector<double> want(3 * rows), got(4 * rows, 0.0);
            for (size_t i = 0; i < rows; ++i)
                for (size_t g = 0; g < 3; ++g)
                    got[4 * i + g] = want[3 * i + g] = rng() % 4 ? -static_cast<double>(1 + rng() % 1000) / 7.0 : 0.0;
            std::vector<int> wantDepth(rows, 2), gotDepth = wantDepth;
            addBaseRowsPlain(t, b.data(), q.data(), r.data(), n, prev, next, want.data(), wantDepth.data());
            kernel(t.diploidRows(), b.data(), q.data(), r.data(), n, prev, next, got.data(), gotDepth.data());
            ASSERT_EQ(gotDepth, wantDepth) << name << " " << c;
            for (size_t i = 0; i < rows; ++i) {
                for (size_t g = 0; g < 3; ++g)
                    ASSERT_EQ(std::memcmp(&got[4 * i + g], &want[3 * i + g], sizeof(double)), 0)
                        << name << " " << c << " " << i << " " << got[4 * i + g] << " " << want[3 * i + g];
                const double zero = 0.0;
                ASSERT_EQ(std::memcmp(&got[4 * i + 3], &zero, sizeof(double)), 0) << name << " " << c << " " << i;
            }
        }
    }
}

// Clips nearly in order, as made from reads in position order, come out of
// sortNearlySortedClips as std::sort leaves them; clips alike in every key
// are reported; so is the order of clips in no order at all (its fallback).
TEST(ZozivezazoScan, NearlySortedClipsSortAsStdSort)
{
    std::mt19937 rng(5);
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i)
        names.push_back("RUN:1:" + std::to_string(1101 + i % 7) + ":" + std::to_string(rng() % 30000));
    std::vector<Read> reads(400);
    for (size_t i = 0; i < reads.size(); ++i) {
        reads[i].name = names[i % names.size()].c_str();
        reads[i].flag = static_cast<uint16_t>((rng() % 2 ? 0x10 : 0) | (i < names.size() ? 0x40 : 0x80));
        reads[i].mapq = 60;
    }
    for (int c = 0; c < 400; ++c) {
        const size_t n = rng() % 150;
        const bool shuffled = c % 10 == 9, twin = c % 7 == 3;
        std::vector<ReadClip> clips;
        std::vector<size_t> used(reads.size());
        for (size_t i = 0; i < reads.size(); ++i)
            used[i] = i;
        std::shuffle(used.begin(), used.end(), rng);
        uint32_t pos = 1000;
        for (size_t k = 0; k < n; ++k) {
            // A run cut at the window's start first, then rising starts
            // with ties and a few clips that moved.
            if (k > n / 4)
                pos += rng() % 3;
            const uint32_t start = rng() % 20 == 0 ? pos + rng() % 40 : pos;
            clips.push_back(ReadClip{&reads[used[k]], 0, 50, start, start + 50, nullptr, 0, 0, start, start + 50});
        }
        if (twin && n > 2) {
            clips[n / 2].read = clips[n / 2 - 1].read;
            clips[n / 2].refStart = clips[n / 2 - 1].refStart;
        }
        if (shuffled)
            std::shuffle(clips.begin(), clips.end(), rng);
        std::vector<ReadClip> want = clips;
        std::sort(want.begin(), want.end());
        bool alike = false;
        for (size_t k = 1; k < want.size(); ++k)
            alike |= !(want[k - 1] < want[k]);
        const bool ok = sortNearlySortedClips(clips);
        EXPECT_EQ(ok, !alike) << c;
        ASSERT_EQ(clips.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_FALSE(clips[k] < want[k] || want[k] < clips[k]) << c << " " << k;
            if (ok) {
                EXPECT_EQ(clips[k].read, want[k].read) << c << " " << k;
            }
        }
    }
}

TEST(ZozivezazoTable, RowsAndAltLimits)
{
    RefConfidenceTable t;
    t.build(2);
    const double* r30 = t.row(30);
    EXPECT_NEAR(r30[0], -0.000435, 1e-6);
    EXPECT_NEAR(r30[1], -0.30132, 1e-4);
    EXPECT_NEAR(r30[2], -3.47712, 1e-5);
    const double* ind = t.indelRow();
    EXPECT_DOUBLE_EQ(ind[0], -1.3733814532412263e-05);
    EXPECT_NEAR(ind[1], -0.30103, 1e-4);
    EXPECT_DOUBLE_EQ(ind[2], -4.5);
    // Evidence rows are the same rows for ploidy 2 ...
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(t.evidenceRow(30)[k], r30[k], 1e-4);
    // ... and stay diploid below it.
    RefConfidenceTable haploid;
    haploid.build(1);
    EXPECT_EQ(haploid.evidenceWidth(), 3);
    EXPECT_NEAR(haploid.row(30)[1], -3.47712, 1e-5);
    EXPECT_NEAR(haploid.evidenceRow(30)[1], -0.30132, 1e-4);

    const struct {
        int ploidy, alts;
    } limits[] = {{1, 999999}, {2, 1412}, {3, 179}, {4, 67}};
    for (const auto& c : limits)
        EXPECT_EQ(maxAltAllelesForPloidy(c.ploidy), c.alts) << c.ploidy;
}

TEST(Zozivezazo, BadUseEndsBeforeAnyOutput)
{
    ScratchDir dir;
    const std::string ref = sourcePath("examples/ref.fa"), bam = sourcePath("examples/sample.bam"),
                      out = dir.path("o.g.vcf.gz");
    struct Case {
        std::vector<std::string> args;  // after "--algo Zozivezazo"
        const char* message;
        bool inputs;
    } cases[] = {
        {{out, "--ploidy", "0"}, "Zozivezazo: invalid ploidy 0", true},
        {{out, "--ploidy", "2x"}, "Zozivezazo: invalid ploidy 2x", true},
        {{out, "--kmer_sizes", "15,x"}, "Zozivezazo: kmer size list 15,x", true},
        {{out, "--kmer_sizes", "+15,"}, "Zozivezazo: kmer size list 15,", true},
        {{out, "--kmer_sizes", ""}, "Zozivezazo: kmer size list \n", true},
        {{out, "--phmm_param", "a=1,b"}, "Zozivezazo: invalid phmm_param format a=1,b", true},
        {{out, "--phmm_param", "a="}, "Zozivezazo: invalid phmm_param format a=", true},
        {{out, "--emit_mode", "GVCF", "--ploidy", "3", "--phasing", "1"},
         "Zozivezazo: phasing is only support for diploid samples",
         true},
        {{out, "--emit_mode", "gvcfs"}, "Zozivezazo: unknown emit mode gvcfs", true},
        {{out, "--emit_mode", "gvcf", "--given", sourcePath("tests/e2e/data/dbsnp.vcf.gz")},
         "Zozivezazo: cannot specify a given vcf in gvcf emit mode",
         true},
        {{out, "--gq_bands", "5-3"}, "Zozivezazo: invalid GQ bands 5-3", true},
        {{out, "--min_base_qual", "-1"}, "Zozivezazo: invalid min_base_qual -1", true},
        {{out, "--min_base_qual", "256"}, "Zozivezazo: invalid min_base_qual 256", true},
        {{out, "--min_map_qual", "256"}, "Zozivezazo: invalid min_map_qual 256", true},
        {{out, "--fg_min_base_qual", "300"}, "Zozivezazo: invalid fg_min_base_qual 300", true},
        {{out, "--max_alt_alleles", "-1"}, "Zozivezazo: invalid max_alt_alleles -1", true},
        {{out, "--pcr_indel_model", "mild"}, "Zozivezazo: invalid PCR indel model mild", true},
        {{out, "--call_conf", "3x"}, "Zozivezazo: invalid call_conf 3x", true},
        {{out, "--prune_factor", "3x"}, "Zozivezazo: invalid prune_factor 3x", true},
        {{out, "--annotation", "NoSuchKey"}, "unknown annotations", true},
        {{out, "--bogus"}, "Zozivezazo: unknown option", true},
        {{}, "Zozivezazo: missing output file", true},
        {{out, "extra.vcf"}, "Zozivezazo: extra argument after output", true},
        {{"--merge", out, dir.path("p.vcf.gz")},
         "Zozivezazo: --merge must not have input reference or bam files",
         true},
        {{"--merge", out}, "Zozivezazo: no partial files for merge", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        if (c.inputs)
            args = {"-r", ref, "-i", bam};
        args.push_back("--algo");
        args.push_back("Zozivezazo");
        args.insert(args.end(), c.args.begin(), c.args.end());
        DriverRun r = driver(dir, args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(out)) << c.message;
    }
    DriverRun r = driver(dir, {"-r", ref, "--algo", "Zozivezazo", out});
    EXPECT_NE(r.err.find("Zozivezazo: missing bam input"), std::string::npos) << r.err;

    // The usage lists the thirteen documented options only.
    r = driver(dir, {"-h", "--algo", "Zozivezazo"});
    EXPECT_NE(r.err.find("Usage for Zozivezazo:"), std::string::npos) << r.err;
    std::istringstream in(r.err.substr(r.err.find("Options for Zozivezazo:")));
    int rows = 0;
    for (std::string line; std::getline(in, line);)
        rows += line.compare(0, 8, "      --") == 0 || line.compare(0, 4, "  -d") == 0;
    EXPECT_EQ(rows, 13) << r.err;
    EXPECT_EQ(r.err.find("--kmer_sizes"), std::string::npos);
    EXPECT_NE(r.err.find("                        or conservative (default: conservative)"), std::string::npos);
}

// The gVCF blocks of each fixture against the Python model, computed over
// the spans the caller traced.
TEST(Zozivezazo, ReferenceConfidenceFollowsTheModel)
{
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    for (const char* c : {"depth10", "depth20", "depth33", "quals", "deletion", "informative45"}) {
        const std::string kase = c;
        const std::string sub = dir.path(kase);
        shellOutput("mkdir -p " + sub);
        python("fixture " + sub + " " + kase);
        const std::string out = sub + "/out.g.vcf.gz";
        // Assembling nothing, every region is reference confidence in one pass.
        ChildResult r = runDriver({"-t", "2", "-r", sub + "/ref.fa", "-i", sub + "/reads.bam", "--algo", "Zozivezazo",
                                   "--emit_mode", "gvcf", "--gq_bands", "1-100/1", "--assemble_mode", "5", out},
                                  []() { setenv("dbgloc", "*", 1); });
        ASSERT_EQ(r.status, 0) << r.err;
        writeWhole(sub + "/pieces", r.err);
        const std::string want = python("blocks " + sub + " " + kase + " " + sub + "/pieces");
        const std::string got =
            shellOutput("bcftools query -f '%POS\\t%INFO/END\\t[%GQ]\\t[%MIN_DP]\\t[%DP]\\t[%PL]\\n' " + out);
        EXPECT_EQ(got, want) << kase;
        if (kase == "depth10" || kase == "depth20" || kase == "depth33") {
            // The hand values: d reads give GQ 30, 60, 99 and DP d, and GQ 0
            // over their last ten bases, where the block after them begins.
            const int d = std::stoi(kase.substr(5));
            const std::string gq = d == 10 ? "30" : d == 20 ? "60" : "99", dp = std::to_string(d);
            EXPECT_NE(got.find("1001\t1190\t" + gq + "\t" + dp + "\t" + dp + "\t"), std::string::npos) << got;
            EXPECT_NE(got.find("\n1191\t3000\t0\t0\t0\t0,0,0\n"), std::string::npos) << got;
        }
    }
}

// The report's bytes: each histogram's label line, its bins as "N\t" and
// "\ntot_cnt=SUM\n". Assembled regions fill the first two, scored regions
// the last two (one count each in both when every region has usable reads).
TEST(Zozivezazo, HistogramReportBytes)
{
    ScratchDir dir;
    ChildResult r =
        runDriver({"-r", sourcePath("examples/ref.fa"), "-i", sourcePath("examples/sample.bam"), "--interval",
                   "chr1:1-3000", "--algo", "Zozivezazo", "--output_assemble_metric", dir.path("o.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    size_t at = 0;
    std::vector<long> totals;
    for (const char* name : {"hist_org_hcnt", "hist_unmatched_read_ratio", "hist_hcnt", "hist_poor_read_ratio"}) {
        const int bins = name[5] == 'o' || name[5] == 'h' ? 129 : 101;
        want += std::string(name) + " : \n";
        at = r.out.find(" : \n", at);
        ASSERT_NE(at, std::string::npos) << r.out;
        at += 4;
        long total = 0;
        for (int i = 0; i < bins; ++i) {
            const size_t tab = r.out.find('\t', at);
            ASSERT_NE(tab, std::string::npos) << r.out;
            const std::string bin = r.out.substr(at, tab - at);
            total += std::stol(bin);
            want += bin + "\t";
            at = tab + 1;
        }
        want += "\ntot_cnt=" + std::to_string(total) + "\n";
        totals.push_back(total);
    }
    EXPECT_EQ(r.out, want);
    EXPECT_GT(totals[0], 0);
    EXPECT_GT(totals[2], 0);
    EXPECT_LE(totals[3], totals[2]);
}

// The committed slice: every base of every contig once, the same records
// for any threads, step size and shard split; with intervals, exactly the
// intervals.
TEST(Zozivezazo, GvcfTilesAndIsInvariant)
{
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    auto call = [&](const std::string& name, std::vector<std::string> driverArgs) {
        std::string out = dir.path(name);
        std::vector<std::string> args = {"-r", ref, "-i", bam};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        for (const char* a : {"--algo", "Zozivezazo", "--emit_mode", "gvcf"})
            args.push_back(a);
        args.push_back(out);
        DriverRun r = driver(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shellOutput("bcftools view " + out + " 2>&1 >/dev/null"), "") << name;
        return out;
    };
    const std::string base = call("t1.g.vcf.gz", {"-t", "1"});
    expectTiles(base, wholeContigs(ref + ".fai"));
    const std::string records = shellOutput("bcftools view -H " + base);
    EXPECT_EQ(shellOutput("bcftools view -H " + call("t8.g.vcf.gz", {"-t", "8"})), records);
    // Shards of 10,000 (seams between regions) and of 3,650 bases (seams
    // inside the regions at 3,606 and 7,259 of chr1), with short steps.
    for (const char* t : {"10000", "3650/300"})
        EXPECT_EQ(shellOutput("bcftools view -H " +
                              call(std::string("s") + t[0] + ".g.vcf.gz", {"-t", "3", "--traverse_param", t})),
                  records)
            << t;
    // Two shard halves, the seam inside the region at 6,667 of chr1 and at a
    // contig boundary.
    std::vector<std::string> merge = {"--algo", "Zozivezazo", dir.path("merged.g.vcf.gz"), "--merge"};
    const char* shards[] = {"chr1:1-6700", "chr1:6701-12000,chr2,chr3"};
    for (int i = 0; i < 2; ++i) {
        std::string part = dir.path("part" + std::to_string(i) + ".g.vcf.gz");
        DriverRun r = driver(dir, {"-t", "3", "-r", ref, "-i", bam, "--shard", shards[i], "--algo", "Zozivezazo",
                                   "--emit_mode", "gvcf", part});
        ASSERT_EQ(r.status, 0) << r.err;
        merge.push_back(part);
    }
    DriverRun m = driver(dir, merge);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(shellOutput("bcftools view -H " + dir.path("merged.g.vcf.gz")), records);
    std::string norm = shellOutput("bcftools norm -c e -f " + ref + " " + base + " 2>&1 >/dev/null");
    EXPECT_EQ(norm.find("REF_MISMATCH"), std::string::npos) << norm;

    const std::string some = call("iv.g.vcf.gz", {"-t", "2", "--interval", "chr1:2001-4000,chr1:4101-9000,chr3:1-500"});
    expectTiles(some, {{"chr1", {{2000, 4000}, {4100, 9000}}}, {"chr3", {{0, 500}}}});
}

// Active regions: none longer than max_region_size, none across an
// interval; with an interval starting at 10,000 none below it.
TEST(Zozivezazo, RegionsStayInTheirIntervals)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    struct Case {
        std::string intervals;
        std::vector<std::pair<Locus, Locus>> chr1;  // the intervals of chr1
    } cases[] = {
        {"chr1:10001-12000", {{10000, 12000}}},
        {"chr1:1-3000,chr1:3001-6000,chr1:6501-12000", {{0, 3000}, {3000, 6000}, {6500, 12000}}},
    };
    for (const Case& c : cases) {
        ChildResult r = runDriver({"-t", "3", "-r", ref, "-i", bam, "--interval", c.intervals, "--algo", "Zozivezazo",
                                   "--max_region_size", "120", dir.path("o.vcf.gz")},
                                  []() { setenv("dbgloc", "*", 1); });
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names;
        std::vector<Interval> spans = tracedSpans(r.err, names);
        EXPECT_FALSE(spans.empty()) << c.intervals;
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_LE(spans[i].end - spans[i].start, 120u);
            bool inside = false;
            for (const auto& iv : c.chr1)
                inside = inside || (iv.first <= spans[i].start && spans[i].end <= iv.second);
            EXPECT_TRUE(names[i] == "chr1" && inside) << names[i] << ":" << spans[i].start << "-" << spans[i].end;
        }
    }
}

// Every truth record of the slice but at most one lies in a region; reads
// of the reference with rare Q30 errors give no region at all.
TEST(Zozivezazo, RegionsFindTheVariantsOnly)
{
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    TruthCover c =
        truthInRegions({"-t", "3", "-r", sourcePath("tests/e2e/data/ref.fa"), "-i",
                        sourcePath("tests/e2e/data/sample.bam"), "--algo", "Zozivezazo", dir.path("s.vcf.gz")},
                       sourcePath("tests/e2e/data/truth.vcf.gz"));
    EXPECT_GT(c.total, 30);
    EXPECT_GE(c.inside, c.total - 1) << c.inside << " of " << c.total;

    python("fixture " + dir.path("") + " noisy");
    ChildResult r = runDriver({"-t", "3", "-r", dir.path("ref.fa"), "-i", dir.path("reads.bam"), "--algo", "Zozivezazo",
                               dir.path("n.vcf.gz")},
                              []() { setenv("dbgloc", "*", 1); });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    EXPECT_TRUE(tracedSpans(r.err, names).empty()) << r.err;
    EXPECT_GT(std::stoi(shellOutput("samtools view -c " + dir.path("reads.bam"))), 300);
}

TEST(Zozivezazo, DamagedInputEndsWithItsName)
{
    ScratchDir dir;
    const std::string bam = sourcePath("tests/e2e/data/sample.bam"), ref = sourcePath("tests/e2e/data/ref.fa");
    // A BAM cut inside its BGZF blocks, and a FASTA cut in its first contig
    // with the index of the whole: both are found as they are opened.
    const std::string cutBam = dir.path("cut.bam"), cutRef = dir.path("cut.fa");
    const std::string data = readWhole(bam);
    writeWhole(cutBam, data.substr(0, data.size() / 2));
    shellOutput("cp " + bam + ".bai " + cutBam + ".bai");
    writeWhole(cutRef, readWhole(ref).substr(0, 10000));
    shellOutput("cp " + ref + ".fai " + cutRef + ".fai");
    // The cut BAM's index points past its end: found when it is opened (1).
    const struct {
        std::string ref, bam, named;
        int status;
    } cases[] = {{ref, cutBam, "cut.bam", 1}, {cutRef, bam, "Invalid input file " + cutRef + ".fai\ncontig ", 1}};
    for (const auto& c : cases) {
        const std::string out = dir.path("o.g.vcf.gz");
        DriverRun r = driver(dir, {"-r", c.ref, "-i", c.bam, "--algo", "Zozivezazo", "--emit_mode", "gvcf", out});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(out));
        EXPECT_FALSE(fileExists(out + ".tbi"));
    }
}

// The kit's small set: the gVCF tiles every contig, its REF bases are the
// reference's, and nearly every truth record lies in an active region.
TEST(Zozivezazo, SmallKitRegionsHoldTheTruth)
{
    REQUIRE_KIT("ref.fa", "sample.bam", "truth.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    const std::string out = dir.path("kit.g.vcf.gz");
    ChildResult r = runDriver({"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--algo", "Zozivezazo",
                               "--emit_mode", "gvcf", out},
                              []() { setenv("dbgloc", "*", 1); });
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    expectTiles(out, wholeContigs(kit + "/ref.fa.fai"));
    std::string norm = shellOutput("bcftools norm -c e -f " + kit + "/ref.fa " + out + " 2>&1 >/dev/null");
    EXPECT_EQ(norm.find("REF_MISMATCH"), std::string::npos) << norm;

    // Regions are the spans an assembly traced: in gVCF mode the gap pieces
    // print too, so a variant-mode run gives them.
    TruthCover c = truthInRegions(
        {"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--algo", "Zozivezazo", dir.path("kit.vcf.gz")},
        kit + "/truth.vcf.gz");
    ASSERT_GT(c.total, 100);
    EXPECT_GE(c.inside * 100, c.total * 99) << c.inside << " of " << c.total << " truth records lie in a region";
    printf("%d of %d truth records lie in one of %zu regions\n", c.inside, c.total, c.regions);
}

}  // namespace

namespace {

// Given records of a FILTER other than PASS or "." are skipped: one warning
// gives their count and the first of them, in the Genotyper and the
// haplotype caller alike; the others are called.
TEST(GivenAlleles, FilteredRecordsAreCounted)
{
    ScratchDir dir;
    const std::string ref = sourcePath("examples/ref.fa"), bam = sourcePath("examples/sample.bam");
    const std::string given = dir.path("given.vcf");
    writeWhole(given, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=30000>\n"
                      "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                      "chr1\t387\t.\tT\tC\t.\tPASS\t.\n"
                      "chr1\t1608\t.\tG\tA\t.\tLowQual\t.\n"
                      "chr1\t4977\t.\tA\tG\t.\t.\t.\n"
                      "chr1\t5885\t.\tG\tA\t.\tq10;LowQual\t.\n");
    shellOutput("bgzip -f " + given + " && tabix -p vcf " + given + ".gz");
    for (const char* algo : {"Genotyper", "Zozivezazo"}) {
        SCOPED_TRACE(algo);
        const std::string out = dir.path(std::string(algo) + ".vcf.gz");
        DriverRun r = driver(dir, {"-t", "2", "-r", ref, "-i", bam, "--interval", "chr1:1-6000", "--algo", algo,
                                   "--given", given + ".gz", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Warning: " + std::string(algo) + ": --given " + given +
                             ".gz: 2 records have a FILTER other than PASS or . and are not called; the first is "
                             "line 6 (chr1:1608 G LowQual)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(shellOutput("bcftools query -f '%POS\\n' " + out), "387\n4977\n");
    }
}

}  // namespace
