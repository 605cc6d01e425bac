// The read-pair check of the structural-variant pipeline's third stage over
// a whole mate-evidence file: for every window of W bases (default 1000) of
// every contig, the mate lines of the window are fetched through the indexed
// reader, grouped by read name, and every read of the two BAMs starting in
// the window runs matchMateRecord and, when accepted, countPairSupport over
// read-pair windows of a synthetic interval index (one breakend pair every
// 2000 bases in each class and side, partners on the next contig).
//
// Timed: the window fetch and grouping of the mate lines ("mate") and the
// checks ("checks"), summed over the windows on a steady clock. The decode
// of the BAM records into reads is the pipeline's shared read fetch and is
// kept out of the sum (reported apart as "reads"). Allocations are counted
// per section: the checks should make none per mate line or per read.
//
//   pairchecks_bench MATE.vcf.gz REF.fa.fai TUMOR.bam NORMAL.bam [W]
//
// Prints one "key value" line per figure.
#define TV_BENCH_COUNT_NEW
#include "../assembler/benchutil.h"

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/svpairchecks.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfcache.h"

using namespace tnsv;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct ContigLength {
    std::string name;
    unsigned length = 0;
};

std::vector<ContigLength> readFai(const char* path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "pairchecks_bench: cannot read %s\n", path);
        std::exit(1);
    }
    std::vector<ContigLength> contigs;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        ContigLength c;
        fields >> c.name >> c.length;
        contigs.push_back(c);
    }
    return contigs;
}

// One BAM read in coordinate order, one record ahead.
struct ReadStream {
    std::unique_ptr<BAMImpl> handle;
    InputReadGroup group;
    BamRecord* record = nullptr;
    bool done = false;

    ReadStream(const char* path, int sample) : handle(new BAMImpl(path))
    {
        group.sampleIndex = sample;
        if (handle->open("r") != 0 || handle->readHeader() != 0) {
            std::fprintf(stderr, "pairchecks_bench: cannot read %s\n", path);
            std::exit(1);
        }
        next();
    }
    ~ReadStream() { freeBamRecord(record); }
    void next() { done = handle->readRecord(&record) <= 0 || record->tid < 0; }

    // Appends the reads of contig tid starting below end; passes over the
    // reads the pipeline's fetch drops.
    void take(int tid, unsigned end, std::vector<std::unique_ptr<BAMRead>>& reads)
    {
        while (!done && (record->tid < tid || (record->tid == tid && unsigned(record->pos) < end))) {
            if (record->tid == tid && (record->flag & (0x4 | 0x200 | 0x400)) == 0)
                reads.emplace_back(new BAMRead(*record, &group, false, 0));
            next();
        }
    }
};

// One breakend pair every 2000 bases of each contig in each class and side,
// its window 1000 bases long, its partner's window on the next contig.
struct SyntheticIndex {
    std::vector<std::unique_ptr<BNDIndex>> junctions;
    // [contig][class][side]
    std::vector<std::array<std::array<RangeMap, 2>, 3>> maps;

    explicit SyntheticIndex(const std::vector<ContigLength>& contigs)
    {
        std::mt19937 rng(7);
        maps.resize(contigs.size());
        for (size_t c = 0; c < contigs.size(); ++c)
            for (unsigned k = 0; k < 3; ++k)
                for (unsigned s = 0; s < 2; ++s)
                    for (unsigned lo = 500 * (k * 2 + s); lo < contigs[c].length; lo += 2000) {
                        junctions.emplace_back(new BNDIndex);
                        BNDIndex* j = junctions.back().get();
                        j->secondContig = uint32_t((c + 1) % contigs.size());
                        const unsigned partner = unsigned(rng() % std::max(1u, contigs[j->secondContig].length));
                        maps[c][k][s][lo].push_back({lo + 1000, partner, partner + 1000, j});
                    }
    }
};

