#include "algo/pairhmm/sw/swpairwise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "algo/pairhmm/sw/swtextbook.h"

using namespace SMITHWATERMAN;

namespace {

struct Aligned {
    std::string cigar;
    int offset, score, refEnd, altEnd;
};

Aligned run(SWPairwiseAlignment& aligner, const std::string& ref, const std::string& alt,
            const SWParameters& params = defaultSWParameters, const char* alphabet = nullptr)
{
    Cigar cigar;
    SWAlignmentResult result(&cigar);
    aligner.align(result, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), params, alphabet,
                  alphabet ? (int)strlen(alphabet) : 0);
    EXPECT_EQ(result.reserved + result.tieMarkA + result.tieMarkB + result.anchorShift, 0);
    return {cigarToString(cigar), result.offset, result.score, result.refEnd, result.altEnd};
}

Aligned run(int strategy, const std::string& ref, const std::string& alt,
            const SWParameters& params = defaultSWParameters, const char* alphabet = nullptr)
{
    SWPairwiseAlignment aligner(strategy);
    return run(aligner, ref, alt, params, alphabet);
}

// The vector fill and the backtrack path agree on every field of an alignment.
void expectSameAlignment(const Aligned& got, const Aligned& viaBacktrack)
{
    EXPECT_EQ(got.cigar, viaBacktrack.cigar);
    EXPECT_EQ(got.offset, viaBacktrack.offset);
    EXPECT_EQ(got.score, viaBacktrack.score);
    EXPECT_EQ(got.refEnd, viaBacktrack.refEnd);
    EXPECT_EQ(got.altEnd, viaBacktrack.altEnd);
}

// len random bases of A, C, G and T.
std::string randomBases(std::mt19937& rng, size_t len)
{
    std::string s;
    for (size_t k = 0; k < len; k++)
        s += "ACGT"[rng() % 4];
    return s;
}

}  // namespace

