/*
 * Decides for one target whether reads that disagree with the reference fit better on a sequence
 * with an indel, and moves them onto it. cleanReads drives the work: it fetches a reference
 * window, gathers candidate consensuses from known indels and from the reads, scores altReads
 * against them, and lets moveReads apply the best one if the gain is large enough. Window,
 * candidates and read lists are members refilled for each target, so the steps depend on their
 * order. Scores are sums of base qualities at mismatches, lower being better, and placements are
 * offsets from the window's left edge.
 */
#include "algo/realign/consensus.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "algo/realign/realigntargets.h"
#include "algo/realign/realigntext.h"
#include "base/basecodes.h"
#include "base/coop/threadcoop.h"
#include "base/errfmt.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"

namespace {

// Marks a read that a consensus does not move; real placements are offsets from the window start
// and lie far from this value.
const int32 kNoPlacement = INT32_MIN;
// How far a moved read may go from its start.
const int32 kLargestMove = 200;

inline bool isAligned(int op)
{
    return op == CIGAR_MATCH || op == CIGAR_EQUAL || op == CIGAR_DIFF;
}

inline int32 len32(uint32 w)
{
    return static_cast<int32>(cigarLenOf(w));
}

#ifdef __SSE2__
// Whether each byte is A, C, G or T in either case (0xff) or not (0).
inline __m128i plainBases(__m128i upper)
{
    // Expects bytes whose lower-case bit is already cleared. N and other codes give 0 and so drop
    // out of the sum.
    __m128i a = _mm_cmpeq_epi8(upper, _mm_set1_epi8('A'));
    __m128i c = _mm_cmpeq_epi8(upper, _mm_set1_epi8('C'));
    __m128i g = _mm_cmpeq_epi8(upper, _mm_set1_epi8('G'));
    __m128i t = _mm_cmpeq_epi8(upper, _mm_set1_epi8('T'));
    return _mm_or_si128(_mm_or_si128(a, c), _mm_or_si128(g, t));
}

// The qualities of sixteen bases that differ, both plain, as the base code
// table compares them (a letter and its lower case are the same base).
inline int32 mismatchQualBlock(const char* bases, const char* text, const uint8_t* quals)
{
    // Clearing bit 0x20 turns a into A, so case makes no mismatch. The mask ends up 0xff only
    // where both bases are plain and unequal, and ANDing it with the qualities keeps just those.
    const __m128i fold = _mm_set1_epi8(static_cast<char>(0xdf));
    __m128i x = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bases)), fold);
    __m128i y = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), fold);
    __m128i both = _mm_and_si128(plainBases(x), plainBases(y));
    __m128i differ = _mm_andnot_si128(_mm_cmpeq_epi8(x, y), both);
    __m128i q = _mm_and_si128(differ, _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals)));
    // The sum of absolute differences against zero adds up the bytes of each eight-byte half. The
    // two halves, read from words 0 and 4, make the block's sum, at most 16 * 255 = 4080.
    __m128i s = _mm_sad_epu8(q, _mm_setzero_si128());
    return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
}
#endif

}  // namespace

// Lays the read's core on the text without gaps, offset bases from its own position, and sums the
// qualities at mismatches. A result above cutoff may be a partial sum and says only that the
// placement is worse than the cutoff; a result not above it is the full sum. An N on either side
// costs nothing.
int32 mismatchQualSum(const Read* read, const char* text, int32 textLength, int32 left, int32 lc, int32 tc,
                      int32 offset, int32 cutoff)
{
    // A, C, G, T to 0-3, anything else 4 (reads and reference are upper case).
    const uint8* code = baseCodes;
    const int32 n = read->length - lc - tc;
    // Text index of the first core base: a read at 130 with left = 100 and offset = -10 starts at
    // index 20.
    const int64 g = static_cast<int64>(read->pos) - left + offset;
    const char* bases = read->bases() + lc;
    const uint8_t* quals = read->quals() + lc;
    // Bases outside the text cannot be compared: each costs 99.
    int32 skip = g < 0 ? static_cast<int32>(std::min<int64>(-g, n)) : 0;
    // In a text of 200, a core of 100 at g = 150 hangs over by 50. At g = 400 the overhang comes
    // to 300 and is capped at 100, so that m becomes 0 and each base costs its 99 once.
    int64 over = g + n > textLength ? g + n - textLength : 0;
    if (over > n - skip)
        over = n - skip;
    const int32 m = n - skip - static_cast<int32>(over);
    const char* t = text + g + skip;
    const char* b = bases + skip;
    const uint8_t* q = quals + skip;
    int32 sum = 0, i = 0;
#ifdef __SSE2__
    // Sixteen bases at a time while all four groups of four in them are
    // followed by more than four bases (each group is then a cutoff test).
    // Sums only grow, so a block that stays within the cutoff passed every
    // test inside it; one that does not is walked again by groups to stop
    // where the group loop stops.
    for (; m - i > 16; i += 16) {
        int32 block = mismatchQualBlock(b + i, t + i, q + i);
        if (sum + block > cutoff)
            break;
        sum += block;
    }
#endif
    // The last one to four bases are left to the loop below, after which the cutoff is not tested
    // again, so callers compare the result themselves.
    for (; m - i > 4; i += 4) {
        for (int32 j = i; j < i + 4; ++j) {
            uint8_t x = code[static_cast<uint8_t>(b[j])], y = code[static_cast<uint8_t>(t[j])];
            if (x != y && x < 4 && y < 4)
                sum += q[j];
        }
        if (sum > cutoff)
            return sum;
    }
    for (; i < m; ++i) {
        uint8_t x = code[static_cast<uint8_t>(b[i])], y = code[static_cast<uint8_t>(t[i])];
        if (x != y && x < 4 && y < 4)
            sum += q[i];
    }
    return sum + 99 * (skip + static_cast<int32>(over));
}

