#include "algo/assembler/assemblerbase.h"

#include <algorithm>
#include <cassert>
#include <cstring>

void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                                 std::vector<HapCoverInfo>& out)
{
    out.clear();
    const int nHap = static_cast<int>(haps.size());
    const int nR = static_cast<int>(reads.entries.size());
    const size_t words = (static_cast<size_t>(nR) + 63) / 64;
    // Bit iR of haplotype iH's row: the haplotype holds sequence iR.
    std::vector<uint64> bits(words * nHap, 0);
    std::vector<int32> readCovCnt(nR, 0), oCover(nHap, 0), distinct(nHap, 0), oDistinct(nHap, 0);
    std::vector<bool> removed(nHap, false);
    std::vector<size_t> lengths(nHap);
    for (int iH = 0; iH < nHap; ++iH)
        lengths[iH] = strlen(haps[iH]);
    for (int iR = 0; iR < nR; ++iR) {
        const GRAPH::ReadSequence& s = reads.entries[iR];
        const char* text = s.bases + s.start;
        const size_t n = static_cast<size_t>(s.stop - s.start);
        for (int iH = 0; iH < nHap; ++iH) {
            if (!memmem(haps[iH], lengths[iH], text, n))
                continue;
            bits[iH * words + iR / 64] |= uint64(1) << (iR % 64);
            ++readCovCnt[iR];
            ++oCover[iH];
        }
    }
    // The one haplotype still present that holds sequence iR.
    auto soleHolder = [&](int iR) {
        for (int iH = 0; iH < nHap; ++iH)
            if (!removed[iH] && (bits[iH * words + iR / 64] >> (iR % 64) & 1))
                return iH;
        return -1;
    };
    for (int iR = 0; iR < nR; ++iR)
        if (readCovCnt[iR] == 1)
            ++distinct[soleHolder(iR)];
    oDistinct = distinct;
    for (int step = 0; step < nHap; ++step) {
        int worst = -1;
        for (int iH = 0; iH < nHap; ++iH) {
            if (removed[iH])
                continue;
            if (worst < 0 || distinct[iH] < distinct[worst] ||
                (distinct[iH] == distinct[worst] && oCover[iH] < oCover[worst]))
                worst = iH;
        }
        assert(worst >= 0 && "worst_iH >= 0");
        removed[worst] = true;
        out.push_back(HapCoverInfo{worst, oCover[worst], oDistinct[worst], distinct[worst], 0});
        const uint64* row = &bits[worst * words];
        for (size_t w = 0; w < words; ++w)
            for (uint64 b = row[w]; b; b &= b - 1) {
                const int iR = static_cast<int>(w * 64 + __builtin_ctzll(b));
                if (--readCovCnt[iR] == 1)
                    ++distinct[soleHolder(iR)];
            }
    }
    assert(static_cast<int>(out.size()) == nHap && "(int)orderedHapCoverInfo.size() == nHap");
    for (int iR = 0; iR < nR; ++iR)
        assert(readCovCnt[iR] < 2 && "readCovCnt[iR] < 2");
    std::reverse(out.begin(), out.end());
    int32 running = 0;
    for (HapCoverInfo& h : out) {
        running += h.p_distinct;
        h.p_cover = running;
    }
}