TEST(SWPairwiseAlignment, CasesOfTheStrategies)
{
    const SWParameters diagTie = {1, -2, -1, -1}, gapTie = {1, -3, -1, -1};
    struct Case {
        const char* what;
        int strategy;
        std::string ref, alt;
        SWParameters params;
        const char* cigar;
        int offset, score;
    } cases[] = {
        {"identical", SOFTCLIP, "ACGTACGTTA", "ACGTACGTTA", defaultSWParameters, "10M", 0, 2000},
        {"middle match", SOFTCLIP, "ACGTACGTCA", "TTTACGTACGTCATTT", defaultSWParameters, "3S10M3S", 0, 2000},
        {"overhang on the right", SOFTCLIP, "AAAAAACCGGTTAC", "CCGGTTACGTGTGT", defaultSWParameters, "8M6S", 6, 1600},
        {"overhang dropped", UNCLIPPED, "AAAAAACCGGTTAC", "CCGGTTACGTGTGT", defaultSWParameters, "8M", 6, 1600},
        {"leading rest in the first op", UNCLIPPED, "CCGGTTACAAAAAA", "TTTCCGGTTAC", defaultSWParameters, "11M", -3,
         1600},
        {"global deletion", GLOBAL, "ACGT", "AGT", defaultSWParameters, "1M1D2M", 0, 340},
        {"gapped start in row 0", GAPPED_START, "C", "AAAA", defaultSWParameters, "4I", 0, -293},
        {"gapped start, free reference end", GAPPED_START, "ACGTACGTAAAAA", "ACGTACGT", defaultSWParameters, "8M", 0,
         1600},
        {"gapped start, leading deletion", GAPPED_START, "TTTTTTACGTACGTAC", "ACGTACGTAC", defaultSWParameters, "6D10M",
         0, 2000 - 260 - 55},
        {"local, nothing shared", LOCAL, "AAAA", "CCC", defaultSWParameters, "3S", 0, 0},
        {"local", LOCAL, "TTTTACGTACGTTTTT", "GGACGTACGGG", defaultSWParameters, "2S7M2S", 4, 1400},
        {"diagonal wins a tie with gaps", GLOBAL, "A", "C", diagTie, "1M", 0, -2},
        {"insertion wins a tie with a deletion", GLOBAL, "A", "C", gapTie, "1D1I", 0, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Aligned a = run(c.strategy, c.ref, c.alt, c.params);
        EXPECT_EQ(a.cigar, c.cigar);
        EXPECT_EQ(a.offset, c.offset);
        EXPECT_EQ(a.score, c.score);
        // The backtrack path (an alphabet) gives the same alignment.
        if (c.strategy != LOCAL) {
            Aligned b = run(c.strategy, c.ref, c.alt, c.params, "ACGTN");
            EXPECT_EQ(b.cigar, c.cigar);
            EXPECT_EQ(b.offset, c.offset);
            EXPECT_EQ(b.score, c.score);
        }
    }
}

TEST(SWPairwiseAlignment, EndCellAndScratchReuse)
{
    SWPairwiseAlignment aligner(SOFTCLIP);
    Aligned a = run(aligner, "ACGTACGTCA", "TTTACGTACGTCATTT");
    EXPECT_EQ(a.refEnd, 10);
    EXPECT_EQ(a.altEnd, 13);
    size_t capacity = aligner.scratchCapacity;
    EXPECT_GT(capacity, 0u);
    int32* block = aligner.scratch;
    // A smaller pair reuses the block.
    run(aligner, "ACGTACGT", "ACGTT");
    EXPECT_EQ(aligner.scratch, block);
    EXPECT_EQ(aligner.scratchCapacity, capacity);
}

TEST(SWPairwiseAlignment, EmptyInputsLeaveTheResultAlone)
{
    for (int strategy : {SOFTCLIP, GLOBAL, LOCAL}) {
        SWPairwiseAlignment aligner(strategy);
        Cigar cigar;
        SWAlignmentResult result(&cigar);
        try {
            aligner.align(result, "", 0, "ACGT", 4, defaultSWParameters);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "strlen(reference) == 0");
        }
        try {
            aligner.align(result, "ACGT", 4, "", 0, defaultSWParameters);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "strlen(read) == 0");
        }
        EXPECT_TRUE(cigar.empty());
        EXPECT_EQ(result.offset, -1);
        EXPECT_EQ(result.score, 0);
        EXPECT_EQ(result.refEnd, -1);
    }
    SWPairwiseAlignment odd(7);
    Cigar cigar;
    SWAlignmentResult result(&cigar);
    EXPECT_THROW(odd.align(result, "A", 1, "A", 1, defaultSWParameters), std::invalid_argument);
}

TEST(SWPairwiseAlignment, BytesOutsideTheFiveLetters)
{
    // The default path scores any other reference byte like 'N'; the backtrack
    // paths compare bytes.
    EXPECT_EQ(run(SOFTCLIP, "AXA", "AXA").score, 250);
    EXPECT_EQ(run(SOFTCLIP, "AXA", "ANA").score, 600);
    EXPECT_EQ(run(SOFTCLIP, "AXA", "AXA", defaultSWParameters, "ACGTX").score, 600);
    EXPECT_EQ(run(LOCAL, "AXA", "AXA").score, 600);
    // An unknown byte on the alphabet path never matches.
    EXPECT_EQ(run(SOFTCLIP, "AXA", "AXA", defaultSWParameters, "ACGT").score, 250);
}

TEST(SWPairwiseAlignment, LongGapsOnEveryPath)
{
    std::string flank = "ACGTTGCAAGCTTCGA", insert(1500, 'G');
    std::string ref = flank + "TTTTTTTTCCCCCCCC" + flank;
    std::string alt = flank + "TTTTTTTT" + insert + "CCCCCCCC" + flank;
    for (const char* alphabet : {(const char*)nullptr, "ACGTN"}) {
        Aligned a = run(GLOBAL, ref, alt, defaultSWParameters, alphabet);
        EXPECT_EQ(a.cigar, "24M1500I24M");
        Aligned b = run(GLOBAL, alt, ref, defaultSWParameters, alphabet);
        EXPECT_EQ(b.cigar, "24M1500D24M");
    }
}

