// RAzizazuvizu's engine: the active-locus test against independent models
// (a pysam pileup of the first pass, scipy's Fisher test), its LOD table on
// hand-made reads, the spans each shard tests, the normal's rule, and the
// regions it releases, seen through the engine's hooks in driver runs.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "driver/driverchild.h"
#include "readdata/scratchfiles.h"

namespace {

std::string slice(const std::string& name)
{
    return sourcePath("tests/algo/onco/data/" + name);
}

// True only when the whole set is there. One missing file gives false, so
// RegionsHoldTheSomaticTruth falls back to slices for all its inputs and never mixes kit and slice
// data.
bool kitPresent()
{
    return missingKitFiles({"ref.fa", "tumor.bam", "normal.bam", "truth.somatic.vcf.gz"}).empty();
}

// The hooks write into one file of the child, lines whole under a lock.
FILE* dumpFile = nullptr;
// Runs with "-t 4" can call the hooks from several workers. Each hook holds the lock for its whole
// call, so an S line is followed directly by the L lines of its own step.
std::mutex dumpLock;
bool dumpLoci = true;
// When not empty, only these loci are written.
std::set<std::pair<std::string, Locus>> lociFilter;

// Writes one S line per step (contig, shard start and end, step start and end), then one L line
// per locus. The tests read L fields by index: 1 contig, 2 locus, 3 and 4 tumor ref and alt
// counts, 5 depth, 6 status, 7 tumor LOD, 8 normal LOD, 9 and 10 normal ref and alt counts, 11
// flags, 12 activity. A field added in the middle shifts every later index.
void dumpStep(const RAzizazuvizu::Engine& e, Locus first, Locus end)
{
    std::lock_guard<std::mutex> lock(dumpLock);
    const Shard& s = e.context->shard;
    fprintf(dumpFile, "S\t%s\t%u\t%u\t%u\t%u\n", s.contig, s.start, s.end, first, end);
    if (!dumpLoci)
        return;
    // The engine's arrays are indexed from the start of the step, not of the contig: with first
    // 900, locus 905 is entry 5 of loci, status and activity.
    for (Locus p = first; p < end; ++p) {
        const OncoLocus& l = e.loci[p - first];
        // Depth is part of the condition because a locus can have reads yet no counted base. Locus
        // 1710 of TumorLodTable, whose only base has too low a quality, must still be written.
        if (l.depth == 0 && l.tumorRefCount == 0 && l.tumorAltCount == 0)
            continue;
        if (!lociFilter.empty() && !lociFilter.count(std::make_pair(std::string(s.contig), p)))
            continue;
        // The tests compare several of these fields as text, such as "16" for the status and "1.0"
        // for the activity, so the formats matter as much as the order.
        fprintf(dumpFile, "L\t%s\t%u\t%d\t%d\t%d\t%d\t%.6f\t%.6f\t%d\t%d\t%u\t%.1f\n", s.contig, p, l.tumorRefCount,
                l.tumorAltCount, l.depth, e.status[p - first], l.tumorLod, l.normalLod, l.normalRefCount,
                l.normalAltCount, l.flags, e.activity[p - first]);
    }
}

// One R line per released region. The end is exclusive, as the site check in
// RegionsHoldTheSomaticTruth takes it.
void dumpRegion(const RAzizazuvizu::Engine& e, Locus start, Locus end)
{
    std::lock_guard<std::mutex> lock(dumpLock);
    fprintf(dumpFile, "R\t%s\t%u\t%u\n", e.context->shard.contig, start, end);
}

struct Dump {
    int status = 0;
    std::string err;
    std::vector<std::vector<std::string>> lines;

    // Picks the lines whose first field is the given kind. The result is a copy, so a range-for
    // over a call on a Dump is valid: the loop keeps the temporary alive.
    std::vector<std::vector<std::string>> of(const std::string& kind) const
    {
        std::vector<std::vector<std::string>> out;
        for (const auto& l : lines)
            if (l[0] == kind)
                out.push_back(l);
        return out;
    }
};

// A driver run with both hooks writing into DIR/dump.txt.
Dump hookedRun(const ScratchDir& dir, const std::vector<std::string>& args, bool loci = true, bool bands = true)
{
    const std::string path = dir.path("dump.txt");
    Dump d;
    ChildResult r = runDriver(args, [&] {
        // Mode "w" empties the file, so a second run in the same directory does not see the first
        // run's lines. A Dump already returned is held in memory and is unaffected.
        dumpFile = fopen(path.c_str(), "w");
        dumpLoci = loci;
        RAzizazuvizu::Engine::locusHook = dumpStep;
        RAzizazuvizu::Engine::regionHook = dumpRegion;
        RAzizazuvizu::Engine::legacyBandMode = bands;
    });
    d.status = r.status;
    d.err = r.err;
    // The file is read whatever the status was, so callers must assert on the status before they
    // trust the lines.
    for (const std::string& line : splitLines(readWhole(path))) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string x; std::getline(in, x, '\t');)
            f.push_back(x);
        d.lines.push_back(f);
    }
    return d;
}

