#ifndef ALGO_VCALL_GERMLUX_GERMLUX_H
#define ALGO_VCALL_GERMLUX_GERMLUX_H

// The second assembly-based germline caller, "Germlux": Zozivezazo's engine,
// assembly, likelihoods, genotyping, reference confidence and haplotype BAM
// run over an option record with other defaults (the multi-k-mer assembler,
// an assembly base-quality threshold of its own, soft clips kept, adapter
// clipping and the chimeric-read filter left to the user), the trimmer
// widening regions over deletions, phasing by haplotype paths in every emit
// mode, and, with `var_type` holding bnd, single-breakend records for the
// soft-clipped ends of assembled haplotypes. The unit keeps its own debug
// loci, locks and logger, so both callers run side by side in one command.

#include "algo/vcall/zozivezazo/zozivezazo.h"

class Germlux : public Zozivezazo {
public:
    Germlux(AlgoSettings* settings, int argc, char** argv);

    // Germlux's option record before the options are read.
    static Param defaults();
    // The option table, ended by a null name.
    static const OptionEntry* optionTable();

    static CallerUnit unit;
};

#endif