// Random pairs against the textbook programme: equal scores always, and the
// same CIGAR whenever only one path reaches the optimum. Every strategy, on
// the vector path and on the backtrack path, which give the same alignment.
TEST(SWPairwiseAlignment, MatchesTextbookDynamicProgramming)
{
    std::mt19937 rng(20261213);
    const char* letters = "ACGTN";
    auto randomSeq = [&](int len) {
        std::string s;
        for (int k = 0; k < len; k++)
            s += letters[rng() % (rng() % 16 == 0 ? 5 : 4)];
        return s;
    };
    auto mutate = [&](std::string s) {
        int events = rng() % 4;
        for (int k = 0; k < events && !s.empty(); k++) {
            int pos = rng() % s.size();
            switch (rng() % 3) {
            case 0:
                s[pos] = letters[rng() % 4];
                break;
            case 1:
                s.insert(pos, randomSeq(1 + rng() % 4));
                break;
            case 2:
                s.erase(pos, 1 + rng() % 4);
                break;
            }
        }
        if (s.empty())
            s = randomSeq(1);
        return s;
    };
    // The last is the multi-k-mer assembler's scoring of its local alignments.
    const SWParameters scoring[] = {defaultSWParameters, {25, -50, -110, -6}, {1, -1, -2, -1}, {1, -4, -6, -1}};
    int unique = 0;
    for (int trial = 0; trial < 20000; trial++) {
        std::string ref = randomSeq(1 + rng() % 30);
        std::string alt;
        switch (rng() % 3) {
        case 0:
            alt = randomSeq(1 + rng() % 30);
            break;
        case 1:
            alt = mutate(ref);
            break;
        default: {
            int from = rng() % ref.size();
            alt =
                randomSeq(rng() % 4) + mutate(ref.substr(from, 1 + rng() % (ref.size() - from))) + randomSeq(rng() % 4);
        }
        }
        const SWParameters& params = scoring[trial % 4];
        for (int strategy : {SOFTCLIP, GLOBAL, GAPPED_START, UNCLIPPED, LOCAL}) {
            SCOPED_TRACE("ref " + ref + " alt " + alt + " strategy " + std::to_string(strategy) + " scoring " +
                         std::to_string(trial % 4));
            SWPairwiseAlignment aligner(strategy);
            Aligned got = run(aligner, ref, alt, params);
            Aligned viaBacktrack = run(strategy, ref, alt, params, "ACGTN");
            EXPECT_EQ(got.cigar, viaBacktrack.cigar);
            EXPECT_EQ(got.offset, viaBacktrack.offset);
            EXPECT_EQ(got.score, viaBacktrack.score);
            if (strategy == UNCLIPPED) {
                // The SOFTCLIP alignment with its trailing clip dropped and its
                // leading clip moved into the first operation.
                Aligned soft = run(SOFTCLIP, ref, alt, params);
                Cigar c;
                SWAlignmentResult r(&c);
                SWPairwiseAlignment(SOFTCLIP).align(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(),
                                                    params);
                int lead = 0;
                if (!c.empty() && cigarOpOf(c.back()) == CIGAR_SOFT)
                    c.pop_back();
                if (!c.empty() && cigarOpOf(c.front()) == CIGAR_SOFT) {
                    lead = (int)cigarLenOf(c.front());
                    c.erase(c.begin());
                    if (!c.empty())
                        c.front() += (uint32)lead << 4;
                }
                if (c.empty())
                    continue;
                EXPECT_EQ(got.cigar, cigarToString(c));
                EXPECT_EQ(got.offset, soft.offset - lead);
                EXPECT_EQ(got.score, soft.score);
                continue;
            }
            swtest::Textbook t = swtest::textbookAlign(ref, alt, params, strategy);
            ASSERT_EQ(got.score, t.score);
            Cigar c;
            SWAlignmentResult r(&c);
            SWPairwiseAlignment(strategy).align(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), params);
            bool fits;
            EXPECT_EQ(swtest::rescore(c, r.offset, ref, alt, params, &fits), t.score);
            EXPECT_TRUE(fits);
            if (t.paths == 1) {
                unique++;
                EXPECT_EQ(got.cigar, t.cigar);
                EXPECT_EQ(got.offset, t.offset);
            }
        }
    }
    EXPECT_GT(unique, 1000);
}

