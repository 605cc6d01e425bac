#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "algo/TNsv/pipeline/bndintervals.h"
#include "algo/TNsv/pipeline/clusterpairs.h"
#include "algo/TNsv/pipeline/svpairchecks.h"
#include "base/coop/threadcoop.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "common/testpool.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/window/readcache.h"
#include "svpointloader.h"
#include "svtestutil.h"
#include "algo/TNsv/tnsvtestkit.h"

using namespace tnsv;
using svtest::makePoint;

namespace {

std::vector<std::string> split(const std::string& text, char at)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, at);)
        out.push_back(part);
    return out;
}

TEST(ClusterPairsSeeds, SeedLength)
{
    // (seed base, minMatchLen) -> k
    const std::vector<std::tuple<unsigned, unsigned, unsigned>> table = {{10, 20, 20}, {10, 40, 20},  {10, 13, 12},
                                                                         {10, 3, 0},   {20, 100, 32}, {10, 19, 16}};
    for (const auto& [base, len, k] : table)
        EXPECT_EQ(clusterSeedLength(base, len), k) << base << " " << len;
}

// Which points are seeded, their codes and their windows.
TEST(ClusterPairsSeeds, SeedingTable)
{
    SequenceWordPool words;
    PointMap points;
    const std::string clip = "ACGTTGCATGCAAGCTTGACCTAGG";           // 25
    const std::string anchor = "ATCCGATCGGCATTAGGCATCGATCGGATTAC";  // 32
    auto add = [&](const std::string& contig, char side, unsigned pos, unsigned reads, const std::string& c,
                   const std::string& a) {
        points[contig].push_back(makePoint(words, side, c, a, pos));
        points[contig].back().readCount = reads;
    };
    add("chr1", 'L', 1000, 5, clip, anchor);             // seeded at 2 and 5
    add("chr1", 'L', 1000, 1, clip, anchor);             // one read: never seeded at 2
    add("chr1", 'R', 1000, 3, clip, anchor);             // seeded at 2 only
    add("chr1", 'L', 1000, 9, clip, anchor);             // same window as the first
    add("chr1", 'L', 1010, 9, "ACGTACG", "ACGTACGTAC");  // 17 bases < k = 20
    add("chr1", 'R', 1200, 6, clip, anchor);             // a window of its own
    add("chrX", 'L', 50, 9, clip, anchor);               // contig without a number
    add("chr2", 'L', 70, 9, clip, anchor);
    const std::map<std::string, int> numbers = {{"chr1", 0}, {"chr2", 1}};

    SeedIndex at2 = seedPointsForPairs(points, numbers, 20, 2);
    std::vector<std::string> seeded;
    for (const PointMtStruct* p : at2.seeded)
        seeded.push_back(std::string(1, p->side()) + std::to_string(p->position) + "/" + std::to_string(p->readCount));
    EXPECT_EQ(seeded, (std::vector<std::string>{"L1000/5", "R1000/3", "L1000/9", "R1200/6", "L70/9"}));
    ASSERT_EQ(at2.windows.size(), 2u);
    ASSERT_EQ(at2.windows[0].size(), 2u);
    // Side L of chr1: one window at 1499 from list index 0 with 2 points
    // (the R point between them is not counted).
    EXPECT_EQ(at2.windows[0][0], (std::map<unsigned, std::pair<unsigned, unsigned short>>{{1499, {0, 2}}}));
    EXPECT_EQ(at2.windows[1][0],
              (std::map<unsigned, std::pair<unsigned, unsigned short>>{{1019, {1, 1}}, {1219, {3, 1}}}));
    EXPECT_EQ(at2.windows[0][1], (std::map<unsigned, std::pair<unsigned, unsigned short>>{{569, {4, 1}}}));

    // Codes: the k bases at clip - k / 2, the last k, the first k.
    const PointMtStruct& first = points["chr1"][0];
    EXPECT_EQ(first.seedOffset, 15);
    const std::string stored = clip + anchor;
    auto code = [](const std::string& s) {
        uint64_t v = 0;
        for (size_t i = 0; i < s.size(); ++i)
            v |= uint64_t(std::string("ACGT").find(s[i])) << (2 * i);
        return v;
    };
    EXPECT_EQ(first.seedCodes[0], code(stored.substr(15, 20)));
    EXPECT_EQ(first.seedCodes[1], code(stored.substr(stored.size() - 20)));
    EXPECT_EQ(first.seedCodes[2], code(stored.substr(0, 20)));

    SeedIndex at5 = seedPointsForPairs(points, numbers, 20, 5);
    EXPECT_EQ(at5.seeded.size(), 4u) << "the three-read R point is left out at 5";
    EXPECT_EQ(at5.windows[1][0].size(), 1u);

    // Upper bounds falling along a contig: the error names the contig and
    // the file.
    add("chr2", 'L', 60, 9, clip, anchor);
    try {
        seedPointsForPairs(points, numbers, 20, 2, "tn.data.vcf.gz");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("chr2"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("tn.data.vcf.gz"), std::string::npos) << e.what();
    }
}

