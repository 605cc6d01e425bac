// The cost of the Novo caller's Fisher p-values per record: the four
// one-sided tests of a record (PV, PV2 and their low-mapping-quality
// forms) on the tables of real records, timed over many rounds.
//
// Usage: fisher_bench [seconds, default 1] <TABLES
// TABLES: one line per record, "AFDP_T AF_T ALTHC_T AFDP_N AF_N ALTHC_N"
// (as `bcftools query -f '[%AFDP %AF %ALTHC ]\n'` prints a tumor/normal
// record). Prints the records, the rounds and the nanoseconds per record.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "algo/onco/somalux/novostats.h"
#include "algo/onco/razizazuvizu/razizazuvizu.h"

namespace {

struct Tables {
    int32_t tumorDepth, tumorAltHC, normalDepth, normalAltHC;
    double tumorAF, normalAF;
};

// As the caller computes a record's p-values (the low-mapping-quality
// forms on the same counts).
double pValues(const Tables& t)
{
    const int32_t tumorAlt = roundCount(t.tumorDepth * t.tumorAF), normalAlt = roundCount(t.normalDepth * t.normalAF);
    double s = fisherExactOneTail(t.tumorDepth, t.normalDepth, tumorAlt, normalAlt);
    s += fisherExactOneTail(t.tumorDepth, t.normalDepth, t.tumorAltHC, t.normalAltHC);
    s += fisherExactOneTail(t.tumorDepth, t.normalDepth, tumorAlt, normalAlt);
    s += fisherExactOneTail(t.tumorDepth, t.normalDepth, t.tumorAltHC, t.normalAltHC);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    std::vector<Tables> records;
    Tables t;
    while (scanf("%d %lf %d %d %lf %d", &t.tumorDepth, &t.tumorAF, &t.tumorAltHC, &t.normalDepth, &t.normalAF,
                 &t.normalAltHC) == 6)
        records.push_back(t);
    if (records.empty()) {
        fprintf(stderr, "fisher_bench: no tables on standard input\n");
        return 1;
    }
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point start = Clock::now();
    double sink = 0;
    long rounds = 0;
    double elapsed = 0;
    do {
        for (const Tables& r : records)
            sink += pValues(r);
        ++rounds;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    printf("records %zu rounds %ld ns/record %.1f (checksum %.6g)\n", records.size(), rounds,
           elapsed * 1e9 / (static_cast<double>(rounds) * static_cast<double>(records.size())), sink);
    return 0;
}
