/*
 * Keeps a histogram of int32 values and picks a codec id from it. Values 0 to 1023 are counted in
 * a flat array, others in a hash map created at the first such value. Adding, bulk adding and
 * withdrawing keep nsamp equal to the sum of the counts, which cram_stats_encoding asserts once it
 * has listed them. The choice then rests on two figures, the samples and the distinct values.
 */
#include "readdata/cram/cram_stats.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "readdata/cram/cram_io.h"

cram_stats* cram_stats_create()
{
    // Zero bytes make a valid empty histogram: counts and top at 0, overflow null. It must be
    // released with cram_stats_free, as the map comes from new and the struct from calloc.
    cram_stats* st = static_cast<cram_stats*>(std::calloc(1, sizeof(cram_stats)));
    return st;
}

void cram_stats_add(cram_stats* st, int32 val)
{
    st->nsamp++;
    // The cast sends negative values to the map with one comparison: -1 becomes 4294967295, which
    // is not below 1024.
    if (static_cast<uint32>(val) < 1024) {
        st->freqs[val]++;
        st->top = std::max(st->top, val + 1);
        return;
    }
    if (!st->overflow)
        st->overflow = new std::unordered_map<int32, int32>();
    (*st->overflow)[val]++;
}

void cram_stats_add_bytes(cram_stats* st, const uint8_t* vals, size_t n)
{
    // Four partial counts: runs of one value (common in qualities) would
    // otherwise wait on the previous increment of the same counter.
    uint32 part[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        part[0][vals[i]]++;
        part[1][vals[i + 1]]++;
        part[2][vals[i + 2]]++;
        part[3][vals[i + 3]]++;
    }
    for (; i < n; i++)
        part[0][vals[i]]++;
    for (int v = 0; v < 256; v++) {
        const uint32 count = part[0][v] + part[1][v] + part[2][v] + part[3][v];
        st->freqs[v] += static_cast<int32>(count);
        if (count)
            st->top = std::max(st->top, v + 1);
    }
    st->nsamp += static_cast<int32>(n);
}

void cram_stats_del(cram_stats* st, int32 val)
{
    st->nsamp--;
    if (static_cast<uint32>(val) < 1024) {
        st->freqs[val]--;
        assert(st->freqs[val] >= 0);
        // top stays where it was; listing skips zero counts.
        return;
    }
    if (st->overflow) {
        auto it = st->overflow->find(val);
        if (it != st->overflow->end()) {
            if (--it->second == 0)
                st->overflow->erase(it);
            return;
        }
    }
    cram_report(nullptr, "Failed to remove val %d from cram_stats\n", val);
    // Nothing was withdrawn, so the decrement above is undone.
    st->nsamp++;
}

void cram_stats_list(const cram_stats* st, std::vector<std::pair<int32, int32>>* out)
{
    out->clear();
    for (int32 v = 0; v < st->top; v++)
        if (st->freqs[v])
            out->emplace_back(v, st->freqs[v]);
    if (!st->overflow)
        return;
    size_t first = out->size();
    for (const auto& kv : *st->overflow)
        out->push_back(kv);
    std::sort(out->begin() + first, out->end());
}

int cram_stats_encoding(cram_fd* fd, cram_stats* st)
{
    std::vector<std::pair<int32, int32>> vals;
    try {
        cram_stats_list(st, &vals);
    } catch (const std::bad_alloc&) {
        return E_HUFFMAN;
    }
    int64 ntot = 0;
    int32 minVal = INT32_MAX, maxVal = INT32_MIN;
    for (const auto& [v, n] : vals) {
        ntot += n;
        minVal = std::min(minVal, v);
        maxVal = std::max(maxVal, v);
    }
    st->nvals = static_cast<int32>(vals.size());
    assert(ntot == st->nsamp);
    if (st->nvals <= 1)
        return E_HUFFMAN;
    if (fd && fd->verbose > 1)
        std::fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%d\n", minVal, maxVal, st->nvals, static_cast<int>(ntot));
    // For example, 300 samples of two values give EXTERNAL, 250 samples with 200 distinct values
    // give BETA, and 250 with 199 give HUFFMAN.
    if (st->nsamp > 256)
        return E_EXTERNAL;
    if (st->nvals > 199)
        return E_BETA;
    return E_HUFFMAN;
}

void cram_stats_free(cram_stats* st)
{
    if (!st)
        return;
    delete st->overflow;
    std::free(st);
}
