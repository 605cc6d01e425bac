/*
 * Scores a read against haplotypes one haplotype column at a time, with the read positions
 * adjacent in memory. Initialization lays out the block and the forward borders; then each read
 * sets its probabilities, and each haplotype gets one compute call. Compute fills only the columns
 * that splitColumns leaves to be redone, then passes the stored cells to the shared combination.
 * Columns kept from an earlier haplotype hold only for the same read, so setting position 0 must
 * come before the first compute of a new read.
 */
#include "algo/pairhmm/pairhmmenginehr.h"

#include "algo/pairhmm/pairhmmcells.h"

template <class T>
void EngineHR<T>::initialize(int maxReadLen_, int maxHapLen_, int scratchBytes)
{
    PairHMM::Engine::initialize(maxReadLen_, maxHapLen_, scratchBytes);
    // Each transition array has one element per read position, so the six take 6 * maxReadLen
    // elements after the priors.
    const std::size_t r = static_cast<std::size_t>(this->maxReadLen);
    matchToMatch = this->placeMatrices();
    indelToMatch = matchToMatch + r;
    matchToInsertion = indelToMatch + r;
    insertionToInsertion = matchToInsertion + r;
    matchToDeletion = insertionToInsertion + r;
    deletionToDeletion = matchToDeletion + r;
    T *fm = this->fm, *fx = this->fx, *fy = this->fy;
    const std::size_t rows = static_cast<std::size_t>(this->maxHapLen) + 1;
    const std::size_t w = static_cast<std::size_t>(stride());
    const T start = this->startValue();
    // Read position 0 of every column: only Y is non-zero, so an alignment may begin at any
    // haplotype column at equal cost.
    for (std::size_t j = 0; j < rows; ++j) {
        fm[j * w] = 0;
        fx[j * w] = 0;
        fy[j * w] = start;
    }
    for (std::size_t i = 1; i < w; ++i)
        fm[i] = fx[i] = fy[i] = 0;
    fx[0] = 0;  // X(L, 0)
}

template <class T>
void EngineHR<T>::setPositionProbs(int readLen, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                   uint8_t gcpQual)
{
    setPosition(readLen, i, baseQual, insQual, delQual, gcpQual);
}

template <class T>
void EngineHR<T>::setReadProbs(int readLen, const uint8_t* baseQuals, const uint8_t* insQuals, const uint8_t* delQuals,
                               uint8_t gcpQual)
{
    if (readLen <= 0)
        return;
    // Position 0 has no predecessor to copy from, and only setPosition resets prevHap and writes
    // the backward start column.
    setPosition(readLen, 0, baseQuals[0], insQuals[0], delQuals[0], gcpQual);
    T *bm = this->bm, *bx = this->bx, *by = this->by;
    for (int i = 1; i < readLen; ++i) {
        // Runs of the same indel qualities (most of a read) share their
        // transitions: copied from the position before, not looked up again.
        if (insQuals[i] == insQuals[i - 1] && delQuals[i] == delQuals[i - 1]) {
            matchToMatch[i] = matchToMatch[i - 1];
            indelToMatch[i] = indelToMatch[i - 1];
            matchToInsertion[i] = matchToInsertion[i - 1];
            insertionToInsertion[i] = insertionToInsertion[i - 1];
            matchToDeletion[i] = matchToDeletion[i - 1];
            deletionToDeletion[i] = deletionToDeletion[i - 1];
            this->setPriors(i, baseQuals[i]);
            // Clears what a shorter read left behind: a read of length 5 put the start value at
            // index 5, which is an inner position for a read of length 8.
            bm[i] = bx[i] = by[i] = 0;
        } else {
            setPosition(readLen, i, baseQuals[i], insQuals[i], delQuals[i], gcpQual);
        }
    }
}

template <class T>
inline void EngineHR<T>::setPosition(int readLen, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                     uint8_t gcpQual)
{
    T tr[6];
    this->transitionsOf(insQual, delQual, gcpQual, tr);
    matchToMatch[i] = tr[0];
    indelToMatch[i] = tr[1];
    matchToInsertion[i] = tr[2];
    insertionToInsertion[i] = tr[3];
    matchToDeletion[i] = tr[4];
    deletionToDeletion[i] = tr[5];
    this->setPriors(i, baseQual);
    T *bm = this->bm, *bx = this->bx, *by = this->by;
    const int w = stride();
    if (i == 0) {
        // Columns formed with another read's probabilities must not be reused, even if the next
        // haplotype is the same.
        this->prevHap = nullptr;
        // Backward start column: read position L of every backward column.
        const T start = this->fy[0];
        // The start column sits at index readLen, so it moves with the read length and is
        // rewritten for each read, in all rows because later haplotypes may be longer.
        for (int k = 0; k <= this->maxHapLen; ++k) {
            bm[k * w + readLen] = start;
            bx[k * w + readLen] = start;
            by[k * w + readLen] = 0;
        }
    }
    // Backward column 0 has no deletion chain.
    bm[i] = bx[i] = by[i] = 0;
}

template <class T>
double EngineHR<T>::compute(int L, const char* read, int N, const char* hap, bool trace)
{
    const PairHMM::Engine::Split sp = this->splitColumns(N, hap);
    // An empty read has no cells to fill, but finish still prints the trace sum and returns minus
    // infinity.
    if (L == 0)
        return finish(L, N, sp, trace);
    const int w = stride();
    T *fm = this->fm, *fx = this->fx, *fy = this->fy, *bm = this->bm, *by = this->by;
    const HRCells<T> cells{matchToMatch,         indelToMatch,        matchToInsertion,
                           insertionToInsertion, matchToDeletion,     deletionToDeletion,
                           this->priorMatch,     this->priorMismatch, read};

    // Forward: rows are haplotype columns; X of column j-1 runs along the read
    // while column j is formed.
    for (int j = sp.p + 1; j <= sp.g; ++j) {
        // X restarts at 0 in each column; after the pass along positions 1 to L it is X(L, j-1),
        // the one X value that combine needs from the column.
        T x = 0;
        cells.forward(fm + (j - 1) * w, fy + (j - 1) * w, fm + j * w, fy + j * w, hap[j - 1], 1, L, x);
        fx[j - 1] = x;
    }

    // Backward column 0 (haplotype column N) depends on the read alone.
    const T start = fy[0];
    if (sp.s == 0) {
        // With no haplotype bases left, the remaining read bases can only be insertions. For L = 3
        // this gives bm[2] = start * mi[2], bm[1] = start * ii[2] * mi[1] and bm[0] = start *
        // ii[2] * ii[1] * mi[0].
        T y = start;
        for (int i = L - 1; i >= 0; --i) {
            bm[i] = y * cells.mi[i];
            y = y * cells.ii[i];
        }
    }
    for (int k = sp.s + 1; k <= this->bwdCols; ++k) {
        T y = start;
        cells.backward(bm + (k - 1) * w, by + (k - 1) * w, bm + k * w, by + k * w, hap[N - k], L - 1, y);
    }
    return finish(L, N, sp, trace);
}

// Both passes index cells by read position plus row times w, so L adds no offset. With maxReadLen
// 4, w is 5 and forward cell (3, 2) lies at 3 + 2 * 5 = 13.
template <class T>
double EngineHR<T>::finish(int L, int N, const PairHMM::Engine::Split& sp, bool trace)
{
    const std::ptrdiff_t w = stride();
    return this->combine(L, N, sp, trace, {1, w, 1, w, 0});
}

template class EngineHR<float>;
template class EngineHR<double>;