// Builds the arguments in driver order: inputs, then --algo with its options, then the output path
// last. Driver-wide options such as -t are put in front by the callers. An empty normal drops both
// its -i and --normal_sample, which makes a tumor-only run.
std::vector<std::string> tnArgs(const std::string& ref, const std::string& tumor, const std::string& normal,
                                const std::vector<std::string>& options, const std::string& out)
{
    std::vector<std::string> args = {"-r", ref, "-i", tumor};
    if (!normal.empty())
        args.insert(args.end(), {"-i", normal});
    args.insert(args.end(), {"--algo", "RAzizazuvizu", "--tumor_sample", "TUMOR"});
    if (!normal.empty())
        args.insert(args.end(), {"--normal_sample", "NORMAL"});
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(out);
    return args;
}

// Pass-1 counts of every locus against the pysam model, with pass 3 off so
// that the depth holds tumor reads only.
TEST(RAzizazuvizuEngine, FirstPassCountsFollowThePileupModel)
{
    REQUIRE_PROGRAM("python3");
    ScratchDir dir;
    for (const std::string minbq : {"10", "30"}) {
        Dump d =
            hookedRun(dir, tnArgs(slice("ref.fa"), slice("tumor.bam"), slice("normal.bam"),
                                  {"--ignore_normal_lod_loc", "1", "--min_base_qual", minbq}, dir.path("o.vcf.gz")));
        ASSERT_EQ(d.status, 0) << d.err;
        std::map<std::pair<std::string, Locus>, std::tuple<int, int, int>> ours;
        for (const auto& l : d.of("L")) {
            EXPECT_NE(l[6], "16") << "the normal rejected a locus with pass 3 off";
            auto key = std::make_pair(l[1], static_cast<Locus>(std::stoul(l[2])));
            // Neighbouring shards overlap by 800 loci: a boundary at 100000 has one shard testing
            // up to 100700 and the next starting at 99900. This check therefore holds only while
            // no contig of the slice is split into shards.
            EXPECT_EQ(ours.count(key), 0u) << "locus tested twice: " << l[1] << ":" << l[2];
            ours[key] = std::make_tuple(std::stoi(l[3]), std::stoi(l[4]), std::stoi(l[5]));
        }
        std::map<std::pair<std::string, Locus>, std::tuple<int, int, int>> model;
        for (const std::string& line :
             splitLines(runCommand("/usr/bin/python3 " + sourcePath("tests/algo/onco/pileup_model.py") + " " +
                                   slice("ref.fa") + " " + slice("tumor.bam") + " TUMOR " + minbq + " 20"))) {
            std::istringstream in(line);
            std::string contig;
            Locus p;
            int ref, alt, depth;
            in >> contig >> p >> ref >> alt >> depth;
            model[{contig, p}] = std::make_tuple(ref, alt, depth);
        }
        // Keeps the comparison from passing on an empty or cut-off model output.
        ASSERT_GT(model.size(), 10000u);
        // Equal sizes catch loci that only the engine reports; the loop below walks the model and
        // so finds only missing or different ones.
        EXPECT_EQ(ours.size(), model.size());
        int differ = 0;
        for (const auto& m : model) {
            auto it = ours.find(m.first);
            if (it == ours.end() || it->second != m.second) {
                // Only the first five differences are printed, but all are counted for the final
                // check.
                if (++differ <= 5)
                    ADD_FAILURE() << m.first.first << ":" << m.first.second << " model " << std::get<0>(m.second) << "/"
                                  << std::get<1>(m.second) << "/" << std::get<2>(m.second);
            }
        }
        EXPECT_EQ(differ, 0) << "min_base_qual " << minbq;
    }
}

