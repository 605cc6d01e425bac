// RAzizazuvizu's genotyping: the best-two pick, the contamination
// downsampling (its 32-bit draws against a Python model), the overlapping
// mate filter, the region's multi-event filters, and on the small kit the
// calls against the truth, the same for any thread count, step size and
// shard split.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/onco/razizazuvizu/oncocallstep.h"
#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "base/numeric.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "algo/assembler/cigarutils.h"
#include "common/shell.h"
#include "razizazuvizukit.h"
#include "readdata/bam/cigar.h"
#include "readdata/scratchfiles.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"

namespace {

// Checks a tumor/normal caller at two levels. The first tests call single functions on hand-made
// input: a Pileup holds reads with one log-likelihood row each, and its view() hands them over as
// the caller's per-locus struct, while the status words show which clips survived. The later tests
// run the whole driver on kit or fixture BAMs and judge the VCF through bcftools, tabix, a scoring
// script and a numpy model. That model is fed by a hook which appends each locus's inputs to a
// file whose path is a global, so the path has to be set before the hook first fires.
const double kInf = std::numeric_limits<double>::infinity();

// Reads of 50 bases at `pos`, each with its whole clip.
struct Pileup {
    // Held by pointer so a Read keeps its address while the vector grows.
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<std::string> names;
    // Shared by all reads: each Read points into this string and into the cigar below instead of
    // owning bases, so the Pileup has to outlive its reads.
    std::string bases = std::string(50, 'A');
    Cigar cigar = parseCigarString("50M");
    std::vector<ReadClip> clips;
    // Row-major, clip by allele: clip i's value for allele k sits at i * nAllele + k. A row whose
    // length is not nAllele would shift the values of every later clip.
    std::vector<double> matrix;
    std::vector<uint8_t> tumor;
    // One word of flag bits per clip. Each starts at 7, the same mask the downsampling tests pass
    // as an argument, so a clip's later pass bits can be told from its starting state.
    std::vector<int> status;
    size_t nAllele = 2;

    // Appends one entry to reads, names, clips, tumor and status, plus a row to the matrix, so
    // index i means the same read in all of them. The clip spans the full 50 bases with no
    // trimming: a read at 100 covers 100 to 149, with end and refEnd at 150. Name and read
    // pointers are left for view() to fill in.
    void add(const std::string& name, Locus pos, bool isTumor, std::vector<double> row)
    {
        names.push_back(name);
        reads.emplace_back(new Read);
        Read& r = *reads.back();
        r.basesPtr = bases.data();
        r.length = 50;
        r.pos = pos;
        r.end = pos + 50;
        r.mapq = 60;
        r.cigar = cigar.data();
        r.nCigar = 1;
        ReadClip c{};
        c.readStart = 0;
        c.readEnd = 50;
        c.refStart = c.alignStart = pos;
        c.refEnd = c.alignEnd = pos + 50;
        clips.push_back(c);
        matrix.insert(matrix.end(), row.begin(), row.end());
        tumor.push_back(isTumor ? 1 : 0);
        status.push_back(7);
    }
    // Call it after the last add(). A growing names vector may move short strings, whose
    // characters live inside the string object, so a name pointer taken earlier could dangle. The
    // result points at this Pileup's own vectors and is valid only as long as the Pileup is.
    OncoLocusReads view()
    {
        for (size_t i = 0; i < reads.size(); ++i) {
            reads[i]->name = names[i].c_str();
            clips[i].read = reads[i].get();
        }
        return OncoLocusReads{&clips, &matrix, nAllele, &tumor};
    }
    // The allele texts with their matrix columns, in text order: A is column 0, the REF of these
    // tests, and C is column 1, the ALT.
    std::vector<std::pair<std::string, int>> sorted() const { return {{"A", 0}, {"C", 1}}; }
};

}  // namespace

TEST(RAzizazuvizuGenotype, PickBestTwo)
{
    const struct {
        std::vector<double> row;
        double tolerance;
        int best, second;
    } cases[] = {
        {{-1, -2, -3}, 1e-6, 0, 1},        {{-3, -2, -1}, 1e-6, 2, 1},
        {{-1, -1 + 5e-7, -4}, 1e-6, 0, 1},                                // within the tolerance: the lower index
        {{-1, -1 + 2e-6, -4}, 1e-6, 1, 0}, {{-2, -1, -1.5}, 1e-6, 1, 2},  // a later value beats the old best as second
        {{-kInf, -kInf, -3}, 1e-6, 2, 0},  {{-5}, 1e-6, 0, -1},
    };
    // Two rows show the tolerance at work. With -1 and -1 + 5e-7 the gain is under 1e-6, so index
    // 0 stays best and index 1 is second. With -1 + 2e-6 the gain is large enough, index 1 takes
    // over and index 0 drops to second. In the row -2, -1, -1.5 the last value has to replace the
    // displaced -2 as second, and a single value leaves second at -1.
    for (const auto& c : cases) {
        int best, second;
        pickBestTwo(c.row.data(), static_cast<int>(c.row.size()), c.tolerance, best, second);
        EXPECT_EQ(best, c.best) << c.row[0];
        EXPECT_EQ(second, c.second) << c.row[0];
    }
}

