#include "algo/pairhmm/pairhmmmodel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "algo/pairhmm/pairhmmengine.h"
#include "algo/pairhmm/pairhmmenginefactory.h"

namespace {

// Quality of tag character i; characters past the end of a short tag, or of
// an absent one, read as the default 'N'.
inline uint8_t tagQual(const char* text, int length, int i)
{
    return i < length ? static_cast<uint8_t>((text[i] - 33) & 127) : kDefaultIndelQual;
}

std::string roundedText(double r)
{
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", r);
    return buf;
}

// An integer setting in [lo, hi]; throws the texts the users see.
long integerSetting(const std::string& key, double v, double lo, double hi)
{
    const double r = std::round(v);
    if (!(std::fabs(v - r) <= 1e-9))
        throw std::domain_error("PairHMM param " + key + " value " + std::to_string(v) + " is not an integer");
    if (r < lo || r > hi)
        throw std::out_of_range("PairHMM param " + key + " value " + roundedText(r) + " is out of range");
    return static_cast<long>(r);
}

double realSetting(const std::string& key, double v)
{
    if (v < -DBL_MAX || v > DBL_MAX)
        throw std::out_of_range("PairHMM param " + key + " value " + std::to_string(v) + " is out of range");
    return v;
}

// Runs one key's check; a rejection is reported on standard error and
// leaves the field alone.
template <class F>
bool applySetting(const std::map<std::string, double>& settings, const char* key, F apply)
{
    auto it = settings.find(key);
    if (it == settings.end())
        return true;
    try {
        apply(it->first, it->second);
        return true;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return false;
    }
}

}  // namespace

// ---- PairHMM::Model ----

PairHMM::Model::~Model() {}

bool PairHMM::Model::setParams(const std::map<std::string, double>&)
{
    return true;
}

int PairHMM::Model::engineBufferSize(int maxReadLen) const
{
    return maxReadLen;
}

void PairHMM::Model::adjustLikelihoods(const PairHMMRead&, double*, int, int) const {}