// Hand-made reads: the tumor LOD of 2 of 2 mismatches and of 1 in 101, and
// a locus whose bases are all at or below min_base_qual.
TEST(RAzizazuvizuEngine, TumorLodTable)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    const std::string seq = writeRandomReference(dir.path("ref.fa"), "c1", 2000, 7);
    runCommand("samtools faidx " + dir.path("ref.fa"));
    // Reads of 50 bases at 1000, single-ended.
    std::string sam = "@SQ\tSN:c1\tLN:2000\n@RG\tID:t\tSM:TUMOR\n";
    // Takes a 0-based position and writes SAM's 1-based one. The bases must be exactly 50 long to
    // agree with the 50M CIGAR and the 50 qualities. Qualities are Phred+33, so 'I' (73) is 40 and
    // '+' (43) is 10.
    auto read = [&](const std::string& name, int pos, const std::string& bases, char qual) {
        sam += name + "\t0\tc1\t" + std::to_string(pos + 1) + "\t60\t50M\t*\t0\t0\t" + bases + "\t" +
               std::string(50, qual) + "\tRG:Z:t\n";
    };
    const std::string plain = seq.substr(1000, 50);
    // Changes the base at an offset within the read, A to C and any other to A, so it differs from
    // the reference. Offset 10 in a read at 1000 is locus 1010.
    auto mutated = [&](int offset) {
        std::string s = plain;
        s[offset] = s[offset] == 'A' ? 'C' : 'A';
        return s;
    };
    // Locus 1010: two mismatching reads only (other reads start later).
    read("a1", 1000, mutated(10), 'I');
    read("a2", 1000, mutated(10), 'I');
    // Locus 1400: 1 of 101 mismatches.
    const std::string at1400 = seq.substr(1390, 50);
    // These reads start at 1390, so offset 10 is locus 1400. With m1 below, the locus has 100
    // reference bases and one mismatch.
    for (int i = 0; i < 100; ++i)
        read("r" + std::to_string(i), 1390, at1400, 'I');
    std::string one = at1400;
    one[10] = one[10] == 'A' ? 'C' : 'A';
    read("m1", 1390, one, 'I');
    // Locus 1710: quality 10 everywhere (not above the default 10).
    std::string low = seq.substr(1700, 50);
    low[10] = low[10] == 'A' ? 'C' : 'A';
    read("q1", 1700, low, '+');
    writeWhole(dir.path("t.sam"), sam);
    runCommand("samtools sort -o " + dir.path("t.bam") + " " + dir.path("t.sam") + " && samtools index " +
               dir.path("t.bam"));
    Dump d = hookedRun(dir, tnArgs(dir.path("ref.fa"), dir.path("t.bam"), "", {}, dir.path("o.vcf.gz")));
    ASSERT_EQ(d.status, 0) << d.err;
    std::map<Locus, std::vector<std::string>> at;
    for (const auto& l : d.of("L"))
        at[static_cast<Locus>(std::stoul(l[2]))] = l;
    // Must come before the lookups below: operator[] would insert an empty vector for a missing
    // locus, and indexing its fields would be out of range.
    ASSERT_TRUE(at.count(1010) && at.count(1400) && at.count(1710));
    EXPECT_EQ(at[1010][6], "0");
    EXPECT_NEAR(std::stod(at[1010][7]), 6.953, 5e-4);
    EXPECT_EQ(at[1400][4], "1");
    EXPECT_EQ(at[1400][3], "100");
    EXPECT_NEAR(std::stod(at[1400][7]), 2.576, 5e-4);
    // The two outcomes bracket the test: a LOD of 6.953 gives status 0, which is active, while
    // 2.576 gives status 4.
    EXPECT_EQ(at[1400][6], "4");
    EXPECT_EQ(at[1710][6], "8");
    // The base of quality 10 is left out of the test, hence status 8, but its read still counts in
    // the depth.
    EXPECT_EQ(at[1710][5], "1");
    // Without a normal nothing is rejected by it, and the active locus is 1.0.
    EXPECT_EQ(at[1010][12], "1.0");
}

