#ifndef ALGO_ASSEMBLER_ASSEMBLYDEPTH_H
#define ALGO_ASSEMBLER_ASSEMBLYDEPTH_H

// The depth model of the multi-k-mer assembler: how deep a region must be
// before a longer k-mer or a higher prune factor can be afforded without
// losing a k-mer of a true haplotype more often than the tolerated miss
// rate. `AssemblyDepthParams` holds the model's settings; the germline
// callers fill the process-wide record once at construction, on the main
// thread, and the assemblers only read it afterwards.

struct AssemblyDepthParams {
    int minSafeDepth = 200;
    double zScore = 3.0;
    double log10MissRate = -9.0;
    double missRate = 1e-9;
    double af = 0.2;  // expected allele fraction of a heterozygous haplotype
};

// The process-wide record.
AssemblyDepthParams& assemblyDepthParams();

// Fills `params` (by default the process-wide record) for the smallest
// k-mer size, the prune factor, the allele fraction, the miss rate and the
// read length: the first depth 10, 15, 20, ... at which a k-mer is seen
// fewer than pruneFactor times with probability below the miss rate, and
// the first z of 3.0, 3.2, ... whose upper normal tail is below it.
void setAssemblyDepthParams(int minKmer, int pruneFactor, double af, double missRate, int readLen,
                            AssemblyDepthParams& params = assemblyDepthParams());

// log10 of the probability that a binomial count of `trials` draws with
// log10 success probability log10p is below pruneFactor (count 0 alone when
// pruneFactor is 1 or less).
double log10LowCountProbability(int trials, int pruneFactor, double log10p);

// The count m that a Poisson variable of mean n * p stays at or below with
// probability c (from the terms while the mean is below 100, else the
// normal approximation with z).
int lowCountQuantile(int n, double p, double c, double z);

#endif