void dumpReadForPairHMM(std::FILE* out, const PairHMMRead& read, const char* quals, const char* ins, int insLength,
                        const char* del, int delLength)
{
    // The line is built first and written in one call: pool threads trace
    // at the same time.
    const int n = read.length;
    char head[64];
    std::string line = read.name;
    std::snprintf(head, sizeof(head), "\t%u-%u\t", read.refStart + 1, read.refEnd);
    line += head;
    if (n > 0) {
        line.append(read.bases, static_cast<size_t>(n));
        line += '\t';
        for (int i = 0; i < n; ++i)
            line += static_cast<char>(quals[i] + 33);
        line += '\t';
        for (int i = 0; i < n; ++i)
            line += i < insLength ? ins[i] : 'N';
        line += '\t';
        for (int i = 0; i < n; ++i)
            line += i < delLength ? del[i] : 'N';
    } else {
        line += "\t\t\t";
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
}

// ---- IndelModel ----

IndelModel::IndelModel(int gop_, int gcp_)
    : gapOpenTable(20), gop(static_cast<uint8_t>(gop_)), gcp(static_cast<uint8_t>(gcp_))
{
    for (int i = 0; i < 4; ++i)
        gapOpenTable[i] = gop;
    for (int i = 4; i < 20; ++i) {
        const uint8_t v = static_cast<uint8_t>(gop - (i - 3));
        gapOpenTable[i] = v < 30 ? 30 : v;
    }
}

bool IndelModel::setParams(const std::map<std::string, double>& settings)
{
    bool ok = applySetting(settings, "indelGOP", [this](const std::string& k, double v) {
        gop = static_cast<uint8_t>(integerSetting(k, v, 0, 255));
    });
    if (!applySetting(settings, "indelGCP", [this](const std::string& k, double v) {
            gcp = static_cast<uint8_t>(integerSetting(k, v, 0, 255));
        }))
        return false;
    return ok;
}

void IndelModel::setupRead(const PairHMMRead& read, PairHMM::Engine* engine, bool trace) const
{
    const int n = read.length;
    const char* quals = read.quals;
    const char* ins = read.insQuals;
    const char* del = read.delQuals;
    int insLength = read.insLength, delLength = read.delLength;
    if (!ins || !del) {
        // Without both tags the gap-open quality follows the homopolymer run
        // that each base belongs to.
        char* text = reinterpret_cast<char*>(engine->scratch.data());
        int runStart = 0;
        for (int i = 1; i <= n; ++i) {
            if (i == n || read.bases[i] != read.bases[runStart]) {
                const int run = i - runStart;
                const char q = static_cast<char>(gapOpenTable[run < 20 ? run : 19] + 33);
                std::memset(text + runStart, q, run);
                runStart = i;
            }
        }
        ins = del = text;
        insLength = delLength = n;
    }
    for (int i = 0; i < n; ++i)
        engine->setPositionProbs(n, i, static_cast<uint8_t>(quals[i] & 127), tagQual(ins, insLength, i),
                                 tagQual(del, delLength, i), gcp & 127);
    if (trace)
        dumpReadForPairHMM(stderr, read, quals, ins, insLength, del, delLength);
}

// ---- HaploModel ----

HaploModel::HaploModel(int pcrModel_) : pcrModel(pcrModel_)
{
    if (pcrModel < 0 || pcrModel > 3)
        throw std::invalid_argument("PairHMM: invalid PCR indel model " + std::to_string(pcrModel));
    pcrErrorRate = pcrModel;
    buildPcrTable();
}

void HaploModel::buildPcrTable()
{
    pcrTable.clear();
    if (!(pcrErrorRate > 0))
        return;
    pcrTable.resize(21);
    for (int i = 0; i <= 20; ++i) {
        const double v = std::round(41.0 - std::exp(i / (M_PI * pcrErrorRate)));
        pcrTable[i] = static_cast<uint8_t>(v < 10 ? 10 : v);
    }
}

bool HaploModel::setParams(const std::map<std::string, double>& s)
{
    bool ok = true;
    auto byteKey = [](uint8_t& field) {
        return [&field](const std::string& k, double v) { field = static_cast<uint8_t>(integerSetting(k, v, 0, 255)); };
    };
    auto realKey = [](double& field) {
        return [&field](const std::string& k, double v) { field = realSetting(k, v); };
    };
    ok &= applySetting(s, "constantGCP", byteKey(constantGCP));
    ok &= applySetting(s, "mapQualCap", byteKey(mapQualCap));
    ok &= applySetting(s, "baseQualThresh", byteKey(baseQualThresh));
    ok &= applySetting(s, "log10MismapRate", realKey(log10MismapRate));
    ok &= applySetting(s, "maxErrorRatePerBase", realKey(maxErrorRatePerBase));
    ok &= applySetting(s, "maxErrorsForRead", realKey(maxErrorsForRead));
    ok &= applySetting(s, "log10QualPerBase", realKey(log10QualPerBase));
    if (s.count("pcrErrorRate")) {
        const double before = pcrErrorRate;
        ok &= applySetting(s, "pcrErrorRate", realKey(pcrErrorRate));
        if (before != pcrErrorRate || std::isnan(before) || std::isnan(pcrErrorRate))
            buildPcrTable();
    }
    if (!applySetting(s, "filterPoorlyModeledRead", [this](const std::string& k, double v) {
            filterPoorlyModeledRead = static_cast<int>(
                integerSetting(k, v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
        }))
        return false;
    return ok;
}

int HaploModel::repeatCount(const char* b, int length, int i)
{
    const int last = length - 1;
    int unit = 1, forward = 1;
    const int maxUnit = std::min(8, last - i);
    for (int u = 1; u <= maxUnit; ++u) {
        if (i + 1 + 2 * u > length)
            continue;
        const char* first = b + i + 1;
        int k = 0;
        for (int pos = i + 1 + u; pos + u <= length && std::memcmp(b + pos, first, u) == 0; pos += u)
            ++k;
        if (k >= 1) {
            unit = u;
            forward = k + 1;
            break;
        }
    }
    int backward = 0;
    for (int s = i - unit + 1; s >= 0 && std::memcmp(b + s, b + i + 1, unit) == 0; s -= unit)
        ++backward;
    return std::min(20, forward + backward);
}

void HaploModel::repeatCounts(const char* b, int n, uint8_t* counts, std::vector<char>& padded)
{
    if (n < 2)
        return;
    // repeatCount's comparisons of up to 8 bases, each as one masked 64-bit
    // compare on a copy with room for the loads past the end. Behind the
    // copy, per position p the units that repeat right after it: bit u-1 of
    // eq[p] is set where b[p] equals b[p+u], and bit u-1 of rep[p] where
    // b[p..p+u) equals b[p+u..p+2u), so the smallest repeating unit after
    // position i is the lowest bit of rep[i+1] instead of eight compares.
    const size_t size = static_cast<size_t>(n);
    padded.assign(3 * size + 96, '\0');
    std::memcpy(padded.data() + 8, b, size);
    const char* at = padded.data() + 8;
    uint8_t* eq = reinterpret_cast<uint8_t*>(padded.data()) + size + 48;
    uint8_t* rep = eq + size + 24;
    auto load = [at](int i) {
        uint64_t v;
        std::memcpy(&v, at + i, 8);
        return v;
    };
    int p = 0;
#ifdef __SSE2__
    for (; p + 16 <= n; p += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + p));
        __m128i e = _mm_setzero_si128();
        for (int u = 1; u <= 8; ++u) {
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + p + u));
            e = _mm_or_si128(e, _mm_and_si128(_mm_cmpeq_epi8(x, y), _mm_set1_epi8(static_cast<char>(1 << (u - 1)))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(eq + p), e);
    }
#endif
    for (; p < n; ++p) {
        uint8_t e = 0;
        for (int u = 1; u <= 8; ++u)
            e |= static_cast<uint8_t>((at[p] == at[p + u]) << (u - 1));
        eq[p] = e;
    }
    // Past the end nothing repeats (the copy's zero bytes would match each
    // other).
    std::memset(eq + n, 0, 24);
    p = 0;
#ifdef __SSE2__
    for (; p + 16 <= n; p += 16) {
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(eq + p));
        for (int t = 1; t < 8; ++t)
            r = _mm_and_si128(r, _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(eq + p + t)),
                                              _mm_set1_epi8(static_cast<char>((1 << t) - 1))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rep + p), r);
    }
