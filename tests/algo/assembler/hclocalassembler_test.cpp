#include "algo/assembler/hclocalassembler.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/readinput.h"

namespace {

using namespace GRAPH;

// A region: the reference haplotype and reads tiled over one haplotype.
struct Region {
    std::string refBases;
    std::vector<std::string> reads;  // kept alive for the list
    std::unique_ptr<Haplotype> ref;

    explicit Region(const std::string& bases) : refBases(bases)
    {
        ref.reset(new Haplotype(refBases.data(), refBases.size(),
                                GenomeLoc{0, 1000, 1000 + (int32)bases.size(), "chr1"}, true));
        ref->cigar.push_back(makeCigarWord(CIGAR_MATCH, (uint32)bases.size()));
    }
    // Reads of length len every `step` bases along hap, `copies` times.
    void tile(const std::string& hap, int len, int step, int copies)
    {
        for (int c = 0; c < copies; ++c)
            for (size_t s = 0; s + len <= hap.size(); s += step)
                reads.push_back(hap.substr(s, len));
    }
    std::unique_ptr<ReadSequenceList> list(int minLength) const
    {
        std::unique_ptr<ReadSequenceList> l(new ReadSequenceList(minLength, 10));
        l->push("ref", kUnnamedSample, refBases.data(), 0, (int)refBases.size(), 1, true);
        for (const std::string& r : reads)
            l->push("read", "S1", r.data(), 0, (int)r.size(), 1, false);
        return l;
    }
};

std::vector<int> sizesOf(const std::vector<KmerGraphResult*>& results)
{
    std::vector<int> out;
    for (KmerGraphResult* r : results)
        out.push_back(r->graph ? r->graph->kmerSize : -r->status);
    return out;
}

}  // namespace

// A SNP haplotype covered by reads comes out with one M and its event.
TEST(ReadThreading, FindsASnpHaplotype)
{
    std::mt19937 rng(3);
    Region region(randomBases(rng, 300));
    std::string alt = region.refBases;
    alt[150] = alt[150] == 'A' ? 'G' : 'A';
    region.tile(alt, 100, 5, 3);
    region.tile(region.refBases, 100, 5, 3);
    const std::vector<int> sizes{10, 25};
    HCLocalAssembler a;
    a.kmerSizes = &sizes;
    AssemblyResultSet out;
    std::unique_ptr<ReadSequenceList> list = region.list(10);
    a.runLocalAssembly_(list.get(), region.ref.get(), &out);
    ASSERT_EQ(2u, out.getHaplotypeCount());
    EXPECT_TRUE(out.haplotypes[0]->isRef);
    EXPECT_EQ(alt, std::string(out.haplotypes[1]->bases, out.haplotypes[1]->len));
    EXPECT_EQ("300M", cigarToString(out.haplotypes[1]->cigar));
    std::vector<Event> events;
    out.haplotypes[1]->getEvents(*region.ref, events);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(1150, events[0].loc.start);
}

