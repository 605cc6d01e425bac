#ifndef TESTS_ALGO_VCALGO_SCRIPTCALLER_H
#define TESTS_ALGO_VCALGO_SCRIPTCALLER_H

// A caller registered only in this test program ("ScriptCaller"): it calls
// the sites of a script file through the variant-calling base, so the
// header, emission, dbSNP tagging, gVCF reference confidence, split outputs,
// phasing and merge of partial files run through the driver as for a real
// caller.
//
// Script lines (whitespace-separated):
//   V CHROM POS REF ALTS Q0 QPOS ALTQ GLS [REGION HAPS]
//     POS 1-based; ALTS comma-separated; Q0, QPOS the phred posteriors of
//     "no ALT copy" and "some ALT copy"; ALTQ the per-ALT phred values
//     (comma-separated); GLS per sample ';'-separated comma lists of log10
//     likelihoods, '.' for a sample without data. REGION > 0 groups the
//     sites phased together (BuggyPhaser over 4 haplotypes, haplotype 0
//     the reference); HAPS lists the haplotypes of each allele, REF first:
//     "0,1/2,3" means REF on 0 and 1, ALT on 2 and 3.
//   G CHROM FROM TO   1-based inclusive span without reference confidence
// With --refconf every other position gets reference confidence whose GQ
// follows a fixed function of the position (runs of 37 bases). With --pileup
// every site gets the reads of its step (mask 0x704) as its pileup.
//
// Usage: ScriptCaller OUT [--script F] [--sample NAME]... [--emit_mode M]
//   [--call_conf X] [--emit_conf X] [-d DBSNP] [--split_by_sample CFG]
//   [--given VCF] [--gq_bands TEXT] [--annotation LIST] [--refconf] [--pileup] [--merge PART...]

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcalgo/variantcallalgo.h"

struct ScriptSite {
    std::string chrom;
    int pos = 0;  // 0-based
    std::string ref;
    std::vector<std::string> altText;
    double q0 = 0, qPos = 0;
    std::vector<double> altQ;
    std::vector<std::vector<double>> gls;  // per sample; empty: no data
    int region = 0;
    std::vector<std::vector<int>> alleleHaps;
};

struct ScriptGap {
    std::string chrom;
    int from = 0, to = 0;  // 0-based half-open
};

// The reference-confidence likelihoods of a position: GQ runs of 37 bases.
int scriptGQ(unsigned pos);
int scriptDepth(unsigned pos);

class ScriptCaller : public VariantCallAlgo {
public:
    ScriptCaller(AlgoSettings* settings, int argc, char** argv);
    Algo::Engine* createEngine(EngineContext* context) override;
    void init() override;

    std::map<std::string, std::vector<ScriptSite>> sites;  // by contig, in position order
    std::map<std::string, std::vector<ScriptGap>> gaps;
    bool refConf = false;
    bool pileup = false;
};

#endif