#endif
    for (; p < n; ++p) {
        uint8_t r = eq[p];
        for (int t = 1; t < 8; ++t)
            r &= static_cast<uint8_t>(eq[p + t] | ((1 << t) - 1));
        rep[p] = r;
    }
    // run: the length of the run of equal bases that ends at position i.
    int run = 0;
    for (int i = 0; i < n - 1; ++i) {
        run = i > 0 && at[i] == at[i - 1] ? run + 1 : 1;
        if (rep[i + 1] == 0) {
            // A unit of one that does not repeat forward: the run before
            // it counts when it is of the same base.
            counts[i] = static_cast<uint8_t>(std::min(20, 1 + (at[i] == at[i + 1] ? run : 0)));
            continue;
        }
        const uint64_t first = load(i + 1);
        const int u = __builtin_ctz(rep[i + 1]) + 1;
        const uint64_t m = u == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * u)) - 1;
        int k = 1;
        for (int pos = i + 1 + 2 * u; pos + u <= n && ((load(pos) ^ first) & m) == 0; pos += u)
            ++k;
        int backward = 0;
        for (int s = i - u + 1; s >= 0 && ((load(s) ^ first) & m) == 0; s -= u)
            ++backward;
        counts[i] = static_cast<uint8_t>(std::min(20, k + 1 + backward));
    }
}

