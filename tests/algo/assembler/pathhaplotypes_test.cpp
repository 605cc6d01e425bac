#include "algo/assembler/pathhaplotypes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/cigarutils.h"
#include "algo/assembler/hclocalassembler.h"
#include "algo/pairhmm/sw/swpairwise.h"

namespace {

using namespace GRAPH;

// A full SOFTCLIP alignment of the candidate alone, finished as the
// assembler finishes every alignment.
bool alignAlone(const std::string& ref, const std::string& hap, Cigar& cigar)
{
    cigar.clear();
    if (hap.empty()) {
        cigar.push_back(makeCigarWord(CIGAR_DEL, (uint32)ref.size()));
        return true;
    }
    const std::string pr = swPadding + ref + swPadding, ph = swPadding + hap + swPadding;
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::SOFTCLIP);
    SWAlignmentResult result(&cigar);
    aligner.align(result, pr.data(), (int)pr.size(), ph.data(), (int)ph.size(), defaultSWParameters);
    if (result.offset != 0)
        return false;
    for (uint32 e : cigar)
        if (cigarOpOf(e) == CIGAR_SOFT)
            return false;
    trimCigar(cigar, 10, (int)hap.size() + 9);
    const int64 span = getReferenceLength(cigar);
    if (span < (int64)ref.size())
        cigarAdd(cigar, (uint32)(ref.size() - span), CIGAR_DEL);
    leftAlignCigarSequentially(cigar, ref.data(), ref.size(), hap.data(), hap.size(), 0, 0, cigar);
    return true;
}

HaplotypeInfo path(const std::string& bases, bool isRef = false, double score = -1)
{
    HaplotypeInfo p;
    p.bases = bases;
    p.isRef = isRef;
    p.score = score;
    return p;
}

const Haplotype* find(const AssemblyResultSet& set, const std::string& bases)
{
    for (const Haplotype* h : set.haplotypes)
        if (std::string(h->bases, h->len) == bases)
            return h;
    return nullptr;
}

}  // namespace

// With the threshold at 0 every list goes the incremental way; each
// candidate's acceptance and CIGAR are those of its full alignment alone,
// also right after a rejected neighbour.
TEST(PathHaplotypes, IncrementalEqualsFull)
{
    std::mt19937 rng(31);
    HaplotypeAlignScratch scratch;
    int accepted = 0, rejected = 0;
    for (int w = 0; w < 40; ++w) {
        const std::string ref = randomBases(rng, 300 + rng() % 200, w % 4 == 0 ? "AC" : "ACGT");
        const GenomeLoc loc{0, 1000, 1000 + (int32)ref.size(), "chr1"};
        std::vector<HaplotypeInfo> paths;
        for (int c = 0; c < 17 + (int)(rng() % 30); ++c)
            paths.push_back(path(withRandomEvents(rng, ref, 1 + c % 3, 12, 6)));
        // Candidates that only align with a clip.
        paths.push_back(path(ref.substr(220)));
        paths.push_back(path(ref.substr(0, ref.size() - 230)));
        AssemblyResultSet out;
        addPathHaplotypes(paths, &out, loc, ref.data(), (int)ref.size(), 0, scratch);
        for (const HaplotypeInfo& p : paths) {
            Cigar expected;
            const bool ok = alignAlone(ref, p.bases, expected) && getReferenceLength(expected) == (int64)ref.size();
            const Haplotype* h = find(out, p.bases);
            ASSERT_EQ(ok, h != nullptr) << p.bases;
            if (h) {
                EXPECT_EQ(cigarToString(expected), cigarToString(h->cigar));
                EXPECT_EQ(loc.start, h->loc.start);
                EXPECT_EQ(-1, h->score);
            }
            (ok ? accepted : rejected)++;
        }
    }
    EXPECT_GE(rejected, 40);
    EXPECT_GT(accepted, 500);
}

TEST(PathHaplotypes, AcceptanceRules)
{
    std::mt19937 rng(5);
    const std::string ref = randomBases(rng, 80);
    const GenomeLoc loc{2, 50, 130, "chr3"};
    std::string snp = ref;
    snp[40] = snp[40] == 'A' ? 'G' : 'A';

    // Duplicates collapse; a haplotype already in the set is dropped; a
    // reference path enters with one M of the reference length.
    {
        AssemblyResultSet out;
        const std::string other = ref.substr(0, 60) + "T" + ref.substr(60);
        Haplotype earlier(other.data(), other.size(), loc);
        earlier.cigar.push_back(makeCigarWord(CIGAR_MATCH, 81));
        out.add(&earlier);
        HaplotypeAlignScratch scratch;
        addPathHaplotypes({path(snp), path(snp, false, -2), path(other), path(ref.substr(0, 70), true)}, &out, loc,
                          ref.data(), (int)ref.size(), 16, scratch);
        ASSERT_EQ(3u, out.getHaplotypeCount());
        EXPECT_EQ("80M", cigarToString(find(out, snp)->cigar));
        EXPECT_EQ(-1, find(out, snp)->score);
        EXPECT_EQ("81M", cigarToString(find(out, other)->cigar));
        EXPECT_EQ("80M", cigarToString(find(out, ref.substr(0, 70))->cigar));
        EXPECT_TRUE(find(out, ref.substr(0, 70))->isRef);
    }
    // 16 candidates are aligned one by one (no scratch), 17 incrementally.
    for (int count : {16, 17}) {
        std::vector<HaplotypeInfo> paths;
        for (int i = 0; i < count; ++i) {
            std::string h = ref;
            h[10 + i] = h[10 + i] == 'A' ? 'T' : 'A';
            paths.push_back(path(h));
        }
        AssemblyResultSet out;
        HaplotypeAlignScratch scratch;
        addPathHaplotypes(paths, &out, loc, ref.data(), (int)ref.size(), 16, scratch);
        EXPECT_EQ((size_t)count, out.getHaplotypeCount());
        EXPECT_EQ(count > 16, scratch.bytes > 0) << count;
    }
    // A reference under 30 bases accepts no candidate, only a reference path.
    {
        const std::string shortRef = ref.substr(0, 29);
        std::string alt = shortRef;
        alt[14] = alt[14] == 'A' ? 'C' : 'A';
        AssemblyResultSet out;
        HaplotypeAlignScratch scratch;
        addPathHaplotypes({path(alt), path(shortRef, true)}, &out, loc, shortRef.data(), 29, 16, scratch);
        ASSERT_EQ(1u, out.getHaplotypeCount());
        EXPECT_TRUE(out.haplotypes[0]->isRef);
    }
}

