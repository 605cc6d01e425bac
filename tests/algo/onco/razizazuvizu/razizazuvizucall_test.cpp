// RAzizazuvizu's call step: the likelihood tasks' row spans, read selection
// and error filter, name links, candidate events, realignment to the best
// haplotype (checked by samtools calmd), the locus alleles, and end to end
// the matrices (the same for any chunking and thread count, NaN rows where
// the clip was not selected) and the clip x allele matrix against a numpy
// model of the hook's dumps.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/assembler/cigarutils.h"
#include "algo/onco/razizazuvizu/oncocallstep.h"
#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "algo/vcall/realignedread.h"
#include "algo/vcall/regionscoring.h"
#include "algo/vcall/vcalltestkit.h"
#include "common/files.h"
#include "common/driverrun.h"
#include "common/kit.h"
#include "common/peers.h"
#include "razizazuvizukit.h"
#include "readdata/bam/cigar.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A read over `bases` at `pos` with `cigar`, qualities 30, and its whole
// clip.
struct TestRead {
    std::string bases;
    std::string quals;
    Cigar cigar;
    Read read;
    TestRead(Locus pos, const std::string& b, const char* cigarText, const char* name = "r")
        : bases(b), quals(b.size(), '\x1e')
    {
        cigar = parseCigarString(cigarText);
        read.name = name;
        read.basesPtr = bases.data();
        read.qualsPtr = reinterpret_cast<uint8_t*>(&quals[0]);
        read.length = static_cast<int32>(b.size());
        read.pos = pos;
        read.cigar = cigar.data();
        read.nCigar = static_cast<int32>(cigar.size());
        read.end = pos;
        for (uint32_t w : cigar)
            if (cigarConsumes(cigarOpOf(w)) & 2)
                read.end += cigarLenOf(w);
    }
    ReadClip clip(int readStart, int readEnd, Locus refStart, Locus refEnd)
    {
        ReadClip c{};
        c.read = &read;
        c.readStart = readStart;
        c.readEnd = readEnd;
        c.refStart = c.alignStart = refStart;
        c.refEnd = c.alignEnd = refEnd;
        return c;
    }
    ReadClip whole() { return clip(0, read.length, read.pos, read.end); }
};

std::string shown(const Read& r)
{
    return std::to_string(r.pos) + "-" + std::to_string(r.end) + " " + r.getCigarString();
}

}  // namespace

