#include "algo/assembler/multikmerassembler.h"

#include <algorithm>
#include <cmath>

void MultiKmerAssembler::estimateParameter(int avgLen)
{
    const AssemblyDepthParams& d = *depthParams;
    // Without read segments there is no length to weigh k-mers against.
    if (minDp < d.minSafeDepth || avgLen <= 0)
        return;
    while (0.6 * avgLen > minKmerSize) {
        const double p = std::log10((avgLen - (minKmerSize + 5)) * d.af / avgLen);
        if (log10LowCountProbability(minDp, pruneFactor, p) > d.log10MissRate)
            return;
        minKmerSize += 5;
    }
    const double q = (avgLen - minKmerSize) * d.af / avgLen;
    const int h = lowCountQuantile(minDp, q, d.missRate, d.zScore);
    pruneFactor = std::max(pruneFactor, std::min(h, maxPruneFactor));
}