// Follows the read's own CIGAR, unlike mismatchQualSum, and so scores the alignment the read came
// with. Indels and clips cost nothing and bases outside the window are left out. Bytes are
// compared as they are, so an N against a plain base does count.
int32 alignedMismatchQualSum(const Read* read, const char* window, int32 windowLength, int32 left)
{
    const char* bases = read->bases();
    const uint8_t* quals = read->quals();
    int64 p = static_cast<int64>(read->pos) - left;
    int32 i = 0, sum = 0;
    for (int32 k = 0; k < read->nCigar; ++k) {
        int op = cigarOpOf(read->cigar[k]);
        int32 len = len32(read->cigar[k]);
        if (isAligned(op)) {
            for (int32 j = 0; j < len; ++j, ++i, ++p)
                if (p >= 0 && p < windowLength && i < read->length && bases[i] != window[p])
                    sum += quals[i];
        } else {
            if (consumesRead(op))
                i += len;
            if (consumesRef(op))
                p += len;
        }
    }
    return sum;
}

// Tries the read's own place first and then each offset at which the whole core lies inside the
// text. With left = 100, a read at 130, a text of 200 and a core of 50, the offsets run from -30
// to 120, which are text indexes 0 to 150.
std::pair<int32, int32> bestPlacement(const std::string& text, int32 left, const AlignedRead& a)
{
    const Read* r = a.read;
    const int32 textLength = static_cast<int32>(text.size());
    int32 best = mismatchQualSum(r, text.data(), textLength, left, a.leadingClip, a.trailingClip, 0, kNoCutoff);
    int32 offset = 0;
    if (best == 0)
        return {0, 0};
    const int64 first = static_cast<int64>(left) - r->pos;
    const int64 last = first + textLength - a.coreLength();
    for (int64 i = first; i <= last; ++i) {
        if (i == 0)
            continue;
        // The best sum so far serves as cutoff: a worse placement may stop early, and its partial
        // sum still fails the test below. The strict comparison keeps the read's own place on a
        // tie and otherwise the leftmost of equal offsets.
        int32 s = mismatchQualSum(r, text.data(), textLength, left, a.leadingClip, a.trailingClip,
                                  static_cast<int32>(i), best);
        if (s < best) {
            best = s;
            offset = static_cast<int32>(i);
            if (s == 0)
                break;
        }
    }
    return {offset, best};
}

// Replaces r reference bases at pos by alt and describes the result against the whole window. The
// bases from pos to pos + r must lie in the window, or the lengths below turn negative. In a
// window of 100 with k = 40, one base replaced by three gives 41M2I59M, and three replaced by one
// give 41M2D57M.
Consensus createConsensus(const char* window, int32 windowLength, int32 left, int32 pos, int32 r, const char* alt,
                          int32 altLength)
{
    if (altLength == r)
        throw std::runtime_error("altLen == refLen in createConsensus");
    const int32 k = pos - left;
    Consensus c;
    c.text.reserve(static_cast<size_t>(windowLength - r + altLength));
    c.text.append(window, static_cast<size_t>(k));
    c.text.append(alt, static_cast<size_t>(altLength));
    c.text.append(window + k + r, static_cast<size_t>(windowLength - k - r));
    if (r < altLength) {
        c.cigar.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(k + r)));
        c.cigar.push_back(makeCigarWord(CIGAR_INS, static_cast<uint32>(altLength - r)));
    } else {
        c.cigar.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(k + altLength)));
        c.cigar.push_back(makeCigarWord(CIGAR_DEL, static_cast<uint32>(r - altLength)));
    }
    c.cigar.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(windowLength - r - k)));
    return c;
}