TEST(RAzizazuvizuCall, LikelihoodTasksTakeWholeRows)
{
    typedef std::vector<std::pair<unsigned, unsigned>> Spans;
    const struct {
        size_t R, H;
        int chunk;
        Spans want;
    } cases[] = {
        {100, 5, 12800, {}},  // 500 cells: one call on the worker
        {3000, 5, 12800, {{0, 2560}, {2560, 3000}}},
        {3000, 5, 0, {}},
        {3000, 5, -1, {}},
        {4, 3, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {10, 3, 30, {}},  // the chunk equals the cell count
        {10, 3, 29, {{0, 10}}},
        {7, 4, 9, {{0, 3}, {3, 6}, {6, 7}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(likelihoodTasks(c.R, c.H, c.chunk), c.want) << c.R << "x" << c.H << " chunk " << c.chunk;
}

TEST(RAzizazuvizuCall, SelectionAndErrorFilter)
{
    const std::string b150(150, 'A');
    const struct {
        int length;
        bool normal;
        int mapq;
        bool badMate;
        bool selected;
    } cases[] = {
        {29, true, 60, false, false},   // a normal clip too short
        {30, true, 0, false, true},     // a normal clip needs no mapping quality
        {30, true, 0, true, true},      // nor a mate on its contig
        {30, false, 60, true, false},   // a tumor clip whose mate is on another contig
        {30, false, 20, false, true},   // the threshold itself passes
        {30, false, 19, false, false},  // below it
        {29, false, 60, false, false},
    };
    for (const auto& c : cases) {
        TestRead t(100, b150.substr(0, static_cast<size_t>(c.length)), (std::to_string(c.length) + "M").c_str());
        t.read.mapq = static_cast<uint8_t>(c.mapq);
        t.read.xflags = c.badMate ? XFLAG_BAD_MATE : 0;
        EXPECT_EQ(oncoClipSelected(t.whole(), c.normal, 20), c.selected)
            << c.length << " " << c.normal << " " << c.mapq << " " << c.badMate;
    }
    // L = -4 x min(ceil(0.02 x length), max_error_per_read).
    EXPECT_EQ(oncoErrorLimit(150, 2.0), -8.0);
    EXPECT_EQ(oncoErrorLimit(150, 5.0), -12.0);
    EXPECT_EQ(oncoErrorLimit(40, 2.0), -4.0);
    EXPECT_EQ(oncoErrorLimit(50, 2.0), -4.0);
    EXPECT_EQ(oncoErrorLimit(51, 2.0), -8.0);
    EXPECT_TRUE(-8.0 >= oncoErrorLimit(150, 2.0));
    EXPECT_FALSE(-8.01 >= oncoErrorLimit(150, 2.0));
}

TEST(RAzizazuvizuCall, ClipsOfOneNameLinkToTheFirst)
{
    TestRead a(100, "ACGT", "4M", "a"), b(101, "ACGT", "4M", "b"), a2(102, "ACGT", "4M", "a"),
        a3(103, "ACGT", "4M", "a"), c(104, "ACGT", "4M", "c"), c2(105, "ACGT", "4M", "c");
    const std::vector<ReadClip> clips = {a.whole(), b.whole(), a2.whole(), a3.whole(), c.whole(), c2.whole()};
    std::vector<int> mates;
    linkClipsByName(clips, mates);
    // a on three clips: 2 -> 1, 3 -> 1, 1 -> 3 (counting from 1).
    EXPECT_EQ(mates, (std::vector<int>{3, -1, 0, 0, 5, 4}));
}

namespace {

std::string entries(const VarMap& map)
{
    std::string s;
    for (const auto& p : map)
        for (const VarMapEntry& e : p.second)
            s += std::to_string(p.first) + ":" + std::string(e.ref.bases, static_cast<size_t>(e.ref.length)) + ">" +
                 std::string(e.alt.bases, static_cast<size_t>(e.alt.length)) + "/" + std::to_string(e.haplotype) +
                 (e.alt.aux == kMarkerTopBit ? "/mark"
                  : e.alt.aux == 0           ? ""
                                             : "/?") +
                 " ";
    return s;
}

}  // namespace

// The tumor/normal caller's candidate events: non-substitutions carry the
// top bit, an SNV and an insertion at one position widen one entry, an ALT
// holding N is skipped, and a substitution the aligner wrote as a gap pair
// stays a substitution.
TEST(RAzizazuvizuCall, CandidateEvents)
{
    const char* refBases = "ACGTACGTACGTACGTACGT";
    const Haplotype ref = makeHaplotype(refBases, 100, 120, "20M", true);
    const struct {
        const char* bases;
        const char* cigar;
        const char* want;
    } cases[] = {
        {"ACGTACGAACGTACGTACGT", "20M", "107:T>A/1 "},
        {"ACGTACGTTTACGTACGTACGT", "8M2I12M", "107:T>TTT/1/mark "},
        {"ACGTACGACGTACGT", "7M5D8M", "106:GTACGT>G/1/mark "},
        // An SNV on the base before an insertion: one entry, longest REF and ALT
        // (the first event's mark).
        {"ACGTACGAGGACGTACGTACGT", "8M2I12M", "107:T>AGG/1 "},
        {"ACGTACGNACGTACGTACGT", "20M", ""},
        // Three mismatches written as an insertion and a deletion.
        {"ACGTTTTTACGTACGTACGT", "4M3I3D13M", "104:A>T/1 105:C>T/1 106:G>T/1 "},
    };
    for (const auto& c : cases) {
        const Haplotype hap = makeHaplotype(c.bases, 100, 120, c.cigar);
        const std::vector<const Haplotype*> haps{&ref, &hap};
        VarMap map;
        std::vector<Allele> views;
        EXPECT_EQ(collectCandidateEvents(haps, false, map, views, VARIANT_SNP | VARIANT_INDEL, kMarkerTopBit), &ref);
        EXPECT_EQ(entries(map), c.want) << c.bases << " " << c.cigar;
        ASSERT_EQ(views.size(), 2u);
        EXPECT_EQ(views[0].aux, 1);
        EXPECT_EQ(views[1].aux, 0);
    }
}

// Realigned clips keep their end insertions and trailing deletions; leading
// deletions move the start.
TEST(RAzizazuvizuCall, RealignedReadKeepsItsEnds)
{
    const struct {
        const char* cigar;
        const char* want;
    } cases[] = {
        {"2D10M", "102-112 10M"},
        {"2I6M2I", "100-106 2I6M2I"},
        {"4M2D6M1D", "100-113 4M2D6M1D"},
        {"1D2I8M", "101-109 2I8M"},
    };
    for (const auto& c : cases) {
        TestRead t(90, std::string(20, 'A'), "20M");
        ReadClip clip = t.clip(5, 15, 95, 105);
        RealignedRead r(clip, 100, parseCigarString(c.cigar), RealignedRead::KEEP_ENDS);
        EXPECT_EQ(shown(r), c.want) << c.cigar;
        EXPECT_EQ(clip.read, &r);
        EXPECT_EQ(clip.readEnd, 10);
        EXPECT_EQ(clip.refStart, r.pos);
        EXPECT_EQ(clip.refEnd, r.end);
    }
}

namespace {

// A reference of 60 bases at 1000 and a haplotype with 3 bases deleted after
// its first 25.
struct DeletionFixture {
    std::string refText = "GATTACAGGCTTAACCGGATCGATTCCAGTAGCATGCAAGTCCATGGATCCTTAGCAGTA";
    std::string hapText;
    Haplotype ref, hap;
    DeletionFixture()
        : hapText(refText.substr(0, 25) + refText.substr(28)),
          ref(makeHaplotype(refText.c_str(), 1000, 1060, "60M", true)),
          hap(makeHaplotype(hapText.c_str(), 1000, 1060, "25M3D32M"))
    {}
};

RealignRule oncoRule()
{
    RealignRule rule;
    rule.tolerance = 1e-4;
    rule.ends = RealignedRead::KEEP_ENDS;
    rule.requireCoverage = true;
    return rule;
}

}  // namespace

TEST(RAzizazuvizuCall, RealignmentPicksTheBestHaplotype)
{
    DeletionFixture f;
    const std::vector<const Haplotype*> haps{&f.ref, &f.hap, &f.ref};
    // Reads from the haplotype: 30 bases from offset 5.
    const struct {
        double row[3];
        int best;
    } cases[] = {
        {{-10.00005, -10.0, -30}, 0},  // within 1e-4: the lower index stays
        {{-10.0002, -10.0, -30}, 1},
        {{-kInf, -20, -5}, 2},
        {{-kInf, -kInf, -kInf}, -1},
    };
    for (const auto& c : cases) {
        TestRead t(1005, f.hapText.substr(5, 30), "30M");
        std::vector<ReadClip> clips{t.whole()};
        const std::vector<double> matrix(c.row, c.row + 3);
        std::vector<int> best(1, -1);
        realignReadChunk(haps, matrix, &f.ref, clips, best, 0, 1, 0, oncoRule());
        EXPECT_EQ(best[0], c.best) << c.row[0] << " " << c.row[1] << " " << c.row[2];
        if (best[0] == 1) {
            EXPECT_EQ(shown(*clips[0].read), "1005-1038 20M3D10M");
        }
        if (clips[0].read != &t.read)
            delete clips[0].read;
    }
}

// Error-free reads of a haplotype with a deletion, realigned and written as
// SAM: samtools reads them, and calmd finds every base equal to the
// reference.
TEST(RAzizazuvizuCall, RealignedReadsMatchTheReference)
{
    REQUIRE_PROGRAM("samtools");
    DeletionFixture f;
    const std::vector<const Haplotype*> haps{&f.ref, &f.hap};
    ScratchDir dir;
    writeWhole(dir.path("ref.fa"), ">c\n" + std::string(1000, 'N') + f.refText + std::string(40, 'N') + "\n");
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:1100\n";
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    for (int off = 0; off + 30 <= static_cast<int>(f.hapText.size()); off += 3) {
        // Aligned straight (wrong) by the input: the realignment places them.
        reads.emplace_back(
            new TestRead(static_cast<Locus>(1000 + off), f.hapText.substr(static_cast<size_t>(off), 30), "30M", "x"));
        clips.push_back(reads.back()->whole());
    }
    std::vector<double> matrix;
    for (size_t i = 0; i < clips.size(); ++i) {
        matrix.push_back(-9);
        matrix.push_back(-1);
    }
    std::vector<int> best(clips.size(), -1);
    realignReadChunk(haps, matrix, &f.ref, clips, best, 0, static_cast<unsigned>(clips.size()), 0, oncoRule());
    int withDeletion = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        ASSERT_EQ(best[i], 1) << i;
        const Read& r = *clips[i].read;
        ASSERT_NE(&r, &reads[i]->read);
        EXPECT_EQ(getReadLength(Cigar(r.cigar, r.cigar + r.nCigar)), r.length);
        withDeletion += r.getCigarString().find('D') != std::string::npos;
        sam += "r" + std::to_string(i) + "\t0\tc\t" + std::to_string(r.pos + 1) + "\t60\t" + r.getCigarString() +
               "\t*\t0\t0\t" + std::string(r.bases(), static_cast<size_t>(r.length)) + "\t" +
               std::string(static_cast<size_t>(r.length), '?') + "\n";
    }
    EXPECT_GT(withDeletion, 3);
    writeWhole(dir.path("r.sam"), sam);
    const std::string out = runCommand("samtools view -b " + dir.path("r.sam") + " | samtools calmd -e - " +
                                       dir.path("ref.fa") + " 2>/dev/null | samtools view - | cut -f 10");
    int rows = 0;
    for (const std::string& seq : splitLines(out)) {
        if (seq.empty())
            continue;
        ++rows;
        EXPECT_EQ(seq, std::string(seq.size(), '=')) << seq;
    }
    EXPECT_EQ(rows, static_cast<int>(clips.size()));
    for (ReadClip& c : clips)
        delete c.read;
}

namespace {

// Events at L = 10 of a region whose reference reads from 0.
struct LocusFixture {
    std::string refText = "AAAAAAAAAACGTAAAAAAAAAAAAAAA";
    std::string snvA = "T", snvG = "G", del = "C", ins = "CTT";
    VarMap map;
    const Locus L = 10;
    LocusFixture() {}
    const char* at(Locus p) const { return refText.c_str() + p; }
};

}  // namespace

TEST(RAzizazuvizuCall, LocusAllelesShareOneReferenceSpan)
{
    LocusFixture f;
    // Haplotype 1: a 3-base deletion; 2 and 3: one SNV; 4: another SNV and
    // 5: an insertion (marked). Haplotype 0 is the reference.
    std::vector<VarMapEntry>& events = f.map[f.L];
    events.push_back({1, Allele(f.at(10), 3), Allele(f.del.c_str(), 1, kMarkerTopBit)});
    events.push_back({2, Allele(f.at(10), 1), Allele(f.snvA.c_str(), 1)});
    events.push_back({3, Allele(f.at(10), 1), Allele(f.snvA.c_str(), 1)});
    events.push_back({4, Allele(f.at(10), 1), Allele(f.snvG.c_str(), 1)});
    events.push_back({5, Allele(f.at(10), 1), Allele(f.ins.c_str(), 3, kMarkerTopBit)});
    OncoLocusAlleles a;
    EXPECT_EQ(OncoLocusAlleles::paddedBytes(f.map, 0, 20), 1u + 3u + 3u + 3u + 5u);
    a.beginRegion(f.map, 0, 20, 6);
    std::vector<ReadClip> clips;
    std::vector<int> status;
    const std::vector<double> matrix;
    a.build(f.L, clips, 6, events, false, f.at(10), matrix, status);
    EXPECT_EQ(a.maxRefLen, 3);
    EXPECT_EQ(std::string(a.longestRef.bases, 3), "CGT");
    std::vector<std::string> alts;
    for (const Allele& x : a.altList)
        alts.push_back(std::string(x.bases, static_cast<size_t>(x.length)));
    // The SNVs are padded with the 2 reference bases after them, the
    // insertion keeps its anchor and gains them too.
    EXPECT_EQ(alts, (std::vector<std::string>{"C", "TGT", "GGT", "CTTGT"}));
    EXPECT_EQ(events[1].alt.aux, 2);
    EXPECT_EQ(events[0].alt.aux, 0);
    EXPECT_EQ(a.alleleHaps, (std::vector<std::vector<int>>{{0}, {1}, {2, 3}, {4}, {5}}));
    ASSERT_EQ(a.altEvents.size(), 4u);
    EXPECT_EQ(a.altEvents[1], &events[1]);
    std::vector<std::pair<std::string, int>> want = {{"CGT", 0}, {"C", 1}, {"CTTGT", 4}, {"GGT", 3}, {"TGT", 2}};
    EXPECT_EQ(a.sortedAlleles, want);
    // The next locus starts from clear haplotype bits.
    std::vector<VarMapEntry> none;
    a.build(f.L + 1, clips, 6, none, false, f.at(11), matrix, status);
    EXPECT_EQ(a.alleleHaps, (std::vector<std::vector<int>>{{0, 1, 2, 3, 4, 5}}));
}

// The clip window [L - 2, L + maxRefLen + 2) of the projected read extent,
// and the clip x allele matrix: the best haplotype of each allele's list,
// NaN for a clip not scored here, -inf for an empty list.
TEST(RAzizazuvizuCall, LocusWindowAndAlleleLikelihoods)
{
    const Locus L = 100;
    std::string refText(200, 'A');
    std::vector<VarMapEntry> events = {{1, Allele(refText.c_str() + L, 2), Allele("A", 1, kMarkerTopBit)}};
    VarMap map;
    map[L] = events;
    const std::string b(20, 'A');
    // Clips of 10 read bases from offset 5 of 20-base reads: the projected
    // extent reaches 5 bases past each end of the clip.
    const struct {
        Locus clipStart;  // the clip covers [clipStart, clipStart + 10)
        bool inside;
    } spans[] = {
        {L - 2 - 9 - 5, true},   // projected last base at L - 2
        {L - 3 - 9 - 5, false},  // at L - 3
        {L + 2 + 1 + 5, true},   // projected first base at L + maxRefLen + 1
        {L + 2 + 2 + 5, false},  // at L + maxRefLen + 2
    };
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    for (const auto& s : spans) {
        reads.emplace_back(new TestRead(s.clipStart - 5, b, "20M"));
        clips.push_back(reads.back()->clip(5, 15, s.clipStart, s.clipStart + 10));
    }
    // Two more clips over L: one not selected, one failing the error filter.
    reads.emplace_back(new TestRead(L - 5, b, "20M"));
    clips.push_back(reads.back()->whole());
    reads.emplace_back(new TestRead(L - 5, b, "20M"));
    clips.push_back(reads.back()->whole());
    // Three haplotypes: 0 reference, 1 the deletion, 2 reference again.
    const double m[] = {-3, -9, -2, -3, -9, -2, -4, -1, -6, -4, -1, -6, kNaN, 0, 0, -5, -5, -5};
    const std::vector<double> matrix(m, m + 18);
    std::vector<int> status = {3, 3, 3, 3, 0, 1};
    OncoLocusAlleles a;
    a.beginRegion(map, L, L + 1, 3);
    EXPECT_TRUE(a.build(L, clips, 3, events, false, refText.c_str() + L, matrix, status));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ((status[i] & CLIP_ALLELE_OVERLAP) != 0, spans[i].inside) << i;
    EXPECT_EQ(status[4], CLIP_ALLELE_OVERLAP);
    EXPECT_EQ(status[5], CLIP_PASS_BASE_FILTER | CLIP_ALLELE_OVERLAP);
    ASSERT_EQ(a.likelihoods.size(), 12u);
    EXPECT_EQ(a.likelihoods[0], -2);  // max of haplotypes 0 and 2
    EXPECT_EQ(a.likelihoods[1], -9);
    EXPECT_TRUE(std::isnan(a.likelihoods[2]));
    EXPECT_EQ(a.likelihoods[4], -4);
    EXPECT_EQ(a.likelihoods[5], -1);
    for (size_t i : {2u, 3u, 6u, 7u, 8u, 9u, 10u, 11u})
        EXPECT_TRUE(std::isnan(a.likelihoods[i])) << i;
    // A given allele no haplotype carries: -inf for every scored clip.
    std::vector<VarMapEntry> given = {{-1, Allele(nullptr, 1), Allele("G", 1)}};
    map[L] = given;
    a.beginRegion(map, L, L + 1, 3);
    status = {3, 3, 3, 3, 0, 1};
    a.build(L, clips, 3, given, true, refText.c_str() + L, matrix, status);
    EXPECT_EQ(given[0].ref.bases, refText.c_str() + L);
    EXPECT_EQ(a.alleleHaps, (std::vector<std::vector<int>>{{0, 1, 2}, {}}));
    EXPECT_EQ(a.likelihoods[0], -2);
    EXPECT_EQ(a.likelihoods[1], -kInf);
}

namespace {

// One block per called locus for allele_model.py: maxRefLen, the allele
// lists, then per clip its status, projected extent, haplotype row and
// allele row.
void dumpAlleles(const RAzizazuvizu::Engine& engine, Locus L, const std::vector<ReadClip>& clips,
                 const std::vector<int>& status, const std::vector<double>& matrix, const std::vector<double>& alleles)
{
    const OncoLocusAlleles& a = engine.locusAlleles;
    const size_t R = clips.size(), H = R ? matrix.size() / R : 0, A = a.alleleCount();
    std::string text = "L " + std::to_string(L) + " " + std::to_string(a.maxRefLen) + " " + std::to_string(H) + " " +
                       std::to_string(A) + "\n";
    for (const auto& list : a.alleleHaps) {
        text += "A";
        for (int h : list)
            text += " " + std::to_string(h);
        text += "\n";
    }
    for (size_t r = 0; r < R; ++r) {
        const ReadClip& c = clips[r];
        text += "C " + std::to_string(status[r]) + " " + std::to_string(c.refStart - c.readStart) + " " +
                std::to_string(c.refEnd + c.read->length - c.readEnd);
        for (size_t h = 0; h < H; ++h)
            text += " " + hexOf(matrix[r * H + h]);
        text += " |";
        for (size_t k = 0; k < A; ++k)
            text += " " + hexOf(alleles[r * A + k]);
        text += "\n";
    }
    appendDump(text);
}

ChildResult runDumped(const std::vector<std::string>& args, const std::string& path, bool alleles)
{
    return runDriver(args, [&]() {
        gDumpPath = path;
        if (alleles)
            RAzizazuvizu::Engine::alleleHook = dumpAlleles;
        else
            RAzizazuvizu::Engine::scoredHook = dumpScored;
    });
}

// The region blocks sorted: engines append in any order.
std::string sortedBlocks(const std::string& path)
{
    const std::string text = readWhole(path);
    std::vector<std::string> blocks;
    for (size_t at = 0; at < text.size();) {
        size_t next = text.find("\nR\t", at);
        next = next == std::string::npos ? text.size() : next + 1;
        blocks.push_back(text.substr(at, next - at));
        at = next;
    }
    std::sort(blocks.begin(), blocks.end());
    std::string out;
    for (const std::string& b : blocks)
        out += b;
    return out;
}

std::vector<std::string> pairArgs(const std::string& data, const std::string& out)
{
    return {"-r",
            data + "ref.fa",
            "-i",
            data + "tumor.bam",
            "-i",
            data + "normal.bam",
            "--algo",
            "RAzizazuvizu",
            "--tumor_sample",
            "TUMOR",
            "--normal_sample",
            "NORMAL",
            out};
}

// On the kit (`kit`), the runs at the default chunking (12800) are the
// shared ones of razizazuvizukit.h, which the call tests read too; every
// run there has the kit's known sites.
void checkMatrices(const std::string& data, bool kit = false)
{
    ScratchDir dir;
    std::string first;
    const struct {
        const char* threads;
        const char* chunk;
    } runs[] = {{"1", "12800"}, {"8", "12800"}, {"8", "0"}, {"8", "1"}, {"1", "1"}};
    for (const auto& run : runs) {
        std::string dump = dir.path(std::string("rows") + run.threads + "_" + run.chunk);
        if (kit && std::string(run.chunk) == "12800") {
            const std::string shared = razKitRun(run.threads);
            ASSERT_FALSE(shared.empty());
            dump = shared + "/rows";
        } else {
            std::vector<std::string> args = {"-t", run.threads};
            for (const std::string& a : pairArgs(data, dir.path("o.vcf.gz")))
                args.push_back(a);
            args.insert(args.end() - 1, {"--phmm_chunk_size", run.chunk});
            if (kit)
                args.insert(args.end() - 1, {"-d", data + "dbsnp.vcf.gz"});
            ChildResult c = runDumped(args, dump, false);
            ASSERT_EQ(c.status, 0) << c.err;
        }
        const std::string text = sortedBlocks(dump);
        EXPECT_EQ(text.find("BAD"), std::string::npos) << text.substr(text.find("BAD"), 200);
        EXPECT_NE(text.find("\n1 "), std::string::npos) << "no clip scored but unexplained";
        EXPECT_NE(text.find("\n3 "), std::string::npos) << "no explained clip";
        EXPECT_NE(text.find("\n0 "), std::string::npos) << "no clip left out";
        if (first.empty())
            first = text;
        else
            EXPECT_TRUE(text == first) << run.threads << " " << run.chunk << ": the matrix changed";
    }
}

}  // namespace

// The clip x haplotype matrix is bit-identical for any chunking and thread
// count; rows start with NaN where the clip was not selected or the model
// rejected it after scoring, and every realigned CIGAR covers its clip.
TEST(RAzizazuvizuCall, MatricesForAnyChunking)
{
    checkMatrices(sourcePath("tests/algo/onco/data/"));
}

TEST(RAzizazuvizuCall, MatricesForAnyChunkingOnTheKit)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "dbsnp.vcf.gz");
    const std::string kit = kitPath("");
    checkMatrices(kit, true);
}

// The clip x allele matrix of every locus equals a numpy model of the
// dumped clip x haplotype rows, status words, extents and allele lists.
TEST(RAzizazuvizuCall, AlleleMatrixAgainstAModel)
{
    REQUIRE_PROGRAM("python3");
    const std::string data = sourcePath("tests/algo/onco/data/");
    ScratchDir dir;
    std::vector<std::string> args = {"-t", "4"};
    for (const std::string& a : pairArgs(data, dir.path("o.vcf.gz")))
        args.push_back(a);
    ChildResult c = runDumped(args, dir.path("alleles.txt"), true);
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string report =
        runCommand("/usr/bin/python3 " + sourcePath("tests/algo/onco/allele_model.py") + " " + dir.path("alleles.txt"));
    EXPECT_EQ(report.substr(0, 3), "ok ") << report;
}
