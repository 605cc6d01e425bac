/*
 * Turns the assemble mode and a region's depth into the set of assemblers to run; given alleles
 * settle the choice before mode or depth is looked at.
 */
#include "algo/vcall/assemblerchoice.h"

AssemblerChoice chooseAssemblers(int mode, int depth, int resampleDepth, bool given, bool fallbackWithMultiKmer)
{
    AssemblerChoice c;
    if (given) {
        c.kmer = true;
        return c;
    }
    const bool deep = depth >= resampleDepth;
    switch (mode & ~8) {
    case 0:
        c.kmer = true;
        break;
    case 1:
        c.kmer = !deep;
        c.featureGraph = deep;
        break;
    case 2:
        c.featureGraph = true;
        break;
    case 3:
        c.kmer = c.featureGraph = true;
        break;
    case 4:
        c.kmer = !deep;
        c.featureGraph = deep;
        // `mode` is compared unmasked here, so mode 12 (4 + 8) gets the fallback only through
        // fallbackWithMultiKmer.
        c.featureGraphAfterSingle = !deep && (fallbackWithMultiKmer || mode == 4);
        break;
    default:
        break;
    }
    return c;
}
