#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/qualcal/alignqualbase.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/recordtestutil.h"

namespace {

// Counting over a made-up contig: reads given as SAM lines on chr1.
class Counting {
public:
    explicit Counting(int maxCycle = 500, const char* platform = "ILLUMINA")
    {
        std::mt19937 rng(112);
        for (int i = 0; i < 6000; ++i)
            ref += "ACGT"[rng() % 4];
        ref.replace(200, 6, "TTACGA");
        t.setMaxCycle(maxCycle);
        group.ID = "g";
        group.PL = platform;
        group.index = 0;
        EXPECT_EQ(t.getRGId("g", nullptr, platform), 0);
    }
    // The reference bases of [pos, pos + n), 0-based.
    std::string bases(int pos, int n) const { return ref.substr(static_cast<size_t>(pos), static_cast<size_t>(n)); }
    BAMRead* add(const std::string& sam)
    {
        records.emplace_back(recordFromSam(sam), freeBamRecord);
        reads.emplace_back(new BAMRead(*records.back(), &group, false, 0));
        return reads.back().get();
    }
    void count(const std::vector<std::pair<int32_t, int32_t>>& sites = {})
    {
        std::vector<const Read*> list;
        for (auto& r : reads)
            list.push_back(r.get());
        t.countStep(0, 0, ref.data(), static_cast<int64_t>(ref.size()), sites, list, static_cast<uint32_t>(ref.size()),
                    {0});
        reads.clear();
    }
    const QCalCount& cell(int64_t index) { return t.cells(0)[index]; }
    int64_t groupObs(int e) { return cell(t.blockOffset(e)).observations; }
    int64_t groupErrors(int e) { return cell(t.blockOffset(e)).errors; }
    int64_t cycle(int e, int q, int c) { return cell(t.cycleCell(e, q, c + t.maxCycle())).observations; }
    int64_t noCycle(int e, int q) { return cell(t.cycleCell(e, q, 2 * t.maxCycle() + 1)).observations; }