TEST(RAzizazuvizuEngine, FisherOneTailFollowsScipy)
{
    REQUIRE_PROGRAM("python3");
    // The fixed tables cover zero cells, equal cells, an empty pair and counts in the thousands,
    // where plain factorials would overflow a double.
    std::vector<std::array<int32_t, 4>> tables = {{{10, 2, 3, 15}},         {{0, 5, 7, 0}},    {{3, 3, 3, 3}},
                                                  {{2000, 1000, 500, 600}}, {{4000, 1, 0, 0}}, {{1200, 1300, 800, 701}},
                                                  {{1, 0, 0, 1}},           {{30, 40, 2, 9}},  {{0, 0, 5, 6}}};
    // A fixed seed gives the same tables in every run, so a failure can be repeated. The braces
    // below also fix the order in which the four numbers are drawn.
    std::mt19937 rng(11);
    for (int i = 0; i < 40; ++i)
        tables.push_back({{static_cast<int32_t>(rng() % 60), static_cast<int32_t>(rng() % 60),
                           static_cast<int32_t>(rng() % 20), static_cast<int32_t>(rng() % 20)}});
    ScratchDir dir;
    std::string in;
    for (const auto& t : tables)
        in += std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]) + " " +
              std::to_string(t[3]) + "\n";
    writeWhole(dir.path("t.txt"), in);
    const std::vector<std::string> model = splitLines(
        runCommand("/usr/bin/python3 " + sourcePath("tests/algo/onco/fisher_model.py") + " < " + dir.path("t.txt")));
    // The model answers one line per table in input order, so the results are matched by index and
    // the counts must agree first.
    ASSERT_EQ(model.size(), tables.size());
    for (size_t i = 0; i < tables.size(); ++i) {
        const auto& t = tables[i];
        const double want = std::stod(model[i]);
        // The tolerance is absolute up to a value of 1 and relative above it.
        EXPECT_NEAR(fisherExactOneTail(t[0], t[1], t[2], t[3]), want, 1e-9 * std::max(1.0, want))
            << t[0] << " " << t[1] << " " << t[2] << " " << t[3];
    }
    // With the second pair empty, only one table has these margins, so the tail holds all the
    // probability.
    EXPECT_NEAR(fisherExactOneTail(5, 9, 0, 0), 1.0, 1e-12);
}

// Each shard tests [start - 100, end + 700) within its contig, each locus
// once, whatever the shard and step sizes.
TEST(RAzizazuvizuEngine, ShardSpans)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam");
    ScratchDir dir;
    std::map<std::string, Locus> lengths;
    for (const std::string& line : splitLines(readWhole(kitPath("ref.fa.fai")))) {
        std::istringstream in(line);
        std::string name;
        Locus len;
        in >> name >> len;
        lengths[name] = len;
    }
    for (const std::string param : {"1000000/1000", "100000/333"}) {
        std::vector<std::string> args = {"-t", "4", "--traverse_param", param};
        auto tn = tnArgs(kitPath("ref.fa"), kitPath("tumor.bam"), kitPath("normal.bam"), {}, dir.path("o.vcf.gz"));
        args.insert(args.end(), tn.begin(), tn.end());
        // The per-locus lines are switched off, since only the S lines are needed here.
        Dump d = hookedRun(dir, args, false);
        ASSERT_EQ(d.status, 0) << d.err;
        // Four threads mix the steps of different shards in the dump, so the spans are grouped by
        // contig, shard start and shard end before they are checked.
        std::map<std::tuple<std::string, Locus, Locus>, std::vector<std::pair<Locus, Locus>>> shards;
        for (const auto& s : d.of("S"))
            shards[std::make_tuple(s[1], static_cast<Locus>(std::stoul(s[2])), static_cast<Locus>(std::stoul(s[3])))]
                .push_back({static_cast<Locus>(std::stoul(s[4])), static_cast<Locus>(std::stoul(s[5]))});
        size_t inner = 0;
        for (auto& sh : shards) {
            const Locus s = std::get<1>(sh.first), e = std::get<2>(sh.first), len = lengths[std::get<0>(sh.first)];
            std::vector<std::pair<Locus, Locus>>& spans = sh.second;
            std::sort(spans.begin(), spans.end());
            // Clamped at 0 because a Locus is unsigned and the subtraction would wrap. For a shard
            // 100000-200000 inside a long contig, the first span must start at 99900 and the last
            // must end at 200700.
            Locus at = s > 100 ? s - 100 : 0;
            for (const auto& span : spans) {
                // Each span must start exactly where the one before ended, so a gap and an overlap
                // both fail.
                EXPECT_EQ(span.first, at) << std::get<0>(sh.first) << ":" << s << "-" << e;
                at = span.second;
            }
            EXPECT_EQ(at, std::min<Locus>(len, e + 700)) << std::get<0>(sh.first) << ":" << s << "-" << e;
            // Counts shards that touch neither end of their contig, the only ones where both
            // margins can apply without the contig's start or end being the shard's own.
            inner += s > 0 && e < len;
        }
        if (param == "100000/333") {
            EXPECT_GT(inner, 0u) << "no shard in a contig's middle";
        }
    }
}

