#ifndef ALGO_VCALGO_ALLELECOUNTRESULT_H
#define ALGO_VCALGO_ALLELECOUNTRESULT_H

#include <vector>

// What an allele-count model concludes about one site; one per engine,
// reused from site to site. Each pair is normalised as a pair in log10.
struct AlleleCountResult {
    double log10LikAC0 = 0, log10LikACPos = 0;
    double log10PriorAC0 = 0, log10PriorACPos = 0;
    double log10PostAC0 = 0, log10PostACPos = 0;
    std::vector<int> mleAC;               // per ALT, dropped ones included
    std::vector<double> log10PAC0PerAlt;  // per ALT: log10 P(no copy | data)
};

#endif