// ---------------------------------------------------------------------
// The small kit: evidence written by the driver once, then every run of
// the step builds its own points, junctions and readers from it.

struct KitFiles {
    std::string dir, ref, tumor, normal, data, mate;
    std::string reason;                 // why the kit is not here
    std::string failure;                // why the evidence run failed
    std::vector<std::string> accepted;  // the model's accepted reads
    ScratchDir scratch{"clusterpairs"};
};

constexpr int kMinMapq = 10;

const KitFiles& kitFiles()
{
    static KitFiles files;
    static bool made = false;
    if (!made) {
        made = true;
        KitFiles* f = &files;
        const std::string kit = kitDir();
        f->reason = missingKitFiles({"ref.fa", "tumor.bam", "normal.bam"});
        if (!f->reason.empty())
            return files;
        f->ref = kit + "/ref.fa";
        f->tumor = kit + "/tumor.bam";
        f->normal = kit + "/normal.bam";
        const std::string out = f->scratch.path("tn");
        ChildResult r = runDriver({"-t", "4", "-r", f->ref, "-i", f->tumor, "-i", f->normal, "--algo", "TNsv",
                                   "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out});
        if (r.status != 0) {
            f->failure = "the evidence run failed: " + r.err;
            return files;
        }
        f->data = out + ".data.vcf.gz";
        f->mate = out + ".mat.vcf.gz";
        f->accepted = splitLines(runCommand("/usr/bin/python3 " +
                                            shellQuote(sourcePath("tests/algo/TNsv/pipeline/mate_match.py")) + " " +
                                            shellQuote(f->mate) + " " + std::to_string(kMinMapq) + " " +
                                            shellQuote(f->tumor) + " " + shellQuote(f->normal)));
    }
    return files;
}

// A point the test adds beside the evidence file's own: its contig, side
// and position.
struct PointKey {
    std::string contig;
    char side;
    unsigned position;
    bool operator<(const PointKey& o) const
    {
        return std::tie(contig, side, position) < std::tie(o.contig, o.side, o.position);
    }
};

// The junctions of a run, chosen once: breakend pairs (first, second) and
// insertions (first, second point of one contig).
struct Choice {
    std::vector<std::pair<PointKey, PointKey>> pairs;
    std::vector<std::pair<PointKey, PointKey>> insertions;
};

// A point on `side` whose window (first or second of a pair, or an
// insertion's) holds the 0-based read start pos.
unsigned positionFor(char side, unsigned pos, bool second)
{
    if (side == 'L')
        return pos + 1;
    return second ? pos + 5 : pos + 10;
}

// Breakend pairs whose windows hold the two reads of an accepted pair (of
// its class and strand), ten arbitrary ones, and insertions at reads whose
// mate is unmapped: points made at the reads, so the windows see them.
Choice chooseJunctions(const std::vector<std::string>& accepted)
{
    Choice choice;
    std::set<std::pair<PointKey, PointKey>> seen;
    // Spread along the genome: reads at least 1 kb apart first, then 100.
    for (unsigned spacing : {1000u, 100u}) {
        unsigned lastPos = 0;
        for (const std::string& line : accepted) {
            std::istringstream in(line);
            std::string name, contig, mateContig;
            unsigned pos = 0, category = 0, forward = 0, tumor = 0, end = 0, matePos = 0;
            in >> name >> contig >> pos >> category >> forward >> tumor >> end;
            if (pos < lastPos + spacing && pos + spacing > lastPos)
                continue;
            const char side = forward ? 'R' : 'L';
            if (category == 2) {
                if (choice.insertions.size() >= 20)
                    continue;
                const PointKey a{contig, side, positionFor(side, pos, false)};
                const PointKey b{contig, side == 'L' ? 'R' : 'L', a.position + 5};
                if (seen.insert({a, b}).second)
                    choice.insertions.emplace_back(a, b);
                lastPos = pos;
                continue;
            }
            in >> mateContig >> matePos;
            if (choice.pairs.size() >= 40)
                continue;
            const char mateSide = ((category == 1) != (side == 'L')) ? 'R' : 'L';
            const PointKey a{contig, side, positionFor(side, pos, false)};
            const PointKey b{mateContig, mateSide, positionFor(mateSide, matePos, true)};
            if (seen.insert({a, b}).second)
                choice.pairs.emplace_back(a, b);
            lastPos = pos;
        }
    }
    // Ten more of no particular evidence, across contigs.
    const char* names[3] = {"chr1", "chr2", "chr3"};
    for (unsigned n = 0; n < 10; ++n) {
        const PointKey a{names[n % 3], n % 2 ? 'R' : 'L', 20000 + 7919 * n};
        const PointKey b{names[(n + 1) % 3], n % 3 ? 'R' : 'L', 30000 + 6151 * n};
        if (seen.insert({a, b}).second)
            choice.pairs.emplace_back(a, b);
    }
    return choice;
}

struct RunOptions {
    int threads = -1;  // -1: no pool
    bool breakends = false;
    Locus regionLength = 1000000;
    Locus taskLength = 0;  // slices of the regions the tasks take (0: whole regions)
    unsigned minSeedSupport = 2;
    std::string mateFile;  // empty: the kit's
};

// Breakends off (nothing written for them, their counts kept), at a pool
// size (-1: none) and region length.
RunOptions counting(int threads, Locus regionLength)
{
    RunOptions o;
    o.threads = threads;
    o.regionLength = regionLength;
    return o;
}

struct RunResult {
    std::vector<std::string> counts;  // "id f10 f11 f12 f13" of every chosen junction
    std::string windows;              // the filed windows, for the model
    std::string records;              // what the step wrote
    std::string progress;
    size_t pairsLeft = 0;  // breakend records the caller's map holds after the call
};

// Everything one run needs, built from the files.
struct KitRun {
    SequenceWordPool words;
    PointMap points;
    std::vector<PMUGroup> groups;
    std::vector<Contig> refContigs;
    std::map<std::string, int> refIndex, numbers;
    std::vector<const Contig*> used;
    BreakendMap pairs;
    InsertionMap insertions;
    SVIntervalIndex index;
    Locus maxSpan = 0;
    CalledBreakendCounts called = makeCalledBreakendCounts();
    int counter = 0;
    std::unique_ptr<FAHandle> ref;
    std::unique_ptr<BAMHandle> tumor, normal;
    std::unique_ptr<ReadCache> cache;
    std::unique_ptr<VCFCache> mates;
    std::vector<std::pair<std::string, const BNDIndex*>> chosen;

    explicit KitRun(const KitFiles& f, const std::string& mateFile = "")
    {
        svtest::loadDataFile(f.data, points, words, true, 0);
        ref = std::make_unique<FAHandle>(f.ref.c_str());
        ref->getContigs(refContigs, refIndex);
        indexContigs(numbers, refContigs, used, points);
        FAHandle* none = nullptr;
        tumor.reset(openAlignmentFile(f.tumor, none, true));
        normal.reset(openAlignmentFile(f.normal, none, true));
        cache.reset(new ReadCache(std::vector<BAMHandle*>{tumor.get(), normal.get()}));
        mates = std::make_unique<VCFCache>((mateFile.empty() ? f.mate : mateFile).c_str());
    }

    // The reference's 25 bases before the point and 32 from it, as a
    // clipped point with 3 reads would hold them.
    void addPoint(const PointKey& k)
    {
        char bases[64];
        const unsigned from = k.position > 26 ? k.position - 26 : 0;
        const int n = ref->fetch(k.contig.c_str(), from, from + 57, bases);
        ASSERT_EQ(n, 57) << k.contig << ":" << k.position;
        const std::string text(bases, size_t(n));
        PointMtStruct p = makePoint(words, k.side, text.substr(0, 25), text.substr(25), k.position);
        p.end = p.position + 1;
        p.readCount = 3;
        p.mapqSum = 180;
        p.depth = 40;
        points[k.contig].push_back(p);
    }

    PointMtStruct* point(const PointKey& k)
    {
        for (PointMtStruct& p : points.at(k.contig))
            if (p.side() == k.side && p.position == k.position)
                return &p;
        return nullptr;
    }

    void fileJunctions(const Choice& choice)
    {
        std::set<PointKey> added;
        for (const auto* list : {&choice.pairs, &choice.insertions})
            for (const auto& [a, b] : *list)
                for (const PointKey& k : {a, b})
                    if (added.insert(k).second)
                        addPoint(k);
        for (auto& e : points)
            std::stable_sort(e.second.begin(), e.second.end(),
                             [](const PointMtStruct& x, const PointMtStruct& y) { return x.position < y.position; });
        indexContigs(numbers, refContigs, used, points);
        for (size_t n = 0; n < choice.pairs.size(); ++n) {
            const auto& [a, b] = choice.pairs[n];
            auto* j = new BNDIndex;
            j->firstPoint = point(a);
            j->secondPoint = point(b);
            j->firstContig = unsigned(numbers.at(a.contig));
            j->secondContig = unsigned(numbers.at(b.contig));
            j->firstPosition = j->firstPoint->position;
            j->secondPosition = j->secondPoint->position;
            j->firstCount = j->secondCount = 30;
            pairs[a.contig][unsigned(j->firstPoint - points.at(a.contig).data())].push_back(j);
            chosen.emplace_back("B" + std::to_string(n), j);
        }
        for (size_t n = 0; n < choice.insertions.size(); ++n) {
            const auto& [a, b] = choice.insertions[n];
            BNDIndex r;
            r.firstPoint = point(a);
            r.secondPoint = point(b);
            r.firstContig = unsigned(numbers.at(a.contig));
            r.firstPosition = r.firstPoint->position;
            insertions[a.contig][r.firstPosition].push_back(r);
        }
        size_t n = 0;
        for (auto& c : insertions)
            for (auto& e : c.second)
                for (BNDIndex& r : e.second)
                    chosen.emplace_back("I" + std::to_string(n++), &r);
        const QualScore& score = pipelineQualScore;
        index = GenerateIntervalsFromConnectedBNDs(pairs, groups, 1, 100, false, 0, score, 30, called, nullptr, nullptr,
                                                   30, maxSpan, used);
        GenerateIntervalsFromConnectedBNDs(insertions, 1, nullptr, groups, called, false, index, score, 30, &counter,
                                           100, 30, nullptr, maxSpan);
    }

    std::string describeWindows() const
    {
        std::map<const BNDIndex*, std::string> ids;
        for (const auto& c : chosen)
            ids[c.second] = c.first;
        std::string text;
        for (size_t c = 0; c < 3; ++c)
            for (size_t s = 0; s < 2; ++s)
                for (const auto& byContig : index[c][s])
                    for (const auto& byLower : byContig.second)
                        for (const RPRangeStruct& w : byLower.second) {
                            text += ids.at(w.junction) + " " + std::to_string(c) + " " + std::to_string(s) + " " +
                                    used[byContig.first]->name + " " + std::to_string(byLower.first) + " " +
                                    std::to_string(w.upperBound);
                            if (c < 2)
                                text += std::string(" ") + used[w.junction->secondContig]->name + " " +
                                        std::to_string(w.partnerLowerBound) + " " + std::to_string(w.partnerUpperBound);
                            text += "\n";
                        }
        return text;
    }

    std::vector<std::string> counts() const
    {
        std::vector<std::string> out;
        for (const auto& c : chosen)
            out.push_back(c.first + " " + std::to_string(c.second->firstCount) + " " +
                          std::to_string(c.second->secondCount) + " " + std::to_string(c.second->thirdCount) + " " +
                          std::to_string(c.second->fourthCount));
        return out;
    }
};

RunResult runKit(const Choice& choice, const RunOptions& o)
{
    const KitFiles& f = kitFiles();
    KitRun run(f, o.mateFile);
    run.fileJunctions(choice);
    RunResult result;
    result.windows = run.describeWindows();
    // Field 10/11 of a breakend pair are its matched lengths, not read
    // counts: zero them for the comparison with the model below.
    std::unique_ptr<TestPool> pool;
    if (o.threads >= 0)
        pool = std::make_unique<TestPool>(o.threads);
    ClusterPairsInputs in;
    in.pool = pool ? &pool->pool : nullptr;
    in.mateCache = run.mates.get();
    in.reads = run.cache.get();
    in.contigs = &run.used;
    in.points = &run.points;
    in.breakends = o.breakends;
    in.regionLength = o.regionLength;
    in.taskLength = o.taskLength;
    in.groups = &run.groups;
    in.minSvSize = 50;
    in.maxSvSize = 2147483647;
    in.minMatchLen = 20;
    in.minSeedSupport = o.minSeedSupport;
    in.minGap = 100;
    in.maxGap = 600;
    in.isizeMargin = 100;
    in.score = &pipelineQualScore;
    in.calledCounts = &run.called;
    in.insertionCounter = &run.counter;
    in.contigNumbers = &run.numbers;
    in.reference = run.ref.get();
    in.pairMap = &run.pairs;
    in.insertionMap = &run.insertions;
    in.intervals = &run.index;
    in.maxSpan = run.maxSpan;
    in.minReadPairSupport = 2;
    in.tumorIndex = 0;
    in.minMapq = kMinMapq;
    char* progress = nullptr;
    size_t progressSize = 0;
    in.progressOut = open_memstream(&progress, &progressSize);
    result.records = svtest::captured([&](FILE* out) {
        in.out = out;
        ClusterPairs(in);
    });
    std::fclose(in.progressOut);
    result.progress.assign(progress, progressSize);
    std::free(progress);
    if (!o.breakends) {
        result.counts = run.counts();
        for (std::string& line : result.counts)
            if (line[0] == 'B') {
                std::vector<std::string> w = split(line, ' ');
                line = w[0] + " 0 0 " + w[3] + " " + w[4];
            }
    }
    for (const auto& c : run.pairs)
        for (const auto& e : c.second)
            result.pairsLeft += e.second.size();
    deleteBreakends(run.pairs);
    return result;
}

const Choice& kitChoice()
{
    static const Choice choice = chooseJunctions(kitFiles().accepted);
    return choice;
}

#define SKIP_WITHOUT_KIT()                                                                                             \
    SKIP_OR_FAIL_KIT(kitFiles().reason);                                                                               \
    ASSERT_EQ(kitFiles().failure, "")

// The read-pair counts of 50 breakend pairs and 20 insertions equal a
// pysam count of the accepted pairs in their windows, without a pool, on
// pools of 1 and 8 threads, and with regions cut so that a window's lower
// bound lies 10 bases before a region's end.
TEST(ClusterPairsKit, CountsEqualPysamAtAnyPool)
{
    SKIP_WITHOUT_KIT();
    const KitFiles& f = kitFiles();
    const Choice& choice = kitChoice();
    ASSERT_GE(choice.pairs.size(), 45u);
    ASSERT_GE(choice.insertions.size(), 5u);

    const RunResult base = runKit(choice, {});
    ScratchDir dir("clusterpairs-model");
    const std::string windows = dir.path("windows.txt");
    writeWhole(windows, base.windows);
    std::vector<std::string> model = splitLines(
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/TNsv/pipeline/pair_support_count.py")) +
                   " " + shellQuote(windows) + " " + shellQuote(f.mate) + " " + std::to_string(kMinMapq) + " " +
                   shellQuote(f.tumor) + " " + shellQuote(f.normal)));
    std::vector<std::string> mine = base.counts;
    std::sort(model.begin(), model.end());
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, model);
    size_t supported = 0;
    for (const std::string& l : mine)
        supported += l != split(l, ' ')[0] + " 0 0 0 0";
    EXPECT_GE(supported, 40u) << "most chosen junctions have read pairs";

    // Region boundaries 10 bases after the lower bound of a supported
    // window of a right-clipped first point (620 bases long, its read near
    // its end), and one where the first region's last 1000-base window
    // ends 490 bases past the region but before that window's read: the
    // task must walk past its region as far as its windows reach.
    Locus lower = 0, aligned = 0;
    for (const std::string& line : splitLines(base.windows)) {
        const std::vector<std::string> w = split(line, ' ');
        const auto count = std::find_if(base.counts.begin(), base.counts.end(),
                                        [&](const std::string& c) { return split(c, ' ')[0] == w[0]; });
        if (w[1] == "2" || w[2] != "1" || count == base.counts.end() || *count == w[0] + " 0 0 0 0")
            continue;
        const Locus l = Locus(std::stoul(w[4]));
        if (!lower && l > 2000)
            lower = l;
        if (!aligned && l % 1000 > 420 && l % 1000 < 500)
            aligned = (l / 1000 + 1) * 1000 - 490;
    }
    ASSERT_GT(lower, 0u);
    ASSERT_GT(aligned, 0u) << "a supported window whose lower bound ends in 421-499";
    for (const RunOptions& o : {counting(1, 1000000), counting(8, 1000000), counting(-1, lower + 10),
                                counting(8, lower + 10), counting(-1, aligned), counting(3, 100000)}) {
        const RunResult r = runKit(choice, o);
        EXPECT_EQ(r.counts, base.counts) << o.threads << " threads, regions of " << o.regionLength;
        EXPECT_EQ(r.records, base.records) << o.threads << " threads, regions of " << o.regionLength;
    }
}