// Which k-mer sizes run, and which results they give.
TEST(ReadThreading, KmerSizesAndRetries)
{
    std::mt19937 rng(11);
    // A reference shorter than every size: only RefShorterThanKmer results,
    // no retry, only the reference haplotype in the set.
    {
        Region region(randomBases(rng, 20));
        region.tile(region.refBases, 20, 1, 2);
        const std::vector<int> sizes{25, 30};
        HCLocalAssembler a;
        a.kmerSizes = &sizes;
        std::vector<KmerGraphResult*> results;
        std::unique_ptr<ReadSequenceList> list = region.list(10);
        a.assembleKmerSizes(list.get(), region.ref.get(), results);
        EXPECT_EQ((std::vector<int>{0, 0}), sizesOf(results));
        for (KmerGraphResult* r : results)
            delete r;
        AssemblyResultSet out;
        a.runLocalAssembly_(list.get(), region.ref.get(), &out);
        EXPECT_EQ(1u, out.getHaplotypeCount());
    }
    // Repeated reference k-mers: a 30-base repeat rejects 10 and 25 and the
    // first retry (35) succeeds; an 80-base repeat holds out until 85, the
    // retry that allows repeated reference k-mers. noKmerRetry gives none.
    for (int unit : {30, 80}) {
        const std::string repeat = randomBases(rng, unit);
        Region region(randomBases(rng, 60) + repeat + randomBases(rng, 30) + repeat + randomBases(rng, 60));
        region.tile(region.refBases, 120, 3, 2);
        const std::vector<int> sizes{10, 25};
        HCLocalAssembler a;
        a.kmerSizes = &sizes;
        std::vector<KmerGraphResult*> results;
        std::unique_ptr<ReadSequenceList> list = region.list(10);
        a.assembleKmerSizes(list.get(), region.ref.get(), results);
        EXPECT_EQ((std::vector<int>{unit == 30 ? 35 : 85}), sizesOf(results)) << unit;
        for (KmerGraphResult* r : results)
            delete r;
        results.clear();
        a.noKmerRetry = true;
        a.assembleKmerSizes(list.get(), region.ref.get(), results);
        EXPECT_TRUE(results.empty());
    }
    // k = 0 is dropped (logged when traced), a negative size is a
    // RefShorterThanKmer result, an empty list retries nothing; vertex ids
    // go on from one size to the next.
    {
        Region region(randomBases(rng, 200));
        region.tile(region.refBases, 100, 4, 2);
        const std::vector<int> sizes{0, -3, 15, 21};
        HCLocalAssembler a;
        a.kmerSizes = &sizes;
        a.traceFlags = 1;
        std::vector<KmerGraphResult*> results;
        std::unique_ptr<ReadSequenceList> list = region.list(10);
        testing::internal::CaptureStderr();
        a.assembleKmerSizes(list.get(), region.ref.get(), results);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, log.find("HCAssembler ERROR:bad minkKmerSize")) << log;
        ASSERT_EQ((std::vector<int>{0, 15, 21}), sizesOf(results));
        int32 firstMax = -1, secondMin = 1 << 30;
        for (SeqGraph::Vertex v : results[1]->graph->vertices())
            firstMax = std::max(firstMax, (*results[1]->graph)[v].id);
        for (SeqGraph::Vertex v : results[2]->graph->vertices())
            secondMin = std::min(secondMin, (*results[2]->graph)[v].id);
        EXPECT_LT(firstMax, secondMin);
        for (KmerGraphResult* r : results)
            delete r;
        results.clear();
        const std::vector<int> none;
        a.kmerSizes = &none;
        a.assembleKmerSizes(list.get(), region.ref.get(), results);
        EXPECT_TRUE(results.empty());
    }
}

// rawSequenceGraphOnly hands back the unsimplified graph as ready, and it
// still passes the reference check.
TEST(ReadThreading, RawSequenceGraph)
{
    std::mt19937 rng(5);
    Region region(randomBases(rng, 150));
    std::string alt = region.refBases;
    alt.erase(70, 3);
    region.tile(alt, 80, 2, 2);
    region.tile(region.refBases, 80, 2, 2);
    HCLocalAssembler a;
    a.rawSequenceGraphOnly = true;
    std::unique_ptr<ReadSequenceList> list = region.list(10);
    std::unique_ptr<KmerGraphResult> r(a.readThreadingAssemble(list.get(), region.ref.get(), 15, false, false));
    ASSERT_TRUE(r);
    EXPECT_EQ(GraphReady, r->status);
    // Unsimplified: one vertex per k-mer, more vertices than bases of the
    // deletion bubble would leave after zipping.
    EXPECT_GT(r->graph->vertexCount(), 100u);
    const std::vector<int> sizes{15};
    a.kmerSizes = &sizes;
    AssemblyResultSet out;
    a.runLocalAssembly_(list.get(), region.ref.get(), &out);
    ASSERT_EQ(2u, out.getHaplotypeCount());
    EXPECT_EQ(alt, std::string(out.haplotypes[1]->bases, out.haplotypes[1]->len));
    EXPECT_NE(std::string::npos, cigarToString(out.haplotypes[1]->cigar).find("3D"));
}
