/*
 * Aligns candidate haplotypes end to end with a region's reference and returns the CIGAR. Both
 * entry points follow the same path: answer an empty candidate directly, pad both sequences,
 * align, reject a result that starts late or is clipped, then strip the pads and normalise. The
 * incremental one works in buffers that sizeAlignScratch must have made large enough beforehand,
 * and it relies on the rows left there by the previous candidate, so the order of calls matters.
 */
#include "algo/assembler/haplotypealign.h"

#include <algorithm>
#include <stdexcept>

#include "algo/assembler/cigarutils.h"
#include "algo/pairhmm/sw/swpairwise.h"
#include "algo/pairhmm/sw/swprefix.h"
#include "base/errfmt.h"

using namespace SMITHWATERMAN;

HaplotypeAlignScratch::HaplotypeAlignScratch() : aligner(new SWPairwiseAlignment(SOFTCLIP)) {}

// Defined here because unique_ptr needs the complete aligner type to destroy it, and the header
// only declares that type.
HaplotypeAlignScratch::~HaplotypeAlignScratch() = default;

namespace {

// Must equal the length of swPadding: padInto adds that string, while trimming and buffer sizes
// count with this number.
const int PAD = 10;

void padInto(std::string& out, const char* bases, int n)
{
    out.assign(swPadding);
    out.append(bases, n);
    out.append(swPadding);
}

// An alignment that starts at the first base of the padded reference and
// clips nothing. A negative offset (no alignment at all) is not usable
// either, although it is not positive.
bool usable(const SWAlignmentResult& result, const Cigar& cigar)
{
    if (result.offset != 0 || cigar.empty())
        return false;
    for (uint32 e : cigar)
        if (cigarOpOf(e) == CIGAR_SOFT)
            return false;
    return true;
}

// Drops the pads, completes the reference span with a deletion and
// left-aligns the indels.
void finish(Cigar& cigar, const char* ref, int refLen, const char* hap, int hapLen)
{
    // Keeps the candidate's own positions in the padded sequence, both ends included: for 50 bases
    // these are 10 to 59.
    trimCigar(cigar, PAD, hapLen + PAD - 1);
    const int64 span = getReferenceLength(cigar);
    // If the trimmed CIGAR covers 97 of 100 reference bases, 3D is appended so that it spans them
    // all.
    if (span < refLen)
        cigarAdd(cigar, static_cast<uint32>(refLen - span), CIGAR_DEL);
    leftAlignCigarSequentially(cigar, ref, refLen, hap, hapLen, 0, 0, cigar);
}

// Clears the CIGAR in every case and returns true only when the candidate is empty, so that no
// alignment is needed. With an empty reference as well, the CIGAR stays empty.
bool emptyCandidate(int refLen, int hapLen, Cigar& cigar)
{
    cigar.clear();
    if (hapLen != 0)
        return false;
    if (refLen > 0)
        cigar.push_back(makeCigarWord(CIGAR_DEL, static_cast<uint32>(refLen)));
    return true;
}

// Bytes for nine tables of (m+1) x (n+1) cells and two rows of m+2: for m = n = 120 that is 4 x (9
// x 14641 + 244) = 528052.
size_t segmentBytes(size_t m, size_t n)
{
    return sizeof(int32) * (9 * (m + 1) * (n + 1) + 2 * (m + 2));
}

}  // namespace