// With every step on, the written lines are the same without a pool and on
// pools of 1 and 8 threads; new junctions are found and written.
TEST(ClusterPairsPool, RecordsTheSameAtAnyPool)
{
    SKIP_WITHOUT_KIT();
    const Choice& choice = kitChoice();
    RunOptions o;
    o.breakends = true;
    const RunResult base = runKit(choice, o);
    EXPECT_FALSE(base.records.empty());
    for (int threads : {1, 8}) {
        o.threads = threads;
        EXPECT_EQ(runKit(choice, o).records, base.records) << threads;
    }
    o.threads = 8;
    o.regionLength = 50000;
    EXPECT_EQ(runKit(choice, o).records, base.records) << "regions of 50000";
    // Slices of a region, on a pool or not, find what the whole region
    // finds: 1 Mb regions in slices of 50000 and 7001 bases, and regions of
    // 100000 (whose windows start elsewhere) whole and in slices.
    for (const auto& [threads, region, slice] : std::vector<std::tuple<int, Locus, Locus>>{
             {8, 1000000, 50000}, {-1, 1000000, 7001}, {8, 100000, 7001}, {3, 100000, 33333}}) {
        o.threads = threads;
        o.regionLength = region;
        o.taskLength = slice;
        RunOptions whole = o;
        whole.taskLength = 0;
        EXPECT_EQ(runKit(choice, o).records, region == 1000000 ? base.records : runKit(choice, whole).records)
            << threads << " threads, regions of " << region << " in slices of " << slice;
    }
    // Every line is a record of eight or more fields.
    for (const std::string& line : splitLines(base.records))
        EXPECT_GE(svtest::fields(line).size(), 10u) << line;
}