// Scores that open a gap cheaper than they extend it, and pairs whose rows
// take several groups of lanes: the vector path (its serial gap pass for the
// first scores, its scanned one in 32 or, for small local scores, 16 bits for
// the others) gives the backtrack path's alignment for every strategy.
TEST(SWPairwiseAlignment, VectorRowsAgreeWithTheBacktrackFill)
{
    std::mt19937 rng(20261216);
    // The last takes LOCAL alignments to 16-bit lanes up to 135 bases and to
    // 32-bit ones past.
    const SWParameters scoring[] = {
        {2, -3, -1, -2}, defaultSWParameters, {1, -4, -6, -1}, {3, -2, -3, -3}, {120, -300, -400, -30}};
    for (int trial = 0; trial < 1000; trial++) {
        const std::string ref = randomBases(rng, 1 + rng() % 160);
        std::string alt = ref.substr(rng() % ref.size());
        for (int events = rng() % 5; events > 0 && !alt.empty(); events--) {
            const int pos = rng() % alt.size();
            if (rng() % 2)
                alt.insert(pos, randomBases(rng, 1 + rng() % 9));
            else
                alt.erase(pos, 1 + rng() % 9);
        }
        alt += randomBases(rng, rng() % 3 ? 0 : 1 + rng() % 20);
        if (alt.empty())
            alt = "C";
        const SWParameters& params = scoring[trial % 5];
        for (int strategy : {SOFTCLIP, GLOBAL, GAPPED_START, UNCLIPPED, LOCAL}) {
            SCOPED_TRACE("ref " + ref + " alt " + alt + " strategy " + std::to_string(strategy) + " scoring " +
                         std::to_string(trial % 5));
            Aligned got = run(strategy, ref, alt, params);
            Aligned viaBacktrack = run(strategy, ref, alt, params, "ACGTN");
            expectSameAlignment(got, viaBacktrack);
        }
    }
}

// Window-sized local alignments as the multi-k-mer assembler makes them (a
// piece of a few hundred bases, changed, against a window that holds it): the
// vector path and the backtrack path give the same alignment.
TEST(SWPairwiseAlignment, LocalPathsAgreeOnWindowSizedPairs)
{
    std::mt19937 rng(20261215);
    auto randomSeq = [&](size_t len) { return randomBases(rng, len); };
    const SWParameters scoring[] = {{1, -4, -6, -1}, defaultSWParameters};
    SWPairwiseAlignment aligner(LOCAL);
    for (int trial = 0; trial < 400; trial++) {
        const std::string ref = randomSeq(100 + rng() % 400);
        const int from = rng() % (ref.size() / 2);
        std::string alt = ref.substr(from, 20 + rng() % (ref.size() - from - 10));
        for (int events = rng() % 6; events > 0 && !alt.empty(); events--) {
            const int pos = rng() % alt.size();
            if (rng() % 2)
                alt[pos] = "ACGTN"[rng() % 5];
            else if (rng() % 2)
                alt.insert(pos, randomSeq(1 + rng() % 12));
            else
                alt.erase(pos, 1 + rng() % 12);
        }
        alt = randomSeq(rng() % 3 ? 0 : 1 + rng() % 30) + alt + randomSeq(rng() % 3 ? 0 : 1 + rng() % 30);
        if (alt.empty())
            alt = "A";
        const SWParameters& params = scoring[trial % 2];
        SCOPED_TRACE("trial " + std::to_string(trial));
        Aligned got = run(aligner, ref, alt, params);
        Aligned viaBacktrack = run(LOCAL, ref, alt, params, "ACGTN");
        expectSameAlignment(got, viaBacktrack);
    }
}

