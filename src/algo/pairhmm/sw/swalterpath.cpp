/*
 * Aligns two sequences by filling score, backtrack and optional mark matrices in one scratch
 * block, then tracing back from the end cell. The dump and the traceback both read the filled
 * matrices, so the fill comes first.
 */
#include "algo/pairhmm/sw/swalterpath.h"

#include <cstdio>

#include "algo/pairhmm/sw/swbacktrack.h"

namespace SMITHWATERMAN {

bool swDumpMatrices = false;

namespace {

// Backtrack values as the dump shows them: a B mark adds 2000 away from zero
// and an A mark 1000.
int32 shownBacktrack(int32 bt, uint8_t mark)
{
    // A horizontal gap of 3 with a B mark prints as -2003; gap lengths from 1000 up would blur
    // into the mark digits.
    int32 add = (mark & SW_MARK_B ? 2000 : 0) + (mark & SW_MARK_A ? 1000 : 0);
    return bt < 0 ? bt - add : bt + add;
}

void dumpMatrices(const SWBacktrackMatrices& m, const char* ref, int refLen, const char* alt, int altLen)
{
    printf("%19s", "");
    for (int j = 0; j < altLen; j++)
        printf(" %25c", alt[j]);
    printf("\n");
    for (int i = 0; i <= refLen; i++) {
        printf("%c  ", i == 0 ? ' ' : ref[i - 1]);
        for (int j = 0; j <= altLen; j++) {
            size_t cell = (size_t)i * m.stride + j;
            printf(" %+15d|%-5d", m.H[cell], shownBacktrack(m.BT[cell], m.marks ? m.marks[cell] : (uint8_t)0));
        }
        printf("\n");
    }
}

}  // namespace

void SWPairwiseAlignmentWithAlterPath::align(SWAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                             int altLen, const SWParameters& params, const char* alphabet,
                                             int alphabetSize)
{
    checkInputs(refLen, altLen);
    // With a zero floor or an alphabet there are no marks, and the traceback then leaves the
    // result's tie flags as they came.
    const bool marking = !zeroFloor && !(alphabet && alphabetSize > 0);
    int32 *V, *VL;
    // The same marking flag must size and carve the block, or the marks would overrun it.
    int32* block = reserveScratch(backtrackScratchNeed(refLen, altLen, marking));
    SWBacktrackMatrices m = carveBacktrack(block, refLen, altLen, marking, &V, &VL);
    backtrackFill(m, V, VL, ref, refLen, alt, altLen, params, overhand_strategy, zeroFloor, alphabet, alphabetSize);
    if (swDumpMatrices)
        dumpMatrices(m, ref, refLen, alt, altLen);
    backtrackTraceback(result, m, refLen, altLen, overhand_strategy);
}

}  // namespace SMITHWATERMAN