// The progress lines: "TNsv 3rd stage" at each crossed multiple of 5 %,
// ending at 100.
TEST(ClusterPairsKit, ProgressLines)
{
    SKIP_WITHOUT_KIT();
    RunOptions o;
    o.regionLength = 10000;
    o.threads = 4;
    const RunResult r = runKit(kitChoice(), o);
    const std::regex line(
        R"(TNsv 3rd stage: progress (\d+)%, elapsed \d+\.\ds, est remaining \d+\.\ds, peak mem \d+MB)");
    int last = -1;
    const std::vector<std::string> lines = splitLines(r.progress);
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        const int percent = std::stoi(m[1]);
        EXPECT_GT(percent / 5, last / 5) << l;
        last = percent;
    }
    EXPECT_EQ(last, 100);
}

// Regions: 3 for a contig of two and a half region lengths, the last one
// given the contig's end; none for an empty contig. A task that throws
// ends the call with its exception after every other task ran.
struct RegionCall {
    unsigned contig;
    Locus start, end, contigEnd;
    bool operator<(const RegionCall& o) const { return std::tie(contig, start) < std::tie(o.contig, o.start); }
    bool operator==(const RegionCall& o) const
    {
        return std::tie(contig, start, end, contigEnd) == std::tie(o.contig, o.start, o.end, o.contigEnd);
    }
};
std::mutex regionMutex;
std::vector<RegionCall> regionCalls;
bool throwAtSecond = false;

