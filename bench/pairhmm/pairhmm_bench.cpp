// Cells per second of every pair-HMM engine on reads of 100, 150 and 250
// bases against 16 sorted haplotypes of 100-500 bases. Logical cells count
// L x N for every pair; computed cells only the columns an engine recomputes
// after reuse. Each engine runs several times and keeps its best time, since
// the machine is shared; "vs scalar" compares with the scalar engine of the
// same orientation and precision in the same run.
//
// Usage: pairhmm_bench [reads per length] [engine, or "" for all] [repeats]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmmenginefactory.h"
#include "algo/pairhmm/pairhmmenginerh.h"

namespace {

const int kHaps = 16;
const int kMaxHap = 500;

struct Set {
    std::string read;
    std::vector<uint8_t> q, ins, del;
    std::vector<std::string> haps;
};

std::vector<Set> makeSets(int count, int readLen)
{
    std::mt19937_64 rng(42 + readLen);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<Set> sets(count);
    for (Set& s : sets) {
        std::string base(pick(std::max(100, readLen + 8), kMaxHap - 8), 'A');
        for (char& c : base)
            c = "ACGT"[pick(0, 3)];
        for (int h = 0; h < kHaps; ++h) {
            std::string x = base;
            for (int e = pick(1, 4); e > 0; --e) {
                const int at = pick(0, static_cast<int>(x.size()) - 2);
                if (pick(0, 2) == 0)
                    x[at] = "ACGT"[pick(0, 3)];
                else if (pick(0, 1) == 0)
                    x.erase(x.begin() + at);
                else
                    x.insert(x.begin() + at, "ACGT"[pick(0, 3)]);
            }
            s.haps.push_back(x);
        }
        std::sort(s.haps.begin(), s.haps.end());
        const std::string& src = s.haps[pick(0, kHaps - 1)];
        s.read = src.substr(pick(0, static_cast<int>(src.size()) - readLen), readLen);
        for (char& c : s.read)
            if (pick(0, 99) == 0)
                c = "ACGT"[pick(0, 3)];
        for (int i = 0; i < readLen; ++i) {
            s.q.push_back(static_cast<uint8_t>(pick(20, 40)));
            s.ins.push_back(45);
            s.del.push_back(45);
        }
    }
    return sets;
}

// Processor time of the calling thread: other work on the machine does not
// count against an engine.
double threadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double run(PairHMM::Engine* e, const std::vector<Set>& sets, double* sink)
{
    const double t0 = threadSeconds();
    for (const Set& s : sets) {
        const int L = static_cast<int>(s.read.size());
        for (int i = 0; i < L; ++i)
            e->setPositionProbs(L, i, s.q[i], s.ins[i], s.del[i], 10);
        for (const std::string& h : s.haps)
            *sink += e->compute(L, s.read.data(), static_cast<int>(h.size()), h.data(), false);
    }
    return threadSeconds() - t0;
}

// Logical and computed cells, from the reuse rule alone.
void countCells(const std::vector<Set>& sets, int readLen, double* logical, double* computed)
{
    EngineRH<float> counter;
    counter.initialize(readLen, kMaxHap, readLen);
    *logical = *computed = 0;
    for (const Set& s : sets) {
        counter.prevHap = nullptr;
        for (const std::string& h : s.haps) {
            const int n = static_cast<int>(h.size());
            const PairHMM::Engine::Split sp = counter.splitColumns(n, h.data());
            *logical += double(readLen) * n;
            *computed += double(readLen) * ((sp.g - sp.p) + (counter.bwdCols - sp.s) + (sp.s == 0 ? 1 : 0));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const char* only = argc > 2 && argv[2][0] ? argv[2] : nullptr;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
    const char* names[] = {"frh",    "fhr",    "drh",    "dhr",    "frhsse", "fhrsse",
                           "drhsse", "dhrsse", "frhavx", "fhravx", "drhavx", "dhravx"};
    double sink = 0;
    for (int readLen : {100, 150, 250}) {
        const std::vector<Set> sets = makeSets(count, readLen);
        double logical, computed;
        countCells(sets, readLen, &logical, &computed);
        std::printf("reads of %d x %d haplotypes of 100-%d; computed/logical cells = %.3f\n", readLen, kHaps, kMaxHap,
                    computed / logical);
        std::printf("%-8s %10s %14s %14s %10s\n", "engine", "seconds", "logical/s", "computed/s", "vs scalar");
        double base[4] = {0, 0, 0, 0};
        for (int n = 0; n < 12; ++n) {
            if (only && std::string(only) != names[n] && n >= 4)
                continue;
            std::unique_ptr<PairHMM::Engine> e;
            try {
                e.reset(makePairHMMEngine(names[n]));
            } catch (const std::exception& ex) {
                std::printf("%-8s %s\n", names[n], ex.what());
                continue;
            }
            e->initialize(readLen, kMaxHap, readLen);
            run(e.get(), sets, &sink);  // warm-up
            double secs = 1e30;
            for (int r = 0; r < repeats; ++r)
                secs = std::min(secs, run(e.get(), sets, &sink));
            const double rate = computed / secs;
            if (n < 4)
                base[n] = rate;
            std::printf("%-8s %10.4f %14.3e %14.3e %10.2f\n", names[n], secs, logical / secs, rate, rate / base[n % 4]);
        }
    }
    std::printf("(checksum %g)\n", sink);
    return 0;
}
