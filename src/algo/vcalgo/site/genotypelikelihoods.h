#ifndef ALGO_VCALGO_GENOTYPELIKELIHOODS_H
#define ALGO_VCALGO_GENOTYPELIKELIHOODS_H

#include <vector>

// The genotype likelihoods of one sample at one site, held by value in sample
// order. An empty likelihood vector means the sample has no data: its ploidy
// is not counted and it is written as a no-call.
struct GenotypeLikelihoods {
    int tag = 0;  // free for the caller; nothing here reads it
    int ploidy = 2;
    // log10 likelihood of every genotype in VCF genotype order
    std::vector<double> log10Likelihoods;
};

#endif