// The normal's rule, and the same loci without a normal or with pass 3 off.
TEST(RAzizazuvizuEngine, NormalRule)
{
    ScratchDir dir;
    Dump withNormal =
        hookedRun(dir, tnArgs(slice("ref.fa"), slice("tumor.bam"), slice("normal.bam"), {}, dir.path("o.vcf.gz")));
    ASSERT_EQ(withNormal.status, 0) << withNormal.err;
    int rejected = 0, kept = 0;
    for (const auto& l : withNormal.of("L")) {
        const int status = std::stoi(l[6]);
        const double nlod = std::stod(l[8]);
        const int nalt = std::stoi(l[10]);
        const bool covered = l[11] == "1";
        // A rejected locus must be covered and have a normal LOD of at most 1.0 or at least 4 alt
        // reads: LOD 3.0 with 4 alt reads is rejected, with 3 it is kept. The branch below checks
        // the exact opposite for covered active loci.
        if (status == 16) {
            ++rejected;
            EXPECT_TRUE(covered && (nlod <= 1.0 || nalt >= 4)) << l[1] << ":" << l[2];
        } else if (status == 0 && covered) {
            ++kept;
            EXPECT_TRUE(nlod > 1.0 && nalt < 4) << l[1] << ":" << l[2];
        }
    }
    // Both outcomes must occur, or the checks in the loop would prove nothing.
    EXPECT_GT(rejected, 0);
    EXPECT_GT(kept, 0);
    Dump tumorOnly = hookedRun(dir, tnArgs(slice("ref.fa"), slice("tumor.bam"), "", {}, dir.path("o.vcf.gz")));
    ASSERT_EQ(tumorOnly.status, 0) << tumorOnly.err;
    for (const auto& l : tumorOnly.of("L"))
        ASSERT_NE(l[6], "16") << l[1] << ":" << l[2];
}

