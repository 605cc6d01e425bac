// Records per second of the coverage and rank-sum annotators on synthetic
// sites (pileups of 30 and 300 reads; read-clip sites of 1 to 6 ALTs with at
// most 9 reads a side), beside the FORMAT writer on the same sites; heap
// allocations per record once warm; the exact rank-sum test uncached.
//
// Usage: annotator_bench [seconds per case, default 0.5]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>

#define TV_BENCH_COUNT_NEW
#include "../assembler/benchutil.h"

#include "algo/annotator/annotatortestutil.h"
#include "algo/vcalgo/site/genotypeindex.h"
#include "base/numeric.h"

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const std::set<std::string> kKeys = {"DP",
                                     "MQ",
                                     "QD",
                                     "AS_MQ",
                                     "AS_QD",
                                     "BaseQRankSum",
                                     "MQRankSum",
                                     "ReadPosRankSum",
                                     "ClippingRankSum",
                                     "ReadPosEndDist",
                                     "NBQ",
                                     "AS_BaseQRankSum",
                                     "AS_MQRankSum",
                                     "AS_ReadPosRankSum"};

// Builds a biallelic A to G site whose best genotype is the heterozygous one, covered by depth
// reads that carry either base at random.
std::unique_ptr<SiteFixture> pileupSite(std::mt19937& rng, int depth)
{
    std::unique_ptr<SiteFixture> f(new SiteFixture(1, Allele("A", 1), {Allele("G", 1)}));
    f->gls[0].log10Likelihoods = fromPL({300, 0, 300});
    AlleleCountResult* ac = new AlleleCountResult;
    ac->log10PostAC0 = -30;
    ac->log10PAC0PerAlt = {-30};
    f->site.acResult = ac;
    f->site.qual = 300;
    for (int i = 0; i < depth; ++i) {
        // The read starts at 100 - offset, so its base at index offset lands on position 100:
        // offset 30 gives a start of 70, and bases[30] sits at 100.
        int offset = static_cast<int>(rng() % 100);
        std::string bases(100, 'A');
        bases[offset] = rng() % 2 ? 'G' : 'A';
        f->pileup.push_back(f->addRead(100 - offset, "100M", bases, 0, static_cast<uint8_t>(20 + rng() % 41), 0,
                                       static_cast<uint8_t>(10 + rng() % 31)));
    }
    // The starts were drawn at random, so the reads are put in position order before usePileup is
    // called.
    f->pileup.sort([](const Read* a, const Read* b) { return a->pos < b->pos; });
    f->usePileup();
    return f;
}

// Takes 1 to 6 ALTs, since the table of bases below has six entries.
std::unique_ptr<SiteFixture> clipSite(std::mt19937& rng, int alts)
{
    std::vector<Allele> a;
    static const char* bases[] = {"C", "G", "T", "AC", "AG", "AT"};
    for (int i = 0; i < alts; ++i)
        a.push_back(Allele(bases[i], static_cast<int32_t>(strlen(bases[i]))));
    std::unique_ptr<SiteFixture> f(new SiteFixture(1, Allele("A", 1), a));
    // The number of diploid genotypes over REF and the ALTs: 3 for one ALT, 28 for six.
    size_t g = static_cast<size_t>(genotypeCount(2, alts + 1));
    f->gls[0].log10Likelihoods.assign(g, -5);
    // Index 1 is the REF/first ALT genotype in VCF order, which makes it the best at every ALT
    // count.
    f->gls[0].log10Likelihoods[1] = 0;
    AlleleCountResult* ac = new AlleleCountResult;
    ac->log10PostAC0 = -30;
    ac->log10PAC0PerAlt.assign(static_cast<size_t>(alts), -30);
    f->site.acResult = ac;
    f->site.qual = 300;
    for (int i = 0; i < 18; ++i) {
        int offset = static_cast<int>(rng() % 100);
        // One log10 likelihood per allele, REF first. The first nine reads favour REF and the
        // other nine a random ALT; the read bases are all A, so only this row tells them apart.
        std::vector<double> row(static_cast<size_t>(alts) + 1, -5);
        row[i < 9 ? 0 : 1 + rng() % alts] = 0;
        f->addClip(f->addRead(100 - offset, "100M", std::string(100, 'A'), 0, static_cast<uint8_t>(20 + rng() % 41), 0,
                              static_cast<uint8_t>(10 + rng() % 31)),
                   row);
    }
    f->useClips();
    return f;
}