// Builds a window-wide text that carries the read's indel, from the core CIGAR in newCigar. It
// gives false when the read starts before the window or runs past it, inserts a base other than A,
// C, G or T, or does not have exactly one indel. After false, out may be half filled and must not
// be used.
bool consensusFromRead(const char* window, int32 windowLength, int32 left, const AlignedRead& a, Consensus& out)
{
    const int32 s = a.start();
    if (s < left)
        return false;
    const char* core = a.coreBases();
    int64 w = s - left;
    int32 b = 0, indels = 0;
    // The CIGAR begins at this offset and not at the window start, so updateRead adds it when it
    // locates the indel.
    out.position = static_cast<int32>(w);
    out.mismatchSum = 0;
    out.cigar.clear();
    out.text.assign(window, static_cast<size_t>(w));
    for (uint32 word : a.newCigar) {
        int op = cigarOpOf(word);
        int32 len = len32(word);
        switch (op) {
        case CIGAR_MATCH:
        case CIGAR_EQUAL:
        case CIGAR_DIFF:
            b += len;
            // The consensus takes the reference's bases, as for a skip.
            [[fallthrough]];
        case CIGAR_SKIP:
            // Tested before the append, which would otherwise read past the end of the window.
            if (w + len > windowLength)
                return false;
            out.text.append(window + w, static_cast<size_t>(len));
            w += len;
            addCigarElement(out.cigar, static_cast<uint32>(len), CIGAR_MATCH);
            break;
        case CIGAR_INS:
            for (int32 j = b; j < b + len; ++j) {
                char c = core[j];
                if (c != 'A' && c != 'C' && c != 'G' && c != 'T')
                    return false;
                out.text += c;
            }
            b += len;
            out.cigar.push_back(word);
            ++indels;
            break;
        case CIGAR_DEL:
            // Leaving the bases out of the text is all a deletion needs. w may pass the window's
            // end here; the next aligned block or the test after the loop catches that.
            w += len;
            out.cigar.push_back(word);
            ++indels;
            break;
        default:
            break;
        }
    }
    if (indels != 1 || w > windowLength)
        return false;
    out.text.append(window + w, static_cast<size_t>(windowLength - w));
    return true;
}

// Rewrites the read's start and CIGAR for a core that covers text offsets b to e, where s is the
// offset of the indel and n its length. With 41M2I59M at position 0 (s = 41, n = 2) and a core of
// 50, b = 30 gives 11M2I37M. b = 42 begins inside the insertion and gives 1I49M at window offset
// 41. False means that the consensus has a shape not handled here.
bool updateRead(const Consensus& consensus, int32 left, AlignedRead& a, int32 b)
{
    const Cigar& k = consensus.cigar;
    const int32 coreLength = a.coreLength(), e = b + coreLength;
    Cigar cigar;
    if (k.size() == 1) {
        a.newStart = left + b;
        addCigarElement(cigar, static_cast<uint32>(coreLength), CIGAR_MATCH);
        // The clips go back on: the record must hold all the read's bases.
        a.setCigar(cigar);
        return true;
    }
    // Left alignment can push the indel to the very front, so an insertion may come without an M
    // before it.
    int first = cigarOpOf(k[0]), second = cigarOpOf(k[1]);
    int32 s, n;
    int indel;
    if (first == CIGAR_INS && second == CIGAR_MATCH) {
        indel = CIGAR_INS;
        s = consensus.position;
        n = len32(k[0]);
    } else if (first == CIGAR_MATCH && (second == CIGAR_INS || second == CIGAR_DEL)) {
        indel = second;
        s = consensus.position + len32(k[0]);
        n = len32(k[1]);
    } else {
        return false;
    }
    if (b < s) {
        a.newStart = left + b;
        // The core ends before the indel and needs no gap; with an empty newCigar, hasChanged
        // reports no change.
        if (e <= s) {
            a.newCigar.clear();
            return true;
        }
        addCigarElement(cigar, static_cast<uint32>(s - b), CIGAR_MATCH);
        if (indel == CIGAR_INS) {
            // The core ends inside the insertion and holds only e - s of its n bases.
            if (e < s + n) {
                cigar.push_back(makeCigarWord(CIGAR_INS, static_cast<uint32>(e - s)));
                a.setCigar(cigar);
                return true;
            }
            cigar.push_back(makeCigarWord(CIGAR_INS, static_cast<uint32>(n)));
        } else {
            cigar.push_back(makeCigarWord(CIGAR_DEL, static_cast<uint32>(n)));
        }
    } else {
        // The core lies wholly behind the indel and needs no gap either. For a deletion b >= s is
        // enough, as deleted bases take no room in the text.
        if (indel == CIGAR_DEL || b >= s + n) {
            a.newCigar.clear();
            return true;
        }
        if (e < s + n) {
            cigar.push_back(makeCigarWord(CIGAR_INS, static_cast<uint32>(coreLength)));
            a.setCigar(cigar);
            return true;
        }
        // Inserted bases have no reference position of their own, so the start is that of the base
        // behind them, and only the s + n - b inserted bases from b on belong to the read.
        a.newStart = left + s;
        cigar.push_back(makeCigarWord(CIGAR_INS, static_cast<uint32>(s + n - b)));
    }
    // A D uses up no read bases and is left out of the count; the bases still open form the
    // closing M.
    int32 covered = 0;
    for (uint32 w : cigar)
        if (cigarOpOf(w) != CIGAR_DEL)
            covered += len32(w);
    if (coreLength - covered > 0)
        addCigarElement(cigar, static_cast<uint32>(coreLength - covered), CIGAR_MATCH);
    a.setCigar(cigar);
    return true;
}