void sizeAlignScratch(HaplotypeAlignScratch& scratch, int refLen, int maxLen)
{
    const size_t m = static_cast<size_t>(std::max(refLen, 0)) + 2 * PAD;
    const size_t n = static_cast<size_t>(std::max(maxLen, 0)) + 2 * PAD;
    const SWSegmentBuffers& b = scratch.segments.buffers();
    // The buffers have one row and one column more than the sequence lengths they serve, hence the
    // minus one.
    const size_t haveM = b.stride ? b.stride - 1 : 0, haveN = b.rows ? b.rows - 1 : 0;
    if (m <= haveM && n <= haveN)
        return;
    // A 100-base reference needs 120 with its pads and grows to 180. A dimension that is already
    // large enough keeps its size.
    size_t growM = m > haveM ? m + m / 2 : haveM, growN = n > haveN ? n + n / 2 : haveN;
    if (segmentBytes(growM, growN) > scratch.capBytes) {
        // When the spare room would pass the cap, try the bare need before giving up; the maximum
        // with the present size keeps either dimension from shrinking.
        growM = std::max(m, haveM);
        growN = std::max(n, haveN);
        if (segmentBytes(growM, growN) > scratch.capBytes)
            THROW_ERROR(std::runtime_error,
                        "Haplotype alignment needs %zu bytes of scratch for a %d-base window, above the cap of "
                        "%zu bytes",
                        segmentBytes(growM, growN), refLen, scratch.capBytes);
    }
    scratch.segments.reserve(static_cast<int>(growM), static_cast<int>(growN));
    scratch.bytes = segmentBytes(growM, growN);
}

// On false, `cigar` may still hold the rejected alignment, so callers must not use it.
bool computeHaplotypeCigar(const char* ref, int refLen, const char* hap, int hapLen, Cigar& cigar)
{
    if (emptyCandidate(refLen, hapLen, cigar))
        return true;
    // One pair of buffers per thread: candidates are aligned one after the
    // other, and the padded copies are the only per-call memory.
    thread_local std::string paddedRef, paddedHap;
    padInto(paddedRef, ref, refLen);
    padInto(paddedHap, hap, hapLen);
    {
        SWPairwiseAlignmentPrefix aligner;
        SWAlignmentResult result(&cigar);
        aligner.align(result, paddedRef.data(), static_cast<int>(paddedRef.size()), paddedHap.data(),
                      static_cast<int>(paddedHap.size()), defaultSWParameters);
        if (!usable(result, cigar))
            return false;
    }
    // Counted with the pads still on, a result of four or more elements is discarded and the pair
    // aligned again by the other aligner, whose answer then stands; three elements, such as
    // 30M2D40M, are kept.
    if (cigar.size() >= 4) {
        cigar.clear();
        SWPairwiseAlignment aligner(SOFTCLIP);
        SWAlignmentResult result(&cigar);
        aligner.align(result, paddedRef.data(), static_cast<int>(paddedRef.size()), paddedHap.data(),
                      static_cast<int>(paddedHap.size()), defaultSWParameters);
        if (!usable(result, cigar))
            return false;
    }
    finish(cigar, ref, refLen, hap, hapLen);
    return true;
}

bool computeHaplotypeCigarIncremental(const char* ref, int refLen, const char* hap, int hapLen, int prevPrefix, int o,
                                      int prevSuffix, int t, int maxLen, Cigar& cigar, HaplotypeAlignScratch& scratch)
{
    if (emptyCandidate(refLen, hapLen, cigar))
        return true;
    const SWSegmentBuffers& buffers = scratch.segments.buffers();
    // Checked on every call, because the aligner writes into these buffers and they must fit the
    // longest candidate of the list.
    if (hapLen > maxLen || buffers.rows < static_cast<size_t>(maxLen) + 2 * PAD + 1 ||
        buffers.stride < static_cast<size_t>(refLen) + 2 * PAD + 1)
        throw std::runtime_error("computeHaplotypeCigarIncremental: scratch not sized for the candidate");
    padInto(scratch.paddedRef, ref, refLen);
    padInto(scratch.paddedHap, hap, hapLen);
    const int n = hapLen + 2 * PAD;
    SWAlignmentResult result(&cigar);
    // Without a shared suffix (t of 2 or less), the padded candidate length n is passed in place
    // of o.
    scratch.aligner->alignSegmented(result, scratch.paddedRef.data(), refLen + 2 * PAD, scratch.paddedHap.data(), n,
                                    defaultSWParameters, buffers, prevPrefix, t <= 2 ? n : o, prevSuffix, t);
    if (!usable(result, cigar))
        return false;
    finish(cigar, ref, refLen, hap, hapLen);
    return true;
}
