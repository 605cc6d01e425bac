// The multi-k-mer assembler end to end on synthetic regions: haplotypes
// found, the size loop's limits, candidate selection, read masking and
// placement of dangling pieces (computeCigar).
#include "algo/assembler/multikmerassembler.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/cigarutils.h"
#include "algo/assembler/haplotypeplacement.h"
#include "algo/assembler/readinput.h"

namespace {

const GenomeLoc kLoc{0, 1000, 0, "chr1"};

// A window over `ref` at kLoc with its reference haplotype, and reads.
struct Window {
    std::string ref;
    std::vector<std::string> reads;
    GenomeLoc loc = kLoc;
    std::unique_ptr<Haplotype> refHap;
    GRAPH::ReadSequenceList list;

    explicit Window(const std::string& r) : ref(r)
    {
        loc.stop = loc.start + static_cast<int32>(ref.size());
        refHap.reset(new Haplotype(ref.c_str(), ref.size(), loc, true));
        refHap->cigar.assign(1, makeCigarWord(CIGAR_MATCH, static_cast<uint32>(ref.size())));
    }
    // Reads of readLength bases every `step` bases over each haplotype, the
    // reference first in the list.
    void tile(const std::vector<std::string>& haps, size_t readLength, size_t step)
    {
        for (const std::string& h : haps)
            for (size_t p = 0; p + readLength <= h.size(); p += step)
                reads.push_back(h.substr(p, readLength));
        if (reads.empty())
            reads.push_back(std::string());
        list.push("ref", kUnnamedSample, ref.c_str(), 0, static_cast<int>(ref.size()), 1, true);
        for (const std::string& r : reads) {
            list.push("read", "s", r.c_str(), 0, static_cast<int>(r.size()), 1, false);
            list.maxLength = std::max(list.maxLength, static_cast<int32>(r.size()));
            list.totalLength += static_cast<int64>(r.size());
            ++list.segmentCount;
        }
    }
};

std::vector<std::string> basesOf(const AssemblyResultSet& out)
{
    std::vector<std::string> b;
    for (const Haplotype* h : out.haplotypes)
        b.emplace_back(h->bases, h->len);
    return b;
}

bool holds(const AssemblyResultSet& out, const std::string& bases)
{
    for (const Haplotype* h : out.haplotypes)
        if (std::string(h->bases, h->len) == bases)
            return true;
    return false;
}

HaplotypeInfo record(const std::string& bases, bool start, bool end, bool isRef = false)
{
    HaplotypeInfo h;
    h.bases = bases;
    h.atRefStart = start;
    h.atRefEnd = end;
    h.isRef = isRef;
    return h;
}

std::string withSnp(std::string s, size_t pos)
{
    s[pos] = s[pos] == 'A' ? 'C' : 'A';
    return s;
}

}  // namespace

// A SNP and a 4-base deletion haplotype come out beside the reference, with
// CIGARs over the whole window, for several smallest sizes; the parameter
// line appears when traced.
TEST(MultiKmerAssembler, FindsHaplotypes)
{
    std::mt19937 rng(5);
    const std::string ref = randomBases(rng, 300);
    const std::string snp = withSnp(ref, 120);
    const std::string del = ref.substr(0, 200) + ref.substr(204);
    for (int k : {10, 15, 25}) {
        Window w(ref);
        w.tile({ref, snp, del}, 100, 3);
        MultiKmerAssembler a;
        a.minKmerSize = a.maxKmerSize = k;
        a.traceFlags = 4;
        AssemblyResultSet out;
        testing::internal::CaptureStderr();
        a.runLocalAssembly_(&w.list, w.refHap.get(), &out);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("MultiKmerAssembler::runLocalAssembly_ minDp=10 af=0.200000 "
                                              "avgReadLen=100 minKmerSize=" +
                                              std::to_string(k) + " maxKmerSize=100 pruneFactor=2\n"));
        EXPECT_NE(std::string::npos, err.find("Converted PathGraph_K" + std::to_string(k) + "_"));
        ASSERT_GE(out.haplotypes.size(), 3u) << k;
        EXPECT_EQ(ref, std::string(out.haplotypes[0]->bases, out.haplotypes[0]->len));
        EXPECT_TRUE(holds(out, snp)) << k;
        EXPECT_TRUE(holds(out, del)) << k;
        for (const Haplotype* h : out.haplotypes) {
            EXPECT_EQ(300, getReferenceLength(h->cigar));
            if (std::string(h->bases, h->len) == del) {
                EXPECT_NE(std::string::npos, cigarToString(h->cigar).find("4D")) << cigarToString(h->cigar);
            }
        }
    }
}