    AlignQualBase t;
    std::string ref;
    InputReadGroup group;
    std::vector<std::unique_ptr<BamRecord, void (*)(BamRecord*)>> records;
    std::vector<std::unique_ptr<BAMRead>> reads;
};

std::string samLine(int flag, int pos0, const std::string& cigar, const std::string& seq, const std::string& qual,
                    const std::string& mate = "*\t0\t0")
{
    return "r\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos0 + 1) + "\t60\t" + cigar + "\t" + mate +
           "\t" + seq + "\t" + qual;
}

TEST(QualCalCounting, CyclesFollowStrandPairAndClips)
{
    Counting c;
    // Forward 10S40M: only the 40 aligned bases count, cycles 1..40.
    c.add(samLine(0, 100, "10S40M", std::string(10, 'A') + c.bases(100, 40), std::string(50, '?')));
    c.count();
    EXPECT_EQ(c.groupObs(EVENT_MISMATCH), 40);
    for (int cycle = 1; cycle <= 40; ++cycle)
        EXPECT_EQ(c.cycle(EVENT_MISMATCH, 30, cycle), 1) << cycle;
    EXPECT_EQ(c.cycle(EVENT_MISMATCH, 30, 41), 0);
    // Contexts start at the first aligned base: only it lacks a context.
    EXPECT_EQ(c.cell(c.t.contextCell(EVENT_MISMATCH, 30, 16)).observations, 1);
    EXPECT_EQ(c.groupErrors(EVENT_MISMATCH), 0) << "a read without errors adds observations only";

    // Reverse 5S45M: the first counted base (quality 35) is cycle 45.
    Counting r;
    r.add(samLine(16, 300, "5S45M", "CCCCC" + r.bases(300, 45), "?????D" + std::string(44, '?')));
    r.count();
    EXPECT_EQ(r.cycle(EVENT_MISMATCH, 35, 45), 1);
    EXPECT_EQ(r.cycle(EVENT_MISMATCH, 30, 1), 1);
    EXPECT_EQ(r.groupObs(EVENT_MISMATCH), 45);

    // Second of a pair, forward: cycles -1..-20; indel cycles of the first
    // and last four bases take the no-cycle key; no BI/BD counts as 'N' (78).
    Counting s;
    s.add(samLine(0x1 | 0x8 | 0x80, 500, "20M", s.bases(500, 20), std::string(20, '?')));
    s.count();
    EXPECT_EQ(s.cycle(EVENT_MISMATCH, 30, -1), 1);
    EXPECT_EQ(s.cycle(EVENT_MISMATCH, 30, -20), 1);
    EXPECT_EQ(s.cell(s.t.qualityCell(EVENT_INSERTION, 78)).observations, 20);
    EXPECT_EQ(s.cell(s.t.qualityCell(EVENT_DELETION, 78)).observations, 20);
    EXPECT_EQ(s.noCycle(EVENT_INSERTION, 78), 8);
    EXPECT_EQ(s.cycle(EVENT_INSERTION, 78, -4), 0);
    EXPECT_EQ(s.cycle(EVENT_INSERTION, 78, -5), 1);
    EXPECT_EQ(s.cycle(EVENT_DELETION, 78, -16), 1);
    EXPECT_EQ(s.cycle(EVENT_DELETION, 78, -17), 0);
}

TEST(QualCalCounting, FlowCyclesContextsAndQualityLimits)
{
    Counting flow(500, "IONTORRENT");
    flow.add(samLine(0, 200, "6M", "TTACGA", "??????"));
    flow.count();
    EXPECT_EQ(flow.cycle(EVENT_MISMATCH, 30, 1), 5);
    EXPECT_EQ(flow.cycle(EVENT_MISMATCH, 30, 2), 1);
    EXPECT_EQ(flow.cycle(EVENT_INSERTION, 78, 2), 1) << "one cycle array for every event";

    // An N is skipped and restarts the context: the base after it (quality
    // 37) has no context.
    Counting n;
    std::string seq = n.bases(1000, 20);
    seq[10] = 'N';
    n.add(samLine(0, 1000, "20M", seq, std::string(11, '?') + "F" + std::string(8, '?')));
    n.count();
    EXPECT_EQ(n.groupObs(EVENT_MISMATCH), 19);
    EXPECT_EQ(n.cell(n.t.contextCell(EVENT_MISMATCH, 37, 16)).observations, 1);

    // Quality 94 and above counts in the read-group cell only.
    Counting high;
    BAMRead* read = high.add(samLine(0, 2000, "30M", high.bases(2000, 30), std::string(30, '?')));
    read->quals()[7] = 94;
    high.count();
    EXPECT_EQ(high.groupObs(EVENT_MISMATCH), 30);
    int64_t inQualityCells = 0;
    for (int q = 0; q < 94; ++q)
        inQualityCells += high.cell(high.t.qualityCell(EVENT_MISMATCH, q)).observations;
    EXPECT_EQ(inQualityCells, 29);

    // A 5000-base read without BI/BD counts every base under 78.
    Counting longRead(5000);
    longRead.add(samLine(0, 500, "5000M", longRead.bases(500, 5000), std::string(5000, '?')));
    longRead.count();
    EXPECT_EQ(longRead.cell(longRead.t.qualityCell(EVENT_INSERTION, 78)).observations, 5000);

    // A read longer than the maximum cycle stops the run.
    Counting tooLong(100);
    tooLong.add(samLine(0, 500, "101M", tooLong.bases(500, 101), std::string(101, '?')));
    try {
        tooLong.count();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("cycle 101 exceeding the maximum allowed: 100, please use the "
                                             "--cycle_val_max argument"),
                  std::string::npos)
            << e.what();
    }
}