void recordRegion(unsigned contig, Locus start, Locus end, Locus contigEnd)
{
    std::lock_guard<std::mutex> lock(regionMutex);
    regionCalls.push_back({contig, start, end, contigEnd});
    if (throwAtSecond && contig == 0 && start == 1000000)
        throw std::runtime_error("region task failed");
}

TEST(ClusterPairsPool, RegionsAndAThrowingTask)
{
    SKIP_WITHOUT_KIT();
    const KitFiles& f = kitFiles();
    for (bool throwing : {false, true}) {
        KitRun run(f);
        // Contig entries of our own over the kit's names: 2.5 Mb of chr1
        // (its reads end at 400 kb), an empty chr2, chr3 as it is.
        Contig big{"chr1", 0, 2500000}, empty{"chr2", 0, 0}, small{"chr3", 0, 180000};
        std::vector<const Contig*> contigs = {&big, &empty, &small};
        std::map<std::string, int> numbers = {{"chr1", 0}, {"chr2", 1}, {"chr3", 2}};
        SVIntervalIndex index = makeIntervalIndex();
        ClusterPairsInputs in;
        TestPool pool(4);
        in.pool = &pool.pool;
        in.mateCache = run.mates.get();
        in.reads = run.cache.get();
        in.contigs = &contigs;
        in.points = &run.points;
        in.groups = &run.groups;
        in.minMatchLen = 20;
        in.maxSvSize = 2147483647;
        in.score = &pipelineQualScore;
        in.calledCounts = &run.called;
        in.insertionCounter = &run.counter;
        in.contigNumbers = &numbers;
        in.pairMap = &run.pairs;
        in.insertionMap = &run.insertions;
        in.intervals = &index;
        in.progressOut = std::fopen("/dev/null", "w");
        regionCalls.clear();
        throwAtSecond = throwing;
        readPairRegionTaskHook = recordRegion;
        const std::string records = svtest::captured([&](FILE* out) {
            in.out = out;
            if (throwing) {
                EXPECT_THROW(ClusterPairs(in), std::runtime_error);
            } else {
                ClusterPairs(in);
            }
        });
        readPairRegionTaskHook = nullptr;
        std::fclose(in.progressOut);
        std::sort(regionCalls.begin(), regionCalls.end());
        EXPECT_EQ(regionCalls, (std::vector<RegionCall>{{0, 0, 1000000, 2500000},
                                                        {0, 1000000, 2000000, 2500000},
                                                        {0, 2000000, 3000000, 2500000},
                                                        {2, 0, 1000000, 180000}}))
            << (throwing ? "every task ran before the error left" : "");
        if (throwing) {
            EXPECT_TRUE(records.empty()) << "nothing resolved after a failed task";
        }
    }
}