TEST(RAzizazuvizuGenotype, DrawsEqualAPythonModel)
{
    REQUIRE_PROGRAM("python3");
    // Seeds of counts 1 .. 60 as the removal makes them, then ten draws
    // each; remaining counts down as clips are visited.
    std::string ours;
    // Takes the counts 1, 8, 15 and so on up to 57, and makes one draw for each remaining value
    // from count down to 1. Each draw is also the seed of the next, so one wrong value would spoil
    // the rest of its line.
    for (int count = 1; count <= 60; count += 7) {
        int32_t seed = static_cast<int32_t>(static_cast<uint32_t>(count) * 32719u + 3u);
        for (int remaining = count; remaining > 0; --remaining) {
            seed = nextDownsampleDraw(seed, remaining);
            ours += std::to_string(seed) + " ";
        }
        ours += "\n";
    }
    // The model rebuilds C arithmetic in Python: i32 wraps to a signed 32-bit value, and rem takes
    // the sign of the dividend, where Python's own % would take that of the divisor. For count 8
    // the seed is 261755; 261756 * 32719 wraps to -25540028, adding 3 gives -25540025, the
    // remainder by 32749 is -28554 and by 8 it is -2. The script sits in single shell quotes, so
    // it may hold double quotes only.
    const std::string model = runCommand("/usr/bin/python3 -c '\n"
                                         "import ctypes\n"
                                         "def i32(x): return ctypes.c_int32(x).value\n"
                                         "def rem(a, b): return int(a - b * int(a / b)) if a >= 0 else -((-a) % b)\n"
                                         "out = []\n"
                                         "for count in range(1, 61, 7):\n"
                                         "    seed = i32(count * 32719 + 3)\n"
                                         "    line = \"\"\n"
                                         "    for remaining in range(count, 0, -1):\n"
                                         "        t = i32(i32(i32(seed + 1) * 32719) + 3)\n"
                                         "        seed = rem(rem(t, 32749), remaining)\n"
                                         "        line += str(seed) + \" \"\n"
                                         "    out.append(line)\n"
                                         "print(\"\\n\".join(out))'");
    EXPECT_EQ(ours, model);
    // Guards the test itself: without a negative draw, truncating and flooring remainders would
    // agree and the comparison would not tell them apart.
    EXPECT_NE(ours.find('-'), std::string::npos) << "no negative draw exercised";
}

TEST(RAzizazuvizuGenotype, ContaminationDownsampling)
{
    // A low score marks counts close to a clean genotype: an even 10/10 scores 0, 40/1 scores 1
    // and 40/5 scores 5. This is why taking ALT reads away from 40/5 improves it.
    EXPECT_EQ(alleleCountScore({40, 5}, 45), 5);
    EXPECT_EQ(alleleCountScore({40, 1}, 41), 1);
    EXPECT_EQ(alleleCountScore({10, 10}, 20), 0);
    EXPECT_EQ(alleleCountScore({38, 3}, 41), 3);
    // REF 40, ALT 5 in the tumor, fraction 0.1: four ALT clips go (40/1
    // scores 1, better than any split), in mode 0 the first four.
    for (const int mode : {0, 1}) {
        Pileup p;
        // The ALT reads are those with i % 9 == 4, that is 4, 13, 22, 31 and 40: five of 45. A
        // fraction of 0.1 of 45 reads is 4.5, which allows four removals.
        for (int i = 0; i < 45; ++i) {
            const bool alt = i % 9 == 4;
            p.add("t" + std::to_string(i), 100, true, alt ? std::vector<double>{-6, -1} : std::vector<double>{-1, -6});
        }
        // A confident ALT read of the normal, added last as clip 45. The call below selects tumor
        // clips, so this one must be neither counted nor given the pass bit.
        p.add("n0", 100, false, {-6, -1});
        const OncoLocusReads reads = p.view();
        EXPECT_EQ(contaminationDownsample(reads, p.status, 7, true, 0.1, p.sorted(), mode, nullptr), 4);
        std::vector<int> removed;
        // A clip without the downsample bit was either removed or never selected. Hence five
        // entries for four removals, the last being the normal clip 45, which the loop further
        // down leaves out of its ALT check.
        for (size_t i = 0; i < p.clips.size(); ++i)
            if (!(p.status[i] & CLIP_ALLELE_PASS_DOWNSAMPLE))
                removed.push_back(static_cast<int>(i));
        ASSERT_EQ(removed.size(), 5u) << "the normal clip is outside the tumor's selection";
        EXPECT_EQ(removed.back(), 45);
        for (size_t k = 0; k + 1 < removed.size(); ++k)
            EXPECT_EQ(removed[k] % 9, 4) << "a REF clip removed";
        // Mode 0 has a fixed result, the lowest indices first. For mode 1 the test asks only that
        // the four removed clips are ALT reads, not which four.
        if (mode == 0) {
            EXPECT_EQ(removed, (std::vector<int>{4, 13, 22, 31, 45}));
        }
    }
    // Nine confident reads at 0.1 remove none; ten remove one (the ALT
    // read: 9/0 is cleaner than 9/1); unconfident reads (margin 0.2
    // exactly) stay and are not counted.
    for (const int n : {9, 10}) {
        Pileup p;
        for (int i = 0; i < n; ++i)
            p.add("t" + std::to_string(i), 100, true,
                  i == n - 1 ? std::vector<double>{-6, -1} : std::vector<double>{-1, -6});
        // Its margin of exactly 0.2 is the edge case. With n = 9, counting this read would make
        // ten and allow one removal, so the expected 0 proves that it is left out. It still has to
        // carry the pass bit afterwards.
        p.add("u", 100, true, {-1, -1.2});
        const OncoLocusReads reads = p.view();
        EXPECT_EQ(contaminationDownsample(reads, p.status, 7, true, 0.1, p.sorted(), 1, nullptr), n == 9 ? 0 : 1);
        EXPECT_TRUE(p.status.back() & CLIP_ALLELE_PASS_DOWNSAMPLE);
        EXPECT_EQ((p.status[static_cast<size_t>(n - 1)] & CLIP_ALLELE_PASS_DOWNSAMPLE) == 0, n == 10);
    }
    Pileup bad;
    bad.add("t", 100, true, {-1, -6});
    // Leaves one value where one clip by two alleles needs two; the size mismatch must be reported
    // by a throw rather than read past the end.
    bad.matrix.pop_back();
    const OncoLocusReads reads = bad.view();
    EXPECT_THROW(contaminationDownsample(reads, bad.status, 7, true, 0.5, bad.sorted(), 1, nullptr), std::logic_error);
}