// Compares, column by column, the quality-weighted share of mismatching bases before and after the
// move. Reads that came with two or more aligned blocks are left out, because the first pass lays
// the core down without gaps and would misplace the bases behind theirs.
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const char* window, int32 windowLength, int32 left,
                            FILE* trace)
{
    const size_t n = static_cast<size_t>(windowLength > 0 ? windowLength : 0);
    std::vector<int32> mmBefore(n, 0), totBefore(n, 0), mmAfter(n, 0), totAfter(n, 0);
    for (const AlignedRead* a : reads) {
        const Read* r = a->read;
        if (countAlignedBlocks(r->cigar, r->nCigar) >= 2)
            continue;
        const char* core = a->coreBases();
        const uint8_t* q = r->quals() + a->leadingClip;
        const int32 len = a->coreLength();
        int64 p = static_cast<int64>(r->pos) - left;
        for (int32 i = 0; i < len; ++i, ++p) {
            if (p < 0 || p >= windowLength)
                continue;
            totBefore[p] += q[i];
            if (core[i] != window[p])
                mmBefore[p] += q[i];
        }
        // i counts core bases, so clips in the CIGAR move neither i nor p.
        p = static_cast<int64>(a->start()) - left;
        int32 i = 0;
        const CigarWord* ops = a->newCigar.empty() ? r->cigar : a->newCigar.data();
        const int32 count = a->newCigar.empty() ? r->nCigar : static_cast<int32>(a->newCigar.size());
        for (int32 k = 0; k < count; ++k) {
            int op = cigarOpOf(ops[k]);
            int32 l = len32(ops[k]);
            if (isAligned(op)) {
                for (int32 j = 0; j < l; ++j, ++i, ++p) {
                    if (p < 0 || p >= windowLength || i >= len)
                        continue;
                    totAfter[p] += q[i];
                    if (core[i] != window[p])
                        mmAfter[p] += q[i];
                }
            } else if (op == CIGAR_INS) {
                i += l;
            } else if (op == CIGAR_DEL) {
                p += l;
            }
        }
    }
    int32 before = 0, after = 0;
    for (size_t p = 0; p < n; ++p) {
        if (mmAfter[p] == mmBefore[p])
            continue;
        // A column is bad when over 15% of its quality mismatches. It stays bad if the new share
        // exceeds a quarter of the old one: from 60 of 200, a drop to 10 of 200 cleans it (2000
        // against 3000), a drop to 20 of 200 does not (4000). Cross-multiplying in double avoids
        // both a division by an empty column and an int32 overflow.
        if (mmBefore[p] > 0.15 * totBefore[p]) {
            ++before;
            if (static_cast<double>(mmAfter[p]) * totBefore[p] > 0.25 * mmBefore[p] * static_cast<double>(totAfter[p]))
                ++after;
        } else if (mmAfter[p] > 0.15 * totAfter[p]) {
            // A column that was not bad before but is now counts against the move.
            ++after;
        }
    }
    // The move has to lower the number of bad columns. If none of the columns that changed was bad
    // before, it is accepted whatever the count afterwards.
    bool accept = after < before || before == 0;
    if (trace)
        fprintf(trace, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", before, after, accept ? 't' : 'f');
    return accept;
}

void printConsensus(FILE* file, const Consensus& c)
{
    fprintf(file, "Consensus(%d:%s:", c.position, c.text.c_str());
    printCigar(file, static_cast<int>(c.cigar.size()), c.cigar.data());
    fprintf(file, ":%d)", c.mismatchSum);
}

void printConsensuses(FILE* file, const std::vector<Consensus>& list)
{
    for (const Consensus& c : list) {
        printConsensus(file, c);
        fputc('\n', file);
    }
}

// ---- ConsensusCleaner ----

void ConsensusCleaner::addConsensus(Consensus&& c)
{
    // Candidates with the same text would score alike, so the first one stays; known indels are
    // added ahead of those from reads and win here. The insert reads c.text and therefore has to
    // come before the move.
    if (texts.insert(c.text).second)
        consensuses.push_back(std::move(c));
}

// Gives what the read adds to a consensus's sum, and in placed its window offset if it should
// move. A read with mismatchScore 120, alignedScore 60 and a best placement of 30 scores 30 and
// moves. With an alignedScore of 20 its own alignment beats the placement, so it scores 120 and
// stays.
int32 ConsensusCleaner::score(const Consensus& c, int32 left, const AlignedRead& a, int32& placed) const
{
    std::pair<int32, int32> p = bestPlacement(c.text, left, a);
    placed = kNoPlacement;
    int32 s;
    if (a.alignedScore < p.second) {
        s = a.mismatchScore;
    } else if (p.second < a.mismatchScore) {
        s = p.second;
        placed = static_cast<int32>(static_cast<int64>(a.read->pos) - left + p.first);
    } else {
        s = a.mismatchScore;
    }
    // A duplicate is placed like the others but adds nothing.
    return (a.read->flag & BAM_FDUP) ? 0 : s;
}

// Serial search: it adds up the scores consensus by consensus and gives one up once its sum
// exceeds the best complete one. placements receives the winner's pairs of altReads index and
// window offset; the result is -1 when there are no consensuses.
int32 ConsensusCleaner::findBestConsensus(int32 left, std::vector<std::pair<int32, int32>>& placements)
{
    int32 best = -1;
    std::vector<std::pair<int32, int32>> current;
    for (size_t c = 0; c < consensuses.size(); ++c) {
        Consensus& con = consensuses[c];
        con.mismatchSum = 0;
        current.clear();
        bool abandoned = false;
        for (size_t r = 0; r < altReads.size(); ++r) {
            int32 placed;
            con.mismatchSum += score(con, left, *altReads[r], placed);
            if (placed != kNoPlacement)
                current.emplace_back(static_cast<int32>(r), placed);
            if (best >= 0 && con.mismatchSum > consensuses[static_cast<size_t>(best)].mismatchSum) {
                abandoned = true;
                break;
            }
        }
        // On equal sums the earlier consensus stays, a rule that the pooled search repeats so that
        // both choose alike.
        if (!abandoned && (best < 0 || con.mismatchSum < consensuses[static_cast<size_t>(best)].mismatchSum)) {
            best = static_cast<int32>(c);
            placements.swap(current);
        }
    }
    if (best < 0)
        placements.clear();
    return best;
}

// Runs on the pool's threads. Each task writes the mismatchSum and the matrix rows of its own
// range only, so best is the one value that the tasks update in common.
void ConsensusCleaner::scoreChunk(int32 left, size_t first, size_t end, std::atomic<int32>& best)
{
    static NamedTimer* const chunkTimer = findNamedTimer("cleanReads_findBestConChunk");
    TimerScope timer(chunkTimer);
    const size_t nAlt = altReads.size();
    for (size_t c = first; c < end; ++c) {
        Consensus& con = consensuses[c];
        int32* row = matrix.data() + c * nAlt;
        int32 sum = 0;
        bool abandoned = false;
        for (size_t r = 0; r < nAlt; ++r) {
            sum += score(con, left, *altReads[r], row[r]);
            // best never rises, so a stale value is only too high: relaxed loads may delay giving
            // up but cannot drop a winner. The strict test lets equal sums run to the end, which
            // leaves ties to the index order.
            if (sum > best.load(std::memory_order_relaxed)) {
                abandoned = true;
                break;
            }
        }
        // An abandoned consensus lost to a complete one: it cannot be best.
        con.mismatchSum = abandoned ? kNoCutoff : sum;
        if (abandoned)
            continue;
        int32 seen = best.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends when this sum is stored or another task
        // has stored one as low.
        while (sum < seen && !best.compare_exchange_weak(seen, sum, std::memory_order_relaxed)) {
        }
    }
}

int32 ConsensusCleaner::findBestConsensusPooled(thread_coop* pool, int32 left, int32 chunkSize,
                                                std::vector<std::pair<int32, int32>>& placements)
{
    const size_t nAlt = altReads.size(), nCon = consensuses.size();
    // One row per consensus and one column per read, sized before the first task starts because
    // the tasks write into it through raw pointers.
    matrix.assign(nCon * nAlt, kNoPlacement);
    std::atomic<int32> best(kNoCutoff);
    // The loop below advances by this, so it has to be at least 1. Five consensuses at two per
    // task give the ranges 0 to 2, 2 to 4 and 4 to 5, ends excluded.
    const size_t per = static_cast<size_t>(consensusesPerTask(chunkSize, nAlt));
    std::vector<std::future<void>> futures;
    for (size_t c = 0; c < nCon; c += per) {
        size_t end = std::min(nCon, c + per);
        futures.push_back(pool->submit([this, left, c, end, &best]() { scoreChunk(left, c, end, best); }));
    }
    tasksRun = static_cast<int32>(futures.size());
    // The tasks refer to best on this stack and to the members, so the results can be read, and
    // the function left, only once they are done.
    pool->waitAll(futures);
    int32 winner = -1;
    // Ascending order with a strict comparison picks the first of equal sums, as the serial search
    // does. Consensuses given up carry kNoCutoff and are passed over, so the winner's row is
    // complete.
    for (size_t c = 0; c < nCon; ++c)
        if (consensuses[c].mismatchSum != kNoCutoff &&
            (winner < 0 || consensuses[c].mismatchSum < consensuses[static_cast<size_t>(winner)].mismatchSum))
            winner = static_cast<int32>(c);
    placements.clear();
    if (winner >= 0) {
        const int32* row = matrix.data() + static_cast<size_t>(winner) * nAlt;
        for (size_t r = 0; r < nAlt; ++r)
            if (row[r] != kNoPlacement)
                placements.emplace_back(static_cast<int32>(r), row[r]);
    }
    return winner;
}

namespace {

// The target's header line and reads, as the trace shows them.
void traceTarget(FILE* trace, const char* contig, int32 eventStart, int32 eventStop,
                 const std::vector<const Read*>& reads)
{
    // Positions are 0-based in the code and printed 1-based.
    fprintf(trace, "clean reads for %s:%d", contig, eventStart + 1);
    if (eventStop > eventStart)
        fprintf(trace, "-%d", eventStop + 1);
    fputc('\n', trace);
    for (const Read* r : reads) {
        dumpRecordLine(trace, *r, false);
        fputc('\n', trace);
    }
    fputs("-----\n", trace);
}

}  // namespace

// L and R span the reads with their clips, and left and right add 30 bases on either side,
// stopping at 0. The left edge comes from the first read alone, so the list must not be empty and
// should be in position order. A first read at 1000 with 5 clipped bases and an event ending at
// 1020 give L = 995 and left = 965.
ConsensusCleaner::TargetWindow ConsensusCleaner::targetWindow(const std::vector<const Read*>& reads, int32 eventStart,
                                                              int32 eventStop)
{
    static NamedTimer* const rangeTimer = findNamedTimer("cleanReads_getRange");
    TimerScope timer(rangeTimer);
    TargetWindow w;
    const Read* firstRead = reads.front();
    int lc = 0, tc = 0;
    firstRead->countClippedQuals(lc, tc, 0);
    int64 clipped = static_cast<int64>(firstRead->pos) - lc;
    w.L = std::min<int64>(eventStop, clipped < 0 ? 0 : clipped);
    w.R = eventStart;
    for (const Read* r : reads) {
        r->countClippedQuals(lc, tc, 0);
        w.R = std::max<int64>(w.R, static_cast<int64>(r->end) + tc);
    }
    w.left64 = w.L < 30 ? 0 : w.L - 30;
    w.right = w.R + 30;
    w.left = static_cast<int32>(w.left64);
    return w;
}

// Flags the window positions between a read's pos and end, gaps included, so that
// addKnownConsensuses can pass over indels that no read reaches. Ranges are clamped because the
// array is exactly as long as the window.
void ConsensusCleaner::markCovered(const std::vector<const Read*>& reads, const TargetWindow& w)
{
    static NamedTimer* const coveredTimer = findNamedTimer("cleanReads_getCoveredByRead");
    TimerScope timer(coveredTimer);
    covered.assign(static_cast<size_t>(w.right - w.left64), 0);
    for (const Read* r : reads) {
        int64 a = std::max<int64>(r->pos, w.left64), b = std::min<int64>(r->end, w.right);
        for (int64 p = a; p < b; ++p)
            covered[static_cast<size_t>(p - w.left64)] = 1;
    }
}

bool ConsensusCleaner::fetchWindow(const Settings& settings, const char* contig, const TargetWindow& w)
{
    static NamedTimer* const refTimer = findNamedTimer("cleanReads_fetchRef");
    TimerScope timer(refTimer);
    const int64 left64 = w.left64, right = w.right;
    window.resize(static_cast<size_t>(right - left64));
    int got = settings.ref
                  ? settings.ref->fetch(contig, static_cast<uint32>(left64), static_cast<uint32>(right), window.data())
                  : -1;
    // A broken reference must not pass for a target without a consensus.
    if (got < 0)
        throw std::runtime_error(
            settings.ref
                ? settings.ref->fetchFailure(settings.owner, contig, static_cast<uint32>(left64),
                                             static_cast<uint32>(right))
                : formatMessage(ERROR_FORMAT("%s: cannot fetch contig %s at %lld-%lld: no reference\n"), settings.owner,
                                contig, static_cast<long long>(left64 + 1), static_cast<long long>(right)));
    // An empty answer is no error; cleanReads then leaves the target as it is.
    if (got < 1)
        return false;
    // The fetch may deliver fewer bases than requested. From here on windowLength, not the size of
    // the vector, says how many are valid.
    windowLength = got;
    return true;
}

// Narrows the variant lines down to simple indels that the reads reach and makes a candidate of
// each. Their order follows the reads, and it matters because equal sums go to the earlier
// consensus.
void ConsensusCleaner::addKnownConsensuses(const std::vector<VCFCache*>& known, const std::vector<const Read*>& reads,
                                           const TargetWindow& w, FILE* trace)
{
    static NamedTimer* const knownTimer = findNamedTimer("cleanReads_generateAltConByKnown");
    TimerScope timer(knownTimer);
    const int64 L = w.L, R = w.R, left64 = w.left64, right = w.right;
    const char* win = window.data();
    candidates.clear();
    for (VCFCache* k : known)
        k->fetch(static_cast<uint32>(L), static_cast<uint32>(R), candidates);
    selected.clear();
    for (const Read* r : reads) {
        if (candidates.empty())
            break;
        // Lines that overlap the read go to selected and the others are packed to the front, so a
        // line is selected at most once and later reads have fewer to test.
        size_t keep = 0;
        for (VCFLine* line : candidates) {
            if (r->pos <= line->end && line->pos < r->end)
                selected.push_back(line);
            else
                candidates[keep++] = line;
        }
        candidates.resize(keep);
    }
    for (const VCFLine* line : selected) {
        if (!(L <= line->end && line->pos < R))
            continue;
        const char* ref = line->getRef();
        const char* alt = line->getAlt();
        const int32 r = static_cast<int32>(strlen(ref)), a = static_cast<int32>(strlen(alt));
        if ((r == 1 && a == 1) || strchr(alt, ','))
            continue;
        // One allele must be a single base and the other longer, as in A to ATT or ATT to A. The
        // lengths then differ, which createConsensus requires.
        if (classifyAllele(ref, r, alt, a) != ALLELE_INDEL || !((r == 1 && a > 1) || (a == 1 && r > 1)))
            continue;
        // Both alleles must begin with the same base, and the reference allele must lie within the
        // bases actually fetched, so that no length in createConsensus goes negative.
        if (alt[0] != ref[0] || static_cast<int64>(line->pos) < left64 ||
            static_cast<int64>(line->pos) + r >= std::min<int64>(right, left64 + windowLength))
            continue;
        int64 from = static_cast<int64>(line->pos) - left64;
        int64 to = std::min<int64>(static_cast<int64>(line->end) - left64, windowLength);
        bool touched = false;
        for (int64 p = from; p < to && !touched; ++p)
            touched = covered[static_cast<size_t>(p)] != 0;
        if (!touched)
            continue;
        addConsensus(createConsensus(win, windowLength, w.left, static_cast<int32>(line->pos), r, alt, a));
    }
    if (trace) {
        fputs("altConsenses from knownIndels:\n", trace);
        printConsensuses(trace, consensuses);
    }
}

// Splits the reads into refReads, which stay where they are, and altReads, which mismatch when
// laid on the reference without gaps. An altRead with exactly two aligned blocks may also supply a
// candidate. altReads owns the objects made here until moveReads hands them on or cleanReads
// deletes them.
void ConsensusCleaner::addReadConsensuses(const std::vector<const Read*>& reads, const TargetWindow& w, FILE* trace)
{
    static NamedTimer* const readTimer = findNamedTimer("cleanReads_generateAltConByRead");
    TimerScope timer(readTimer);
    const char* win = window.data();
    const int32 left = w.left;
    Consensus c;
    for (const Read* r : reads) {
        // A read stored without qualities weighs nothing for or against
        // a consensus (its 0xFF marker would weigh 255 a mismatch): it
        // stays where it is aligned.
        if (r->nCigar == 0 || r->storedWithoutQuals()) {
            refReads.push_back(r);
            continue;
        }
        int lc = 0, tc = 0;
        r->countClippedQuals(lc, tc, 0);
        int32 q = mismatchQualSum(r, win, windowLength, left, lc, tc, 0, kNoCutoff);
        if (q < 1) {
            refReads.push_back(r);
            continue;
        }
        AlignedRead* a = new AlignedRead(r, lc, tc);
        const bool twoBlocks = countAlignedBlocks(r->cigar, r->nCigar) == 2;
        if (twoBlocks) {
            a->setCoreCigar();
            // The core starts at the read's position in the window but at index 0 of its own
            // bases, hence the two different start indexes.
            Cigar aligned = leftAlignIndel(a->newCigar, win, windowLength, a->coreBases(),
                                           static_cast<int32>(static_cast<int64>(r->pos) - w.left64), 0);
            // An indel that slid past the whole first block now leads the CIGAR. A leading D is
            // dropped, and if it was the only indel, consensusFromRead finds none and makes no
            // candidate.
            if (!aligned.empty() && cigarOpOf(aligned.front()) == CIGAR_DEL)
                aligned.erase(aligned.begin());
            a->newCigar.swap(aligned);
        }
        altReads.push_back(a);
        // Duplicates add nothing here, just as they add nothing in score: cleanReads sets total
        // against a consensus's sum, and the two must cover the same reads.
        if (!(r->flag & BAM_FDUP))
            total += q;
        // mismatchScore belongs to the read laid down without gaps, alignedScore to its own CIGAR;
        // score weighs a placement against both.
        a->mismatchScore = q;
        a->alignedScore = alignedMismatchQualSum(r, win, windowLength, left);
        if (twoBlocks && consensusFromRead(win, windowLength, left, *a, c)) {
            if (trace) {
                fputs("generate consensus by read:\n", trace);
                dumpAlignedRead(trace, *a);
                printConsensus(trace, c);
                fputc('\n', trace);
            }
            addConsensus(std::move(c));
            c = Consensus();
        }
    }
    if (trace) {
        fprintf(trace, "From reads totalRawMismatchSum=%lu\n", static_cast<unsigned long>(total));
        fputs("altConsenses:\n", trace);
        printConsensuses(trace, consensuses);
        fputs("refReads:\n", trace);
        for (const Read* r : refReads) {
            dumpRecordLine(trace, *r, false);
            fputc('\n', trace);
        }
        fputs("altReads:\n", trace);
        for (const AlignedRead* a : altReads)
            dumpAlignedRead(trace, *a);
    }
}

int32 ConsensusCleaner::chooseConsensus(const Settings& settings, int32 left,
                                        std::vector<std::pair<int32, int32>>& placements)
{
    static NamedTimer* const coopTimer = findNamedTimer("cleanReads_findBestConCoop");
    static NamedTimer* const serialTimer = findNamedTimer("cleanReads_findBestCon");
    if (altReads.empty() || consensuses.empty())
        return -1;
    const int64 work = static_cast<int64>(altReads.size()) * static_cast<int64>(consensuses.size());
    // The pool is used only for two or more consensuses and more read-consensus pairs than
    // chunkSize. 40 reads and 5 consensuses make 200 pairs, which go to the pool at a chunkSize of
    // 100 and stay serial at 200.
    if (settings.chunkSize >= 1 && settings.pool && consensuses.size() >= 2 && work > settings.chunkSize) {
        TimerScope timer(coopTimer);
        return findBestConsensusPooled(settings.pool, left, settings.chunkSize, placements);
    }
    TimerScope timer(serialTimer);
    return findBestConsensus(left, placements);
}

void ConsensusCleaner::moveReads(Consensus& con, int32 left, const std::vector<std::pair<int32, int32>>& placements,
                                 RealignedMap& realigned, FILE* trace)
{
    static NamedTimer* const realignTimer = findNamedTimer("cleanReads_realignReads");
    TimerScope timer(realignTimer);
    const char* win = window.data();
    // Up to the indel, text and window hold the same bases, so con.position is the start index in
    // both. The text itself does not change, and the placements found against it stay valid.
    con.cigar = leftAlignIndel(con.cigar, win, windowLength, con.text.data(), con.position, con.position);
    if (trace) {
        fputs("left aligned bestConsensus:", trace);
        printConsensus(trace, con);
        fputs("\nupdated reads:\n", trace);
    }
    // After a refusal the rest of the reads stay where they are: a read
    // left with the working CIGAR of its own indel (its core, without
    // clips) must not be written with it.
    bool refused = false;
    for (const auto& p : placements) {
        AlignedRead& a = *altReads[static_cast<size_t>(p.first)];
        if (!refused && updateRead(con, left, a, p.second))
            continue;
        refused = true;
        a.newCigar.clear();
        a.newStart = -1;
    }
    // If the columns do not improve, nothing reaches realigned, and cleanReads deletes the
    // rewritten reads with the rest of altReads.
    if (!reducesMismatchColumns(altReads, win, windowLength, left, trace))
        return;
    for (const auto& p : placements) {
        AlignedRead*& a = altReads[static_cast<size_t>(p.first)];
        // This call comes first because it discards any cached record and settles newStart; reads
        // it turns down stay in altReads.
        if (!a || !a->hasChanged(kLargestMove))
            continue;
        a->realignedMappingQual = realignedMappingQuality(a->read->mapq);
        a->computeEditDistance(win, windowLength, left);
        if (trace)
            dumpAlignedRead(trace, *a);
        // Ownership passes to the map here, and the null put into altReads keeps cleanReads from
        // deleting the same object.
        realigned[a->read] = a;
        a = nullptr;
    }
}

// Cleans one target and adds the reads that move to realigned; an early return leaves them all as
// they were aligned. A lastForcedFlushPos of -1 means no flush. With a flush at 5000 and maxInsert
// 500, a target whose first read lies at 5500 is passed over, and one at 5501 is cleaned.
void ConsensusCleaner::cleanReads(const Settings& settings, const char* contig, int32 eventStart, int32 eventStop,
                                  const std::vector<VCFCache*>& known, const std::vector<const Read*>& reads,
                                  RealignedMap& realigned, int32 lastForcedFlushPos, int32 maxInsert)
{
    static NamedTimer* const checkTimer = findNamedTimer("cleanReads_check");
    FILE* trace = settings.trace;
    {
        TimerScope timer(checkTimer);
        // Mates of reads written by a forced flush can no longer be fixed.
        if (!reads.empty() && lastForcedFlushPos != -1 &&
            reads.front()->pos <= static_cast<uint32>(lastForcedFlushPos) + static_cast<uint32>(maxInsert))
            return;
    }
    if (trace)
        traceTarget(trace, contig, eventStart, eventStop, reads);
    if (reads.empty())
        return;

    // The reference window: the reads with their clips and 30 bases aside.
    const TargetWindow w = targetWindow(reads, eventStart, eventStop);
    const int32 left = w.left;
    markCovered(reads, w);
    if (!fetchWindow(settings, contig, w))
        return;
    if (trace)
        fprintf(trace, "leftMostIndex=%d ref=%.*s\n", left + 1, windowLength, window.data());

    // The candidate consensuses: known indels the reads touch, then the
    // indels of the reads themselves.
    consensuses.clear();
    texts.clear();
    // A call that runs to its end empties the list, so reads found here stem from one that an
    // exception cut short.
    for (AlignedRead* a : altReads)
        delete a;
    altReads.clear();
    refReads.clear();
    total = 0;
    addKnownConsensuses(known, reads, w, trace);
    addReadConsensuses(reads, w, trace);

    // The best consensus, and the reads moved onto it when it gains enough.
    std::vector<std::pair<int32, int32>> placements;
    const int32 best = chooseConsensus(settings, left, placements);
    // total is what the reads cost on the plain reference, mismatchSum what they cost on the best
    // consensus; -1.0 stands for no consensus at all.
    const double improvement =
        best < 0 ? -1.0 : realignImprovement(total, consensuses[static_cast<size_t>(best)].mismatchSum);
    if (trace) {
        fputs("bestConsensus:", trace);
        if (best >= 0)
            printConsensus(trace, consensuses[static_cast<size_t>(best)]);
        fputs("\nreadIdx", trace);
        for (const auto& p : placements)
            fprintf(trace, ":%d-%d", p.first, p.second);
        fputc('\n', trace);
        fprintf(trace, "realign improve:%d*0.001\n", static_cast<int>(std::lround(improvement * 1000)));
    }
    // Being the best is not enough: the gain has to reach kMinImprovement, and moveReads can still
    // turn the move down after looking at the columns.
    if (best >= 0 && improvement >= kMinImprovement)
        moveReads(consensuses[static_cast<size_t>(best)], left, placements, realigned, trace);
    // Entries handed to realigned are null by now, and deleting null does nothing.
    for (AlignedRead* a : altReads)
        delete a;
    altReads.clear();
}