// With breakends off the breakend records the caller filed are neither
// written nor deleted, and nothing is discovered for them.
TEST(ClusterPairsKit, BreakendsOffLeavesPairMap)
{
    SKIP_WITHOUT_KIT();
    RunOptions o;
    const RunResult r = runKit(kitChoice(), o);
    EXPECT_EQ(r.pairsLeft, kitChoice().pairs.size());
    for (const std::string& line : splitLines(r.records))
        EXPECT_EQ(line.find("SVTYPE=BND"), std::string::npos) << line;
    o.breakends = true;
    EXPECT_EQ(runKit(kitChoice(), o).pairsLeft, 0u) << "deleted after the close-pair step";
}

// Windows without mate-evidence lines do nothing: not even the reads whose
// mate is unmapped, which need no line, are counted.
TEST(ClusterPairsKit, NoEvidenceLinesNoCounts)
{
    SKIP_WITHOUT_KIT();
    const RunResult base = runKit(kitChoice(), {});
    size_t counted = 0;
    for (const std::string& l : base.counts)
        counted += l[0] == 'I' && l != split(l, ' ')[0] + " 0 0 0 0";
    ASSERT_GT(counted, 5u) << "insertions count mate-unmapped reads with the evidence";
    ScratchDir dir("clusterpairs-empty");
    const std::string empty = dir.path("empty.mat.vcf.gz");
    runCommand("bgzip -dc " + shellQuote(kitFiles().mate) + " | grep '^#' | bgzip -c > " + shellQuote(empty) +
               " && tabix -p vcf " + shellQuote(empty));
    RunOptions o;
    o.mateFile = empty;
    for (const std::string& l : runKit(kitChoice(), o).counts)
        EXPECT_EQ(l, split(l, ' ')[0] + " 0 0 0 0");
}

}  // namespace
namespace {

// BND lines at chr1:163680-163700, the first junction of the kit's own
// clipped points.
size_t linesNearFirstJunction(const std::string& records)
{
    size_t n = 0;
    for (const std::string& line : splitLines(records)) {
        const std::vector<std::string> f = svtest::fields(line);
        n += f[0] == "chr1" && std::stoul(f[1]) >= 163680 && std::stoul(f[1]) <= 163700 &&
             f[7].find("SVTYPE=BND") != std::string::npos;
    }
    return n;
}

// From the reads alone (no junction given), read pairs near two clipped
// points that continue each other's sequence make a new junction, written
// as two breakend lines; given the same two points as a known junction,
// the earlier step writes it and the new pair of the same points is not
// written again.
TEST(ClusterPairsKit, DiscoveredJunctionsWrittenOnce)
{
    SKIP_WITHOUT_KIT();
    RunOptions o;
    o.breakends = true;
    o.minSeedSupport = 5;
    const RunResult found = runKit(Choice(), o);
    std::vector<std::string> lines = splitLines(found.records);
    ASSERT_EQ(lines.size(), 6u) << found.records;
    for (size_t i = 0; i < lines.size(); i += 2) {
        const std::vector<std::string> a = svtest::fields(lines[i]), b = svtest::fields(lines[i + 1]);
        EXPECT_NE(a[4].find(b[0] + ":" + b[1]), std::string::npos) << lines[i] << "\n" << lines[i + 1];
        EXPECT_NE(b[4].find(a[0] + ":" + a[1]), std::string::npos) << lines[i] << "\n" << lines[i + 1];
    }
    EXPECT_EQ(linesNearFirstJunction(found.records), 1u);
    o.threads = 8;
    o.regionLength = 20000;
    EXPECT_EQ(runKit(Choice(), o).records, found.records);

    Choice known;
    known.pairs.push_back({{"chr1", 'R', 163687}, {"chr1", 'L', 166483}});
    const RunResult both = runKit(known, o);
    EXPECT_EQ(linesNearFirstJunction(both.records), 1u) << both.records;
    EXPECT_EQ(splitLines(both.records).size(), 6u) << both.records;
}

}  // namespace