// Local alignments whose best score a seed of alt shows in advance, so that
// the 16-bit fill skips the cells off every best path: pieces of a window
// built from repeated units (many placements tie, gaps and mismatches near
// the ends, copies of alt in several places, gaps that run along a row past
// the skipped cells) give the backtrack path's alignment. The same pairs
// aligned with soft clips (a read against its haplotype; the 32-bit fill
// skips cells the same way, the reads' scoring among the scores) too.
TEST(SWPairwiseAlignment, LocalFillSkipsOnlyCellsOffTheBestPaths)
{
    std::mt19937 rng(20261217);
    SWPairwiseAlignment aligner(LOCAL), clipping(SOFTCLIP);
    const SWParameters scoring[] = {{1, -4, -6, -1}, {2, -3, -5, -1}, {1, -1, -2, -1}};
    for (int trial = 0; trial < 3000; trial++) {
        std::string ref;
        const std::string unit = randomBases(rng, 1 + rng() % 6);
        while (ref.size() < 40 + rng() % 300)
            ref += rng() % 4 ? unit : randomBases(rng, 1 + rng() % 8);
        for (int events = rng() % 4; events > 0; events--)
            ref[rng() % ref.size()] = "ACGT"[rng() % 4];
        const int from = rng() % (ref.size() / 2);
        std::string alt = ref.substr(from, 13 + rng() % (ref.size() - from - 12));
        for (int events = rng() % 5; events > 0 && alt.size() > 2; events--) {
            // Changes near the ends more often: the best path then starts
            // or ends off the seed's diagonal.
            const int pos = rng() % 2 ? rng() % alt.size() : (rng() % 2 ? rng() % 3 : alt.size() - 1 - rng() % 3);
            switch (rng() % 4) {
            case 0:
                alt[pos] = "ACGTN"[rng() % 5];
                break;
            case 1:
                alt.insert(pos, rng() % 2 ? unit : randomBases(rng, 1 + rng() % 15));
                break;
            case 2:
                alt.erase(pos, 1 + rng() % 15);
                break;
            default:
                alt.insert(pos, alt.substr(0, std::min<size_t>(alt.size(), rng() % 40)));
            }
        }
        alt = (rng() % 3 ? "" : randomBases(rng, 1 + rng() % 30)) + alt +
              (rng() % 3 ? "" : randomBases(rng, 1 + rng() % 30));
        if (alt.empty())
            alt = "G";
        const SWParameters& params = scoring[trial % 3];
        SCOPED_TRACE("ref " + ref + " alt " + alt + " scoring " + std::to_string(trial % 3));
        expectSameAlignment(run(aligner, ref, alt, params), run(LOCAL, ref, alt, params, "ACGTN"));
        for (const SWParameters& clipScores : {params, defaultSWParameters})
            expectSameAlignment(run(clipping, ref, alt, clipScores), run(SOFTCLIP, ref, alt, clipScores, "ACGTN"));
    }
}