// The profile's band modes give the same regions: every band is 0. Every
// somatic truth site of fraction 0.2 or more that the test finds active lies
// in a released region; the others are named with the rule that left them
// out, and at most two are.
TEST(RAzizazuvizuEngine, RegionsHoldTheSomaticTruth)
{
    REQUIRE_PROGRAM("bcftools");
    const bool kit = kitPresent();
    const std::string ref = kit ? kitPath("ref.fa") : slice("ref.fa");
    const std::string tumor = kit ? kitPath("tumor.bam") : slice("tumor.bam");
    const std::string normal = kit ? kitPath("normal.bam") : slice("normal.bam");
    const std::string truth = kit ? kitPath("truth.somatic.vcf.gz") : slice("truth.somatic.vcf.gz");
    std::vector<std::pair<std::string, Locus>> sites;
    for (const std::string& line :
         splitLines(runCommand("bcftools view -H -i 'INFO/AF>=0.2 && INFO/SVTYPE=\"\"' " + truth + " | cut -f1,2,4"))) {
        std::istringstream in(line);
        std::string contig, refAllele;
        // VCF positions are 1-based and the sites 0-based. A one-base REF at POS 501 becomes 500;
        // a REF of two or more bases there becomes 501, the base after the padding.
        Locus pos;
        in >> contig >> pos >> refAllele;
        // An indel's event starts after its padding base.
        sites.push_back({contig, refAllele.size() > 1 ? pos : pos - 1});
    }
    ASSERT_GT(sites.size(), 10u);
    ScratchDir dir;
    std::vector<std::string> args = {"-t", "4"};
    auto tn = tnArgs(ref, tumor, normal, {}, dir.path("o.vcf.gz"));
    args.insert(args.end(), tn.begin(), tn.end());
    // Limits the dump to each site and its two neighbours, which keeps it small on the full kit.
    // It must be filled before the run, as the hook reads it during the run.
    lociFilter.clear();
    for (const auto& site : sites)
        for (Locus p = site.second > 1 ? site.second - 1 : 0; p <= site.second + 1; ++p)
            lociFilter.insert({site.first, p});
    Dump on = hookedRun(dir, args, true, true);
    ASSERT_EQ(on.status, 0) << on.err;
    Dump off = hookedRun(dir, args, false, false);
    ASSERT_EQ(off.status, 0) << off.err;
    // The filter is a global, so leaving it filled would hide loci from any later run in this
    // process.
    lociFilter.clear();
    // A set, because threads release regions in varying order and two runs can only be compared
    // regardless of it.
    auto regions = [](const Dump& d) {
        std::set<std::tuple<std::string, Locus, Locus>> r;
        for (const auto& l : d.of("R"))
            r.insert(std::make_tuple(l[1], static_cast<Locus>(std::stoul(l[2])), static_cast<Locus>(std::stoul(l[3]))));
        return r;
    };
    const auto released = regions(on);
    EXPECT_EQ(released, regions(off));
    std::map<std::pair<std::string, Locus>, std::vector<std::string>> tested;
    for (const auto& l : on.of("L"))
        tested[{l[1], static_cast<Locus>(std::stoul(l[2]))}] = l;
    int outside = 0;
    for (const auto& site : sites) {
        bool inside = false, active = false;
        std::string why;
        for (const auto& r : released)
            inside = inside ||
                     (std::get<0>(r) == site.first && std::get<1>(r) <= site.second && site.second < std::get<2>(r));
        // A site counts as active if it or a direct neighbour has status 0. The text gathered in
        // why explains a site left out.
        for (Locus p = site.second > 1 ? site.second - 1 : 0; p <= site.second + 1; ++p) {
            auto t = tested.find({site.first, p});
            if (t == tested.end())
                continue;
            active = active || t->second[6] == "0";
            why += " " + std::to_string(p) + ": status " + t->second[6] + " alt " + t->second[4] + "/" + t->second[3] +
                   " TLOD " + t->second[7] + " normal alt " + t->second[10] + " NLOD " + t->second[8];
        }
        // Only active sites must lie in a region. Inactive ones outside are tolerated, but count
        // towards the limit of two at the end.
        if (active) {
            EXPECT_TRUE(inside) << site.first << ":" << site.second << " is active but in no region";
        }
        if (!inside) {
            ++outside;
            printf("outside every region: %s:%u%s\n", site.first.c_str(), site.second, why.c_str());
        }
    }
    EXPECT_LE(outside, 2) << "of " << sites.size();
}

// A BAM or a FASTA cut short ends the run and names the file (a FASTA that
// lost contigs its index lists, as it opens).
TEST(RAzizazuvizuEngine, DamagedInputsEndTheRun)
{
    ScratchDir dir;
    // The index is copied whole, so after the cut it still lists contigs that the FASTA no longer
    // holds.
    runCommand("cp " + slice("ref.fa") + " " + slice("ref.fa.fai") + " " + dir.dir());
    const std::string text = readWhole(dir.path("ref.fa"));
    writeWhole(dir.path("ref.fa"), text.substr(0, text.size() / 2));
    const std::string out = dir.path("o.vcf.gz");
    ChildResult r = runDriver(tnArgs(dir.path("ref.fa"), slice("tumor.bam"), slice("normal.bam"), {}, out));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(dir.path("ref.fa")), std::string::npos) << r.err;
    // A failed run must not leave a file at the output path that could pass for a result.
    EXPECT_FALSE(access(out.c_str(), F_OK) == 0);

    // A cut shows at set-up (the index points past the end): a block damaged
    // in the middle shows only as the reads are reached.
    std::string bam = readWhole(slice("tumor.bam"));
    // XOR with a nonzero value changes each of the 200 bytes but not the file's length, so the
    // index copied below still points inside the file and set-up gets past it.
    for (size_t i = bam.size() / 2; i < bam.size() / 2 + 200; ++i)
        bam[i] = static_cast<char>(bam[i] ^ 0x5a);
    writeWhole(dir.path("t.bam"), bam);
    runCommand("cp " + slice("tumor.bam.bai") + " " + dir.path("t.bam.bai"));
    r = runDriver(tnArgs(slice("ref.fa"), dir.path("t.bam"), slice("normal.bam"), {}, out));
    // The status differs from the FASTA case: 1 when the input fails as it opens, 255 when the
    // damage is met while reading.
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find(dir.path("t.bam")), std::string::npos) << r.err;
    EXPECT_FALSE(access(out.c_str(), F_OK) == 0);
}

}  // namespace
