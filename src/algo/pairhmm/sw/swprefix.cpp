/*
 * Aligns two sequences by fixing their common prefix, and where allowed their common suffix, as
 * matches, so that the matrix aligner sees only what lies between. align checks the input and
 * tries anchored; when that returns false, the whole pair goes to alignPlain. anchored hands the
 * middle to alignInner, or writes a lone gap itself when one side has nothing left, then joins the
 * anchors to the CIGAR. The joining helpers also report whether a gap touching an anchor could sit
 * elsewhere, and that flag, like the tie marks, can still send the pair to alignPlain.
 */
#include "algo/pairhmm/sw/swprefix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/pairhmm/sw/swalterpath.h"
#include "algo/pairhmm/sw/swpairwise.h"

namespace SMITHWATERMAN {

namespace {

// Out-of-range indexes compare as unequal, so callers can probe one base beyond a gap without
// checking first. With no prefix anchored, a deletion before the suffix makes that index -1.
bool baseEqual(const char* a, int aLen, int ia, const char* b, int bLen, int ib)
{
    return ia >= 0 && ia < aLen && ib >= 0 && ib < bLen && a[ia] == b[ib];
}

}  // namespace

bool prependAnchorMatch(Cigar& cigar, int p, const char* ref, int refLen, const char* alt, int altLen)
{
    if (p <= 0)
        return false;
    bool shift = false;
    if (!cigar.empty()) {
        int L = (int)cigarLenOf(cigar.front());
        // Must look at the front before the anchor is added, which would hide the gap behind an M.
        // With ref CAG, alt CAAG, p of 2 and a leading 1I, alt[2] and ref[1] are both A, so shift
        // is true.
        switch (cigarOpOf(cigar.front())) {
        case CIGAR_INS:  // the last inserted base equals the last anchored base
            shift = baseEqual(alt, altLen, p - 1 + L, ref, refLen, p - 1);
            break;
        case CIGAR_DEL:  // the last deleted base equals the last anchored base
            shift = baseEqual(alt, altLen, p - 1, ref, refLen, p - 1 + L);
            break;
        }
    }
    // The length sits above the four operation bits, so adding p << 4 lengthens the run and keeps
    // its operation; 5 bases add 80.
    if (!cigar.empty() && cigarOpOf(cigar.front()) == CIGAR_MATCH)
        cigar.front() += (uint32)p << 4;
    else
        cigar.insert(cigar.begin(), makeCigarWord(CIGAR_MATCH, (uint32)p));
    return shift;
}

bool appendAnchorMatch(Cigar& cigar, int g, const char* ref, int refLen, const char* alt, int altLen)
{
    if (g <= 0)
        return false;
    bool shift = false;
    if (!cigar.empty()) {
        int L = (int)cigarLenOf(cigar.back());
        switch (cigarOpOf(cigar.back())) {
        case CIGAR_INS:
            shift = baseEqual(alt, altLen, altLen - g - L - 1, ref, refLen, refLen - g - 1);
            break;
        case CIGAR_DEL:
            shift = baseEqual(ref, refLen, refLen - g - L - 1, alt, altLen, altLen - g - 1);
            break;
        }
    }
    appendCigarElement(cigar, SW_STEP_DIAGONAL, g);
    return shift;
}

void SWPairwiseAlignmentPrefix::alignPlain(SWAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                           int altLen, const SWParameters& params, const char* alphabet,
                                           int alphabetSize) const
{
    // A new aligner for each call, so its scratch block is not carried over to the next one.
    SWPairwiseAlignment aligner(overhand_strategy);
    aligner.align(result, ref, refLen, alt, altLen, params, alphabet, alphabetSize);
}

void SWPairwiseAlignmentPrefix::alignInner(SWAlignmentResult& result, int32 strategy, const char* ref, int refLen,
                                           const char* alt, int altLen, const SWParameters& params,
                                           const char* alphabet, int alphabetSize) const
{
    if (useAlterPath[0] || useAlterPath[1] || useAlterPath[2]) {
        SWPairwiseAlignmentWithAlterPath aligner(strategy, false);
        aligner.align(result, ref, refLen, alt, altLen, params, alphabet, alphabetSize);
    } else {
        SWPairwiseAlignment aligner(strategy, false);
        aligner.align(result, ref, refLen, alt, altLen, params, alphabet, alphabetSize);
    }
}

// The anchored alignment; false when the call must be a plain alignment.
bool SWPairwiseAlignmentPrefix::anchored(SWAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                         int altLen, const SWParameters& params, const char* alphabet,
                                         int alphabetSize) const
{
    // Each return of false comes before the first write to result, so the caller can run the plain
    // alignment on it directly. Elements are appended to what the CIGAR already holds, so it must
    // be empty on entry.
    const int strategy = overhand_strategy;
    Cigar& cigar = *result.cigar;
    const int shorter = std::min(refLen, altLen);
    int p = 0;
    while (p < shorter && ref[p] == alt[p])
        p++;

    // The size test keeps memcmp inside a short reference.
    const bool padded = refLen >= (int)swPadding.size() && memcmp(ref, swPadding.data(), swPadding.size()) == 0;
    const bool clipping = strategy == SOFTCLIP || strategy == UNCLIPPED || strategy == LOCAL;
    const bool suffixAnchoring = strategy == GLOBAL || (clipping && padded);
    if (clipping && !padded)
        return false;

    if (p == altLen) {  // the alternate is a prefix of the reference
        appendCigarElement(cigar, SW_STEP_DIAGONAL, altLen);
        result.offset = 0;
        return true;
    }
    if (p == refLen) {  // the reference is a prefix of the alternate
        appendCigarElement(cigar, SW_STEP_HORIZONTAL, altLen - refLen);
        result.anchorShift = prependAnchorMatch(cigar, p, ref, refLen, alt, altLen);
        result.offset = 0;
        return true;
    }
    // Gives the last d common bases back to the inner aligner, so that a gap can also be placed
    // among them. Lengths 100 and 97 with p of 12 leave 9; a prefix no longer than d leaves no
    // anchor.
    if (shrinkPrefix) {
        int d = std::abs(refLen - altLen);
        if (d >= p)
            return false;
        p -= d;
    }
    if (p == 0)
        return false;

    if (suffixAnchoring && ref[refLen - 1] == alt[altLen - 1]) {
        int g = 0;
        while (g < shorter && ref[refLen - 1 - g] == alt[altLen - 1 - g])
            g++;
        // Prefix and suffix may overlap in the shorter sequence, and the suffix wins. For CATATG
        // against CATG, g is 3, so p is at most 1 and the middle is a 2-base deletion: 1M2D3M.
        p = std::min(p, shorter - g);
        const int mr = refLen - p - g, ma = altLen - p - g;
        bool prefixShift = false;
        if (mr == 0 || ma == 0) {
            if (mr == 0)
                appendCigarElement(cigar, SW_STEP_HORIZONTAL, ma);
            else
                appendCigarElement(cigar, SW_STEP_VERTICAL, mr);
            if (p > 0)
                prefixShift = prependAnchorMatch(cigar, p, ref, refLen, alt, altLen);
        } else {
            // GLOBAL because the anchors pin both ends of the middle. The inner score lacks the
            // anchored bases, so their matches are added below.
            alignInner(result, GLOBAL, ref + p, mr, alt + p, ma, params, alphabet, alphabetSize);
            prefixShift = prependAnchorMatch(cigar, p, ref, refLen, alt, altLen);
            result.score += (p + g) * params.match;
        }
        bool suffixShift = appendAnchorMatch(cigar, g, ref, refLen, alt, altLen);
        result.anchorShift = prefixShift || suffixShift;
        result.offset = 0;
        return true;
    }

    // Reached without suffix anchoring or when the last bases differ: only the start is pinned,
    // and the tail goes to the inner aligner whole.
    alignInner(result, GAPPED_START, ref + p, refLen - p, alt + p, altLen - p, params, alphabet, alphabetSize);
    result.offset = 0;
    result.anchorShift = prependAnchorMatch(cigar, p, ref, refLen, alt, altLen);
    result.score += p * params.match;
    return true;
}

void SWPairwiseAlignmentPrefix::align(SWAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                      int altLen, const SWParameters& params, const char* alphabet, int alphabetSize)
{
    // Empty input must stop here, since anchored reads the last base of both sequences.
    if (refLen <= 0)
        throw std::runtime_error("strlen(reference) == 0");
    if (altLen <= 0)
        throw std::runtime_error("strlen(read) == 0");
    if (overhand_strategy < SOFTCLIP || overhand_strategy > LOCAL)
        throw std::invalid_argument("SWPairwiseAlignmentPrefix: unknown overhang strategy " +
                                    std::to_string(overhand_strategy));
    if (!anchored(result, ref, refLen, alt, altLen, params, alphabet, alphabetSize)) {
        alignPlain(result, ref, refLen, alt, altLen, params, alphabet, alphabetSize);
        return;
    }
    if (fallbackOnFlags && (result.tieMarkA || result.tieMarkB || result.anchorShift)) {
        // The anchored attempt has already filled result, so its CIGAR, score and flags are reset
        // before the plain alignment writes its own.
        result.cigar->clear();
        result.offset = -1;
        result.score = 0;
        result.refEnd = result.altEnd = -1;
        result.reserved = result.tieMarkA = result.tieMarkB = result.anchorShift = 0;
        alignPlain(result, ref, refLen, alt, altLen, params, alphabet, alphabetSize);
    }
}

}  // namespace SMITHWATERMAN