struct Totals {
    long windows = 0, mateLines = 0, reads = 0, accepted = 0;
    double mateSeconds = 0, checkSeconds = 0, readSeconds = 0;
    long mateAllocations = 0, checkAllocations = 0;
    unsigned long long counted = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: pairchecks_bench MATE.vcf.gz REF.fa.fai TUMOR.bam NORMAL.bam [WINDOW]\n");
        return 1;
    }
    const unsigned window = argc > 5 ? unsigned(std::atoi(argv[5])) : 1000;
    const std::vector<ContigLength> contigs = readFai(argv[2]);
    std::map<std::string, unsigned, std::less<>> contigNumbers;
    for (size_t c = 0; c < contigs.size(); ++c)
        contigNumbers[contigs[c].name] = unsigned(c);
    VCFCache cache(argv[1]);
    ReadStream tumor(argv[3], 0), normal(argv[4], 1);
    SyntheticIndex index(contigs);
    const unsigned maxSpan = 1000;
    const uint8_t minMapq = 10;

    Totals t;
    std::vector<VCFLine*> lines;
    std::vector<std::unique_ptr<BAMRead>> reads;
    MateLinesByName byName;
    const ReadNameFilter skipNames;
    std::string mateContig;
    for (size_t c = 0; c < contigs.size(); ++c) {
        cache.setContig(contigs[c].name.c_str());
        for (unsigned w = 0; w < contigs[c].length; w += window) {
            const unsigned end = w + window;
            Clock::time_point t0 = Clock::now();
            reads.clear();
            tumor.take(int(c), end, reads);
            normal.take(int(c), end, reads);
            t.readSeconds += since(t0);
            ++t.windows;

            long allocations = heapAllocations().load(std::memory_order_relaxed);
            t0 = Clock::now();
            cache.advance(w, end);
            lines.clear();
            cache.fetch(w, end, lines);
            byName.clear();
            for (VCFLine* line : lines)
                if (line->pos >= w) {
                    byName[line->getID()].push_back(line);
                    ++t.mateLines;
                }
            t.mateSeconds += since(t0);
            t.mateAllocations += heapAllocations().load(std::memory_order_relaxed) - allocations;
            if (lines.empty())
                continue;

            allocations = heapAllocations().load(std::memory_order_relaxed);
            t0 = Clock::now();
            RangeRows rows;
            const unsigned low = w > maxSpan ? w - maxSpan : 0;
            for (unsigned k = 0; k < 3; ++k)
                for (unsigned s = 0; s < 2; ++s) {
                    const RangeMap& m = index.maps[c][k][s];
                    RangeCell& cell = rows[k][s];
                    cell.map = &m;
                    cell.begin = m.lower_bound(low);
                    cell.end = m.lower_bound(end);
                    cell.active = cell.begin != cell.end;
                }
            for (const auto& read : reads) {
                int category = 0, isTumor = 0, isForward = 0, mateEnd = 0;
                unsigned pos = 0, readEnd = 0, matePos = 0;
                ++t.reads;
                if (!matchMateRecord(*read, w, 0, end, mateContig, contigs[c].name.c_str(), skipNames, category,
                                     isTumor, isForward, pos, readEnd, matePos, mateEnd, byName, 0, minMapq))
                    continue;
                ++t.accepted;
                unsigned mateNumber = 0;
                if (category != 2) {
                    const auto found = contigNumbers.find(mateContig);
                    if (found == contigNumbers.end())
                        continue;
                    mateNumber = found->second;
                }
                countPairSupport(rows, mateNumber, pos, unsigned(category), isTumor != 0, isForward != 0, matePos);
            }
            t.checkSeconds += since(t0);
            t.checkAllocations += heapAllocations().load(std::memory_order_relaxed) - allocations;
        }
    }
    for (const auto& j : index.junctions)
        t.counted += j->firstCount + j->secondCount + j->thirdCount + j->fourthCount;

    std::printf("windows %ld\nmate_lines %ld\nreads %ld\naccepted %ld\ncounted %llu\n", t.windows, t.mateLines, t.reads,
                t.accepted, t.counted);
    std::printf("mate_seconds %.4f\nchecks_seconds %.4f\ntimed_seconds %.4f\nreads_seconds %.4f\n", t.mateSeconds,
                t.checkSeconds, t.mateSeconds + t.checkSeconds, t.readSeconds);
    std::printf("mate_allocations_per_line %.3f\ncheck_allocations %ld\n",
                t.mateLines ? double(t.mateAllocations) / double(t.mateLines) : 0.0, t.checkAllocations);
    return 0;
}
