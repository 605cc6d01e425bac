#include "algo/pairhmm/pairhmmlikelihood.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/pairhmm/pairhmmengine.h"
#include "algo/pairhmm/pairhmmenginefactory.h"
#include "algo/pairhmm/pairhmmmodel.h"
#include "base/bytehash.h"
#include "base/env.h"

namespace {

// The thread's engines live as long as the thread and are freed with it.
thread_local PairHMM::Engine* primaryEngine = nullptr;
thread_local PairHMM::Engine* twinEngine = nullptr;
thread_local std::unique_ptr<PairHMM::Engine> ownedPrimary;
thread_local std::unique_ptr<PairHMM::Engine> ownedTwin;
thread_local std::vector<int> hapOrder;
// Open-addressed table of the chunk's reads by their input's hash: the read
// index plus one, 0 when empty.
thread_local std::vector<unsigned> readSlots;

// A read's row depends on what the models take from it: bases, qualities,
// indel-quality texts, mapping quality and sample. Reads whose qualities
// depend on an overlapping mate are never matched.
bool sameInput(const PairHMMRead& a, const PairHMMRead& b)
{
    const auto sameText = [](const char* x, int xn, const char* y, int yn) {
        if ((x == nullptr) != (y == nullptr) || xn != yn)
            return false;
        return x == nullptr || xn <= 0 || std::memcmp(x, y, static_cast<size_t>(xn)) == 0;
    };
    return a.length == b.length && a.mapQual == b.mapQual && a.sampleIndex == b.sampleIndex && !a.getQuals &&
           !b.getQuals && std::memcmp(a.bases, b.bases, static_cast<size_t>(a.length)) == 0 &&
           std::memcmp(a.quals, b.quals, static_cast<size_t>(a.length)) == 0 &&
           sameText(a.insQuals, a.insLength, b.insQuals, b.insLength) &&
           sameText(a.delQuals, a.delLength, b.delQuals, b.delLength);
}

uint64_t inputHash(const PairHMMRead& read)
{
    uint64_t h = kByteHashSeed ^ (static_cast<uint64_t>(read.length) << 8) ^ read.mapQual;
    h = mixBytes(h, read.bases, read.length);
    return mixBytes(h, read.quals, read.length);
}

}  // namespace

void selectPairHMMEngine()
{
    if (primaryEngine)
        return;
    const char* env = envText(kEnvPairHmmEngine);
    const std::string name = env ? env : defaultPairHMMEngineName();
    std::unique_ptr<PairHMM::Engine> primary(makePairHMMEngine(name.c_str()));
    if (!primary)
        throw std::invalid_argument("PairHMM: unknown engine \"" + name + "\" in environment variable phmm");
    std::unique_ptr<PairHMM::Engine> twin;
    if (name[0] != 'd') {
        std::string twinName = name;
        twinName[0] = 'd';
        twin.reset(makePairHMMEngine(twinName.c_str()));
    }
    ownedPrimary = std::move(primary);
    ownedTwin = std::move(twin);
    primaryEngine = ownedPrimary.get();
    twinEngine = ownedTwin.get();
}

void setPairHMMEngines(PairHMM::Engine* primary, PairHMM::Engine* twin)
{
    primaryEngine = primary;
    twinEngine = twin;
}

void computeLikelihoodChunk(const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                            const std::vector<PairHMMHaplotype>& haplotypes, double* matrix, unsigned from, unsigned to,
                            int debug)
{
    const PairHMM::Model* model = hmm->model();
    const int nHaps = static_cast<int>(haplotypes.size());
    std::vector<int>& order = hapOrder;
    order.resize(nHaps);
    int maxHapLen = 0, refIndex = -1;
    for (int h = 0; h < nHaps; ++h) {
        order[h] = h;
        maxHapLen = std::max(maxHapLen, haplotypes[h].length);
        if (haplotypes[h].aux)
            refIndex = h;
    }
    int maxReadLen = 0;
    for (unsigned r = from; r < to; ++r)
        maxReadLen = std::max(maxReadLen, reads[r].length);

    // Neighbours in byte order share the longest prefixes, which the engines
    // do not recompute.
    std::sort(order.begin(), order.end(), [&haplotypes](int a, int b) {
        const PairHMMHaplotype& x = haplotypes[a];
        const PairHMMHaplotype& y = haplotypes[b];
        const int n = std::min(x.length, y.length);
        const int c = n ? std::memcmp(x.bases, y.bases, n) : 0;
        return c != 0 ? c < 0 : x.length < y.length;
    });

    selectPairHMMEngine();
    PairHMM::Engine* engine = primaryEngine;
    const int scratchBytes = model->engineBufferSize(maxReadLen);
    engine->initialize(maxReadLen, maxHapLen, scratchBytes);

    // Unflagged duplicates (the same bases and qualities) are common: such a
    // read takes the row of the first one instead of being scored again. Every
    // read starts the engines afresh, so the row is the one scoring gives.
    const bool trace = debug < 0;
    std::vector<unsigned>& slots = readSlots;
    size_t slotMask = 0;
    if (!trace && nHaps > 0 && to - from > 1) {
        size_t size = 16;
        while (size < 2 * static_cast<size_t>(to - from))
            size *= 2;
        slots.assign(size, 0);
        slotMask = size - 1;
    }

    for (unsigned r = from; r < to; ++r) {
        double* row = matrix + static_cast<std::size_t>(r) * nHaps;
        if (nHaps > 0 && std::isnan(row[0]))
            continue;
        const PairHMMRead& read = reads[r];
        if (slotMask && !read.getQuals && read.length > 0) {
            size_t i = static_cast<size_t>(inputHash(read)) & slotMask;
            for (; slots[i] != 0; i = (i + 1) & slotMask) {
                const unsigned first = slots[i] - 1;
                if (sameInput(reads[first], read))
                    break;
            }
            if (slots[i] != 0) {
                const double* firstRow = matrix + static_cast<std::size_t>(slots[i] - 1) * nHaps;
                std::copy(firstRow, firstRow + nHaps, row);
                continue;
            }
            slots[i] = r + 1;
        }
        model->setupRead(read, engine, trace);
        for (int h : order) {
            const PairHMMHaplotype& hap = haplotypes[h];
            // One call per line: pool threads trace at the same time.
            if (trace)
                std::fprintf(stderr, "%s\t%.*s\n", hap.aux ? "REF" : "HAP", hap.length, hap.bases);
            double v = engine->compute(read.length, read.bases, hap.length, hap.bases, trace);
            if (v < kPairHMMTwinThreshold && twinEngine) {
                // Single precision underflows first: such cells are scored again
                // in double, from scratch.
                twinEngine->initialize(maxReadLen, maxHapLen, scratchBytes);
                model->setupRead(read, twinEngine, trace);
                v = twinEngine->compute(read.length, read.bases, hap.length, hap.bases, trace);
            }
            row[h] = v;
        }
        model->adjustLikelihoods(read, row, nHaps, refIndex);
    }
}