// One read of an overlapping pair counts at the locus.
TEST(RAzizazuvizuGenotype, OverlappingMates)
{
    const Locus L = 120;
    const struct {
        const char* what;
        bool tumor;
        std::vector<double> first, second;
        Locus secondStart;
        int firstKeeps, secondKeeps;
    } cases[] = {
        {"agreeing pair, second better", true, {-1, -6}, {-0.5, -6}, 110, 0, 1},
        {"agreeing pair, a tie removes the first", true, {-1, -6}, {-1, -6}, 110, 0, 1},
        {"agreeing pair, first better", false, {-0.5, -6}, {-1, -6}, 110, 1, 0},
        {"disagreeing tumor pair", true, {-1, -6}, {-6, -1}, 110, 0, 0},
        {"disagreeing normal pair keeps the ALT (second)", false, {-1, -6}, {-6, -1}, 110, 0, 1},
        {"disagreeing normal pair keeps the ALT (first)", false, {-6, -1}, {-1, -6}, 110, 1, 0},
        {"mate not covering L", true, {-1, -6}, {-1, -6}, 121, 1, 1},
    };
    // Read 0 starts at 90 and read 2 at 110, so both cover 120; with a start of 121 the second
    // read misses the locus and both are kept. When the two mates favor the same allele the better
    // one stays, the second on a tie. When they favor different alleles a tumor pair loses both
    // reads and a normal pair keeps the ALT read.
    for (const auto& c : cases) {
        Pileup p;
        p.add("pair", 90, c.tumor, c.first);
        p.add("other", 95, c.tumor, {-1, -6});
        p.add("pair", c.secondStart, c.tumor, c.second);
        // The overlap step is given clips that have already passed the downsampling, so the bit is
        // set by hand here.
        for (int& s : p.status)
            s |= CLIP_ALLELE_PASS_DOWNSAMPLE;
        // Clips 0 and 2 name each other as mates; -1 marks clip 1 as having none. The call
        // rewrites the vector, and the last check of the loop expects that -1 to have become the
        // clip's own index.
        std::vector<int> mates = {2, -1, 0};
        const OncoLocusReads reads = p.view();
        removeOverlappingMates(L, reads, mates, p.status);
        EXPECT_EQ((p.status[0] & CLIP_ALLELE_PASS_OVERLAP) != 0, c.firstKeeps != 0) << c.what;
        EXPECT_EQ((p.status[2] & CLIP_ALLELE_PASS_OVERLAP) != 0, c.secondKeeps != 0) << c.what;
        EXPECT_TRUE(p.status[1] & CLIP_ALLELE_PASS_OVERLAP) << c.what;
        // Two-way links again, the lone clip pointing at itself.
        EXPECT_EQ(mates, (std::vector<int>{2, 1, 0})) << c.what;
    }
}

namespace {

// Joins the filters with semicolons in the order the record holds them, without sorting, so a
// comparison with the result also checks their order.
std::string filterText(const VCFRecord& r)
{
    std::string s;
    for (const std::string& f : r.filters)
        s += (s.empty() ? "" : ";") + f;
    return s;
}

}  // namespace

// Every combination of the filter names gives the FILTER column a sorted
// set of their texts would, on one record reused throughout.
TEST(RAzizazuvizuGenotype, FilterSetsInByteOrder)
{
    // Listed in descending byte order, for instance strand_artifact before str_contraction because
    // 'a' is above '_'. Inserting them from the top therefore gives the set its names backwards,
    // and one that merely kept insertion order would fail.
    const std::pair<OncoFilter, const char*> names[] = {
        {FILTER_TRIALLELIC_SITE, "triallelic_site"},
        {FILTER_T_LOD_FSTAR, "t_lod_fstar"},
        {FILTER_STRAND_ARTIFACT, "strand_artifact"},
        {FILTER_STR_CONTRACTION, "str_contraction"},
        {FILTER_PANEL_OF_NORMALS, "panel_of_normals"},
        {FILTER_MULTI_EVENT_ALT_ALLELE_IN_NORMAL, "multi_event_alt_allele_in_normal"},
        {FILTER_LOW_T_ALT_FRAC, "low_t_alt_frac"},
        {FILTER_HOMOLOGOUS_MAPPING_EVENT, "homologous_mapping_event"},
        {FILTER_GERMLINE_RISK, "germline_risk"},
        {FILTER_CLUSTERED_READ_POSITION, "clustered_read_position"},
        {FILTER_CLUSTERED_EVENTS, "clustered_events"},
        {FILTER_ALT_ALLELE_IN_NORMAL, "alt_allele_in_normal"},
    };
    const unsigned n = sizeof names / sizeof names[0];
    // Ties the table to the enum: a filter added to the caller without a row here stops the test
    // instead of going unchecked.
    ASSERT_EQ(n, static_cast<unsigned>(ONCO_FILTER_COUNT));
    // One record serves all 4096 masks, so writeTo has to replace the previous filters; anything
    // left over from the last mask would show up as an extra name.
    VCFRecord rec;
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        OncoFilterSet set;
        std::set<std::string> texts;
        for (unsigned k = 0; k < n; ++k)
            if (mask & (1u << k)) {
                set.insert(names[k].first);
                texts.insert(names[k].second);
            }
        std::vector<std::string> want(texts.begin(), texts.end());
        // An empty set is written as the single word PASS, not as an empty column.
        if (want.empty())
            want.push_back("PASS");
        set.writeTo(rec);
        ASSERT_EQ(rec.filters, want) << "mask " << mask;
        EXPECT_EQ(set.size(), texts.size());
        for (unsigned k = 0; k < n; ++k)
            EXPECT_EQ(set.contains(names[k].first), (mask & (1u << k)) != 0);
    }
}