// Clean steps taken at once give the graph, the candidates and their CIGARs
// of steps one size at a time, on windows with SNPs, indels and repeats.
TEST(MultiKmerAssembler, CleanStepsAtOnce)
{
    for (unsigned seed = 0; seed < 12; ++seed) {
        std::mt19937 rng(seed + 40);
        std::string ref = randomBases(rng, 200 + rng() % 100);
        if (seed % 3 == 0)
            ref.insert(120, ref.substr(60, 30));
        // Events closer than a read length: merges followed by branches.
        const std::string alt = withRandomEvents(rng, ref, 3 + seed % 4, 30, 8);
        Window w(ref);
        w.tile({ref, alt}, 60 + seed % 3 * 20, 2 + seed % 3);
        // Sequencing errors: occurrences that the larger sizes drop.
        for (size_t i = 0; i < w.reads.size(); i += 3)
            w.reads[i][rng() % w.reads[i].size()] = "ACGT"[rng() % 4];
        std::vector<std::string> found[2];
        std::string finalGraph[2];
        for (int once = 0; once < 2; ++once) {
            MultiKmerAssembler a;
            a.minKmerSize = 10 + seed % 4 * 5;
            a.maxKmerSize = w.list.maxLength;
            a.advanceCleanSteps = once == 1;
            std::unique_ptr<MultiKmerResult> r(a.multiKmerAssemble(&w.list, w.refHap.get()));
            ASSERT_EQ(2, r->status);
            finalGraph[once] = std::to_string(r->graph->k) + " " + std::to_string(r->graph->validKmerCount()) + " " +
                               std::to_string(r->graph->validPathCount()) + " " + std::to_string(r->dangling->size());
            AssemblyResultSet out;
            a.multiKmerFindHaplotypes(*r, w.refHap.get(), &out, &w.list);
            for (const Haplotype* h : out.haplotypes)
                found[once].push_back(std::string(h->bases, h->len) + " " + cigarToString(h->cigar));
        }
        EXPECT_EQ(finalGraph[0], finalGraph[1]) << seed;
        EXPECT_EQ(found[0], found[1]) << seed;
        EXPECT_FALSE(found[0].empty());
    }
}

// The size loop and its limits: equal smallest and largest sizes still run
// one step; the non-path vertex limit; a read longer than the window.
TEST(MultiKmerAssembler, SizeLoopLimits)
{
    std::mt19937 rng(9);
    const std::string ref = randomBases(rng, 200);
    Window w(ref);
    w.tile({ref, withSnp(ref, 90)}, 60, 5);
    MultiKmerAssembler a;
    a.minKmerSize = a.maxKmerSize = 12;
    std::unique_ptr<MultiKmerResult> r(a.multiKmerAssemble(&w.list, w.refHap.get()));
    ASSERT_EQ(2, r->status);
    EXPECT_EQ(13, r->graph->k);

    // The count of the pruned graph's non-path vertices, from its dump name.
    a.traceFlags = 4;
    testing::internal::CaptureStderr();
    r.reset(a.multiKmerAssemble(&w.list, w.refHap.get()));
    std::string err = testing::internal::GetCapturedStderr();
    const size_t at = err.find(".pruneLowWeightChains_2_");
    ASSERT_NE(std::string::npos, at);
    const int count = std::stoi(err.substr(at + 24));
    ASSERT_GT(count, 2);
    a.traceFlags = 0;
    a.maxNonPathVertices = count;
    r.reset(a.multiKmerAssemble(&w.list, w.refHap.get()));
    EXPECT_EQ(2, r->status);
    a.maxNonPathVertices = count - 1;
    testing::internal::CaptureStderr();
    r.reset(a.multiKmerAssemble(&w.list, w.refHap.get()));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, r->status);
    EXPECT_EQ(nullptr, r->graph);
    EXPECT_NE(std::string::npos,
              err.find("failed to assemble chr1:1000-1200 due to big non_path_vertex_num " + std::to_string(count)))
        << err;

    // A status without a graph is refused.
    try {
        MultiKmerResult bad(2, nullptr, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ("graph is NULL, status is 2", text);
    }

    // A read longer than the window: only the reference.
    Window longer(ref.substr(0, 50));
    longer.tile({ref}, 60, 20);
    MultiKmerAssembler b;
    b.minKmerSize = b.maxKmerSize = 10;
    AssemblyResultSet out;
    b.runLocalAssembly_(&longer.list, longer.refHap.get(), &out);
    EXPECT_EQ(std::vector<std::string>{ref.substr(0, 50)}, basesOf(out));
    EXPECT_EQ(60, b.maxKmerSize);
}