// Scores where a mismatch earns more than a match: a path then gains more per
// base than the match that bounds which cells a LOCAL or SOFTCLIP fill may
// skip, and the cells can grow past 16 bits on a short alt. The alignments
// stay those of the backtrack fill.
TEST(SWPairwiseAlignment, LocalScoresWhereAMismatchOutscoresAMatch)
{
    const struct {
        std::string ref, alt;
        SWParameters params;
    } cases[] = {
        {"GGTACTGCAGCCGAT", "ACTAAACCTGTCCGCTGAAACTGAGCG", {1, 2, -1, -1}},
        {"TGAAC", "TATCTTACAGCCTGA", {1, 3, -5, -1}},
        {"TATAAAGGTTATCCGACCAC", "ATCAATCCGCCCCCTGTAA", {2, 4, -3, -1}},
        {std::string(90, 'A'), std::string(10, 'C'), {1, 4000, -1, -1}},
    };
    for (int strategy : {LOCAL, SOFTCLIP}) {
        SWPairwiseAlignment aligner(strategy);
        for (const auto& c : cases) {
            SCOPED_TRACE("ref " + c.ref + " alt " + c.alt + " strategy " + std::to_string(strategy));
            expectSameAlignment(run(aligner, c.ref, c.alt, c.params), run(strategy, c.ref, c.alt, c.params, "ACGTN"));
        }
        std::mt19937 rng(20261215);
        const SWParameters scoring[] = {{1, 2, -1, -1}, {1, 1, -2, -1}, {2, 4, -3, -1}};
        for (int trial = 0; trial < 300; trial++) {
            const std::string ref = randomBases(rng, 1 + rng() % 40), alt = randomBases(rng, 1 + rng() % 40);
            SCOPED_TRACE("ref " + ref + " alt " + alt + " scoring " + std::to_string(trial % 3) + " strategy " +
                         std::to_string(strategy));
            expectSameAlignment(run(aligner, ref, alt, scoring[trial % 3]),
                                run(strategy, ref, alt, scoring[trial % 3], "ACGTN"));
        }
    }
}

// A read found unchanged in the reference gets the aligner's own answer
// without the matrices, the rightmost of two copies included; a changed
// base, an N or a read not in the reference is left to the aligner.
TEST(SWPairwiseAlignment, ExactOccurrenceIsTheAlignersAnswer)
{
    std::mt19937 rng(20261214);
    auto randomSeq = [&](size_t len) { return randomBases(rng, len); };
    const SWParameters scoring[] = {defaultSWParameters, {25, -50, -110, -6}};
    int taken = 0;
    for (int trial = 0; trial < 4000; trial++) {
        std::string ref = randomSeq(20 + rng() % 200);
        const size_t from = rng() % ref.size();
        std::string alt = ref.substr(from, 1 + rng() % (ref.size() - from));
        switch (trial % 4) {
        case 1:  // a second copy, also in tandem
            ref.insert(rng() % 2 ? from : rng() % (ref.size() + 1), alt);
            break;
        case 2:  // a changed base or an N
            alt[rng() % alt.size()] = "ACGTN"[rng() % 5];
            break;
        case 3:  // lower-case and ambiguity codes in the reference
            ref[rng() % ref.size()] = "acgtNR"[rng() % 6];
            break;
        }
        const SWParameters& params = scoring[trial % 2];
        Cigar fast;
        SWAlignmentResult quick(&fast);
        const bool took = alignExactOccurrence(quick, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), params);
        const Aligned full = run(SOFTCLIP, ref, alt, params);
        if (took) {
            ++taken;
            EXPECT_EQ(cigarToString(fast), full.cigar) << ref << " " << alt;
            EXPECT_EQ(quick.offset, full.offset) << ref << " " << alt;
            EXPECT_EQ(quick.score, full.score);
            EXPECT_EQ(quick.refEnd, full.refEnd);
            EXPECT_EQ(quick.altEnd, full.altEnd);
        } else {
            EXPECT_TRUE(fast.empty());
            EXPECT_EQ(quick.offset, -1);
            EXPECT_TRUE(alt.find_first_not_of("ACGT") != std::string::npos || ref.find(alt) == std::string::npos)
                << ref << " " << alt;
        }
    }
    EXPECT_GT(taken, 2000);
}