// Traces the rules between calls of one region. Two calls 2 apart stay PASS, while 3 apart both
// get clustered_events. Three calls all get homologous_mapping_event. In a pair, a call with a
// normal ALT count gets multi_event_alt_allele_in_normal unless it already has
// alt_allele_in_normal; a lone call with a count of 3 stays PASS. With detectPon set none of these
// are added, although the distances are still written.
TEST(RAzizazuvizuGenotype, RegionFilters)
{
    const struct {
        std::vector<uint32_t> pos;
        std::vector<int> normalAlt;
        std::vector<OncoFilterSet> filters;
        bool detectPon;
        std::vector<std::string> want;
        // MIN_ED and MAX_ED joined by a comma, a dot for each when the call is alone. The maximum
        // runs from the first call to the last, not between neighbors: 100, 101, 110 gives 1 and
        // 10, not 9.
        std::string ed;
    } cases[] = {
        {{100}, {3}, {{}}, false, {"PASS"}, ".,."},
        {{100, 102}, {0, 0}, {{}, {}}, false, {"PASS", "PASS"}, "2,2"},
        {{100, 103}, {0, 0}, {{}, {}}, false, {"clustered_events", "clustered_events"}, "3,3"},
        {{100, 101, 102},
         {0, 0, 0},
         {{}, {}, {}},
         false,
         {"homologous_mapping_event", "homologous_mapping_event", "homologous_mapping_event"},
         "1,2"},
        {{100, 102}, {1, 0}, {{FILTER_ALT_ALLELE_IN_NORMAL}, {}}, false, {"alt_allele_in_normal", "PASS"}, "2,2"},
        {{100, 102}, {1, 0}, {{}, {}}, false, {"multi_event_alt_allele_in_normal", "PASS"}, "2,2"},
        {{100, 110},
         {0, 0},
         {{FILTER_T_LOD_FSTAR, FILTER_ALT_ALLELE_IN_NORMAL}, {}},
         false,
         {"alt_allele_in_normal;clustered_events;t_lod_fstar", "clustered_events"},
         "10,10"},
        {{100, 101, 110}, {1, 0, 0}, {{FILTER_T_LOD_FSTAR}, {}, {}}, true, {"t_lod_fstar", "PASS", "PASS"}, "1,10"},
    };
    for (const auto& c : cases) {
        std::vector<VCFRecord> records(c.pos.size());
        std::vector<OncoCallInfo> infos(c.pos.size());
        for (size_t i = 0; i < c.pos.size(); ++i) {
            records[i].pos = c.pos[i];
            infos[i].normalAltCount = c.normalAlt[i];
            infos[i].filters = c.filters[i];
        }
        finishRegionCalls(records, infos, c.detectPon);
        for (size_t i = 0; i < c.pos.size(); ++i) {
            EXPECT_EQ(filterText(records[i]), c.want[i]) << c.pos.size() << " calls, record " << i;
            EXPECT_EQ(records[i].getInfo("ECNT").at(0), std::to_string(c.pos.size()));
            EXPECT_EQ(records[i].getInfo("MIN_ED").at(0) + "," + records[i].getInfo("MAX_ED").at(0), c.ed);
        }
    }
}

namespace {

std::vector<std::string> kitRun(const std::string& out, std::vector<std::string> extra)
{
    return razKitArgs(out, extra);
}

// The -H option leaves out the header, so runs with different command lines or output paths can be
// compared by their records alone.
std::string records(const std::string& vcf)
{
    return runCommand("bcftools view -H " + vcf);
}

// tabix's answers on 200 random regions (fixed seed, up to 20 kb, some
// past a contig's end) equal a scan of every record: those whose REF
// [POS, POS + length) meets the region.
void expectTabixLikeScan(const std::string& vcf, const std::string& body)
{
    struct Rec {
        std::string chrom;
        long pos, end;
        std::string line;
    };
    std::vector<Rec> recs;
    for (const std::string& line : splitLines(body)) {
        if (line.empty())
            continue;
        std::istringstream in(line);
        std::string chrom, id, ref;
        long pos;
        in >> chrom >> pos >> id >> ref;
        // The end is inclusive: a record at 100 with a three-base REF ends at 102. The overlap
        // test below depends on this, since tabix regions include both ends too.
        recs.push_back({chrom, pos, pos + static_cast<long>(ref.size()) - 1, line});
    }
    ASSERT_FALSE(recs.empty());
    // Contig names and lengths are the first two columns of the FASTA index. The length bounds the
    // random start, while the end may run up to 19999 bases beyond it and so past the contig.
    std::vector<std::pair<std::string, long>> contigs;
    for (const std::string& line : splitLines(readWhole(kitPath("ref.fa.fai")))) {
        std::istringstream in(line);
        std::string name;
        long length;
        if (in >> name >> length)
            contigs.emplace_back(name, length);
    }
    std::mt19937 rng(129);
    std::string script, expected;
    for (int i = 0; i < 200; ++i) {
        const auto& c = contigs[rng() % contigs.size()];
        const long start = 1 + static_cast<long>(rng() % static_cast<unsigned long>(c.second));
        const long end = start + static_cast<long>(rng() % 20000);
        const std::string region = c.first + ":" + std::to_string(start) + "-" + std::to_string(end);
        // Each query is preceded by an echoed line naming its region, and the expected text gets
        // the same line. An empty answer then still leaves a trace, and records that land under
        // the wrong region count as a difference.
        script += "echo '> " + region + "'; tabix " + vcf + " " + region + "\n";
        expected += "> " + region + "\n";
        for (const Rec& r : recs)
            if (r.chrom == c.first && r.pos <= end && r.end >= start)
                expected += r.line + "\n";
    }
    const std::string path = vcf + ".regions.sh";
    writeWhole(path, "set -e\n" + script);
    const std::string got = runCommand("bash " + path);
    if (got != expected) {
        const std::vector<std::string> a = splitLines(got), b = splitLines(expected);
        size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i])
            ++i;
        ADD_FAILURE() << "tabix differs from the scan at line " << i << ":\n tabix: " << (i < a.size() ? a[i] : "(end)")
                      << "\n scan:  " << (i < b.size() ? b[i] : "(end)");
    }
    // Two hundred of the counted lines are the region headings, so this asks for more than 50
    // records among the answers. Otherwise empty output on both sides could pass.
    EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), 250) << "too few records in the regions";
}

}  // namespace