// Above maxHaplotypes the candidates are reduced by read cover: 17 complete
// SNP haplotypes of which one has no read keep 16; 16 keep all. With
// haplotypes times sequences at 1e8 no selection runs.
TEST(MultiKmerAssembler, CandidateSelection)
{
    std::mt19937 rng(13);
    const std::string ref = randomBases(rng, 120);
    std::vector<std::string> haps;
    for (int i = 0; i < 17; ++i)
        haps.push_back(withSnp(ref, 30 + 3 * i));
    for (size_t n : {16u, 17u}) {
        Window w(ref);
        // Reads carry the SNPs of the first 16 haplotypes only.
        for (int i = 0; i < 16; ++i)
            w.reads.push_back(haps[i].substr(20 + 3 * i, 30));
        w.tile({}, 0, 1);
        MultiKmerAssembler a;
        a.minKmerSize = 10;
        std::vector<HaplotypeInfo>* dangling = new std::vector<HaplotypeInfo>;
        for (size_t i = 0; i < n; ++i)
            dangling->push_back(record(haps[n == 17 ? 16 - i : i], true, true));
        GRAPH::KmerPathGraph* g = new GRAPH::KmerPathGraph;
        g->init();
        MultiKmerResult result(2, g, dangling);
        AssemblyResultSet out;
        out.add(w.refHap.get());
        a.multiKmerFindHaplotypes(result, w.refHap.get(), &out, &w.list);
        EXPECT_EQ(17u, out.haplotypes.size()) << n;
        EXPECT_EQ(n == 16, holds(out, haps[n == 17 ? 16 : 15])) << n;
        if (n == 17) {
            EXPECT_FALSE(holds(out, haps[16]));
        }
    }

    // 256 records and 390625 sequences: a product of exactly 1e8.
    Window w(ref);
    w.reads.assign(390624, ref.substr(0, 20));
    w.tile({}, 0, 1);
    ASSERT_EQ(390625u, w.list.entries.size());
    std::vector<HaplotypeInfo>* dangling = new std::vector<HaplotypeInfo>(256, record(ref, true, true));
    GRAPH::KmerPathGraph* g = new GRAPH::KmerPathGraph;
    g->init();
    MultiKmerResult result(2, g, dangling);
    MultiKmerAssembler a;
    AssemblyResultSet out;
    testing::internal::CaptureStderr();
    a.multiKmerFindHaplotypes(result, w.refHap.get(), &out, &w.list);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find("skip selectHaplotype chr1:1000-1120 due to big read number 390625 and big hap number 256"))
        << err;
}