void HaploModel::setupRead(const PairHMMRead& read, PairHMM::Engine* engine, bool trace) const
{
    const int n = read.length;
    const char* quals =
        read.getQuals ? read.getQuals(read.source, reinterpret_cast<char*>(engine->scratch.data())) : read.quals;
    const int mq = mapQualCap ? mapQualCap : read.mapQual;
    // The repeat counts of the read, per thread: setting up reads is a hot
    // path.
    thread_local std::vector<uint8_t> counts;
    thread_local std::vector<char> padded;
    // The qualities of every position, handed to the engine in one call.
    thread_local std::vector<uint8_t> positionQuals;
    if (!pcrTable.empty()) {
        counts.resize(static_cast<size_t>(std::max(n, 1)));
        repeatCounts(read.bases, n, counts.data(), padded);
    }
    positionQuals.resize(3 * static_cast<size_t>(std::max(n, 1)));
    uint8_t* baseQ = positionQuals.data();
    uint8_t* insQ = baseQ + n;
    uint8_t* delQ = insQ + n;
    for (int i = 0; i < n; ++i) {
        const int q = quals[i] & 127;
        int ins = tagQual(read.insQuals, read.insQuals ? read.insLength : 0, i);
        int del = tagQual(read.delQuals, read.delQuals ? read.delLength : 0, i);
        if (!pcrTable.empty() && i < n - 1) {
            const int cap = pcrTable[counts[i]];
            ins = std::min(ins, cap);
            del = std::min(del, cap);
        }
        int m = std::min(q, mq);
        if (m < baseQualThresh)
            m = 6;
        ins = std::max(ins, 6);
        del = std::max(del, 6);
        baseQ[i] = static_cast<uint8_t>(m);
        insQ[i] = static_cast<uint8_t>(ins);
        delQ[i] = static_cast<uint8_t>(del);
    }
    engine->setReadProbs(n, baseQ, insQ, delQ, constantGCP & 127);
    if (trace)
        dumpReadForPairHMM(stderr, read, quals, read.insQuals, read.insQuals ? read.insLength : 0, read.delQuals,
                           read.delQuals ? read.delLength : 0);
}

void HaploModel::adjustLikelihoods(const PairHMMRead& read, double* row, int nHaps, int refIndex) const
{
    const double threshold =
        std::min(std::ceil(read.length * maxErrorRatePerBase), maxErrorsForRead) * log10QualPerBase;
    double bestOther = -std::numeric_limits<double>::infinity();
    for (int h = 0; h < nHaps; ++h)
        if (h != refIndex && row[h] > bestOther)
            bestOther = row[h];
    // A read that fits another haplotype far better may still come from
    // elsewhere in the genome: no haplotype is scored below that chance.
    const double floor = log10MismapRate + bestOther;
    for (int h = 0; h < nHaps; ++h)
        if (row[h] < floor)
            row[h] = floor;
    double best = bestOther;
    if (refIndex >= 0 && row[refIndex] > best)
        best = row[refIndex];
    if (threshold > best && filterPoorlyModeledRead != 0)
        row[0] = std::numeric_limits<double>::quiet_NaN();
}

// ---- TumorNormalModel ----

TumorNormalModel::TumorNormalModel(int pcrModel, int normalSample_)
    : normalSample(normalSample_), tumor(pcrModel), normal(pcrModel)
{
    normal.setParams({{"mapQualCap", 60}});
}

bool TumorNormalModel::setParams(const std::map<std::string, double>& settings)
{
    std::map<std::string, double> t, n;
    for (const auto& kv : settings) {
        const std::string& key = kv.first;
        if (key.compare(0, 7, "normal:") == 0) {
            n[key.substr(7)] = kv.second;
        } else if (key.compare(0, 6, "tumor:") == 0) {
            t[key.substr(6)] = kv.second;
        } else {
            t[key] = kv.second;
            n[key] = kv.second;
        }
    }
    return tumor.setParams(t) && normal.setParams(n);
}

void TumorNormalModel::setupRead(const PairHMMRead& read, PairHMM::Engine* engine, bool trace) const
{
    modelFor(read).setupRead(read, engine, trace);
}

void TumorNormalModel::adjustLikelihoods(const PairHMMRead& read, double* row, int nHaps, int refIndex) const
{
    modelFor(read).adjustLikelihoods(read, row, nHaps, refIndex);
}

// ---- PairHMM ----

// A PairHMM owns one model; it is built here, beside the models.
// The engine switch is checked before the model exists, so that a refused
// construction leaves nothing behind.
PairHMM::PairHMM(int gop, int gcp) : model_((checkPairHMMEngineSwitch(), new IndelModel(gop, gcp))) {}

PairHMM::PairHMM(int pcrModel) : model_((checkPairHMMEngineSwitch(), new HaploModel(pcrModel))) {}

PairHMM::PairHMM(TumorNormal, int pcrModel, int normalSample)
    : model_((checkPairHMMEngineSwitch(), new TumorNormalModel(pcrModel, normalSample)))
{}

PairHMM::~PairHMM()
{
    delete model_;
}

bool PairHMM::setParams(const std::map<std::string, double>& settings)
{
    return model_->setParams(settings);
}
