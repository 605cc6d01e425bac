/*
 * Turns the text and bases of a read into the small integers by which errors are counted. Platform
 * names become indices, runs of bases become context codes of two bits per base, and flow
 * platforms get a cycle number per base. contextPart finds the range that contextCodes takes as
 * from and to. Reverse reads are walked from their last stored base, so codes and cycles follow
 * the order of sequencing.
 */
#include "algo/qualcal/covariates.h"

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/basecodes.h"
#include "base/errfmt.h"

namespace {

const struct {
    const char* name;
    int index;
} kPlatforms[] = {
    {"454", 5},     {"CAPILLARY", 8}, {"COMPLETE", 3},   {"COMPLETE_GENOMICS", 3},
    {"HELICOS", 9}, {"ILLUMINA", 0},  {"IONTORRENT", 6}, {"LS454", 5},
    {"PACBIO", 2},  {"SLX", 0},       {"SOLEXA", 0},     {"SOLID", 1},
};

// The base index of the covariates: '*' counts as A.
int digitOf(char c)
{
    return c == '*' ? 0 : baseCode(c);
}

bool isFlowLetter(char c)
{
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

}  // namespace

int platformIndexOf(const char* pl)
{
    if (!pl)
        return -1;
    std::string upper(pl);
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Names are matched as substrings and the first in table order wins: "LS454" already matches
    // "454", which has the same index.
    for (const auto& p : kPlatforms)
        if (upper.find(p.name) != std::string::npos)
            return p.index;
    return -1;
}

void contextPart(const uint8_t* quals, int length, int threshold, int& first, int& last)
{
    last = length - 1;
    while (last >= 0 && quals[last] <= threshold)
        --last;
    first = 0;
    // Stops at last, which is known to be above the threshold. Low bases inside the part stay: 2,
    // 2, 30, 2, 25, 2 with threshold 2 gives first = 2, last = 4.
    while (first < last && quals[first] <= threshold)
        ++first;
}

void contextCodes(const char* bases, int length, int from, int to, bool reverse, int k, std::vector<int32_t>& codes)
{
    // One more than the largest real code, so "no context" can share an array index range with the
    // codes.
    const int none = 1 << (2 * k);
    codes.assign(static_cast<size_t>(length), none);
    for (int j = from; j <= to; ++j) {
        int lo = reverse ? j : j - k + 1, hi = reverse ? j + k - 1 : j;
        if (lo < from || hi > to)
            continue;
        int code = 0;
        bool ok = true;
        for (int m = 0; m < k && ok; ++m) {
            // With k = 3, AAT on a forward read gives 3 << 4 = 48, and so does its reverse
            // complement ATT stored on a reverse read.
            int b = reverse ? digitOf(bases[hi - m]) : digitOf(bases[lo + m]);
            ok = b < 4;
            code |= (reverse ? 3 - b : b) << (2 * m);
        }
        if (ok)
            codes[static_cast<size_t>(j)] = code;
    }
}

int contextCodeOf(const char* text, int k)
{
    int code = 0;
    for (int j = 0; j < k; ++j) {
        int b = digitOf(text[j]);
        if (b > 3)
            return -1;
        code |= b << (2 * j);
    }
    return code;
}

void flowCycles(const char* bases, int length, bool reverse, bool second, std::vector<int32_t>& cycles)
{
    static const char flow[4] = {'T', 'A', 'C', 'G'};
    cycles.resize(static_cast<size_t>(length));
    const int step = second ? -1 : 1;
    int cycle = step, done = 0;
    auto at = [&](int j) { return reverse ? length - 1 - j : j; };
    while (done < length) {
        // A run of the same letter is taken in one flow. TTAGT gives 1, 1, 1, 1, 2: the last T has
        // to wait for the next round.
        for (char letter : flow)
            while (done < length && toupper(static_cast<unsigned char>(bases[at(done)])) == letter)
                cycles[static_cast<size_t>(at(done++))] = cycle;
        cycle += step;
        // A letter outside the flow order takes the new cycle and is passed.
        if (done < length && !isFlowLetter(bases[at(done)]))
            cycles[static_cast<size_t>(at(done++))] = cycle;
    }
}

void throwCycleLimit(int length, int maxCycle)
{
    THROW_ERROR(std::invalid_argument,
                "cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument to increase the "
                "maximum allowed value, which will increase the memory consumption\n",
                length, maxCycle);
}

void throwUnsupportedPlatform(int platform)
{
    THROW_ERROR(std::invalid_argument, "the specified platform index %d is not supported\n", platform);
}