// Placing records on a 200-base window: complete and reference records,
// duplicates, dangling pieces cut or re-aligned, short windows.
TEST(MultiKmerAssembler, Placement)
{
    std::mt19937 rng(21);
    const std::string ref = randomBases(rng, 200);
    // Clipped ends of a base found at none of the window's edges around
    // the pieces, so that no aligner takes a clipped base as a match.
    char other = 'A';
    for (char c : std::string("ACGT"))
        if (std::string{ref[98], ref[99], ref[160], ref[161], ref[0]}.find(c) == std::string::npos)
            other = c;
    const std::string junk(8, other);
    const std::string snp = withSnp(ref, 140);
    struct Case {
        const char* name;
        std::vector<HaplotypeInfo> records;
        bool realign;
        // Expected haplotypes after the reference: bases, CIGAR, start, stop.
        std::vector<std::tuple<std::string, std::string, int, int>> want;
    } cases[] = {
        {"complete records, one twice, and the reference",
         {record(snp, true, true), record(ref, true, true, true), record(snp, true, true)},
         true,
         {{snp, "200M", 1000, 1200}}},
        {"leading clip at offset 0 is cut",
         {record(junk + snp.substr(0, 160), false, true)},
         true,
         {{snp, "200M", 1000, 1200}}},
        {"inner overhang cut when re-alignment is off",
         {record(snp.substr(100, 60) + junk, true, false)},
         false,
         {{snp, "200M", 1000, 1200}}},
        {"trailing inner overhang re-aligned",
         {record(snp.substr(100, 60) + junk, true, false)},
         true,
         {{snp.substr(0, 160) + junk, "160M8S", 1000, 1160}}},
        {"leading inner overhang re-aligned",
         {record(junk + snp.substr(100, 60), false, true)},
         true,
         {{junk + snp.substr(100), "8S100M", 1100, 1200}}},
    };
    for (const Case& c : cases) {
        Window w(ref);
        AssemblyResultSet out;
        out.add(w.refHap.get());
        std::vector<HaplotypeInfo> records = c.records;
        Logger logger("HCAssembler");
        HaplotypeAlignScratch scratch;
        computeCigar(records, out, w.loc, ref.c_str(), 200, 200, *w.refHap, 16, scratch, 10, logger, c.realign, 0);
        ASSERT_EQ(1 + c.want.size(), out.haplotypes.size()) << c.name;
        for (size_t i = 0; i < c.want.size(); ++i) {
            const Haplotype& h = *out.haplotypes[1 + i];
            EXPECT_EQ(std::get<0>(c.want[i]), std::string(h.bases, h.len)) << c.name;
            EXPECT_EQ(std::get<1>(c.want[i]), cigarToString(h.cigar)) << c.name;
            EXPECT_EQ(std::get<2>(c.want[i]), h.loc.start) << c.name;
            EXPECT_EQ(std::get<3>(c.want[i]), h.loc.stop) << c.name;
        }
    }

    // Spans of 29 reference bases are rejected, 30 accepted.
    for (int len : {29, 30}) {
        Window w(ref.substr(0, len));
        AssemblyResultSet out;
        std::vector<HaplotypeInfo> records{record(withSnp(w.ref, 15), true, true)};
        Logger logger("HCAssembler");
        HaplotypeAlignScratch scratch;
        computeCigar(records, out, w.loc, w.ref.c_str(), len, len, *w.refHap, 16, scratch, 10, logger, true, 0);
        EXPECT_EQ(len == 30 ? 1u : 0u, out.haplotypes.size()) << len;
    }

    // A failing aligner is logged when traced; what was added stays.
    Window w(ref);
    w.tile({ref, snp}, 80, 4);
    MultiKmerAssembler a;
    a.minKmerSize = a.maxKmerSize = 15;
    a.incrementalAlignThreshold = 0;
    a.alignScratch.capBytes = 1;
    a.traceFlags = 1;
    AssemblyResultSet out;
    testing::internal::CaptureStderr();
    a.runLocalAssembly_(&w.list, w.refHap.get(), &out);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<std::string>{ref}, basesOf(out));
    EXPECT_NE(std::string::npos, err.find("ERROR")) << err;
}

// With activityThreshold 90, read bases that differ from the reference get
// quality 0 only at active positions; the debug listing names the inactive
// ones.
TEST(MultiKmerAssembler, ReadMasking)
{
    std::mt19937 rng(3);
    const std::string ref = randomBases(rng, 40);
    Window w(ref);
    // Mismatches at window positions 5 (active) and 20 (inactive).
    const std::string readBases = withSnp(ref, 5).substr(0, 20) + withSnp(ref, 20).substr(20);
    Read read;
    read.name = "r1";
    read.basesPtr = readBases.c_str();
    std::vector<uint8_t> quals(40, 30);
    read.qualsPtr = quals.data();
    read.length = 40;
    read.pos = kLoc.start;
    read.end = kLoc.start + 40;
    const CigarWord cigar = makeCigarWord(CIGAR_MATCH, 40);
    read.cigar = &cigar;
    read.nCigar = 1;
    ReadClip clip{};
    clip.read = &read;
    clip.readEnd = 40;
    clip.refStart = read.pos;
    clip.refEnd = read.end;
    clip.alignStart = read.pos;
    clip.alignEnd = read.end;
    std::vector<double> activity(40, 95.0);
    activity[20] = 10.0;
    activity[30] = 89.5;
    for (bool mask : {false, true}) {
        MultiKmerAssembler a;
        a.minBaseQual = 10;
        a.activityThreshold = 90.0;
        a.maskInactiveMismatches = mask;
        char* text = nullptr;
        size_t size = 0;
        FILE* debug = open_memstream(&text, &size);
        std::unique_ptr<GRAPH::ReadSequenceList> list(a.addReads({clip}, *w.refHap, {}, debug, 10, activity));
        fclose(debug);
        const std::string listing(text, size);
        free(text);
        EXPECT_NE(std::string::npos, listing.find("active locus in active region:\n1020:10.000000 1030:89.500000 \n"))
            << listing;
        // The read is one segment, or the one after the masked base (the
        // piece before it is shorter than the minimum length).
        std::vector<std::pair<int, int>> segments;
        for (const GRAPH::ReadSequence& s : list->entries)
            if (!s.isRef)
                segments.emplace_back(s.start, s.stop);
        EXPECT_EQ(mask ? (std::vector<std::pair<int, int>>{{6, 40}}) : (std::vector<std::pair<int, int>>{{0, 40}}),
                  segments);
        EXPECT_EQ(30, quals[5]);  // the read itself is never changed
    }
}