namespace {

SeqGraph::Vertex addVertex(SeqGraph& g, const std::string& seq)
{
    SeqStringVertex d;
    d.sequence = seq;
    d.id = g.takeVertexId();
    return g.addVertex(d);
}

// The reference with a bubble (its own base or another) at each position
// of `at`: 2^|at| paths.
SeqGraph* bubbleGraph(const std::string& ref, const std::vector<size_t>& at, int32* counter)
{
    SeqGraph* g = new SeqGraph(10, counter);
    size_t from = 0;
    SeqGraph::Vertex prev = addVertex(*g, ref.substr(0, at[0]));
    for (size_t i = 0; i < at.size(); ++i) {
        const size_t p = at[i], next = i + 1 < at.size() ? at[i + 1] : ref.size();
        SeqGraph::Vertex r = addVertex(*g, ref.substr(p, 1));
        SeqGraph::Vertex a = addVertex(*g, ref[p] == 'A' ? "C" : "A");
        SeqGraph::Vertex join = addVertex(*g, ref.substr(p + 1, next - p - 1));
        g->addEdge(prev, r, SimpleEdge(true, 5));
        g->addEdge(prev, a, SimpleEdge(false, 2));
        g->addEdge(r, join, SimpleEdge(true, 5));
        g->addEdge(a, join, SimpleEdge(false, 2));
        prev = join;
        from = next;
    }
    (void)from;
    return g;
}

}  // namespace

TEST(HCLocalAssembler, FindHaplotypes)
{
    std::mt19937 rng(12);
    const std::string ref = randomBases(rng, 60);
    Haplotype refHap(ref.data(), ref.size(), GenomeLoc{0, 100, 160, "chr1"}, true);
    refHap.cigar.push_back(makeCigarWord(CIGAR_MATCH, 60));
    HCLocalAssembler assembler;
    std::unique_ptr<KmerGraphResult> big(
        new KmerGraphResult(GraphReady, bubbleGraph(ref, {8, 16, 24, 32, 40}, &assembler.seqVertexIds)));
    std::unique_ptr<KmerGraphResult> small(
        new KmerGraphResult(GraphReady, bubbleGraph(ref, {30}, &assembler.seqVertexIds)));
    std::map<const SeqGraph*, KmerGraphResult*> results{{big->graph, big.get()}, {small->graph, small.get()}};
    const std::vector<SeqGraph*> graphs{big->graph, small->graph};

    // All 32 paths of the first graph and the one new path of the second.
    {
        AssemblyResultSet out;
        out.add(&refHap);
        assembler.findHaplotypes(graphs, refHap, results, &out);
        EXPECT_EQ(33u, out.getHaplotypeCount());
    }
    // The scratch cap makes the first graph (31 candidates, incremental)
    // throw: only the second graph's haplotype enters, and the traced
    // assembler logs why. Traces list the records of each vertex.
    {
        AssemblyResultSet out;
        out.add(&refHap);
        HCLocalAssembler capped;
        capped.alignScratch.capBytes = 1000;
        capped.traceFlags = 4;
        testing::internal::CaptureStderr();
        capped.findHaplotypes(graphs, refHap, results, &out);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(2u, out.getHaplotypeCount());
        EXPECT_NE(std::string::npos, log.find("HCAssembler ERROR:Error: Haplotype alignment needs")) << log;
        EXPECT_NE(std::string::npos, log.find("id v")) << log;
        EXPECT_NE(std::string::npos, log.find("bases=" + ref + ",RSE,score=")) << log;
    }
    // An empty reference warns and adds nothing.
    {
        AssemblyResultSet out;
        Haplotype empty("", 0, refHap.loc, true);
        testing::internal::CaptureStderr();
        assembler.findHaplotypes(graphs, empty, results, &out);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0u, out.getHaplotypeCount());
        EXPECT_NE(std::string::npos, log.find("HCAssembler WARN :Warning in Smith-Waterman: zero ref length")) << log;
    }
    // A result without a graph throws its C string.
    try {
        KmerGraphResult bad(NoReferenceEnds, nullptr);
        ADD_FAILURE();
    } catch (const char* text) {
        EXPECT_STREQ("graph is NULL, status is 1", text);
    }
    KmerGraphResult none(RefShorterThanKmer, nullptr);
}