TEST(QualCalCounting, ErrorEventsAndTheirWeights)
{
    struct Case {
        const char* what;
        int flag;
        const char* cigar;
        int event;
        int64_t errors;  // of the read group's cell, in 2^-24 units
    } cases[] = {
        {"a deletion in the middle", 0, "10M2D10M", EVENT_DELETION, 16777216},
        {"a deletion right after the soft clip", 0, "5S3D20M", EVENT_DELETION, 0},
        {"an insertion in the middle", 16, "10M2I10M", EVENT_INSERTION, 16777216},
        {"an insertion ending a reverse read", 16, "20M2I", EVENT_INSERTION, 0},
        {"an insertion starting a forward read", 0, "2I20M", EVENT_INSERTION, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Counting c;
        std::string cigar = k.cigar, seq;
        int pos = 3000, p = pos;
        // Bases from the reference for M, fresh letters for I and S.
        for (size_t i = 0; i < cigar.size();) {
            size_t j = i;
            while (isdigit(static_cast<unsigned char>(cigar[j])))
                ++j;
            int n = std::stoi(cigar.substr(i, j - i));
            char op = cigar[j];
            if (op == 'M')
                seq += c.bases(p, n), p += n;
            else if (op == 'D')
                p += n;
            else
                seq += std::string(static_cast<size_t>(n), 'G');
            i = j + 1;
        }
        c.add(samLine(k.flag, pos, k.cigar, seq, std::string(seq.size(), '?')));
        c.count();
        EXPECT_EQ(c.groupErrors(k.event), k.errors);
    }
    // One mismatch among certain bases weighs one error, in its own cells.
    Counting m;
    std::string seq = m.bases(4000, 60);
    seq[30] = seq[30] == 'A' ? 'C' : 'A';
    m.add(samLine(0, 4000, "60M", seq, std::string(60, '?')));
    m.count();
    EXPECT_EQ(m.groupErrors(EVENT_MISMATCH), 16777216);
    EXPECT_EQ(m.cell(m.t.qualityCell(EVENT_MISMATCH, 30)).errors, 16777216);
    EXPECT_EQ(m.cell(m.t.cycleCell(EVENT_MISMATCH, 30, 31 + 500)).errors, 16777216);
}

TEST(QualCalCounting, KnownSitesMaskTheirBases)
{
    // 20M2D10M3I15M at 1000: reference 1000..1020, deletion 1020..1022,
    // 1022..1032 (read 20..29), insertion (read 30..32), 1032..1047 (read 33..47).
    struct Case {
        const char* what;
        int32_t start, end;
        int masked;
    } cases[] = {
        {"a SNP", 1005, 1006, 1},
        {"the deleted bases", 1020, 1022, 1},
        {"around the insertion", 1031, 1033, 5},
        {"from before the aligned start", 990, 1002, 2},
        {"beyond the aligned end", 1045, 1060, 2},
        {"starting at the aligned end", 1047, 1050, 0},
        {"before the read", 900, 1000, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Counting c;
        std::string seq = c.bases(1000, 20) + c.bases(1022, 10) + "GGG" + c.bases(1032, 15);
        c.add(samLine(0, 1000, "20M2D10M3I15M", seq, std::string(48, '?')));
        c.count({{k.start, k.end}});
        EXPECT_EQ(c.groupObs(EVENT_MISMATCH), 48 - k.masked);
    }
}

// A read stored without qualities (QUAL *) is no recalibration evidence:
// none of its events counts, its insertions and deletions (keyed at the
// default 45, not by its qualities) included. The same read with stored
// qualities counts every event.
TEST(QualCalCounting, ReadsWithoutQualitiesCountNothing)
{
    for (const char* qual : {"*", "?"}) {
        SCOPED_TRACE(qual);
        Counting c;
        std::string seq = c.bases(2000, 20) + "GG" + c.bases(2022, 20) + c.bases(2050, 20);
        seq[10] = seq[10] == 'A' ? 'C' : 'A';
        const std::string q = qual[0] == '*' ? "*" : std::string(seq.size(), '?');
        c.add(samLine(0, 2000, "20M2I20M8D20M", seq, q));
        c.count();
        for (int e : {EVENT_MISMATCH, EVENT_INSERTION, EVENT_DELETION}) {
            SCOPED_TRACE(e);
            if (qual[0] == '*') {
                EXPECT_EQ(c.groupObs(e), 0);
                EXPECT_EQ(c.groupErrors(e), 0);
            } else {
                EXPECT_EQ(c.groupObs(e), 62);
                EXPECT_GT(c.groupErrors(e), 0);
            }
        }
    }
}

// The bytes of [p, p + n) the process has pages for.
size_t residentBytes(const void* p, size_t n)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(p) / page * page;
    const size_t pages = (reinterpret_cast<uintptr_t>(p) + n - start + page - 1) / page;
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(start), pages * page, in.data()), 0);
    size_t resident = 0;
    for (unsigned char v : in)
        resident += (v & 1) ? page : 0;
    return resident;
}