// Times are in seconds per record. The annotated time includes the FORMAT writer, while the
// allocation count has the writer's share taken off.
struct Timing {
    double formatOnly, withAnnotators;
    long allocsPerRecord;
};

// Times the same sites first with the FORMAT writer alone and then with the annotators added, so
// that the caller can subtract one from the other. The value of seconds must be above zero, or no
// record is counted and the divisions have a zero divisor.
Timing measure(std::vector<std::unique_ptr<SiteFixture>>& sites, const Annotators& an, double seconds)
{
    auto pass = [&](bool annotate) {
        for (auto& s : sites) {
            s->rec.clear();
            s->site.clearCalls();
            // The likelihoods are saved and swapped back after each record, so every pass starts
            // from the same input. Both modes pay for this copy, so it cancels out in the
            // difference.
            std::vector<GenotypeLikelihoods> saved = s->gls;
            s->writeFields();
            if (annotate)
                for (const auto& a : an)
                    a->annotate(s->rec, s->site);
            s->gls.swap(saved);
        }
    };
    Timing t{};
    // Mode 0 has to come first: mode 1 subtracts the allocation count that mode 0 stored.
    for (int mode = 0; mode < 2; ++mode) {
        // Lets buffers and caches grow before allocations are counted.
        pass(mode == 1);  // warm-up
        long before = heapAllocations();
        long records = 0;
        double t0 = now(), t1 = t0;
        while (t1 - t0 < seconds) {
            pass(mode == 1);
            records += static_cast<long>(sites.size());
            t1 = now();
        }
        double perRecord = (t1 - t0) / static_cast<double>(records);
        if (mode == 0) {
            t.formatOnly = perRecord;
            t.allocsPerRecord = (heapAllocations() - before) / records;
        } else {
            t.withAnnotators = perRecord;
            // Both counts are whole-number quotients, so the difference can be off by just under
            // one: 12.9 and 15.1 per record give 15 - 12 = 3.
            t.allocsPerRecord = (heapAllocations() - before) / records - t.allocsPerRecord;
        }
    }
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 0.5;
    Annotators an = makeAnnotators(kKeys, {}, false);
    // The fixed seed keeps the drawn sites the same from run to run of one build.
    std::mt19937 rng(29);
    printf("case\tFORMAT writer us/rec\tannotators us/rec\tannotators/FORMAT\tallocs/rec by annotators\n");
    for (int depth : {30, 300}) {
        std::vector<std::unique_ptr<SiteFixture>> sites;
        for (int i = 0; i < 50; ++i)
            sites.push_back(pileupSite(rng, depth));
        Timing t = measure(sites, an, seconds);
        // The annotators' own time is the difference between two separate measurements, so noise
        // in either one shows up in it.
        double ann = t.withAnnotators - t.formatOnly;
        printf("pileup %d\t%.2f\t%.2f\t%.2f\t%ld\n", depth, 1e6 * t.formatOnly, 1e6 * ann, ann / t.formatOnly,
               t.allocsPerRecord);
    }
    for (int alts = 1; alts <= 6; ++alts) {
        std::vector<std::unique_ptr<SiteFixture>> sites;
        for (int i = 0; i < 50; ++i)
            sites.push_back(clipSite(rng, alts));
        Timing t = measure(sites, an, seconds);
        double ann = t.withAnnotators - t.formatOnly;
        printf("read clips, %d ALT\t%.2f\t%.2f\t%.2f\t%ld\n", alts, 1e6 * t.formatOnly, 1e6 * ann, ann / t.formatOnly,
               t.allocsPerRecord);
    }
    // The exact test itself, 9 against 9 reads, as the annotator would call
    // it without its per-thread cache.
    std::vector<std::pair<int, int>> groups;
    // Nine tie groups with one read from each side, which add up to the 9 and 9 passed to the
    // test.
    for (int i = 0; i < 9; ++i)
        groups.emplace_back(1, 1);
    long calls = 0;
    double t0 = now(), t1 = t0, sink = 0;
    while (t1 - t0 < seconds) {
        // The results are summed and printed at the end so that the compiler cannot drop the
        // calls.
        sink += rankSumTest(0, 9, 9, groups);
        ++calls;
        t1 = now();
    }
    printf("\nexact rank-sum test uncached (9 + 9 reads): %.2f us per call (%g)\n", 1e6 * (t1 - t0) / calls, sink);
    return 0;
}
