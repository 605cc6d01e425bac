// gVCF reference confidence: positions without a variant grow the engine's
// open block while their GQ stays in one band, and a band change, a gap or a
// variant cuts it. The first block a shard cuts is held back for the writer,
// which joins it with the previous shard's last block.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "algo/vcalgo/variantcallalgo.h"
#include "base/numeric.h"

static const int64_t kMaxBands = 1 << 20;

bool parseGQBands(std::vector<int>& bands, const char* text)
{
    bands.clear();
    if (!text) {
        bands.push_back(INT_MAX);
        return true;
    }
    int64_t last = 0;
    const char* p = text;
    for (;;) {
        const char* comma = strchr(p, ',');
        std::string item = comma ? std::string(p, comma) : std::string(p);
        int lo = 0, hi = 0, step = 1;
        int n = sscanf(item.c_str(), "%d-%d/%d", &lo, &hi, &step);
        if (n == 1)
            hi = lo + 1;
        if (!(last < lo && lo < hi && step > 0))
            return false;
        // A list no GQ could ever need is refused rather than allocated.
        if ((static_cast<int64_t>(hi) - lo) / step > kMaxBands)
            return false;
        for (int64_t v = lo; v < hi; v += step) {
            bands.push_back(static_cast<int>(v));
            last = v;
        }
        if (!comma)
            break;
        p = comma + 1;
    }
    bands.push_back(INT_MAX);
    return true;
}

unsigned VariantCallAlgo::Engine::addRefConfidence(unsigned from, unsigned to, const char* refBases, const int* depths,
                                                   const double* gls, int lastGenotype, size_t rowSpacing)
{
    const size_t width = static_cast<size_t>(lastGenotype) + 1;
    const size_t spacing = rowSpacing ? rowSpacing : width;
    uint32_t& S = curBlock.start;
    uint32_t& E = curBlock.end;
    auto skipTo = [&](unsigned at) {
        unsigned k = at - from;
        from = at;
        refBases += k;
        depths += k;
        gls += k * spacing;
    };
    bool scan = true;
    if (E < S) {
        // The cursor of a variant record: positions before S are covered.
        if (S >= to)
            return E;
        E = S;
        if (S < from) {
            S = from;
            scan = false;
        } else {
            skipTo(S);
        }
    } else {
        if (E >= to)
            return E;
        if (E < from) {
            if (S < E)
                flushBlock();
            S = from;
            scan = false;
        } else {
            skipTo(E);
        }
    }
    if (!scan && from >= to) {
        E = to;
        return to;
    }
    // The positions' loop with the row width known when it is 3 (ploidy 2),
    // and the spacing when it is 3 or 4.
    auto positions = [&](auto widthTag, auto spacingTag) {
        constexpr size_t W = decltype(widthTag)::value;
        constexpr size_t R = decltype(spacingTag)::value;
        const size_t w = W ? W : width;
        const size_t step = R ? R : spacing;
        // The PL minima are set up before the first position and again
        // after a block is cut, which alone empties them.
        if (from < to) {
            if (curBlock.minPL.empty())
                curBlock.minPL.assign(w, INT_MAX);
            if (blockMinPLs_.size() != w)
                blockMinPLs_.assign(w, std::numeric_limits<double>::infinity());
        }
        for (unsigned p = from; p < to; ++p) {
            const size_t i = p - from;
            const double* row = gls + i * step;
            double best, second;
            topTwo(row, w, best, second);
            double g = -10 * (second - best);
            int gq = !(g < 100) ? 99 : static_cast<int>(g);
            if (gq > 99)
                gq = 99;
            if (gq < curBlock.bandLow || gq >= curBlock.bandHigh) {
                E = p;
                if (S < p) {
                    flushBlock();
                    if (curBlock.minPL.empty())
                        curBlock.minPL.assign(w, INT_MAX);
                }
                // The band of every GQ (0 to 99) looked up once.
                if (gqBandOf_.empty())
                    for (int v = 0; v < 100; ++v) {
                        auto hi = std::upper_bound(gqBands->begin(), gqBands->end(), v);
                        gqBandOf_.emplace_back(hi == gqBands->begin() ? 0 : *(hi - 1),
                                               hi == gqBands->end() ? INT_MAX : *hi);
                    }
                curBlock.bandLow = gqBandOf_[static_cast<size_t>(gq)].first;
                curBlock.bandHigh = gqBandOf_[static_cast<size_t>(gq)].second;
                S = p;
            }
            curBlock.gqs.push_back(gq);
            curBlock.depths.push_back(depths[i]);
            // The PLs are rounded when folded (NaN never is the smallest, as it
            // never was a PL).
            double* low = blockMinPLs_.data();
            for (size_t k = 0; k < w; ++k) {
                const double x = -10 * (row[k] - best);
                low[k] = x < low[k] ? x : low[k];
            }
            curBlock.refBases.push_back(refBases[i]);
        }
    };
    if (width == 3 && spacing == 4)
        positions(std::integral_constant<size_t, 3>(), std::integral_constant<size_t, 4>());
    else if (width == 3 && spacing == 3)
        positions(std::integral_constant<size_t, 3>(), std::integral_constant<size_t, 3>());
    else
        positions(std::integral_constant<size_t, 0>(), std::integral_constant<size_t, 0>());
    E = to;
    return to;
}

void VariantCallAlgo::Engine::foldBlockPLs()
{
    const size_t width = std::min(blockMinPLs_.size(), curBlock.minPL.size());
    for (size_t k = 0; k < width; ++k) {
        const double x = blockMinPLs_[k];
        blockMinPLs_[k] = std::numeric_limits<double>::infinity();
        int v;
        if (x > -2147483647.0 && x < 2147483646.5) {
            // std::round (half away from zero) without the library call: x
            // minus its truncation is exact.
            const int t = static_cast<int>(x);
            const double frac = x - t;
            v = t + (frac >= 0.5) - (frac <= -0.5);
        } else {
            const double pl = std::round(x);
            if (!(pl < 2147483647.0))
                continue;
            v = static_cast<int>(pl);
        }
        if (v < curBlock.minPL[k])
            curBlock.minPL[k] = v;
    }
}

void VariantCallAlgo::Engine::flushBlock()
{
    foldBlockPLs();
    const uint32_t end = curBlock.end;
    if (heldBlock.start == UINT32_MAX) {
        heldBlock.swap(curBlock);
    } else {
        const char* contig = context->shard.contig ? context->shard.contig : "";
        // Most of a gVCF is blocks: one sample's line is formatted straight,
        // as its record would print.
        blockLine_.clear();
        if (header->samples.size() == 1 && writesBlockLines() && curBlock.appendLine(blockLine_, contig)) {
            if (!writer->writeLine(blockLine_, curBlock.start, curBlock.end))
                writeFailure();
        } else {
            const char* sample = header->samples.empty() ? "" : header->samples[0].c_str();
            curBlock.toRecord(blockRecord_, contig, sample);
            writeRecord(blockRecord_);
            blockRecord_.clear();
        }
    }
    curBlock.resetAt(end);
}