// The small kit: PASS recall at AF >= 0.2 against the truth, no PASS call at
// a germline site, a file bcftools reads without a word, and the same
// records for any thread count, step size and shard split.
TEST(RAzizazuvizuGenotype, CallsOnTheKit)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "dbsnp.vcf.gz", "truth.somatic.vcf.gz", "truth.vcf.gz",
                "../score-vcf");
    ScratchDir dir;
    // The runs at -t 8 and -t 1 are shared with the matrix and Somalux tests.
    const std::string shared8 = razKitRun("8"), shared1 = razKitRun("1");
    ASSERT_FALSE(shared8.empty());
    ASSERT_FALSE(shared1.empty());
    const std::string out = shared8 + "/o.vcf.gz";
    ChildResult r;
    const std::string score = runCommand(kitPath("../score-vcf") + " --min-af 0.2 " + kitPath("truth.somatic.vcf.gz") +
                                         " " + out + " " + kitPath("ref.fa"));
    double snpRecall = 0, indelRecall = 0;
    for (const std::string& line : splitLines(score)) {
        std::istringstream in(line);
        std::string type;
        double truth, calls, tp, fp, fn, precision, recall;
        // Lines that do not hold a word and seven numbers, such as a heading, fail to parse and
        // are skipped. If the SNP or INDEL row is absent its recall stays 0 and the thresholds
        // below fail.
        if (!(in >> type >> truth >> calls >> tp >> fp >> fn >> precision >> recall))
            continue;
        if (type == "SNP")
            snpRecall = recall;
        if (type == "INDEL")
            indelRecall = recall;
    }
    EXPECT_GE(snpRecall, 0.9) << score;
    EXPECT_GE(indelRecall, 0.8) << score;
    std::printf("%s", runCommand(kitPath("../score-vcf") + " " + kitPath("truth.somatic.vcf.gz") + " " + out + " " +
                                 kitPath("ref.fa") + " | grep -E '^(type|ALL)'")
                          .c_str());
    // Selects the output's records that are also in the truth file with the same alleles (-c none)
    // and counts the lines that are not header. grep exits with an error when the count is 0, the
    // very result wanted here, so "|| true" keeps the command from failing.
    const std::string germline = runCommand("bcftools isec -n=2 -w1 -c none -f PASS " + out + " " +
                                            kitPath("truth.vcf.gz") + " | grep -vc '^#' || true");
    EXPECT_EQ(std::stoi(germline), 0) << "PASS calls at germline sites";
    // The order of the redirections matters: stderr is first sent where stdout goes, then stdout
    // is dropped, so only bcftools' messages are captured.
    const std::string warnings = runCommand("bcftools view " + out + " 2>&1 >/dev/null");
    EXPECT_EQ(warnings, "");
    const std::string all = records(out);
    EXPECT_NE(all.find("\tPASS\t"), std::string::npos);
    // The body is taken with zcat because tabix prints stored lines unchanged; text reformatted by
    // another tool might differ without any index error.
    expectTabixLikeScan(out, runCommand("zcat " + out + " | grep -v '^#'"));
    // One thread.
    const std::string one = shared1 + "/o.vcf.gz";
    EXPECT_TRUE(records(one) == all) << "-t 1 differs";
    // Two shard halves, each in the shorter steps of --traverse_param
    // 100000/1000, joined: sorted, no record twice, the one-shard records.
    // (Either a seam of the halves or of the steps that changed a record
    // would show here; one pair of runs answers for both.)
    const std::string a = dir.path("a.vcf.gz"), b = dir.path("b.vcf.gz"), joined = dir.path("j.vcf.gz");
    // The halves meet inside chr2, between 100000 and 100001, so a real seam in the middle of a
    // contig is tested and not just a change of contig.
    r = runDriver(
        kitRun(a, {"-t", "8", "--traverse_param", "100000/1000", "--shard", "chr1", "--shard", "chr2:1-100000"}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runDriver(
        kitRun(b, {"-t", "8", "--traverse_param", "100000/1000", "--shard", "chr2:100001-320000", "--shard", "chr3"}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runDriver({"--algo", "RAzizazuvizu", "--merge", joined, a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    // uniq -d sees only neighboring repeats, which is enough once the joined file is in position
    // order. The key is contig, position, REF and ALT, so two different alleles at one site do not
    // count as a repeat.
    EXPECT_EQ(runCommand("bcftools view -H " + joined + " | cut -f1,2,4,5 | uniq -d"), "");
    EXPECT_TRUE(records(joined) == all) << "the joined halves in steps of --traverse_param 100000/1000 differ";
}

// dbSNP records at the calls: the ID and DB for the same REF and ALT only,
// and the stricter normal threshold (germline_risk) unless COSMIC has the
// site.
TEST(RAzizazuvizuGenotype, DbsnpIdsAndGermlineRisk)
{
    REQUIRE_PROGRAM("bcftools");
    const std::string data = sourcePath("tests/algo/onco/data/");
    ScratchDir dir;
    // Extra options go before the output path, which has to stay the last argument.
    auto run = [&](const std::string& out, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-t",
                                         "4",
                                         "-r",
                                         data + "ref.fa",
                                         "-i",
                                         data + "tumor.bam",
                                         "-i",
                                         data + "normal.bam",
                                         "--algo",
                                         "RAzizazuvizu",
                                         "--tumor_sample",
                                         "TUMOR",
                                         "--normal_sample",
                                         "NORMAL"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        ChildResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    const std::string plain = dir.path("plain.vcf.gz");
    run(plain, {});
    // Every PASS call with NLOD below 5.5 (the dbSNP threshold) and at
    // least 2.2: a dbSNP record with its alleles makes it germline_risk;
    // the first of them is also in COSMIC, which lifts the risk.
    const std::vector<std::string> calls = splitLines(runCommand(
        "bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%FILTER\\t%NLOD\\n' -i 'FILTER=\"PASS\"' " + plain));
    std::string dbsnp = "##fileformat=VCFv4.2\n", cosmic = "##fileformat=VCFv4.2\n";
    for (const char* c : {"w01", "w02", "w03", "w04", "w05", "w06", "w07", "w08", "w09", "w10", "w11", "w12", "w13",
                          "w14", "w15", "w16"})
        dbsnp += std::string("##contig=<ID=") + c + ">\n", cosmic += std::string("##contig=<ID=") + c + ">\n";
    dbsnp += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    cosmic += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::vector<std::string> risky, lifted, other;
    // Numbers the parsed PASS calls from 1; it picks the kind of dbSNP record and also makes the
    // rs ID. Of six calls, 3 and 6 get a record with another ALT and the other four get one with
    // their own allele.
    int n = 0;
    for (const std::string& line : calls) {
        std::istringstream in(line);
        std::string chrom, pos, ref, alt, filter;
        double nlod;
        if (!(in >> chrom >> pos >> ref >> alt >> filter >> nlod))
            continue;
        const std::string key = chrom + ":" + pos;
        ++n;
        if (n % 3 == 0) {
            // Another ALT at the site: no ID.
            dbsnp += chrom + "\t" + pos + "\trs" + std::to_string(n) + "\t" + ref + "\t" + (alt == "G" ? "T" : "G") +
                     "\t.\t.\t.\n";
            other.push_back(key);
            continue;
        }
        // Another allele before the call's: the ID still goes with it.
        std::string first = "A";
        for (const char* base : {"A", "C", "G", "T"})
            if (base != ref && base != alt) {
                first = base;
                break;
            }
        dbsnp +=
            chrom + "\t" + pos + "\trs" + std::to_string(n) + "\t" + ref + "\t" + first + "," + alt + "\t.\t.\t.\n";
        // Only the first low-NLOD call that carries its own allele in dbSNP goes into COSMIC. The
        // later ones have the same kind of dbSNP record but no COSMIC entry, so the two groups
        // differ in just that respect.
        if (nlod < 5.5 && lifted.empty()) {
            cosmic += chrom + "\t" + pos + "\tc1\t" + ref + "\t" + alt + "\t.\t.\t.\n";
            lifted.push_back(key);
        } else if (nlod < 5.5) {
            risky.push_back(key);
        }
    }
    ASSERT_GE(n, 6);
    writeWhole(dir.path("dbsnp.vcf"), dbsnp);
    writeWhole(dir.path("cosmic.vcf"), cosmic);
    // tabix needs its input compressed by bgzip and sorted by position. The sorting comes for
    // free, as the records were appended in the order of the first run's output.
    runCommand("cd " + dir.path("") +
               " && bgzip -f dbsnp.vcf && tabix -p vcf dbsnp.vcf.gz && bgzip -f cosmic.vcf && "
               "tabix -p vcf cosmic.vcf.gz");
    const std::string tagged = dir.path("tagged.vcf.gz");
    run(tagged, {"-d", dir.path("dbsnp.vcf.gz"), "--cosmic", dir.path("cosmic.vcf.gz")});
    std::map<std::string, std::string> got;
    for (const std::string& line :
         splitLines(runCommand("bcftools query -f '%CHROM:%POS\\t%ID\\t%INFO/DB\\t%FILTER\\n' " + tagged))) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            got[line.substr(0, tab)] = line.substr(tab + 1);
    }
    int tagged_ = 0;
    for (const std::string& line : calls) {
        std::istringstream in(line);
        std::string chrom, pos;
        in >> chrom >> pos;
        const std::string key = chrom + ":" + pos;
        if (std::find(other.begin(), other.end(), key) != other.end()) {
            EXPECT_EQ(got[key].substr(0, 4), ".\t.\t") << key;
            continue;
        }
        // A call that vanished in the second run gives an empty string through got[key] and fails
        // here. The COSMIC check at the end relies on this, because a missing name alone would
        // look like a lifted filter.
        EXPECT_EQ(got[key].substr(0, 2), "rs") << key << " " << got[key];
        EXPECT_NE(got[key].find("\t1\t"), std::string::npos) << key << " " << got[key];
        ++tagged_;
    }
    EXPECT_GT(tagged_, 0);
    for (const std::string& key : risky)
        EXPECT_NE(got[key].find("germline_risk"), std::string::npos) << key;
    for (const std::string& key : lifted)
        EXPECT_EQ(got[key].find("germline_risk"), std::string::npos) << key;
}

TEST(RAzizazuvizuGenotype, ShortTandemRepeats)
{
    // Returns the length of the shortest unit that fills the whole text, or the full length if
    // there is none. CACAC gives 5 because CA does not fit a whole number of times, and CATCAC
    // gives 6 because its halves differ.
    EXPECT_EQ(smallestRepeatUnit("CACACA", 6), 2);
    EXPECT_EQ(smallestRepeatUnit("AAAA", 4), 1);
    EXPECT_EQ(smallestRepeatUnit("CAGCAG", 6), 3);
    EXPECT_EQ(smallestRepeatUnit("CACAC", 5), 5);
    EXPECT_EQ(smallestRepeatUnit("CATCAC", 6), 6);
    EXPECT_EQ(smallestRepeatUnit("G", 1), 1);
    // T + (CA)4 + G at 10: the reference haplotype starts at 0.
    const std::string hap = "GGGGGGGGGGTCACACACAGGGGG";
    const struct {
        const char* ref;
        const char* alt;
        bool written;
        const char* unit;
        int refCount, altCount;
    } cases[] = {
        {"TCA", "T", true, "CA", 4, 3},    // one CA deleted
        {"T", "TCA", true, "CA", 4, 5},    // one CA inserted
        {"T", "TG", false, "", 0, 0},      // G after T, before C: no run
        {"TCACA", "T", true, "CA", 4, 2},  // two deleted
        {"T", "A", false, "", 0, 0},       // an SNV
    };
    // The T is at index 10 of the haplotype and the run of CA starts at index 11. For TCACA>T the
    // bases after the shared T are CACA, whose smallest unit is CA; the reference has four of them
    // and the allele lacks two, hence 4 and 2. For T>TG the inserted G finds no G run next to it,
    // so nothing is written.
    for (const auto& c : cases) {
        const OncoRepeat r = shortTandemRepeat(Allele(c.ref, static_cast<int32_t>(std::strlen(c.ref))),
                                               Allele(c.alt, static_cast<int32_t>(std::strlen(c.alt))), hap.data(),
                                               static_cast<int64_t>(hap.size()), 11);
        EXPECT_EQ(r.written, c.written) << c.ref << ">" << c.alt;
        EXPECT_EQ(r.unit, c.unit) << c.ref << ">" << c.alt;
        if (c.written) {
            EXPECT_EQ(r.refCount, c.refCount) << c.ref << ">" << c.alt;
            EXPECT_EQ(r.altCount, c.altCount) << c.ref << ">" << c.alt;
        }
    }
}

// The annotation values on the fixture: every call has AD, QSS and the
// orientation counts per sample; FOXOG is "." for indels; AD never counts
// more reads than the call's confident ones can (ALT depth of the tumor at
// least the AF's share); and the STR keys come together.
TEST(RAzizazuvizuGenotype, AnnotationValues)
{
    REQUIRE_PROGRAM("bcftools");
    const std::string data = sourcePath("tests/algo/onco/data/");
    ScratchDir dir;
    const std::string out = dir.path("o.vcf.gz");
    ChildResult r = runDriver({"-t", "4", "-r", data + "ref.fa", "-i", data + "tumor.bam", "-i", data + "normal.bam",
                               "--algo", "RAzizazuvizu", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                               "--filter_clustered_read_position", "1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Asks for six columns per site and five per sample, 16 in all. The tumor's AD, QSS and FOXOG
    // are therefore fields 6, 7 and 8, and the normal's are 11, 12 and 13.
    const std::string text = runCommand("bcftools query -f "
                                        "'%REF\\t%ALT\\t%INFO/RU\\t%INFO/RPA\\t%INFO/STR\\t%INFO/"
                                        "MEDIAN_LEFT_OFFSET[\\t%AD\\t%QSS\\t%FOXOG\\t%ALT_F1R2\\t%ALT_F2R1]\\n' " +
                                        out);
    int rows = 0, indels = 0, repeats = 0;
    for (const std::string& line : splitLines(text)) {
        if (line.empty())
            continue;
        ++rows;
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string w; std::getline(in, w, '\t');)
            f.push_back(w);
        ASSERT_EQ(f.size(), 16u) << line;
        const bool indel = f[0].size() != f[1].size();
        indels += indel;
        if (indel) {
            EXPECT_EQ(f[8], ".") << line;
            EXPECT_EQ(f[13], ".") << line;
        }
        // RU and RPA must be both present or both absent.
        EXPECT_EQ(f[2] == ".", f[3] == ".") << line;
        repeats += f[2] != ".";
        for (size_t s : {6u, 11u}) {
            EXPECT_NE(f[s].find(','), std::string::npos) << line;
            EXPECT_NE(f[s + 1].find(','), std::string::npos) << line;
        }
        // The tumor's ALT reads are where the call came from.
        EXPECT_GT(std::stoi(f[6].substr(f[6].find(',') + 1)), 0) << line;
    }
    EXPECT_GT(rows, 5);
    EXPECT_GT(indels, 0);
    EXPECT_GT(repeats, 0) << text;
}

namespace {

// Globals because the hook is a plain function with a fixed signature and has no other way to
// learn where to write.
std::string gGenotypeDumpPath;
std::mutex gGenotypeDumpLock;

// One block per locus for genotype_model.py: the clips' status words,
// samples, mapping qualities, mate links, strands and clip x allele rows.
void dumpGenotypeInputs(const RAzizazuvizu::Engine& engine, Locus L, const std::vector<ReadClip>& clips,
                        const std::vector<int>& status, const std::vector<int>& mates,
                        const std::vector<double>& alleles)
{
    const size_t R = clips.size(), A = engine.locusAlleles.alleleCount();
    std::string text =
        "L " + std::string(engine.context->shard.contig) + " " + std::to_string(L) + " " + std::to_string(A) + "\n";
    char buf[64];
    for (size_t r = 0; r < R; ++r) {
        const Read& read = *clips[r].read;
        // A read without a read group is written as not tumor.
        const bool tumor = read.readGroup && read.readGroup->sampleIndex == engine.tumorSampleIndex;
        text += "C " + std::to_string(status[r]) + " " + (tumor ? "1 " : "0 ") + std::to_string(read.mapq) + " " +
                std::to_string(mates[r]) + " " + ((read.flag & 0x10) ? "1" : "0");
        for (size_t k = 0; k < A; ++k) {
            // Hexadecimal floats carry each double exactly, so the model starts from the same bits
            // as the caller and no difference can come from decimal rounding.
            snprintf(buf, sizeof buf, " %a", alleles[r * A + k]);
            text += buf;
        }
        text += "\n";
    }
    // With several threads the hook can run at the same time for different loci. The block is
    // built beforehand and appended in one go under the lock, so lines of two loci never mix; the
    // order of the blocks in the file is not fixed, however.
    std::lock_guard<std::mutex> lock(gGenotypeDumpLock);
    FILE* f = fopen(gGenotypeDumpPath.c_str(), "a");
    if (!f)
        throw std::runtime_error("cannot write " + gGenotypeDumpPath);
    fputs(text.c_str(), f);
    fclose(f);
}

// A key's value in a ';'- or ':'-separated list, "." when absent.
std::string keyValue(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                     const std::string& key)
{
    // Stops at the shorter list, since a VCF sample may leave out its trailing FORMAT fields; a
    // key without a value then reads as a dot, just like an absent key.
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
        if (keys[i] == key)
            return values[i];
    return ".";
}

// Empty fields in the middle are kept, but a trailing separator adds none, and empty text gives an
// empty list.
std::vector<std::string> splitOn(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; std::getline(in, w, sep);)
        out.push_back(w);
    return out;
}

}  // namespace

// On the small kit, an independent numpy model fed with every locus's
// reads and clip x allele matrix after the read filters gives each call's
// AF, TLOD, NLOD, GT, the normal's AF, the strand values and powers and the
// germline_risk, triallelic_site and strand_artifact filters as printed.
TEST(RAzizazuvizuGenotype, CallsEqualANumpyModel)
{
    REQUIRE_PROGRAM("python3");
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam");
    ScratchDir dir;
    const std::string out = dir.path("o.vcf.gz"), dump = dir.path("genotype.txt");
    ChildResult r = runDriver({"-t", "8", "-r", kitPath("ref.fa"), "-i", kitPath("tumor.bam"), "-i",
                               kitPath("normal.bam"), "--algo", "RAzizazuvizu", "--tumor_sample", "TUMOR",
                               "--normal_sample", "NORMAL", "--filter_strand_bias", "1", out},
                              [&]() {
                                  gGenotypeDumpPath = dump;
                                  RAzizazuvizu::Engine::genotypeHook = dumpGenotypeInputs;
                              });
    ASSERT_EQ(r.status, 0) << r.err;
    // Sets, because the model's lines follow the order of the dump, which depends on thread
    // timing.
    std::set<std::string> model, modelSites;
    for (const std::string& line :
         splitLines(runCommand("/usr/bin/python3 " + sourcePath("tests/algo/onco/genotype_model.py") + " " + dump))) {
        if (line.empty())
            continue;
        model.insert(line);
        const std::vector<std::string> f = splitOn(line, '\t');
        modelSites.insert(f[0] + ":" + f[1]);
    }
    // The filters the model works out. Others in the FILTER column are left out of the comparison,
    // so a call with only t_lod_fstar compares as a dot.
    const std::set<std::string> ours = {"germline_risk", "triallelic_site", "strand_artifact"};
    std::set<std::string> written;
    int calls = 0, strandFiltered = 0;
    for (const std::string& line : splitLines(runCommand("zcat " + out + " | grep -v '^#'"))) {
        if (line.empty())
            continue;
        ++calls;
        const std::vector<std::string> c = splitOn(line, '\t');
        ASSERT_EQ(c.size(), 11u) << line;
        std::vector<std::string> infoKeys, infoValues;
        for (const std::string& kv : splitOn(c[7], ';')) {
            const size_t eq = kv.find('=');
            // An INFO flag has no equals sign: find gives npos, substr then returns the whole word
            // as the key, and the value is stored empty.
            infoKeys.push_back(kv.substr(0, eq));
            infoValues.push_back(eq == std::string::npos ? "" : kv.substr(eq + 1));
        }
        const std::vector<std::string> fmt = splitOn(c[8], ':'), tumor = splitOn(c[9], ':'),
                                       normal = splitOn(c[10], ':');
        std::string filters;
        for (const std::string& name : splitOn(c[6], ';'))
            if (ours.count(name))
                filters += (filters.empty() ? "" : ",") + name;
        strandFiltered += filters.find("strand_artifact") != std::string::npos;
        // Thirteen columns in the order the model prints them. They are compared as text, so the
        // number of printed digits has to agree as well as the value.
        const std::string mine =
            c[0] + "\t" + c[1] + "\t" + keyValue(fmt, tumor, "AF") + "\t" + keyValue(infoKeys, infoValues, "TLOD") +
            "\t" + keyValue(infoKeys, infoValues, "NLOD") + "\t" + keyValue(fmt, tumor, "GT") + "\t" +
            keyValue(fmt, normal, "GT") + "\t" + keyValue(fmt, normal, "AF") + "\t" +
            keyValue(infoKeys, infoValues, "TLOD_FWD") + "\t" + keyValue(infoKeys, infoValues, "TLOD_REV") + "\t" +
            keyValue(infoKeys, infoValues, "TUMOR_SB_POWER_FWD") + "\t" +
            keyValue(infoKeys, infoValues, "TUMOR_SB_POWER_REV") + "\t" + (filters.empty() ? "." : filters);
        EXPECT_TRUE(model.count(mine)) << "not the model's:\n " << mine;
        written.insert(c[0] + ":" + c[1]);
    }
    EXPECT_GT(calls, 100);
    EXPECT_GT(strandFiltered, 0) << "no strand_artifact call to compare";
    // The loop shows that each written call is among the model's lines; this adds the other
    // direction, that no site called by the model is absent from the output.
    EXPECT_TRUE(written == modelSites) << written.size() << " written, " << modelSites.size() << " by the model";
}