// A read group's cells span the whole layout (about 4.6 MB) but take memory
// only where its reads count: 1,000 read groups of a few reads each needed
// 4.6 GB in every engine. Merging an engine's counts keeps to the rows
// they reach, and sums them.
TEST(QualCalCounting, CellsTakeMemoryWhereReadsCountOnly)
{
    const int groups = 200;
    Counting c;
    std::vector<InputReadGroup> rgs(groups);
    std::vector<int32_t> table(groups);
    for (int g = 0; g < groups; ++g) {
        rgs[static_cast<size_t>(g)].ID = "x";
        rgs[static_cast<size_t>(g)].PL = "ILLUMINA";
        rgs[static_cast<size_t>(g)].index = g;
        table[static_cast<size_t>(g)] = c.t.getRGId(("x" + std::to_string(g)).c_str(), nullptr, "ILLUMINA");
    }
    AlignQualBase engine;
    engine.copyRegistry(c.t);
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<const Read*> list;
    for (int g = 0; g < groups; ++g) {
        // Two binned qualities and one mismatch per read.
        std::string seq = c.bases(1000 + g, 100), qual;
        for (int i = 0; i < 100; ++i)
            qual += i % 3 ? '?' : '+';
        seq[50] = seq[50] == 'A' ? 'C' : 'A';
        c.records.emplace_back(recordFromSam(samLine(0, 1000 + g, "100M", seq, qual)), freeBamRecord);
        reads.emplace_back(new BAMRead(*c.records.back(), &rgs[static_cast<size_t>(g)], false, 0));
        list.push_back(reads.back().get());
    }
    for (AlignQualBase* t : {&c.t, &engine})
        t->countStep(1000, 1000, c.ref.data(), static_cast<int64_t>(c.ref.size()), {}, list,
                     static_cast<uint32_t>(c.ref.size()), table);
    c.t.mergeCounts(engine);
    const size_t span = static_cast<size_t>(c.t.readGroupCells()) * sizeof(QCalCount);
    EXPECT_GT(span, 4000000u);
    size_t resident = 0;
    for (int g = 0; g < groups; ++g) {
        const int rg = table[static_cast<size_t>(g)];
        const QCalCount* cells = c.t.existingCells(rg);
        ASSERT_NE(cells, nullptr);
        EXPECT_EQ(cells[c.t.blockOffset(EVENT_MISMATCH)].observations, 200);
        EXPECT_EQ(cells[c.t.qualityCell(EVENT_MISMATCH, 30)].observations, 132);
        EXPECT_EQ(cells[c.t.qualityCell(EVENT_MISMATCH, 10)].observations, 68);
        EXPECT_EQ(cells[c.t.cycleCell(EVENT_MISMATCH, 30, 2 + c.t.maxCycle())].observations, 2);
        EXPECT_GT(cells[c.t.blockOffset(EVENT_MISMATCH)].errors, 0);
        resident += residentBytes(cells, span);
    }
    EXPECT_LT(resident / groups, 128u * 1024) << "bytes per read group";
}

}  // namespace
